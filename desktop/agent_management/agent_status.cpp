/*
 * Answers whether Agents are installed, from the daemon's stored snapshot list where that will do
 * and from detection children otherwise. agent_status tries the stored list unless forced, then
 * calls agent_status_blocking, which runs detect_agent_snapshot on one thread per catalog entry
 * and joins them all before anything is committed. ensure_agent_installed is a shorter path for
 * one Agent, with a profile its caller already holds. Trouble with one Agent travels as a
 * snapshot, trouble with the whole check as an error result.
 */
#include "desktop/agent_management/agent_status.h"

#include <exception>
#include <limits>
#include <thread>

#include "desktop/agent_management/detection.h"
#include "desktop/agent_management/runtime_profile.h"
#include "desktop/agent_management/snapshot_store.h"
#include "desktop/daemon_client/daemon_state.h"
#include "desktop/desktop_base/failure_text.h"
#include "desktop/desktop_shell/diagnostics.h"
#include "internal/base/text.h"
#include "internal/base/time.h"

namespace tavrin::agent_management {
namespace {

using nlohmann::json;

// Callers pass an empty agent_id when the failure belongs to the whole check and not to one Agent.
void record(App& app, std::string_view agent_id, std::string_view error_class,
            std::string_view stage, std::string_view message, std::string_view detail = {}) {
  desktop_shell::record_native_diagnostic_context(app, agent_id, "", "detect", error_class, stage,
                                                  message, detail);
}

// A failed read and an absent value both give nullopt, so callers treat a state they cannot read
// like an empty cache and go on to detect.
std::optional<json> stored_snapshots(App& app) {
  auto got = daemon_client::task_daemon_state_get(app, kAgentSnapshotsKey);
  if (!got || !*got) return std::nullopt;
  return std::move(**got);
}

// The braces fill AgentSnapshot by position, so the text lands in `detail` only while the struct
// keeps its field order.
AgentSnapshot error_snapshot(const std::string& agent_id, std::string detail) {
  return {agent_id, "error", std::nullopt, std::nullopt, std::move(detail), std::nullopt};
}

std::string not_installed_text(const std::string& agent_id) {
  return desktop_base::agent_display_name(agent_id) + " 尚未安装，请先完成安装";
}

// The status of the first stored item with this id and a text status.
std::optional<std::string> stored_status(const json& stored, const std::string& agent_id) {
  if (!stored.is_object()) return std::nullopt;
  auto items = stored.find("items");
  if (items == stored.end() || !items->is_array()) return std::nullopt;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    auto id = item.find("id");
    auto status = item.find("status");
    if (id == item.end() || !id->is_string() || *id != agent_id) continue;
    if (status == item.end() || !status->is_string()) continue;
    return status->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<AgentSnapshot>> fresh_snapshot_items(const json& stored,
                                                               std::int64_t now_ms) {
  if (!stored.is_object()) return std::nullopt;
  auto at = stored.find("updatedAt");
  if (at == stored.end()) return std::nullopt;
  std::int64_t updated = 0;
  // is_number_integer is true for unsigned values as well, so this branch must come first for its
  // range check to be reached.
  if (at->is_number_unsigned()) {
    const auto u = at->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    updated = static_cast<std::int64_t>(u);
  } else if (at->is_number_integer()) {
    updated = at->get<std::int64_t>();
    if (updated < 0) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (now_ms >= 0) {
    // Both values are non-negative here, so the subtraction cannot overflow. With now_ms 1,000,000
    // an `updated` of 700,001 gives 299,999 and passes, while 700,000 gives 300,000 and is
    // refused.
    const std::int64_t age = now_ms > updated ? now_ms - updated : 0;
    if (age > kSnapshotFreshMillis) return std::nullopt;
  }
  return stored_snapshot_items(stored);
}

AgentSnapshot detect_agent_snapshot(App& app, const std::string& agent_id,
                                    const std::string& platform_api_url,
                                    const std::optional<std::string>& access_token) {
  auto profile =
      server_runtime_profile(app, runtime_profile_request(agent_id, platform_api_url, access_token),
                             empty_runtime_profile_base(agent_id), "detect");
  if (!profile) {
    const std::string& text = profile.error().message();
    record(app, agent_id, "runtime_workflow_unavailable", "runtime-config", "读取检测工作流失败",
           text);
    return error_snapshot(agent_id, "读取检测工作流失败：" + text);
  }
  auto run = profile_command(app, agent_id, "detect", *profile);
  if (!run) {
    const std::string& text = run.error().message();
    record(app, agent_id, "profile_invalid", "profile", "准备检测组件失败", text);
    return error_snapshot(agent_id, text);
  }
  auto output = profile_command_output_with_timeout(std::move(run->command), run->document,
                                                    kStatusDetectSeconds);
  if (!output) {
    const std::string& text = output.error().message();
    record(app, agent_id, "agent_detection_failed", "helper", "检测组件启动失败", text);
    return error_snapshot(agent_id, "检测组件启动失败：" + text);
  }
  AgentSnapshot snap = detection_snapshot(agent_id, *output);
  // The run completed but its verdict is an error. It is only recorded here; the snapshot goes
  // back unchanged and the commit decides what the stored list keeps.
  if (snap.status == "error") {
    record(app, agent_id, "agent_detection_failed", "probe", "Agent 检测失败",
           snap.detail.value_or(""));
  }
  return snap;
}

base::Result<std::vector<AgentSnapshot>> agent_status_blocking(
    App& app, const std::string& platform_api_url, const std::optional<std::string>& access_token) {
  // server_catalog tests for a blank address too; testing first gives the diagnostic its own
  // class, platform_unavailable, instead of catalog_unavailable.
  if (base::is_blank(platform_api_url)) {
    record(app, "", "platform_unavailable", "catalog", kInstallServiceUnavailable);
    return base::error(std::string(kInstallServiceUnavailable));
  }
  auto catalog = server_catalog(app, platform_api_url);
  if (!catalog) {
    record(app, "", "catalog_unavailable", "catalog", "无法读取 Agent 目录",
           catalog.error().message());
    return std::unexpected(catalog.error());
  }

  // One slot per Agent; a thread that crashed leaves its slot empty.
  std::vector<std::optional<AgentSnapshot>> slots(catalog->size());
  std::vector<std::thread> threads;
  // Reserving before the first start means emplace_back never has to grow the vector while threads
  // are running.
  threads.reserve(catalog->size());
  try {
    for (std::size_t i = 0; i < catalog->size(); ++i) {
      // `i` is copied because the loop goes on changing it; the rest is captured by reference,
      // which holds because every path joins the threads before these locals die. Each thread
      // writes only its own slot, so no lock is needed.
      threads.emplace_back([&, i] {
        try {
          slots[i] =
              detect_agent_snapshot(app, (*catalog)[i].agentId, platform_api_url, access_token);
        } catch (...) {
          // An exception that left the thread function would end the whole process through
          // std::terminate.
          slots[i].reset();
        }
      });
    }
  } catch (...) {
    // Destroying a joinable std::thread also terminates the process, and the threads already
    // started still use `slots` and `catalog`, so they are joined before the exception moves on.
    for (auto& t : threads) t.join();
    throw;
  }
  for (auto& t : threads) t.join();

  std::vector<AgentSnapshot> out;
  for (auto& s : slots) {
    if (s) out.push_back(std::move(*s));
  }
  return out;
}

base::Result<std::vector<AgentSnapshot>> agent_status(
    App& app, const std::string& platform_api_url, const std::optional<std::string>& access_token,
    bool force) {
  try {
    if (!force) {
      if (auto stored = stored_snapshots(app)) {
        const std::int64_t now = base::unix_millis(base::system_clock().now());
        if (auto fresh = fresh_snapshot_items(*stored, now)) return std::move(*fresh);
      }
    }
    auto detected = agent_status_blocking(app, platform_api_url, access_token);
    if (!detected) {
      // The list is read again because a forced call has not looked at it yet. An answer from here
      // is not committed, and detection_failed is recorded only when this fallback gives nothing.
      if (auto stored = stored_snapshots(app)) {
        if (auto items = stored_snapshot_items(*stored)) return std::move(*items);
      }
      record(app, "", "detection_failed", "inventory", "Agent 环境检测失败",
             detected.error().message());
      return std::unexpected(detected.error());
    }
    return commit_agent_snapshots(app, *detected);
  } catch (const std::exception& e) {
    const std::string text = std::string(kCheckCrashed) + e.what();
    record(app, "", "detection_task_failed", "inventory", "Agent 环境检测任务异常", text);
    return base::error(text);
  }
}

base::Result<void> ensure_agent_installed(App& app, const std::string& agent_id,
                                          const CatalogAgentProfile& profile) {
  // `updatedAt` is not looked at, so an old status decides just as a new one does.
  if (auto stored = stored_snapshots(app)) {
    if (auto status = stored_status(*stored, agent_id)) {
      if (*status == "not-installed") return base::error(not_installed_text(agent_id));
      return {};
    }
  }
  auto run = profile_command(app, agent_id, "detect", profile);
  if (!run) return std::unexpected(run.error());
  auto output = profile_command_output_with_timeout(std::move(run->command), run->document,
                                                    kStatusDetectSeconds);
  if (!output) return {};
  AgentSnapshot snap = detection_snapshot(agent_id, *output);
  // Committed before the verdict becomes an answer, so that a refusal reaches the stored list too.
  commit_agent_snapshots(app, {snap});
  if (snap.status == "not-installed") return base::error(not_installed_text(agent_id));
  return {};
}

}  // namespace tavrin::agent_management
