#pragma once
// The Agent snapshots the desktop last recorded, kept in the task daemon's
// key-value state under `agent_snapshots` as {"items": [...], "updatedAt":
// unix ms}. Every desktop writer merges through commit_agent_snapshots,
// which holds one process-wide lock from its read to the end of its write
// (and never during a detection or fetch), so two writers never merge
// against the same old list. Readers that write nothing take no lock.
//
// The merge: a failed detection ("error" or any other word) never replaces
// a definite "installed" or "not-installed"; a definite result always
// replaces; blank ids are dropped; the result is ordered by id bytes.
// Blocking (daemon requests); any thread but the UI thread.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/desktop_base/agent_snapshot.h"
#include "desktop/desktop_shell/app.h"

namespace tavrin::agent_management {

using desktop_base::AgentSnapshot;
using desktop_shell::App;

inline constexpr const char* kAgentSnapshotsKey = "agent_snapshots";

// Held by every read-merge-write of `agent_snapshots`; never destroyed.
std::mutex& agent_snapshot_commit_lock();

// Pure.
std::vector<AgentSnapshot> merge_agent_snapshots(const std::vector<AgentSnapshot>& stored,
                                                 const std::vector<AgentSnapshot>& incoming);

// The `items` of a stored value read as snapshots, all or nothing: nullopt
// when `items` is missing, not a list, or any item is unreadable.
std::optional<std::vector<AgentSnapshot>> stored_snapshot_items(const nlohmann::json& stored);

// Reads, merges and writes back under the lock; an unreadable or failed
// read counts as nothing stored, a failed write is ignored. Returns the
// merged list. Never fails.
std::vector<AgentSnapshot> commit_agent_snapshots(App& app,
                                                  const std::vector<AgentSnapshot>& incoming);

// The version of the first stored item with this id, status exactly
// "installed" and a text version (as stored, possibly empty). No lock.
std::optional<std::string> installed_agent_version(App& app, const std::string& agent_id);

}  // namespace tavrin::agent_management
