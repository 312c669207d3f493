#pragma once
// The configuration transaction of an API configuration script: a private
// directory per run, <app data>/tavrin-config-transactions/<id>, in which the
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
// transaction runs the same prelude and reads the same files. Beside them:
// "temporary" (temporary files of the prelude's writes and of rollbacks,
// removed by any finish), "<n>.new" (what the write of line n wrote),
// "<n>.left" / "<n>.gone" (what the script, as it exited, left in a file
// it backed up and changed in place, or that nothing is there), "ended"
// (written by this desktop once the script has ended: "ok" or "failed",
// then base64 of each journalled path, TAB, what it held then),
// "routing" (the daemon's routing transaction: token, Agent id, revision,
// one a line), "released" (its token was given back), "settled" and
// "reported" (paths a cut rollback already finished, notices already
// told), "superseded" (paths a later run's committed write holds, base64
// one a line: never put back), "limit" (the script's time limit, noted as
// it starts), "script" (the pid of the run's script, which leads a
// session of its own), and "stopping" /
// "stopped" (a recovery or a quit ended the script: a file it changed in
// place is then the run's when it last changed before that).
//
// A file counts as the run's own while it holds one of the run's states:
// a backup of one of its lines, nothing where a line found nothing, or a
// .new or end record of the run. Only such a file is rolled back; anything
// else is the user's later edit and stays. A file the script changed in
// place whose desktop died before it saw the script end is the run's also
// while it holds what the script left (.left, .gone) or last changed while
// the script lived, within the script's time limit: it is put back, but
// what it held is kept beside it first, as an edit of the user's made
// meanwhile looks the same. Files are put back through a temporary file
// beside them (the backup's mode) and a rename, never written over in
// place.
//
// The parent directory (in the user's own data directory) must be a real
// directory (no link) owned by this user with mode 0700; it is created so
// when missing. Id directories are created exclusively (under a hidden
// name, locked, then moved in place). Each run has its own id (pid and
// nanoseconds). A finished transaction (committed or rolled back) is first
// renamed to "<id>.done", which no recovery settles, and then removed; a
// recovery removes what such a removal, or a making, left.
//
// While a transaction is open this process holds an advisory lock on its
// directory (released by a successful finish, or when the process dies). A
// directory that nobody holds was left by a process that died in the
// middle; recover_abandoned settles such directories once nothing of their
// scripts runs: the processes still in the script's session that carry the
// run's mark (TAVRIN_CONFIG_TRANSACTION naming the directory), as a
// session's end finds them. A program the script started in a session of
// its own (an Agent's background server) is never the run's. Blocking; any
// thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/process.h"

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
struct RoutingRecord;
// With `routing`, the run's routing transaction is recorded in the
// directory before it appears under its id.
base::Result<std::filesystem::path> begin(std::string_view id,
                                          const RoutingRecord* routing = nullptr);

// Commit: notes the run's paths as superseded in every run that began
// before it and writes no more (this process's whose script ended, a dead
// desktop's), then removes the directory (errors ignored). Rollback: replays the
// journal, last line first, then removes the directory (once "ended" is
// written, only the run's own files are put back; one changed since stays,
// what was there before copied beside it, and is told at the next run);
// a failure leaves the directory in place for another try
// (kCannotReadJournal, kInvalidJournal, kInvalidBackupPath,
// kBackupPathNotAbsolute; kRollbackFailed followed, a line each, by
// kRecoveryFailed texts naming each file and its backup). A directory that does not exist
// is success. A directory or parent that is not this user's own real
// directory is never read or removed: commit does nothing, rollback fails
// with kCannotReadJournal.
base::Result<void> finish(std::string_view id, bool commit);

// Tries again every rollback of this process's transactions that failed
// (the transaction stays open until one succeeds), each as finish(id,
// false); what fails again stays for the next try. Called before a new run
// begins, so that it backs up what the rollback put back.
void retry_failed_rollbacks();

// The private parent of every transaction directory, in the user's own data
// directory (it outlives a crash of the desktop). Touches nothing.
base::Result<std::filesystem::path> parent_directory();

// The daemon's routing transaction that a run belongs to, as the interface
// named it; kept in the transaction so that a run whose maker died can be
// settled the way the daemon settled its side.
struct RoutingRecord {
  std::string token;
  std::string agent_id;
  std::string revision;
  // Whether the run's script ended with success; a run that did not can
  // never have been committed, and only its token is to be released.
  bool succeeded = true;
};
enum class Settled { kCommitted, kNotCommitted, kUnknown };
// Asks the daemon how a routing transaction ended: committed (its plan is
// the Agent's active one), never committed, or unknown (no answer).
using AskRouting = std::function<Settled(const RoutingRecord&)>;

// Starts the script of the open transaction `id` (`command` leads a
// session of its own) and notes it in the transaction with its time limit,
// so that a quit, or a recovery after this process died, ends what still
// runs in its session, and a recovery holds the script to that limit.
// Refused with kCannotPrepare once the desktop is quitting or when this
// process does not hold `id` open; otherwise the spawn's own error.
base::Result<base::Child> start_script(std::string_view id, const base::SpawnOptions& command,
                                       std::chrono::milliseconds limit);

// Records the routing transaction of an open transaction (before its script
// runs). Failure: kCannotPrepare.
base::Result<void> record_routing(std::string_view id, const RoutingRecord& routing);

// Notes, once the script has ended and nothing of it runs any more, what it
// left in every file it journalled and whether it succeeded. A rollback
// then restores a file only while it still holds exactly that.
void record_end(std::string_view id, bool succeeded);

// The text a user is told once about a file that a rollback left as the
// user made it after the transaction had changed it.
inline constexpr std::string_view kLeftAsEdited = "配置文件在中断后已被修改，未回滚：";
// The text a user is told once about a file a recovery put back that it
// could tell from an edit of the user's only by what the run's script left
// there or by when it last changed; followed by the path, kWhatItHeldKeptAt
// and the path of the copy of what the file held.
inline constexpr std::string_view kPutBack = "配置文件在中断后已回滚：";
inline constexpr std::string_view kWhatItHeldKeptAt = "，回滚前的内容保留在：";
// The text a user is told once about a file a recovery could not put back;
// followed by the path, "，备份保留在：" and the backup's path.
inline constexpr std::string_view kRecoveryFailed = "配置文件恢复失败，未回滚：";

// Settles every transaction directory whose maker died before it finished
// (no live process holds it open): what its script left running in its
// session is ended first (the terminate signal, then after a grace the
// kill signal); a run that ended with success and names a routing
// transaction is kept when `ask` says that was committed, left for a later
// call when `ask` cannot tell, and otherwise rolled back; a run that never
// succeeded is rolled back and its routing token released through `ask`
// (RoutingRecord::succeeded false), once. A rollback restores only the
// run's own files; a file changed since is left as it is, the copy of
// what was there before kept beside it ("<path>.backup-<nanoseconds>"),
// and one the run holds only by what its script left there or by when it
// changed is put back with a copy of what it held kept beside it (kPutBack).
// The same checks hold: only this user's own real directories below the
// private parent are read. A rollback that cannot finish stays and is
// tried again by the next call (for the files it could not put back only);
// its notices are told once. The latest run goes first; a run kept as
// committed supersedes the paths it shares with earlier ones (as a
// commit does), and a run that shares a file with a later one still open
// or left unsettled waits for it. A superseded path is never put back.
// Answers what the user is to be told. Called as the desktop starts and
// before a new transaction or prepare.
std::vector<std::string> recover_abandoned(const AskRouting& ask);

// At the desktop's quit: no transaction begins and no script starts any
// more, and what runs in the sessions of this process's running scripts is
// ended (the terminate signal, the kill signal half a second later; their
// runs then fail and roll back as any failed run). Answers the ids whose
// scripts were ended.
std::vector<std::string> end_scripts_at_exit();

// Whether this process holds the transaction `id` open.
bool is_open(std::string_view id);

// The routing transaction recorded for `id`, if any.
std::optional<RoutingRecord> routing_of(std::string_view id);

// Notices of a recovery that no command answered yet (one made at the
// desktop's start), kept in the private parent until take_notices hands
// them out, once.
void keep_notices(const std::vector<std::string>& notices);
std::vector<std::string> take_notices();

}  // namespace tavrin::agent_environment::api_config_transaction
