#pragma once
// Agents that run outside terminal sessions. An application Agent is
// launched, restarted or stopped by running one published lifecycle
// workflow once (`tavrin-agent profile` with the operation and the merged
// profile on its standard input, 60 s at most). A managed service is an
// Agent runtime that the task daemon owns: the desktop asks the daemon to
// start it, polls it every 250 ms while it is "starting" (185 s at most),
// and opens its page with the system opener once it is "ready"; or asks the
// daemon to stop it. The desktop keeps no runtime state of its own.
//
// Blocking (children and daemon requests); any thread but the UI thread;
// no locks, so starts of the same Agent poll independently (the daemon
// keeps one runtime per Agent). No failure stops a runtime the daemon
// started.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/agent_management/action_request.h"
#include "desktop/agent_management/catalog.h"
#include "desktop/daemon_client/daemon_records.h"
#include "desktop/desktop_shell/app.h"
#include "desktop/desktop_shell/command_result.h"
#include "internal/base/errors.h"

namespace tavrin::agent_management {

using desktop_shell::App;

inline constexpr std::string_view kRuntimeUrlPattern = R"re((?m)^dsh web:\s+(https?://\S+))re";
inline constexpr int kRuntimeWaitSeconds = 180;
inline constexpr std::chrono::milliseconds kRuntimePollInterval{250};
inline constexpr std::chrono::seconds kRuntimeStartDeadline{185};
inline constexpr std::uint64_t kAppWorkflowSeconds = 60;

inline constexpr std::string_view kRuntimeCacheUnavailable =
    "Agent runtime cache is unavailable; refresh the runtime library first";
inline constexpr std::string_view kNoRuntimeRecord =
    "Agent runtime daemon returned no runtime record";
inline constexpr std::string_view kNoRuntimeStatus = "Agent runtime status is unavailable";
inline constexpr std::string_view kNoStoppedRecord =
    "Agent runtime daemon returned no stopped runtime record";
inline constexpr std::string_view kWorkingDirectoryMissing = "工作目录不存在或不可访问";

// The payload of `runtime_start`: {"runtime": {...}} with its seven keys in
// ascending order; `workingDirectory` null unless it holds a non-blank
// character (then untrimmed). Pure.
nlohmann::json runtime_start_payload(const std::string& agent_id, const std::string& program,
                                     const std::string& cache_path,
                                     const std::optional<std::string>& working_directory);

// What a start checks before it asks the daemon for anything, so that a
// restart can check it before it stops the service: the profile's runtime
// cache (kRuntimeCacheUnavailable, "Agent runtime cache does not exist:
// <path>") and the agent program (helper_executable's text). The program's
// path on success.
base::Result<std::string> managed_service_program(App& app, const CatalogAgentProfile& profile);

// Starts (or finds) the Agent's runtime and waits for it to be ready; a
// ready record with a `url` opens it and answers it as `launchUrl`.
// Failures, in order: kRuntimeCacheUnavailable (blank cachePath), "Agent
// runtime cache does not exist: <path>" (not absolute or not a regular
// file), helper_executable's and ensure_task_daemon's texts (nothing sent
// yet), the daemon request's text, kNoRuntimeRecord, kNoRuntimeStatus,
// open_external_url's text (the runtime keeps running), "<name> 服务未就绪
// （<status>），请查看应用启动日志" (any final status but "ready").
base::Result<desktop_shell::BridgeResult> start_managed_agent_service(
    App& app, const AgentActionRequest& request, const CatalogAgentProfile& profile);

// Asks the daemon to stop the Agent's runtime. A runtime the daemon does
// not know ("Agent runtime not found") counts as stopped. Failures:
// ensure_task_daemon's text, the request's text, kNoStoppedRecord.
base::Result<desktop_shell::BridgeResult> stop_managed_agent_service(App& app,
                                                                     const std::string& agent_id);

// Runs the Agent's workflow for `operation` ("launchApp", "restartApp",
// "stopApp") once, with TAVRIN_AGENT_VERSION always set (the recorded
// version or empty) and in the request's working directory when one is
// given. Failures: profile_command's texts, kWorkingDirectoryMissing
// (nothing started), "<name>操作失败：<run failure or compacted output>".
base::Result<desktop_shell::BridgeResult> run_app_lifecycle_workflow(
    App& app, const AgentActionRequest& request, std::string_view operation,
    const CatalogAgentProfile& profile);

// Every runtime the daemon knows, in its order (ascending agentId).
// Failures: ensure_task_daemon's and the request's texts.
base::Result<std::vector<daemon_client::DaemonRuntime>> agent_runtime_list_blocking(App& app);

}  // namespace tavrin::agent_management
