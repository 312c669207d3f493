#pragma once
// One Agent action as the interface asks for it (detect, install, upgrade,
// uninstall, start, stop, restart): agent_action_inner decides which part
// of Agent management carries it out, agent_action_blocking records a
// diagnostic for every failure and every answer with ok false.
//
// Install, upgrade and uninstall only submit a background task to the
// daemon (which refuses a second task for an Agent that has one running)
// and answer that task; the interface follows it with the task commands.
// Start and stop pick a terminal session, a managed service or the
// Agent's application workflow from the Agent's published profiles.
//
// A folder of its own: it sits above both Agent management and the
// terminal sessions. Blocking (children and daemon requests, up to a managed
// service's 185 s start); any thread but the UI thread; several actions
// may run at once. Keeps nothing between calls.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/agent_management/action_request.h"
#include "desktop/desktop_shell/app.h"
#include "desktop/desktop_shell/command_result.h"
#include "internal/base/errors.h"

namespace tavrin::agent_actions {

using desktop_shell::App;

inline constexpr std::uint64_t kDetectActionSeconds = 45;
inline constexpr std::string_view kNoTaskRecord = "后台任务未返回任务记录";
inline constexpr std::string_view kStartNeedsSession =
    "该 Agent 使用会话管理，不能通过应用运行入口启动";
inline constexpr std::string_view kStopLiveSession = "会话型 Agent 请在会话页面停止具体会话";
inline constexpr std::string_view kStopSessionAgent = "会话型 Agent 请在会话页面操作具体会话";
inline constexpr std::string_view kActionCrashed = "本地任务异常：";

// The job request sent with `submit`: exactly its seven keys, absent texts
// as "", texts untrimmed. Pure.
nlohmann::json install_payload(const agent_management::AgentActionRequest& request);

// The dispatcher. Failures are the called parts' texts unchanged, or this
// action's own (kInstallServiceUnavailable for a blank address on detect,
// install, upgrade and uninstall; kWorkingDirectoryMissing; "<name>检测失败：
// <cause>"; kNoTaskRecord; kStartNeedsSession; kStopLiveSession;
// kStopSessionAgent). A detection run that exits non-zero is an answer with
// ok false, not a failure.
base::Result<desktop_shell::BridgeResult> agent_action_inner(
    App& app, const agent_management::AgentActionRequest& request);

// agent_action_inner with its diagnostic ("agent_action_failed", stage and
// operation the action word) recorded for a failure or an ok-false answer;
// the outcome is returned unchanged.
base::Result<desktop_shell::BridgeResult> agent_action_blocking(
    App& app, const agent_management::AgentActionRequest& request);

// The diagnostic of an action whose work ended abnormally; `text` is the
// command's failure text (kActionCrashed and the cause).
void record_agent_action_crash(const App& app, const agent_management::AgentActionRequest& request,
                               const std::string& text);

}  // namespace tavrin::agent_actions
