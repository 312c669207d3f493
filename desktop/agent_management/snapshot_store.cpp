/*
 * Merges new detection results into the list held by the task daemon and looks up installed
 * versions in it. A commit takes the lock, gets the stored value, reads its items, merges, puts
 * the result back with the current time and returns it. The lookup walks the raw JSON instead of
 * using the strict reader, so one bad item does not hide the others.
 */
#include "desktop/agent_management/snapshot_store.h"

#include <algorithm>
#include <map>

#include "desktop/daemon_client/daemon_state.h"
#include "internal/base/strict_json.h"
#include "internal/base/text.h"
#include "internal/base/time.h"

namespace tavrin::agent_management {
namespace {

using nlohmann::json;

// Exact spelling counts; any other word, such as "weird", ranks as a failed detection.
bool is_definite(const std::string& status) {
  return status == "installed" || status == "not-installed";
}

}  // namespace

// Left allocated so that a thread still committing while statics are destroyed at exit finds a
// valid mutex.
std::mutex& agent_snapshot_commit_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}

std::vector<AgentSnapshot> merge_agent_snapshots(const std::vector<AgentSnapshot>& stored,
                                                 const std::vector<AgentSnapshot>& incoming) {
  // std::string compares as unsigned bytes, which is the id order wanted.
  std::map<std::string, AgentSnapshot> by_id;
  for (const auto& s : stored) {
    if (!base::is_blank(s.id)) by_id.insert_or_assign(s.id, s);
  }
  for (const auto& s : incoming) {
    if (base::is_blank(s.id)) continue;
    auto it = by_id.find(s.id);
    // Looks at the map as built so far, so an earlier incoming result is protected as well as a
    // stored one.
    if (it != by_id.end() && is_definite(it->second.status) && !is_definite(s.status)) continue;
    by_id.insert_or_assign(s.id, s);
  }
  std::vector<AgentSnapshot> out;
  out.reserve(by_id.size());
  for (auto& [id, s] : by_id) out.push_back(std::move(s));
  return out;
}

std::optional<std::vector<AgentSnapshot>> stored_snapshot_items(const json& stored) {
  if (!stored.is_object()) return std::nullopt;
  auto items = stored.find("items");
  if (items == stored.end() || !items->is_array()) return std::nullopt;
  // Goes through text because the strict reader parses text. Invalid UTF-8 is replaced, since dump
  // would otherwise throw on it.
  auto read = base::strict::read<std::vector<AgentSnapshot>>(
      items->dump(-1, ' ', false, json::error_handler_t::replace));
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::vector<AgentSnapshot> commit_agent_snapshots(App& app,
                                                  const std::vector<AgentSnapshot>& incoming) {
  std::lock_guard hold(agent_snapshot_commit_lock());
  std::vector<AgentSnapshot> stored;
  if (auto got = daemon_client::task_daemon_state_get(app, kAgentSnapshotsKey); got && *got) {
    stored = stored_snapshot_items(**got).value_or(std::vector<AgentSnapshot>{});
  }
  auto merged = merge_agent_snapshots(stored, incoming);
  const auto now = base::unix_millis_now();
  json value = {{"items", json::parse(base::strict::write(base::strict::to_value(merged)))},
                {"updatedAt", now}};
  (void)daemon_client::task_daemon_state_put(app, kAgentSnapshotsKey, value);
  return merged;
}

std::optional<std::string> installed_agent_version(App& app, const std::string& agent_id) {
  auto got = daemon_client::task_daemon_state_get(app, kAgentSnapshotsKey);
  if (!got || !*got || !(*got)->is_object()) return std::nullopt;
  auto items = (*got)->find("items");
  if (items == (*got)->end() || !items->is_array()) return std::nullopt;
  // Items that do not fit are skipped: an error with version "9" followed by an installed item
  // with "1" for the same id gives "1".
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    auto id = item.find("id");
    auto status = item.find("status");
    auto version = item.find("version");
    if (id == item.end() || !id->is_string() || id->get<std::string>() != agent_id) continue;
    if (status == item.end() || !status->is_string() || status->get<std::string>() != "installed")
      continue;
    if (version == item.end() || !version->is_string()) continue;
    return version->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace tavrin::agent_management
