#pragma once
// What the desktop's and the daemon's configuration transactions share to
// undo a run that a crash, a kill or a full disk cut: which states of a
// file are the run's own, how a file is put back without ever being
// half-written, and how a finished transaction's records go away.
//
// A transaction directory holds the prelude's journal and numbered
// backups ("<n>.bak"), what each write wrote ("<n>.new"), what the script
// left in a file it changed in place ("<n>.left", "<n>.gone"), "temporary"
// (temporary files to remove) and "script" (the pid of the script the run
// started, which leads a session of its own). Blocking; any thread; no
// state of its own.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"

namespace tavrin::configscript {

struct JournalLine {
  std::string path;
  bool existed = false;  // flag "1": "<n>.bak" holds what was there
};

// What `path` holds, as far as telling one state from another needs: "-"
// nothing, "f" and the content's hash, "l" and the link text's hash, "o"
// anything else (or a file that cannot be read). Never follows a final
// link.
std::string Fingerprint(const std::string& path);

// Every state the run of `dir` gave each journalled path: the backup of
// each of its lines (or nothing where a line found nothing), each write's
// result and what the script left when it exited.
std::map<std::string, std::set<std::string>> OwnStates(const std::string& dir,
                                                       const std::vector<JournalLine>& lines);

// Puts journal line `index` back: its backup over the path (a link as a
// link; a file through a temporary file beside it, noted in "temporary"
// first, then a rename), or the path removed when nothing was there. The
// file gets the backup's mode, or with `mode_of_current` the mode of the
// file it replaces (0600 when there is none). A failure (a full disk,
// say) leaves the path as it was; its error names the path.
base::Result<void> RestoreLine(const std::string& dir, std::size_t index, const JournalLine& line,
                               bool mode_of_current = false);

// Keeps a copy of `backup` beside `path` as "<path>.backup-<nanoseconds>"
// (made whole through a temporary file), unless an identical copy is
// there already. False when it cannot.
bool KeepBeside(const std::string& dir, const std::string& path, const std::string& backup);

// The variable that names a run's transaction directory in its script's
// environment: with that directory as its value, the run's owner mark.
inline constexpr std::string_view kTransactionVariable = "TAVRIN_CONFIG_TRANSACTION";

// Notes in `dir` the pid of the script the run started (the id of the
// session it leads). Errors are ignored: ScriptSession() then finds the
// script by its command line.
void RecordScript(const std::string& dir, pid_t pid);

// The session of the script the run of `dir` started: the pid RecordScript
// noted, or else the run's own `/bin/sh <script_file>` leading a session
// of its own, found by its command line and the run's mark; 0 when there
// is neither.
pid_t ScriptSession(const std::string& dir, const std::string& script_file);

enum class ScriptEnd { kNothingRan, kEnded, kStillRuns };
// Ends what still runs of the run's script: this user's processes in its
// session `session` that carry the run's mark, found as a session's end
// finds them. A program the script started in a session of its own (an
// Agent's background server) is not among them. The terminate signal
// first, so the script's own traps and the prelude's note of what it left
// run; after `grace`, the kill signal. When it ended anything it notes
// "stopped" once nothing is left (and "stopping" before the kill signal),
// which ChangedWhileScriptLived() reads. kStillRuns when something still
// runs a few seconds after the kill signal. Nothing happens for session 0.
ScriptEnd EndScript(const std::string& dir, pid_t session, std::chrono::milliseconds grace);

// Whether `path`, a file the run of `dir` backed up and changed in place
// (a journal line of it has no "<n>.new"), was last changed while the
// run's script lived, by a script that a recovery or a quit ended
// ("stopped", or "stopping" when the kill signal was the last thing noted)
// before the prelude could note what it left. A change in place is the
// run's for as long as its script lives; what the user changes after that
// is the user's.
bool ChangedWhileScriptLived(const std::string& dir, const std::vector<JournalLine>& lines,
                             const std::string& path);

// Throws a finished transaction's records away: first one rename to
// "<dir>.done" (a name no recovery settles), then the removal, so a stop
// in the middle never leaves a journal without its backups.
void Discard(const std::string& dir);

inline constexpr std::string_view kDoneSuffix = ".done";

}  // namespace tavrin::configscript
