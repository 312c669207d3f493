#pragma once
// What the desktop's and the daemon's configuration transactions share to
// undo a run that a crash, a kill or a full disk cut: which states of a
// file are the run's own, how a file is put back without ever being
// half-written, and how a finished transaction's records go away.
//
// A transaction directory holds the prelude's journal and numbered
// backups ("<n>.bak"), what each write wrote ("<n>.new"), what the script
// left in a file it changed in place ("<n>.left", "<n>.gone"), "temporary"
// (temporary files to remove) and the lock file "lock" that every process
// of the script holds. Blocking; any thread; no state of its own.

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

// Ends every process other than this one that holds the lock file of
// `dir` (what a dead run's script left running). False when some still
// hold it after a few seconds. `ended_some` tells whether there were any.
bool EndScripts(const std::string& dir, bool& ended_some);

// Throws a finished transaction's records away: first one rename to
// "<dir>.done" (a name no recovery settles), then the removal, so a stop
// in the middle never leaves a journal without its backups.
void Discard(const std::string& dir);

inline constexpr std::string_view kDoneSuffix = ".done";
inline constexpr std::string_view kLockName = "lock";

}  // namespace tavrin::configscript
