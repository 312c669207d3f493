#pragma once
// One request to the task daemon, through a short-lived
// `tavrin-agent task` child: the socket, the action and, where given, a
// task id and a state key on its command line, the JSON payload on its
// stdin, the daemon's answer (one DaemonResponse) on its stdout. The desktop
// never opens the socket itself.
//
// A failure of any kind also drops the readiness cache of the endpoint and
// records a "daemon-ipc" client diagnostic. Blocks the calling thread up to
// the action's time limit, which the write of the payload counts against;
// holds no lock meanwhile, so requests run concurrently, each in a child of
// its own. Never retries.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/daemon_client/daemon_records.h"
#include "desktop/desktop_shell/app.h"
#include "internal/base/errors.h"

namespace tavrin::daemon_client {

using desktop_shell::App;

// What a request keeps of each output stream of its child: far above any
// answer (lists are sized for 100,000 records); what comes after is
// drained and dropped, and the answer is refused.
inline constexpr std::size_t kTaskOutputCap = 64u << 20;

// Seconds the desktop waits for the child of `action` (exact,
// case-sensitive): 20 for cancel and session_stop, 70 for the routing
// prepare/verify/commit/refresh actions and api_catalog_refresh, else 8.
std::uint64_t task_action_timeout(std::string_view action);

// The request. payload is as a rule an object; for state_get its `key`
// travels only as --key (stdin is the null device), for state_put its
// `value` alone goes to stdin. Failure texts:
//   helper_executable's text;
//   "后台任务客户端启动失败：<cause>";
//   "后台任务客户端输入不可用" / "后台任务请求无效：<cause>" (stdin);
//   "后台任务客户端异常：<wait error>" (including "Agent probe timed out");
//   "<failure_summary>: <compacted output>" or the summary alone (status
//   other than 0);
//   "后台任务响应无效：<reader error>; output=<compacted>" or
//   "; stdoutBytes=<n>" (stdout is no DaemonResponse);
//   "后台任务响应无效：answer larger than <kTaskOutputCap> bytes";
//   the answer's `error`, or "后台任务请求失败", when the answer's ok is
//   false (even when the child exited 0).
base::Result<DaemonResponse> task_daemon_call_raw(App& app, const std::string& endpoint,
                                                  std::string_view action,
                                                  const std::optional<std::string>& task_id,
                                                  const std::optional<nlohmann::json>& payload);

// What a request waits for and keeps of its child's output, where the
// caller knows better than the action's defaults (an answer that grows
// with what the daemon holds).
struct CallLimits {
  std::uint64_t seconds = 8;
  std::size_t output_cap = kTaskOutputCap;
};

// The request above within `limits`.
base::Result<DaemonResponse> task_daemon_call_raw(App& app, const std::string& endpoint,
                                                  std::string_view action,
                                                  const std::optional<std::string>& task_id,
                                                  const std::optional<nlohmann::json>& payload,
                                                  const CallLimits& limits);

}  // namespace tavrin::daemon_client
