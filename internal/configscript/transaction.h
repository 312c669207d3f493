#pragma once
// The daemon's transaction around an Agent's configuration script: Execute
// makes a private directory "tavrin-route-config-XXXXXX" in the system's
// temporary directory with parameters.json and apply.sh (the prelude, a
// line feed, the script), runs `/bin/sh apply.sh` in a session of its own
// with standard streams on the null device, and kills the whole group at
// the time limit. The prelude journals every file before the script
// changes it; Finish keeps the new files (commit) or replays the journal
// backwards to put the old ones back (roll back). While open, the
// directory is locked by the daemon; the script leads a session of its own
// (its pid noted in "script") and carries the run's mark, and "ended"
// ("ok") marks a script that succeeded, so that the next daemon start or
// Execute after a crash settles what was cut (RecoverAbandoned).
//
// Thread rule: a Transaction belongs to one thread. Execute blocks for as
// long as the script runs (at most the limit plus the roll-back).

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/base/files.h"
#include "internal/base/json.h"

namespace tavrin::configscript {

using base::Result;

inline constexpr std::string_view kGeneratorFailed = "configuration generator failed";
inline constexpr std::string_view kGeneratorTimedOut =
    "configuration generator timed out after 30 seconds; previous configuration restored";
inline constexpr std::string_view kInvalidInterpreter = "invalid config interpreter";
inline constexpr std::string_view kInvalidJournal = "invalid configuration journal";
inline constexpr std::string_view kInvalidPath = "invalid configuration path";

class Transaction {
 public:
  // The absolute path of the transaction directory; the transaction owns
  // it and everything in it until Finish removes it.
  std::string Directory;

  // commit: removes the directory (renamed out of recovery's reach first;
  // failures ignored). Roll back: walks the journal from its last line to
  // its first, putting each "<i>.bak" back over its path (recovery.h: a
  // temporary file with the backup's mode, then a rename) or removing a
  // path that did not exist, then removes the directory. The first failure
  // ("invalid configuration journal", "invalid configuration path", a file
  // error) ends it and leaves the directory in place.
  Result<void> Finish(bool commit) const;

  // Held while the transaction is open: a directory nobody holds was left
  // by a daemon that died in the middle.
  std::shared_ptr<base::UniqueFd> Lock = nullptr;
};

struct Options {
  // The script's time limit; the 30 s of the messages.
  std::chrono::milliseconds limit = std::chrono::seconds(30);
};

// Puts one of the prelude's backups back when it is a copy of a symbolic
// link: `target` becomes that link again, with the same link text (made
// beside it, then moved over whatever is there). Answers false, touching
// nothing, when the backup is no link; the caller then copies the file
// back. With `note_dir`, the temporary link is named in that transaction
// directory's "temporary" list before it is made. Both this transaction
// and the desktop's roll back through it.
Result<bool> RestoreLinkBackup(const std::string& backup, const std::string& target,
                               const std::string& note_dir = {});

// Removes the temporary files the prelude's writes named in the file
// "temporary" of the transaction directory `dir` (base64 of each path, one
// a line): what a write stopped in the middle left beside its target. Only
// regular files and links are removed; errors are ignored. Both this transaction and
// the desktop's finish through it.
void RemoveTemporaries(const std::string& dir);

// Settles the transactions that a daemon which died in the middle left in
// the temporary directory (this user's own real directories that nobody
// holds): what their scripts left running in their sessions is ended
// first (not what they started in sessions of their own); one whose script
// had succeeded keeps its files (its plan was committed, or the next
// configuration pass runs the script again); any other is rolled back,
// each file only while it still holds one of the run's own states (a file
// the user changed since stays, what was there before kept beside it). A
// rollback that cannot finish stays for the next call. The daemon's
// routing calls it at the daemon's start, and Execute before every run.
void RecoverAbandoned();

// Runs `script` in a new transaction. On success the transaction is open
// and the caller calls Finish exactly once. On failure it is rolled back
// already: "invalid config interpreter" (only "shell" runs), "configuration
// generator failed", "configuration generator timed out after 30 seconds;
// previous configuration restored", "configuration failed and rollback
// failed: <cause>", or a file error.
Result<Transaction> Execute(std::string_view script, std::string_view interpreter,
                            const base::json::Value& parameters, Options options = {});

}  // namespace tavrin::configscript
