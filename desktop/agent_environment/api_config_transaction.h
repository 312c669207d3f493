#pragma once
// The configuration transaction of an API configuration script: a private
// directory per run, <temp>/tavrin-config-transactions/<id>, in which the
// config generator prelude keeps a rollback journal and numbered backups of
// every file the script changes, and parameters.json for the script.
// Commit throws the records away; rollback replays the journal from its last
// line to its first, so each file ends in its first recorded state.
//
// Journal line: base64 (standard, padded) of the target path's bytes, TAB,
// "1" when a regular file existed and was copied to <line number>.bak, "0"
// otherwise, LF. A target that is a symbolic link also gets a line whose
// backup is a copy of the link; rollback makes that link again (its text
// unchanged) rather than a regular file. The daemon's configuration
// transaction runs the same prelude and reads the same files.
//
// The parent directory must be a real directory (no link) owned by this
// user with mode 0700; it is created so when missing. Id directories are
// created exclusively. Each run has its own id (pid and nanoseconds).
//
// While a transaction is open this process holds an advisory lock on its
// directory (released by a successful finish, or when the process dies), so
// a directory with a journal that nobody holds was left by a process that
// died in the middle: recover_abandoned rolls such directories back.
// Blocking; any thread.

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace tavrin::agent_environment::api_config_transaction {

inline constexpr std::string_view kParentName = "tavrin-config-transactions";
inline constexpr std::string_view kJournalName = "journal";
inline constexpr std::string_view kParametersName = "parameters.json";

inline constexpr std::string_view kInvalidTransaction = "Invalid configuration transaction";
inline constexpr std::string_view kCannotPrepare = "Cannot prepare configuration backup";
inline constexpr std::string_view kCannotProtect = "Cannot protect configuration backup";
inline constexpr std::string_view kCannotReadJournal = "Cannot read configuration rollback journal";
inline constexpr std::string_view kInvalidJournal = "Invalid configuration rollback journal";
inline constexpr std::string_view kInvalidBackupPath = "Invalid configuration backup path";
inline constexpr std::string_view kBackupPathNotAbsolute =
    "Configuration backup path must be absolute";
inline constexpr std::string_view kRollbackFailed =
    "Configuration rollback failed; backup retained";

// The shell functions a script changes files through: tavrin_backup_config
// PATH (journal line and backup) and tavrin_write_config PATH (backup, then
// stdin written to a temporary file moved over PATH). Starts with "set -eu"
// and "umask 077"; defines nothing else and runs nothing else.
extern const std::string_view kConfigGeneratorPrelude;

// Non-empty and only ASCII digits and "-".
bool valid_transaction_id(std::string_view id);

// The transaction directory of `id`, or kInvalidTransaction. Touches nothing.
base::Result<std::filesystem::path> directory(std::string_view id);

// Creates the directory of `id` (and the private parent) and answers its
// path. Failures: kInvalidTransaction; kCannotPrepare (the parent cannot be
// made or is not this user's own real directory; the id directory cannot be
// created or already exists); kCannotProtect (a mode cannot be set).
base::Result<std::filesystem::path> begin(std::string_view id);

// Commit: removes the directory (errors ignored). Rollback: replays the
// journal, last line first, then removes the directory; the first failure
// stops it and leaves the rest, the backups and the directory in place
// (kCannotReadJournal, kInvalidJournal, kInvalidBackupPath,
// kBackupPathNotAbsolute, kRollbackFailed). A directory that does not exist
// is success. A directory or parent that is not this user's own real
// directory is never read or removed: commit does nothing, rollback fails
// with kCannotReadJournal.
base::Result<void> finish(std::string_view id, bool commit);

// Rolls back, as finish does, every transaction directory that holds a
// journal and that no live process holds open (its maker died before it
// finished). The same checks hold: only this user's own real directories
// below the private parent are read. A failed rollback keeps that directory
// for the next call. Called before a new transaction starts.
void recover_abandoned();

}  // namespace tavrin::agent_environment::api_config_transaction
