#pragma once
// What the desktop's and the daemon's configuration transactions share to
// undo a run that a crash, a kill or a full disk cut: which states of a
// file are the run's own, how a file is put back without ever being
// half-written, and how a finished transaction's records go away.
//
// A transaction directory holds the prelude's journal and numbered
// backups ("<n>.bak"), what each write wrote ("<n>.new"), what the script
// left in a file it changed in place ("<n>.left", "<n>.gone"), "temporary"
// (temporary files to remove), "limit" (the script's time limit, noted as
// it starts) and "script" (the pid of the script the run started, which
// leads a session of its own). Blocking; any thread; no state of its own.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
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

// The states the run of `dir` surely gave each journalled path: the
// backup of each of its lines (or nothing where a line found nothing) and
// each write's result.
std::map<std::string, std::set<std::string>> OwnStates(const std::string& dir,
                                                       const std::vector<JournalLine>& lines);

// How a rollback is to take a journalled path as it is now.
enum class Standing {
  kRuns,  // it holds one of the run's sure states: put back
  // Changed in place, it holds what the script left when it ended
  // ("<n>.left", "<n>.gone"), or changed while the script lived (see
  // below), as an edit of the user's made meanwhile would: put back, what
  // it holds kept beside it first.
  kRunsByWhatWasLeft,
  kUsers,  // anything else: changed since, left as it is
};
// `own` holds the run's sure states of `path` (OwnStates, and what the
// desktop that ran it saw its script leave). A file the script changed in
// place counts as changed while the script lived when it last changed
// before the script was ended by a recovery or a quit ("stopped", or
// "stopping" when the kill signal was the last thing noted) and before the
// script's time limit, counted from its start (RecordLimit), ran out: the
// script of a dead desktop is the run's for no longer than that, an edit
// after it (also one that what the script left holds) is the user's.
Standing StandingOf(const std::string& dir, const std::vector<JournalLine>& lines,
                    const std::string& path, const std::set<std::string>& own);

// How long after a stop, or after the script's time limit, a change in
// place can still land (a write the signal found in the middle).
inline constexpr std::chrono::seconds kStopSettles{1};

// Puts journal line `index` back: its backup over the path (a link as a
// link; a file through a temporary file beside it, noted in "temporary"
// first, then a rename), or the path removed when nothing was there. The
// file gets the backup's mode, or with `mode_of_current` the mode of the
// file it replaces (0600 when there is none). A failure (a full disk,
// say) leaves the path as it was; its error names the path.
base::Result<void> RestoreLine(const std::string& dir, std::size_t index, const JournalLine& line,
                               bool mode_of_current = false);

// Keeps a copy of the regular file `source` (a backup, or what is at
// `path`) beside `path` as "<path>.backup-<nanoseconds>" (made whole
// through a temporary file noted in `dir` first), unless an identical copy
// is there already. Answers the copy's path; nullopt when it cannot.
std::optional<std::string> KeepBeside(const std::string& dir, const std::string& path,
                                      const std::string& source);

// Before `path` (kRunsByWhatWasLeft) is put back: keeps beside it what the
// rollback would write over (the file there, or the one a link there
// leads to when content goes back through it), unless there is none or it
// already holds what goes back. Answers the copy's path, "" when nothing
// needed keeping, nullopt when the copy cannot be made (the path must then
// stay as it is).
std::optional<std::string> KeepWhatItHolds(const std::string& dir,
                                           const std::vector<JournalLine>& lines,
                                           const std::string& path);

// The variable that names a run's transaction directory in its script's
// environment: with that directory as its value, the run's owner mark.
inline constexpr std::string_view kTransactionVariable = "TAVRIN_CONFIG_TRANSACTION";

// Notes in `dir`, right before the run starts its script, the script's
// time limit; the note's own change time is the start it is counted from.
// Errors are ignored: the limit is then not known.
void RecordLimit(const std::string& dir, std::chrono::milliseconds limit);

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
// which StandingOf() reads. kStillRuns when something still runs a few
// seconds after the kill signal. Nothing happens for session 0.
ScriptEnd EndScript(const std::string& dir, pid_t session, std::chrono::milliseconds grace);

// Throws a finished transaction's records away: first one rename to
// "<dir>.done" (a name no recovery settles), then the removal, so a stop
// in the middle never leaves a journal without its backups.
void Discard(const std::string& dir);

inline constexpr std::string_view kDoneSuffix = ".done";

}  // namespace tavrin::configscript
