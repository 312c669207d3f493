/*
 * Keeps local state in one SQLite file: sealed key-value entries, agent snapshots, API
 * reachability and sessions. Open creates the file, sets up the connection and brings the schema
 * up to date before it hands out a store; the data methods then reach that one connection through
 * with_db. Writers decode and check their input before they touch a table, and changes of several
 * rows share one transaction, so a failure leaves the old rows standing. Readers rebuild JSON or
 * row lists from the columns.
 */
#include "internal/localstore/store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fcntl.h>
#include <limits>

#include "internal/base/files.h"
#include "internal/localstore/json_internal.h"
#include "internal/localstore/sqlite_internal.h"

namespace tavrin::localstore {

namespace json = base::json;
using base::Error;
using internal::decode_object;
using internal::Stmt;
using internal::string_member;
using internal::Transaction;

namespace {

// Runs at every open, hence IF NOT EXISTS throughout. A column added to a table here would not
// reach databases that already have the table; such columns belong in a list like kLaterColumns.
// The CHECK on environment_snapshots limits it to a single row.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS daemon_kv (
  key TEXT PRIMARY KEY NOT NULL,
  value BLOB NOT NULL,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS agent_snapshots (
  agent_id TEXT PRIMARY KEY NOT NULL,
  status TEXT NOT NULL,
  version TEXT,
  install_path TEXT,
  detail TEXT,
  checked_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS environment_snapshots (
  id INTEGER PRIMARY KEY CHECK (id=1),
  payload BLOB NOT NULL,
  checked_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS api_reachability (
  agent_id TEXT NOT NULL,
  provider_id TEXT NOT NULL,
  status TEXT NOT NULL,
  latency_ms INTEGER,
  error_type TEXT,
  checked_at TEXT NOT NULL,
  PRIMARY KEY(agent_id, provider_id)
);
CREATE TABLE IF NOT EXISTS api_reachability_agents (
  agent_id TEXT PRIMARY KEY NOT NULL,
  status TEXT NOT NULL,
  configured INTEGER NOT NULL DEFAULT 0,
  checked_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  session_id TEXT PRIMARY KEY NOT NULL,
  agent_id TEXT NOT NULL,
  status TEXT NOT NULL,
  working_directory TEXT,
  process_id INTEGER,
  native_session_id TEXT,
  payload BLOB NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS daemon_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  payload BLOB NOT NULL,
  created_at TEXT NOT NULL
);
)sql";

// Columns added to api_reachability after its first release, in order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kLaterColumns = {{
    {"host", "TEXT"},
    {"http_status", "INTEGER"},
    {"next_check_at", "TEXT"},
    {"from_cache", "INTEGER NOT NULL DEFAULT 0"},
}};

// The agent statuses that PutAPIReachability stores. An agent with another status is skipped
// together with its providers. Provider statuses are not held against this list.
constexpr std::array<std::string_view, 8> kReachabilityStatuses = {
    "reachable",   "checking",     "timeout",      "unknown",
    "auth-failed", "server-error", "unconfigured", "network-unreachable"};

// "state.db" gives ".", "/state.db" gives "/" and "/a/state.db" gives "/a". The root needs its own
// case, since cutting at position 0 would give an empty name.
std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A member that a typed decode would read as a pointer to text: absent and
// null read as "", another kind fails.
Result<std::string> text_member(const json::Value& obj, std::string_view name,
                                std::string_view field) {
  auto v = json::get_string(obj, name, field);
  if (!v) return base::error(v.error());
  return v->value_or("");
}

// A decoded member as an integer column: whole numbers that fit int64.
std::optional<std::int64_t> nullable_int(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    // Anything above 9223372036854775807 would turn negative in the cast, so it counts as no
    // value.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // 12.0 passes and becomes 12, while 12.5, infinities and NaN give no value. The range test has
    // to come before the cast, because converting a double that does not fit is undefined.
    if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
    // 2^63 itself does not fit.
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

// ---- open, close, migration ----

Result<std::shared_ptr<Store>> Store::Open(const std::string& path) {
  if (path.empty()) return base::error("sqlite path is required");
  std::string dir = dir_of(path);
  if (auto r = base::make_dirs(dir, 0700); !r) return base::error(r.error());
  // Create the file private before SQLite sees it, so the database and its
  // journal are never readable by others, not even during the first open.
  if (!base::path_exists(path)) {
    auto fd = base::open_file(path, O_RDWR | O_CREAT, 0600);
    if (!fd) return base::error(fd.error());
  }

  std::shared_ptr<Store> store(new Store(path, dir));
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which carries the message and has to be closed.
    // Without one only the code's own text is left, and closing null does nothing.
    Error err = db != nullptr ? Error(sqlite3_errmsg(db)) : Error(sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return base::error(err);
  }
  store->db_ = db;
  // migrate_locked expects the mutex to be held. The lock is declared after store, so on failure
  // it is released before the store and its mutex are destroyed.
  std::lock_guard lock(store->mu_);
  // Clears db_ after closing it, so that the destructor does not close the same connection again.
  auto fail = [&](Error err) -> Result<std::shared_ptr<Store>> {
    sqlite3_close_v2(store->db_);
    store->db_ = nullptr;
    return base::error(std::move(err));
  };
  sqlite3_busy_timeout(db, 5000);
  // The journal mode can be stored in the file itself, so a database left in WAL mode is turned
  // back to a rollback journal here.
  if (auto r = internal::exec(db, "PRAGMA journal_mode=DELETE"); !r) return fail(r.error());
  if (auto r = store->migrate_locked(); !r) return fail(r.error());
  // The mode given at creation covers new files only; this narrows one that already existed.
  if (::chmod(path.c_str(), 0600) != 0) return fail(base::errno_error("chmod " + path));
  return store;
}

Store::~Store() {
  // The v2 call closes even with statements outstanding, which suits a destructor, as it has no
  // way to report a failure.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<void> Store::Close() {
  std::lock_guard lock(mu_);
  // A second Close finds nothing to do and succeeds.
  if (db_ == nullptr) return {};
  // Unlike the v2 call, this one refuses while statements are still alive and leaves the
  // connection open, so such a leak is reported to the caller.
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    // The message is taken while the connection still exists.
    Error err = internal::sqlite_error(db_, rc);
    // Statements are always finalised before we get here; close what is left.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return base::error(err);
  }
  db_ = nullptr;
  return {};
}

Result<void> Store::migrate_locked() {
  if (auto r = internal::exec(db_, kSchema); !r) return r;
  // SQLite has no ADD COLUMN IF NOT EXISTS, so each column is looked up first. A new database
  // takes this path too, since kSchema creates the table without them. If the process stops
  // halfway, the next open skips the columns already added and goes on with the rest.
  for (const auto& [name, type] : kLaterColumns) {
    auto count = Stmt::prepare(db_,
                               "SELECT COUNT(*) FROM pragma_table_info('api_reachability') "
                               "WHERE name = ?");
    if (!count) return base::error(count.error());
    count->bind_text(1, name);
    auto row = count->step();
    if (!row) return base::error(row.error());
    if (*row && count->integer(0) > 0) continue;
    // Names and types cannot be bound as parameters. They come from the constant table above, not
    // from input.
    std::string sql =
        "ALTER TABLE api_reachability ADD COLUMN " + std::string(name) + " " + std::string(type);
    if (auto r = internal::exec(db_, sql); !r) return r;
  }
  return migrate_routes_locked();
}

// ---- key-value state ----

Result<std::optional<std::string>> Store::Get(std::string_view key) {
  return with_db([&]() -> Result<std::optional<std::string>> {
    auto stmt = Stmt::prepare(db_, "SELECT value FROM daemon_kv WHERE key = ?");
    if (!stmt) return base::error(stmt.error());
    stmt->bind_text(1, key);
    auto row = stmt->step();
    if (!row) return base::error(row.error());
    // A missing key is a success without a value, so callers can tell it from a failed read.
    if (!*row) return std::optional<std::string>();
    // The key goes in beside the stored bytes, as it did in Put when they were sealed, so both
    // sides have to pass the same one.
    auto opened = open_state_locked(key, stmt->blob(0));
    if (!opened) return base::error(opened.error());
    return std::optional<std::string>(std::move(*opened));
  });
}

Result<std::optional<json::Value>> Store::GetValue(std::string_view key) {
  auto raw = Get(key);
  if (!raw) return base::error(raw.error());
  if (!*raw) return std::optional<json::Value>();
  auto v = json::decode(**raw);
  if (!v) return base::error(v.error());
  return std::optional<json::Value>(std::move(v->value));
}

Result<void> Store::Put(std::string_view key, std::string_view json_text) {
  // This comes before the database is involved, so a text that is refused here leaves the old
  // entry as it was.
  auto compact = json::compact_go(json_text);
  if (!compact) return base::error(compact.error());
  return with_db([&]() -> Result<void> {
    auto sealed = seal_state_locked(key, std::move(*compact));
    if (!sealed) return base::error(sealed.error());
    auto stmt = Stmt::prepare(db_,
                              "INSERT INTO daemon_kv(key, value, updated_at) "
                              "VALUES(?, ?, CURRENT_TIMESTAMP) "
                              "ON CONFLICT(key) DO UPDATE SET value = excluded.value, "
                              "updated_at = CURRENT_TIMESTAMP");
    if (!stmt) return base::error(stmt.error());
    // The statement, made after sealed, is finalized before it.
    stmt->bind_text(1, key).bind_blob_in_place(2, *sealed);
    return stmt->run();
  });
}

Result<void> Store::PutValue(std::string_view key, const json::Value& value) {
  return Put(key, json::marshal(value));
}

Result<void> Store::Delete(std::string_view key) {
  return with_db([&]() -> Result<void> {
    // A key that is not there is no error: the statement just deletes no rows.
    auto stmt = Stmt::prepare(db_, "DELETE FROM daemon_kv WHERE key = ?");
    if (!stmt) return base::error(stmt.error());
    stmt->bind_text(1, key);
    return stmt->run();
  });
}

// ---- agent snapshots ----

namespace {

// A row of agent_snapshots without its agent id, which is the map key wherever this type is used.
struct StoredSnapshot {
  std::string status, version, path, detail, checkedAt;
};

constexpr std::string_view kSnapshotDocType = "localstore.agentSnapshotDocument";

}  // namespace

// Merges a document into the table. The stored rows are read, the new items laid over them and the
// whole table written again, all in one transaction. Agents the document does not name keep their
// rows, except that a document without items empties the table.
Result<void> Store::PutAgentSnapshots(std::string_view document) {
  auto doc = decode_object(document, kSnapshotDocType);
  if (!doc) return base::error(doc.error());

  // Decode the whole document before touching the table.
  struct Item {
    std::string id, status, version, path, detail;
  };
  std::vector<Item> items;
  // Absent, null and [] all leave the list empty, which later clears the table.
  if (const json::Value* list = json::find_member(*doc, "items");
      list != nullptr && !list->is_null()) {
    if (!list->is_array()) {
      return base::error(json::unmarshal_error(
          json::kind_name(*list), "agentSnapshotDocument.items", "[]localstore.agentSnapshotItem"));
    }
    for (const auto& el : *list) {
      if (el.is_null()) {
        // A blank item is skipped when merging because it has no id, but it still makes the list
        // non-empty. So [null] keeps the stored rows where [] removes them.
        items.push_back({});
        continue;
      }
      if (!el.is_object()) {
        return base::error(json::unmarshal_error(json::kind_name(el), "agentSnapshotDocument.items",
                                                 "localstore.agentSnapshotItem"));
      }
      Item item;
      // A null target means that the member's type is checked but its value is not kept, as for
      // logPath.
      struct {
        const char* name;
        const char* field;
        std::string* out;
      } fields[] = {
          {"id", "agentSnapshotItem.id", &item.id},
          {"status", "agentSnapshotItem.status", &item.status},
          {"version", "agentSnapshotItem.version", &item.version},
          {"path", "agentSnapshotItem.path", &item.path},
          {"detail", "agentSnapshotItem.detail", &item.detail},
          {"logPath", "agentSnapshotItem.logPath", nullptr},
      };
      for (auto& f : fields) {
        auto v = text_member(el, f.name, f.field);
        if (!v) return base::error(v.error());
        if (f.out != nullptr) *f.out = std::move(*v);
      }
      items.push_back(std::move(item));
    }
  }
  auto updated = json::get_int64(*doc, "updatedAt", "agentSnapshotDocument.updatedAt");
  if (!updated) return base::error(updated.error());
  std::int64_t updated_at = updated->value_or(0);
  // A document time of 0 or below, or none, gives way to the clock. All items of one document
  // share the resulting time.
  std::string checked_at = base::format_rfc3339_utc(
      updated_at >= 1 ? base::from_unix_millis(updated_at) : clock_->now());

  return with_db([&]() -> Result<void> {
    // Starting before the read keeps another process from writing between it and the rewrite,
    // which would lose that change.
    auto tx = Transaction::begin(db_);
    if (!tx) return base::error(tx.error());

    // The block around the query finalises its statement before the table is emptied.
    std::map<std::string, StoredSnapshot> existing;
    {
      auto stmt =
          Stmt::prepare(db_,
                        "SELECT agent_id, status, version, install_path, detail, checked_at "
                        "FROM agent_snapshots");
      if (!stmt) return base::error(stmt.error());
      auto stepped = stmt->each_row([&]() -> Result<void> {
        existing[stmt->text(0)] = {stmt->text(1), stmt->text(2), stmt->text(3), stmt->text(4),
                                   stmt->text(5)};
        return {};
      });
      if (!stepped) return base::error(stepped.error());
    }

    std::map<std::string, StoredSnapshot> next;
    if (!items.empty()) next = existing;
    for (auto& item : items) {
      // An item without id or status is passed over and does not fail the rest.
      if (item.id.empty() || item.status.empty()) continue;
      // This has to come before the comparison below, which knows only the spelling with a hyphen.
      if (item.status == "not_installed") item.status = "not-installed";
      // A passing state does not overwrite a settled one: "checking" over a held "installed"
      // leaves the whole row, version and time included, while "error" over "checking" replaces
      // it. Since next already holds the earlier items, the rule also applies to an id repeated in
      // one document; otherwise the last one wins.
      auto held = next.find(item.id);
      if (held != next.end() && (item.status == "error" || item.status == "checking") &&
          (held->second.status == "installed" || held->second.status == "not-installed")) {
        continue;
      }
      next[item.id] = {item.status, item.version, item.path, item.detail, checked_at};
    }

    // Rows carried over are written back with the time they had, so only changed agents get the
    // new one.
    if (auto r = internal::exec(db_, "DELETE FROM agent_snapshots"); !r) return r;
    for (const auto& [id, snap] : next) {
      // The column allows an empty text, so a stored row without a status can get this far. It is
      // dropped here.
      if (snap.status.empty()) continue;
      auto stmt = Stmt::prepare(db_,
                                "INSERT INTO agent_snapshots(agent_id, status, version, "
                                "install_path, detail, checked_at) VALUES(?, ?, ?, ?, ?, ?)");
      if (!stmt) return base::error(stmt.error());
      stmt->bind_text(1, id)
          .bind_text(2, snap.status)
          .bind_text_or_null(3, snap.version)
          .bind_text_or_null(4, snap.path)
          .bind_text_or_null(5, snap.detail)
          .bind_text(6, snap.checkedAt);
      if (auto r = stmt->run(); !r) return r;
    }
    // Each return before this point leaves the transaction open, and its destructor then restores
    // the old table.
    return tx->commit();
  });
}

Result<std::string> Store::GetAgentSnapshots() {
  return with_db([&]() -> Result<std::string> {
    auto stmt = Stmt::prepare(db_,
                              "SELECT agent_id, status, version, install_path, detail, checked_at "
                              "FROM agent_snapshots ORDER BY agent_id");
    if (!stmt) return base::error(stmt.error());
    json::Value items = json::Value::array();
    // Becomes the newest readable time of the rows: times of 1000 and 3000 ms give an updatedAt of
    // 3000.
    std::optional<std::int64_t> latest;
    auto stepped = stmt->each_row([&]() -> Result<void> {
      json::Value item = json::Value::object();
      // Detail, path and version are left out when empty, and a NULL column reads as empty. Id and
      // status are written in any case.
      std::string detail = stmt->text(4), path = stmt->text(3), version = stmt->text(2);
      if (!detail.empty()) item["detail"] = detail;
      item["id"] = stmt->text(0);
      if (!path.empty()) item["path"] = path;
      item["status"] = stmt->text(1);
      if (!version.empty()) item["version"] = version;
      items.push_back(std::move(item));
      // A time that does not parse is passed over, so one bad row cannot fail the list.
      if (auto t = base::parse_rfc3339(stmt->text(5)); t) {
        std::int64_t ms = base::unix_millis(*t);
        if (!latest || ms > *latest) latest = ms;
      }
      return {};
    });
    if (!stepped) return base::error(stepped.error());
    json::Value out = json::Value::object();
    out["items"] = std::move(items);
    // With no rows, or none with a readable time, the clock stands in.
    out["updatedAt"] = latest ? *latest : base::unix_millis(clock_->now());
    return json::marshal(out);
  });
}

// ---- API reachability ----

Result<void> Store::PutAPIReachability(std::string_view document) {
  constexpr std::string_view kDocType = "map[string]localstore.state";
  auto doc = decode_object(document, kDocType);
  if (!doc) return base::error(doc.error());

  struct Provider {
    std::string id, status, checkedAt, host, errorType, nextCheckAt;
    std::optional<std::int64_t> latencyMs, httpStatus;
    bool fromCache = false;
  };
  struct Agent {
    std::string id, status, checkedAt;
    bool configured = false;
    std::vector<Provider> providers;
  };
  // The document is decoded in full into these before a transaction starts, so a wrong type
  // anywhere leaves the tables untouched. They are then replaced whole, and an agent missing from
  // the document loses its rows.
  std::vector<Agent> agents;
  for (const auto& [id, entry] : doc->items()) {
    Agent agent;
    agent.id = id;
    // A null entry stays an agent without a status, which the status check below skips.
    if (!entry.is_null()) {
      if (!entry.is_object()) {
        return base::error(json::unmarshal_error(json::kind_name(entry), "localstore.state"));
      }
      // The agent's own members are read strictly: a wrong kind fails the whole call.
      auto status = text_member(entry, "status", "state.status");
      if (!status) return base::error(status.error());
      auto checked = text_member(entry, "checkedAt", "state.checkedAt");
      if (!checked) return base::error(checked.error());
      auto configured = json::get_bool(entry, "configured", "state.configured");
      if (!configured) return base::error(configured.error());
      agent.status = *status;
      agent.checkedAt = *checked;
      agent.configured = configured->value_or(false);
      const json::Value* results = json::find_member(entry, "providerResults");
      if (results != nullptr && !results->is_null()) {
        if (!results->is_object()) {
          return base::error(json::unmarshal_error(json::kind_name(*results),
                                                   "state.providerResults",
                                                   "map[string]map[string]interface {}"));
        }
        for (const auto& [pid, pr] : results->items()) {
          // A null result is let through with an empty status and is skipped when rows are
          // written.
          if (!pr.is_object() && !pr.is_null()) {
            return base::error(json::unmarshal_error(json::kind_name(pr), "state.providerResults",
                                                     "map[string]interface {}"));
          }
          Provider p;
          p.id = pid;
          if (pr.is_object()) {
            p.status = string_member(pr, "status");
            p.checkedAt = string_member(pr, "checkedAt");
            p.host = string_member(pr, "host");
            p.errorType = string_member(pr, "errorType");
            p.nextCheckAt = string_member(pr, "nextCheckAt");
            // Provider numbers are read loosely, unlike the agent's members: a latency of "fast"
            // or 12.5 is stored as no value and does not fail the call.
            p.latencyMs = nullable_int(json::find_member(pr, "latencyMs"));
            p.httpStatus = nullable_int(json::find_member(pr, "httpStatus"));
            const json::Value* fc = json::find_member(pr, "fromCache");
            // Anything but a true boolean counts as false, a text "true" included.
            p.fromCache = fc != nullptr && fc->is_boolean() && fc->get<bool>();
          }
          agent.providers.push_back(std::move(p));
        }
      }
    }
    agents.push_back(std::move(agent));
  }

  return with_db([&]() -> Result<void> {
    auto tx = Transaction::begin(db_);
    if (!tx) return base::error(tx.error());
    // Both tables are emptied inside the transaction, so other connections see either the old
    // state or the complete new one. An empty document leaves both empty.
    if (auto r = internal::exec(db_,
                                "DELETE FROM api_reachability; "
                                "DELETE FROM api_reachability_agents;");
        !r) {
      return r;
    }
    for (const auto& agent : agents) {
      // Skipping an agent, here or for its status, also skips its providers, because they are
      // written further down in the same turn of the loop.
      if (agent.id.empty() || agent.id == "key" || agent.id == "value") continue;
      if (std::find(kReachabilityStatuses.begin(), kReachabilityStatuses.end(), agent.status) ==
          kReachabilityStatuses.end()) {
        continue;
      }
      // Times fall back in two stages: a provider without one takes the agent's, and an agent
      // without one takes the clock's.
      std::string agent_checked =
          agent.checkedAt.empty() ? base::format_rfc3339_utc(clock_->now()) : agent.checkedAt;
      auto stmt = Stmt::prepare(db_,
                                "INSERT INTO api_reachability_agents(agent_id, status, configured, "
                                "checked_at) VALUES(?, ?, ?, ?) ON CONFLICT(agent_id) DO UPDATE "
                                "SET status = excluded.status, configured = excluded.configured, "
                                "checked_at = excluded.checked_at");
      if (!stmt) return base::error(stmt.error());
      stmt->bind_text(1, agent.id)
          .bind_text(2, agent.status)
          .bind_int(3, agent.configured ? 1 : 0)
          .bind_text(4, agent_checked);
      if (auto r = stmt->run(); !r) return r;
      for (const auto& p : agent.providers) {
        if (p.status.empty()) continue;
        auto ps = Stmt::prepare(
            db_,
            "INSERT INTO api_reachability(agent_id, provider_id, status, latency_ms, error_type, "
            "checked_at, host, http_status, next_check_at, from_cache) "
            "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(agent_id, provider_id) DO UPDATE SET "
            "status = excluded.status, latency_ms = excluded.latency_ms, "
            "error_type = excluded.error_type, checked_at = excluded.checked_at, "
            "host = excluded.host, http_status = excluded.http_status, "
            "next_check_at = excluded.next_check_at, from_cache = excluded.from_cache");
        if (!ps) return base::error(ps.error());
        ps->bind_text(1, agent.id).bind_text(2, p.id).bind_text(3, p.status);
        // A missing number is stored as NULL, which keeps it apart from a measured 0 in the table.
        if (p.latencyMs)
          ps->bind_int(4, *p.latencyMs);
        else
          ps->bind_null(4);
        ps->bind_text_or_null(5, p.errorType)
            .bind_text(6, p.checkedAt.empty() ? agent_checked : p.checkedAt)
            .bind_text_or_null(7, p.host);
        if (p.httpStatus)
          ps->bind_int(8, *p.httpStatus);
        else
          ps->bind_null(8);
        ps->bind_text_or_null(9, p.nextCheckAt).bind_int(10, p.fromCache ? 1 : 0);
        if (auto r = ps->run(); !r) return r;
      }
    }
    return tx->commit();
  });
}

Result<std::optional<std::string>> Store::GetAPIReachability() {
  struct ResultRow {
    std::string status, checkedAt, host, errorType, nextCheckAt;
    std::int64_t latencyMs = 0, httpStatus = 0;
    bool fromCache = false;
  };
  struct State {
    std::string status, checkedAt;
    bool configured = false;
    std::map<std::string, ResultRow> providers;
  };
  // Joins the two queries by agent id. Being an ordered map, it also settles the order in which
  // agents are visited below.
  std::map<std::string, State> states;

  return with_db([&]() -> Result<std::optional<std::string>> {
    {
      auto stmt = Stmt::prepare(db_,
                                "SELECT agent_id, status, configured, checked_at FROM "
                                "api_reachability_agents ORDER BY agent_id");
      if (!stmt) return base::error(stmt.error());
      auto stepped = stmt->each_row([&]() -> Result<void> {
        // Creates the agent's entry; the provider query then adds to it.
        State& s = states[stmt->text(0)];
        s.status = stmt->text(1);
        s.configured = stmt->integer(2) != 0;
        s.checkedAt = stmt->text(3);
        return {};
      });
      if (!stepped) return base::error(stepped.error());
    }
    bool any_provider = false;
    {
      auto stmt = Stmt::prepare(db_,
                                "SELECT agent_id, provider_id, status, latency_ms, error_type, "
                                "checked_at, host, http_status, next_check_at, from_cache FROM "
                                "api_reachability ORDER BY agent_id, provider_id");
      if (!stmt) return base::error(stmt.error());
      auto stepped = stmt->each_row([&]() -> Result<void> {
        any_provider = true;
        // A provider row whose agent has no row of its own creates the entry here, with an empty
        // status and configured false.
        State& s = states[stmt->text(0)];
        ResultRow r;
        r.status = stmt->text(2);
        r.latencyMs = stmt->integer(3);
        r.errorType = stmt->text(4);
        r.checkedAt = stmt->text(5);
        r.host = stmt->text(6);
        r.httpStatus = stmt->integer(7);
        r.nextCheckAt = stmt->text(8);
        r.fromCache = stmt->integer(9) != 0;
        // Raises the agent's time to the latest among its providers. The times are compared as
        // text, so of two on the same day "10:00:00Z" wins over "09:00:00Z".
        if (s.checkedAt.empty() || r.checkedAt > s.checkedAt) s.checkedAt = r.checkedAt;
        s.providers[stmt->text(1)] = std::move(r);
        return {};
      });
      if (!stepped) return base::error(stepped.error());
    }
    // Nothing stored gives no value, not an empty JSON object.
    if (states.empty() && !any_provider) return std::optional<std::string>();

    json::Value out = json::Value::object();
    for (const auto& [id, s] : states) {
      json::Value st = json::Value::object();
      st["status"] = s.status;
      st["configured"] = s.configured;
      if (!s.checkedAt.empty()) st["checkedAt"] = s.checkedAt;
      if (!s.providers.empty()) {
        json::Value prs = json::Value::object();
        for (const auto& [pid, r] : s.providers) {
          json::Value pr = json::Value::object();
          pr["status"] = r.status;
          pr["checkedAt"] = r.checkedAt;
          if (!r.host.empty()) pr["host"] = r.host;
          // A NULL column reads as 0, so 0 means no value here and is left out. The same holds for
          // httpStatus.
          if (r.latencyMs != 0) pr["latencyMs"] = r.latencyMs;
          if (r.httpStatus != 0) pr["httpStatus"] = r.httpStatus;
          if (!r.errorType.empty()) pr["errorType"] = r.errorType;
          if (!r.nextCheckAt.empty()) pr["nextCheckAt"] = r.nextCheckAt;
          if (r.fromCache) pr["fromCache"] = true;
          prs[pid] = std::move(pr);
        }
        st["providerResults"] = std::move(prs);
      }
      out[id] = std::move(st);
    }
    return std::optional<std::string>(json::marshal(out));
  });
}

// ---- sessions ----

namespace {

// An existing session has all its columns overwritten, so a value missing from the new row clears
// the old one. The time is SQLite's own, in whole seconds, so rows written close together often
// share it and ListSessions has to break ties by id.
constexpr std::string_view kUpsertSessionSQL =
    "INSERT INTO sessions(session_id, agent_id, status, working_directory, process_id, "
    "native_session_id, payload, updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP) "
    "ON CONFLICT(session_id) DO UPDATE SET agent_id = excluded.agent_id, "
    "status = excluded.status, working_directory = excluded.working_directory, "
    "process_id = excluded.process_id, native_session_id = excluded.native_session_id, "
    "payload = excluded.payload, updated_at = CURRENT_TIMESTAMP";

// NOT NULL would still accept empty texts, so these are refused here. The working directory,
// process id and native session id may be missing.
bool valid_session_row(const SessionRow& r) {
  return !r.SessionID.empty() && !r.AgentID.empty() && !r.Status.empty() && !r.Payload.empty();
}

// Takes neither the lock nor a transaction; callers run it inside with_db, and UpsertSessions adds
// a transaction when there are several rows.
Result<void> upsert_session_row(sqlite3* db, const SessionRow& r) {
  auto stmt = Stmt::prepare(db, kUpsertSessionSQL);
  if (!stmt) return base::error(stmt.error());
  stmt->bind_text(1, r.SessionID).bind_text(2, r.AgentID).bind_text(3, r.Status);
  // An empty directory is stored as empty text, not as NULL like the native session id.
  stmt->bind_text(4, r.WorkingDirectory);
  // Zero and negative ids are stored as NULL, and ListSessions reads them back as 0.
  if (r.ProcessID > 0)
    stmt->bind_int(5, r.ProcessID);
  else
    stmt->bind_null(5);
  // The payload is bound without a copy. That holds because r belongs to the caller and outlives
  // the statement.
  stmt->bind_text_or_null(6, r.NativeSessionID).bind_blob_in_place(7, r.Payload);
  return stmt->run();
}

}  // namespace

Result<void> Store::UpsertSession(std::string_view session_id, std::string_view agent_id,
                                  std::string_view status, std::string_view working_directory,
                                  std::int64_t process_id, std::string_view native_session_id,
                                  std::string_view payload) {
  SessionRow row{std::string(session_id),
                 std::string(agent_id),
                 std::string(status),
                 std::string(working_directory),
                 process_id,
                 std::string(native_session_id),
                 std::string(payload)};
  // Checked before with_db, so a bad row is refused without using the connection.
  if (!valid_session_row(row)) return base::error("invalid session row");
  return with_db([&]() -> Result<void> { return upsert_session_row(db_, row); });
}

Result<void> Store::UpsertSessions(const std::vector<SessionRow>& rows) {
  // All rows are checked before the first write, so one bad row refuses the whole batch.
  for (const auto& r : rows) {
    if (!valid_session_row(r)) return base::error("invalid session row");
  }
  if (rows.empty()) return {};
  // A single statement is atomic by itself and needs no transaction around it.
  if (rows.size() == 1) {
    return with_db([&]() -> Result<void> { return upsert_session_row(db_, rows.front()); });
  }
  return with_db([&]() -> Result<void> {
    auto tx = Transaction::begin(db_);
    if (!tx) return base::error(tx.error());
    // Rows are written in the order given, so if an id occurs twice the later row stays. A failure
    // returns without a commit, which undoes the rows before it.
    for (const auto& r : rows) {
      if (auto w = upsert_session_row(db_, r); !w) return w;
    }
    return tx->commit();
  });
}

Result<std::vector<SessionRow>> Store::ListSessions() {
  // The order is made here, over the keys alone: an ORDER BY would have
  // SQLite sort every payload with them. Both key columns have text
  // affinity and NOT NULL, so a value is text or blob; SQLite puts all text
  // before all blob and compares within each by bytes (BINARY), which is
  // what the keys below reproduce. Memory is what a long list costs most,
  // so the stamps share one buffer and the rows are put in order in place.
  struct Key {
    bool at_blob;
    bool id_blob;
    std::uint32_t at_len;
    // An offset and not a view, because the buffer may move while it grows.
    std::size_t at_off;  // in stamps
    std::size_t row;
  };
  return with_db([&]() -> Result<std::vector<SessionRow>> {
    std::vector<SessionRow> rows;
    std::vector<Key> keys;
    {
      // A hint only: the count walks the small session id index.
      auto count = Stmt::prepare(db_, "SELECT count(*) FROM sessions");
      if (!count) return base::error(count.error());
      auto row = count->step();
      if (!row) return base::error(row.error());
      // No transaction spans the two queries, so another process may change the number of rows in
      // between. The vectors then grow or stay partly unused.
      if (*row && count->integer(0) > 0) {
        rows.reserve(static_cast<std::size_t>(count->integer(0)));
        keys.reserve(rows.capacity());
      }
    }
    auto stmt = Stmt::prepare(db_,
                              "SELECT session_id, agent_id, status, working_directory, process_id, "
                              "native_session_id, payload, updated_at, "
                              "typeof(updated_at) = 'blob', typeof(session_id) = 'blob' "
                              "FROM sessions");
    if (!stmt) return base::error(stmt.error());
    std::string stamps;
    auto stepped = stmt->each_row([&]() -> Result<void> {
      const std::string at = stmt->text(7);
      // The offset is the buffer's length before this stamp is added: with stamps of 19 bytes the
      // first starts at 0 and the second at 19. The row number is likewise the place the row is
      // about to take.
      keys.push_back({stmt->integer(8) != 0, stmt->integer(9) != 0,
                      static_cast<std::uint32_t>(at.size()), stamps.size(), rows.size()});
      stamps += at;
      rows.push_back({stmt->text(0), stmt->text(1), stmt->text(2), stmt->text(3), stmt->integer(4),
                      stmt->text(5), stmt->blob(6)});
      return {};
    });
    if (!stepped) return base::error(stepped.error());
    // Taken only after the last append, since a view made earlier could point into a buffer that
    // has moved.
    const std::string_view all(stamps);
    std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
      // When only one of the two is a blob, a goes first exactly if b is the blob.
      if (a.at_blob != b.at_blob) return b.at_blob;
      const int c = all.substr(a.at_off, a.at_len).compare(all.substr(b.at_off, b.at_len));
      if (c != 0) return c < 0;
      if (a.id_blob != b.id_blob) return b.id_blob;
      // Ids are the primary key, so no two rows tie on everything and the result is fixed even
      // though std::sort is not stable.
      return rows[a.row].SessionID < rows[b.row].SessionID;
    });
    // Place i takes the row keys[i].row: follow each cycle of that
    // permutation, moving every row once.
    std::vector<std::size_t> from(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) from[i] = keys[i].row;
    for (std::size_t i = 0; i < from.size(); ++i) {
      // True for a row already in its place and for places filled by an earlier cycle, so no row
      // is moved again.
      if (from[i] == i) continue;
      // The first place is overwritten at once, so its row waits here until the cycle closes. One
      // spare row at a time is all the extra payload memory needed.
      SessionRow first = std::move(rows[i]);
      std::size_t j = i;
      // j is the place now free, and from[j] tells which row belongs there. Moving that row frees
      // its own place, which is next; the loop ends when the row wanted is the one set aside.
      while (from[j] != i) {
        const std::size_t k = from[j];
        rows[j] = std::move(rows[k]);
        // Marks the place as done, which is what the outer loop tests.
        from[j] = j;
        j = k;
      }
      rows[j] = std::move(first);
      from[j] = j;
    }
    return rows;
  });
}

}  // namespace tavrin::localstore
