#pragma once
// The daemon's state store: one SQLite file, state.db, holding the key-value
// state, the structured tables behind the keys agent_snapshots and
// api_reachability, the daemon's session rows and the route tables with
// their sealed API keys (routes.cpp).
//
// Thread rule: a Store is shared by every thread of the daemon. It owns one
// connection and one mutex; every operation (one statement, one transaction,
// or a series of reads) runs whole under that mutex, so transactions never
// interleave on the connection. After Close every operation fails with
// "sql: database is closed" and touches nothing.
//
// Secrets at rest: the access token inside the value of account_auth_session
// is sealed with the route-credentials key (AES-256-GCM) before it is
// written, and opened again on reading, so Get answers exactly what Put was
// given while state.db never holds the token in the clear.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

struct sqlite3;

namespace tavrin::localstore {

using base::Result;

// Name of the key file beside state.db.
inline constexpr std::string_view kRouteKeyFile = "route-credentials.key";

// One row of the sessions table.
struct SessionRow {
  std::string SessionID;
  std::string AgentID;
  std::string Status;
  std::string WorkingDirectory;
  std::int64_t ProcessID = 0;
  std::string NativeSessionID;
  std::string Payload;
};

// What RoutePlans gives back: the account's plans (JSON objects in their
// stored member order, each with a "candidates" list whose API keys are in
// the clear) and the active table (Agent id -> model category).
struct RouteSet {
  std::vector<base::json::Value> plans;
  std::map<std::string, std::string> active;
};

class Store {
 public:
  // Opens (creating when missing) the database at `path`, its directory made
  // 0700, and brings the schema up to date. The file's mode is 0600 after a
  // successful open. Errors: "sqlite path is required", or the failure of the
  // directory, the open, the migration or the mode change (the database is
  // closed then).
  static Result<std::shared_ptr<Store>> Open(const std::string& path);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the database. A second call answers no error.
  Result<void> Close();

  const std::string& path() const { return path_; }

  // ---- key-value state (daemon_kv) ----

  // The stored JSON text, or nullopt when no row holds the key.
  Result<std::optional<std::string>> Get(std::string_view key);
  // Get decoded; a stored text that does not decode is an error.
  Result<std::optional<base::json::Value>> GetValue(std::string_view key);
  // Stores one JSON value given as text. The text is compacted the way a raw
  // document is marshalled (member order and number spelling kept); text
  // that is not exactly one JSON value is refused. updated_at becomes now.
  Result<void> Put(std::string_view key, std::string_view json_text);
  Result<void> PutValue(std::string_view key, const base::json::Value& value);
  // A missing row is no error.
  Result<void> Delete(std::string_view key);

  // ---- structured state ----

  // Merges the desktop's snapshots document by Agent (see the .cpp).
  Result<void> PutAgentSnapshots(std::string_view document);
  // Always found: an empty table answers an empty items list.
  Result<std::string> GetAgentSnapshots();
  // Replaces the reachability tables with the document.
  Result<void> PutAPIReachability(std::string_view document);
  // nullopt when both tables are empty.
  Result<std::optional<std::string>> GetAPIReachability();

  // ---- session rows ----

  // "invalid session row" when the session id, Agent id, status or payload
  // is empty.
  Result<void> UpsertSession(std::string_view session_id, std::string_view agent_id,
                             std::string_view status, std::string_view working_directory,
                             std::int64_t process_id, std::string_view native_session_id,
                             std::string_view payload);
  // The rows in one transaction: all of them written or none. The same
  // refusal when any row lacks one of those members (nothing written).
  Result<void> UpsertSessions(const std::vector<SessionRow>& rows);
  // Ordered by updated_at, then session id.
  Result<std::vector<SessionRow>> ListSessions();

  // ---- routes (routes.cpp) ----

  // Replaces every plan, candidate and active row of the account in one
  // transaction, sealing each candidate's apiKey into secretRef. Errors:
  // "route account is required", key file errors, database errors (nothing
  // changed then).
  Result<void> ReplaceRoutes(std::string_view account_id,
                             const std::vector<base::json::Value>& plans,
                             const std::map<std::string, std::string>& active);
  // The account's plans with keys opened. Touches the key file only when a
  // plan is stored. Errors: decoding, "invalid encrypted route credential",
  // the cipher's authentication error, database errors.
  Result<RouteSet> RoutePlans(std::string_view account_id);

  // ---- the API reset before an install (reset_agent_api.cpp) ----

  // In one transaction: deletes the Agent's rows (every account) from the
  // route and reachability tables, deletes "agent-api-route:<id>", sets
  // "agent-api-reset:<id>" to true, and removes the Agent's members from
  // "agent-api-config-cache:*" values (items, pending, pendingResults) and
  // from a legacy api_reachability row. Errors: "agent is required", a
  // value that does not decode (nothing changed), database errors.
  Result<void> ResetAgentAPI(std::string_view agent_id);

  // ---- sealing with the route-credentials key (routes.cpp) ----

  // AES-256-GCM under route-credentials.key (created when missing): standard
  // base64 of nonce(12) | ciphertext | tag(16). `aad` binds the text to its
  // place; opening with other additional data fails.
  Result<std::string> Seal(std::string_view plaintext, std::string_view aad);
  Result<std::string> Unseal(std::string_view sealed, std::string_view aad);
  // One text made by Seal and the additional data it was sealed with.
  struct SealedText {
    std::string_view sealed;
    std::string_view aad;
  };
  // What Unseal answers for each item, in order, with the key file read (or
  // created) once for all of them: for opening many texts at a time.
  std::vector<Result<std::string>> UnsealAll(std::span<const SealedText> items);

  // Clock used for check times; tests pin it. Not thread-safe: set before use.
  void set_clock(const base::Clock* clock) { clock_ = clock; }

 private:
  Store(std::string path, std::string dir) : path_(std::move(path)), dir_(std::move(dir)) {}

  // fn() run holding mu_ with the connection open; "sql: database is
  // closed" once Close has run. fn returns a Result.
  template <class Fn>
  auto with_db(Fn&& fn) -> decltype(fn()) {
    std::lock_guard lock(mu_);
    if (db_ == nullptr) return base::error("sql: database is closed");
    return fn();
  }

  Result<void> migrate_locked();
  Result<void> migrate_routes_locked();
  Result<std::string> seal_state_locked(std::string_view key, std::string json_text);
  Result<std::string> open_state_locked(std::string_view key, std::string stored);

  const std::string path_;
  const std::string dir_;  // directory of state.db: where the key file lives
  const base::Clock* clock_ = &base::system_clock();

  std::mutex mu_;
  sqlite3* db_ = nullptr;  // guarded by mu_; null once closed
};

}  // namespace tavrin::localstore
