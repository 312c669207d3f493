// Clearing one Agent's saved API state before it is installed: its route
// rows of every account, its reachability rows, its route and config-cache
// entries in the key-value state, and the mark that it was reset. One
// transaction: a value that does not decode leaves everything unchanged.

#include <map>

#include "internal/localstore/json_internal.h"
#include "internal/localstore/sqlite_internal.h"
#include "internal/localstore/store.h"

namespace tavrin::localstore {

namespace json = base::json;
using base::Error;
using internal::decode_object;
using internal::Stmt;
using internal::Transaction;

namespace {

// A stored value with the Agent's parts removed; nullopt when nothing of the
// Agent was in it.
Result<std::optional<std::string>> without_agent(std::string_view key, std::string_view stored,
                                                 const std::string& agent) {
  // JSON null comes back as an empty object, so a stored null has nothing to remove and is left
  // alone. A text, number or list is an error, which ends the whole reset.
  auto decoded = decode_object(stored, "map[string]json.RawMessage");
  if (!decoded) return base::error(decoded.error());
  json::Value obj = std::move(*decoded);
  bool removed = false;

  // In this value the top-level names are the Agents themselves, so the whole member goes. Other
  // keys keep a top-level member that happens to bear the Agent's name.
  if (key == "api_reachability" && obj.contains(agent)) {
    obj.erase(agent);
    removed = true;
  }
  if (obj.contains("items")) {
    json::Value& items = obj["items"];
    if (!items.is_null()) {
      if (!items.is_array()) {
        return base::error(json::unmarshal_error(json::kind_name(items), "[]localstore.agentItem"));
      }
      json::Value kept = json::Value::array();
      for (const auto& el : items) {
        if (!el.is_object() && !el.is_null()) {
          return base::error(json::unmarshal_error(json::kind_name(el), "localstore.agentItem"));
        }
        // A null element, or one without an agentId, keeps the empty id and stays in the list.
        // That relies on the caller refusing an empty agent, which would match all of these.
        std::string id;
        if (el.is_object()) {
          auto s = json::get_string(el, "agentId", "agentItem.agentId");
          if (!s) return base::error(s.error());
          id = s->value_or("");
        }
        if (id == agent) {
          removed = true;
          continue;
        }
        kept.push_back(el);
      }
      // Assigned back even when nothing was dropped; the result is thrown away with obj unless
      // removed is set.
      items = std::move(kept);
    }
  }
  for (const char* name : {"pending", "pendingResults"}) {
    if (!obj.contains(name)) continue;
    json::Value& member = obj[name];
    if (member.is_null()) continue;
    if (!member.is_object()) {
      return base::error(
          json::unmarshal_error(json::kind_name(member), "map[string]json.RawMessage"));
    }
    if (member.contains(agent)) {
      member.erase(agent);
      removed = true;
    }
  }
  // Without this exit an unrelated value would be re-encoded, changing its spacing, number forms
  // and updated_at.
  if (!removed) return std::optional<std::string>();
  // Written back as a map of raw members: names in ascending order, the
  // members themselves as they were (the maps among them sorted too).
  std::map<std::string, json::Value> members;
  for (auto it = obj.begin(); it != obj.end(); ++it) members[it.key()] = std::move(it.value());
  json::Value out = json::Value::object();
  for (auto& [name, v] : members) {
    out[name] =
        (name == "pending" || name == "pendingResults") ? json::sorted(std::move(v)) : std::move(v);
  }
  return std::optional<std::string>(json::marshal(out));
}

}  // namespace

Result<void> Store::ResetAgentAPI(std::string_view agent_id) {
  if (agent_id.empty()) return base::error("agent is required");
  const std::string agent(agent_id);
  return with_db([&]() -> Result<void> {
    auto tx = Transaction::begin(db_);
    if (!tx) return base::error(tx.error());

    // Table names cannot be bound as parameters, so they come from this fixed list while the agent
    // is bound. The condition has no account_id, so the rows of all accounts go.
    for (const char* table : {"route_candidates", "route_profiles", "route_active",
                              "api_reachability", "api_reachability_agents"}) {
      auto stmt = Stmt::prepare(db_, std::string("DELETE FROM ") + table + " WHERE agent_id = ?");
      if (!stmt) return base::error(stmt.error());
      stmt->bind_text(1, agent);
      if (auto r = stmt->run(); !r) return r;
    }
    {
      auto stmt = Stmt::prepare(db_, "DELETE FROM daemon_kv WHERE key = ?");
      if (!stmt) return base::error(stmt.error());
      stmt->bind_text(1, "agent-api-route:" + agent);
      if (auto r = stmt->run(); !r) return r;
    }
    {
      // An upsert, so that a second reset finds its mark already there and just renews updated_at
      // instead of failing on the key.
      auto stmt = Stmt::prepare(db_,
                                "INSERT INTO daemon_kv(key, value, updated_at) "
                                "VALUES(?, ?, CURRENT_TIMESTAMP) ON CONFLICT(key) DO UPDATE SET "
                                "value = excluded.value, updated_at = CURRENT_TIMESTAMP");
      if (!stmt) return base::error(stmt.error());
      stmt->bind_text(1, "agent-api-reset:" + agent).bind_blob(2, "true");
      if (auto r = stmt->run(); !r) return r;
    }

    // New values are gathered first and written after the SELECT is done, because SQLite leaves it
    // undefined whether a running query sees rows changed under it on the same connection.
    std::map<std::string, std::string> rewrites;
    {
      // SQLite's LIKE ignores ASCII case by default, so AGENT-API-CONFIG-CACHE:acc1 matches as
      // well, while the = comparison is exact. Neither kind of key is sealed by seal_state_locked
      // in routes.cpp, so the values can be decoded as they are.
      auto stmt = Stmt::prepare(db_,
                                "SELECT key, value FROM daemon_kv WHERE key LIKE "
                                "'agent-api-config-cache:%' OR key = 'api_reachability'");
      if (!stmt) return base::error(stmt.error());
      auto stepped = stmt->each_row([&]() -> Result<void> {
        std::string key = stmt->text(0);
        auto changed = without_agent(key, stmt->blob(1), agent);
        if (!changed) return base::error(changed.error());
        if (*changed) rewrites[key] = std::move(**changed);
        return {};
      });
      if (!stepped) return base::error(stepped.error());
    }
    for (const auto& [key, value] : rewrites) {
      auto stmt = Stmt::prepare(db_,
                                "UPDATE daemon_kv SET value = ?, updated_at = "
                                "CURRENT_TIMESTAMP WHERE key = ?");
      if (!stmt) return base::error(stmt.error());
      stmt->bind_blob(1, value).bind_text(2, key);
      if (auto r = stmt->run(); !r) return r;
    }
    // Errors above return before this line, so the deletes already run are dropped with the
    // transaction.
    return tx->commit();
  });
}

}  // namespace tavrin::localstore
