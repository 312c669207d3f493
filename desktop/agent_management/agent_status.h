#pragma once
// Which Agents are installed: the status check detects every catalog Agent
// at once (one thread per Agent, each a runtime-profile child and a detect
// run) behind a five-minute cache, which is the stored snapshot list
// `agent_snapshots` itself; and ensure_agent_installed, the check before an
// Agent is started. Both write the stored list only through
// commit_agent_snapshots; the cache test and ensure_agent_installed's first
// look only read and take no lock.
//
// Failures of one Agent never fail the check: they become "error"
// snapshots. Every failure is recorded as a native diagnostic (operation
// "detect"). Blocking; any thread but the UI thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/agent_management/catalog.h"
#include "desktop/desktop_base/agent_snapshot.h"
#include "desktop/desktop_shell/app.h"
#include "internal/base/errors.h"

namespace tavrin::agent_management {

using desktop_base::AgentSnapshot;
using desktop_shell::App;

// A stored value is fresh while its age is at most this.
inline constexpr std::int64_t kSnapshotFreshMillis = 299'999;
inline constexpr std::uint64_t kStatusDetectSeconds = 15;
inline constexpr std::string_view kCheckCrashed = "环境检测任务异常：";

// The stored items when `stored` has an integer `updatedAt` in [0, 2^63-1]
// no older than kSnapshotFreshMillis at `now_ms` (a future one is age 0;
// a clock before 1970, now_ms < 0, passes) and items that read as
// snapshots; else nullopt. Pure.
std::optional<std::vector<AgentSnapshot>> fresh_snapshot_items(const nlohmann::json& stored,
                                                               std::int64_t now_ms);

// The whole command body. Not forced and a fresh stored list: that list,
// with no child started. Otherwise a detection of every catalog Agent,
// committed, answering the merged list (all stored Agents, id order). When
// the detection fails, any readable stored list (whatever its age) is the
// answer; else its failure text. A crash of the check (a detection thread
// that cannot start) fails with kCheckCrashed + the cause.
base::Result<std::vector<AgentSnapshot>> agent_status(
    App& app, const std::string& platform_api_url, const std::optional<std::string>& access_token,
    bool force);

// The snapshots of all catalog Agents, in catalog order, detected in
// parallel; an Agent whose thread crashed is missing. Failures:
// kInstallServiceUnavailable (blank address), server_catalog's texts.
// Throws std::system_error when a thread cannot be started (after joining
// those already started).
base::Result<std::vector<AgentSnapshot>> agent_status_blocking(
    App& app, const std::string& platform_api_url, const std::optional<std::string>& access_token);

// One Agent's snapshot as the status check's thread computes it (runtime
// profile "detect", detect run of at most kStatusDetectSeconds). Never
// fails: every problem is an "error" snapshot.
AgentSnapshot detect_agent_snapshot(App& app, const std::string& agent_id,
                                    const std::string& platform_api_url,
                                    const std::optional<std::string>& access_token);

// Succeeds at once when the stored list's first item with this id and a
// text status says anything but "not-installed"; else detects (and stores
// the result). Failures: "<display name> 尚未安装，请先完成安装" and
// profile_command's texts. A detect run that cannot complete succeeds and
// stores nothing.
base::Result<void> ensure_agent_installed(App& app, const std::string& agent_id,
                                          const CatalogAgentProfile& profile);

}  // namespace tavrin::agent_management
