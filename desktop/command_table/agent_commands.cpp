/*
 * Turns the page's arguments into calls on Agent management and the daemon's tasks, and their
 * outcomes into JSON or one failure text. A handler that takes arguments reads them first and
 * returns the reader's failure before any work starts. Blocking work mostly goes through
 * run_worker, whose outcome separates a crash from a failure that the work itself returned. That
 * outcome is either checked in place or passed to flatten_command_result with the command's words.
 * The three commands that act on a single task record share one body, task_record.
 */
#include "desktop/command_table/agent_commands.h"

#include <algorithm>

#include "desktop/agent_actions/agent_action.h"
#include "desktop/agent_management/agent_status.h"
#include "desktop/agent_management/managed_service.h"
#include "desktop/agent_management/offerings.h"
#include "desktop/agent_management/task_commands.h"
#include "desktop/daemon_client/task_result.h"
#include "desktop/desktop_shell/command_result.h"

namespace tavrin::command_table {

namespace am = agent_management;
namespace dc = daemon_client;

// One action on one Agent. The request is read strictly; the action
// records its own diagnostics, a crash of its work is recorded here.
CommandResult agent_action(App& app, const CommandArgs& a) {
  ArgReader r("agent_action", a);
  // Taken as text rather than as a parsed value, because read_action_request does the strict
  // reading. The second word is the type named when the argument is no object: "expected struct
  // AgentActionRequest".
  const std::string raw = r.record_text("request", "AgentActionRequest");
  am::AgentActionRequest request;
  // Parsed only while the reader still holds, so a missing request keeps its own error and is not
  // parsed as a second one.
  if (r) {
    auto read = am::read_action_request(std::string_view(raw));
    if (read) {
      request = std::move(*read);
    } else {
      // Puts the parser's cause into the reader, so that a bad field is answered in the usual
      // form, "invalid args `request` for command `agent_action`: ...".
      r.refuse("request", read.error().message());
    }
  }
  if (!r) return r.failure();
  auto outcome = desktop_shell::run_worker<desktop_shell::BridgeResult>(
      std::string(agent_actions::kActionCrashed) + "{}",
      [&] { return agent_actions::agent_action_blocking(app, request); });
  // worker_failed marks a crash of the work, which then had no chance to record anything; reading
  // error() here relies on a crashed outcome holding an error. A failure that the work returned
  // skips this step, otherwise it would be recorded twice.
  if (outcome.worker_failed) {
    agent_actions::record_agent_action_crash(app, request, outcome.result.error().message());
  }
  if (!outcome.result) return std::unexpected(outcome.result.error());
  return desktop_shell::write_bridge_result(*outcome.result);
}

// Every runtime the daemon knows, each with all ten keys.
CommandResult agent_runtime_list(App& app, const CommandArgs&) {
  auto outcome = desktop_shell::run_worker<std::vector<dc::DaemonRuntime>>(
      "读取 Agent 运行状态异常：{}", [&] { return am::agent_runtime_list_blocking(app); });
  // Passed on as it is, without flatten_command_result.
  if (!outcome.result) return std::unexpected(outcome.result.error());
  return base::strict::to_value(*outcome.result);
}

// The list of snapshots, every key written. The check's own failures (and
// a crash of it) come back as its text, already recorded.
CommandResult agent_status(App& app, const CommandArgs& a) {
  ArgReader r("agent_status", a);
  std::string url = r.text("platformApiUrl");
  std::optional<std::string> token = r.optional_text("accessToken");
  // A call without force counts as false. A value of the wrong type fails the reader, and the next
  // line returns before this false is used.
  bool force = r.optional_boolean("force").value_or(false);
  if (!r) return r.failure();
  auto snapshots = am::agent_status(app, url, token, force);
  if (!snapshots) return std::unexpected(snapshots.error());
  return base::strict::to_value(*snapshots);
}

// Unlike agent_runtime_list, the outcome passes through flatten_command_result with this command's
// words before it is answered.
CommandResult agent_offerings(App& app, const CommandArgs& a) {
  ArgReader r("agent_offerings", a);
  std::string url = r.text("platformApiUrl");
  if (!r) return r.failure();
  auto outcome = desktop_shell::run_worker<std::vector<am::AgentOffering>>(
      "安装信息任务异常：{}", [&] { return am::agent_offerings_blocking(app, url); });
  auto offerings = desktop_shell::flatten_command_result(
      app, {"", std::nullopt, "agent-offerings", "catalog", "获取 Agent 安装信息失败"},
      std::move(outcome));
  if (!offerings) return std::unexpected(offerings.error());
  return base::strict::to_value(*offerings);
}

// Called on a timer by the interface, which records its failures itself:
// nothing is recorded here.
CommandResult refresh_agent_runtime_cache(App& app, const CommandArgs& a) {
  ArgReader r("refresh_agent_runtime_cache", a);
  std::string url = r.text("apiUrl");
  std::string token = r.text("accessToken");
  // Both keys and values must be text: {"codex": 1} is refused as "integer `1`, expected a
  // string".
  auto versions = r.text_map("agentVersions");
  if (!r) return r.failure();
  auto outcome = desktop_shell::run_worker<std::string>("刷新 Agent 本地配置任务失败：{}", [&] {
    return am::refresh_agent_runtime_cache_blocking(app, url, token, versions);
  });
  if (!outcome.result) return std::unexpected(outcome.result.error());
  // The worker's text becomes one JSON string; it is not parsed again.
  return nlohmann::ordered_json(*outcome.result);
}

namespace {

// All that differs between the commands served by task_record. The views point at text they do not
// own, so the caller must keep it alive through the call; the callers below pass literals.
struct TaskWords {
  std::string_view command;
  std::string_view action;
  std::string_view failure;
  desktop_shell::CommandWords words;  // session_id: the task id when it is given here
};

// Reads taskId, runs the given action on that task in a worker and answers the bridge result. w is
// a copy, so filling in the id changes nothing for the caller.
CommandResult task_record(App& app, const CommandArgs& a, TaskWords w) {
  ArgReader r(w.command, a);
  std::string id = r.text("taskId");
  if (!r) return r.failure();
  // An engaged session_id is a request to put the task id there; nullopt stays nullopt. It must
  // happen before the words are handed to flatten_command_result below.
  if (w.words.session_id) w.words.session_id = id;
  auto outcome = desktop_shell::run_worker<desktop_shell::BridgeResult>(
      w.failure, [&] { return am::task_record_blocking(app, w.action, id); });
  auto result = desktop_shell::flatten_command_result(app, w.words, std::move(outcome));
  if (!result) return std::unexpected(result.error());
  return desktop_shell::write_bridge_result(*result);
}

}  // namespace

CommandResult agent_task_status(App& app, const CommandArgs& a) {
  return task_record(app, a,
                     {"agent_task_status",
                      "status",
                      "任务查询异常：{}",
                      {"", "", "task-status", "status", "查询后台任务失败"}});
}

CommandResult agent_task_cancel(App& app, const CommandArgs& a) {
  return task_record(app, a,
                     {"agent_task_cancel",
                      "cancel",
                      "任务停止异常：{}",
                      {"", "", "task-cancel", "cancel", "停止后台任务失败"}});
}

// Passes nullopt for session_id, so, unlike status and cancel, the task id is not put into its
// words.
CommandResult agent_task_continue_chatgpt_install(App& app, const CommandArgs& a) {
  return task_record(app, a,
                     {"agent_task_continue_chatgpt_install",
                      "continue_chatgpt_install",
                      "续装请求异常：{}",
                      {"chatgpt", std::nullopt, "task-continue-chatgpt-install", "continue",
                       "继续 ChatGPT 安装失败"}});
}

CommandResult agent_task_list(App& app, const CommandArgs&) {
  auto outcome = desktop_shell::run_worker<std::vector<dc::DaemonTask>>(
      "任务列表异常：{}", [&] { return am::task_list_blocking(app); });
  auto tasks = desktop_shell::flatten_command_result(
      app, {"", std::nullopt, "task-list", "list", "读取后台任务列表失败"}, std::move(outcome));
  if (!tasks) return std::unexpected(tasks.error());
  // A task that failed says what failed, as its status answer does (the
  // summary is read from its log): a window opened later would otherwise
  // show only that it failed. The newest 50 are all the drawer shows.
  constexpr std::size_t kSummarised = 50;
  // Pointers into *tasks, so that a message written through them lands in the answer. They hold as
  // long as the vector is not resized or moved before the last write.
  std::vector<dc::DaemonTask*> failed;
  for (auto& t : *tasks) {
    if (t.status == "failed" || t.status == "interrupted") failed.push_back(&t);
  }
  // Greatest createdAt first. Just the pointers are sorted, so the answer keeps the order in which
  // the daemon gave the tasks.
  std::ranges::sort(failed, std::ranges::greater{}, [](const dc::DaemonTask* t) { return t->createdAt; });
  // Bounds the number of results worked out per call: of 70 failed tasks, the 20 with the smallest
  // createdAt keep the message they came with.
  if (failed.size() > kSummarised) failed.resize(kSummarised);
  // Runs after the worker has ended, so an exception here is not caught by run_worker but by
  // run_command, which answers with the table's text for this command.
  for (dc::DaemonTask* t : failed) t->message = dc::daemon_task_result(app, *t).message;
  return base::strict::to_value(*tasks);
}

// The log comes back as one JSON string. The task id goes straight into the words, since this
// command does not use task_record.
CommandResult agent_task_log(App& app, const CommandArgs& a) {
  ArgReader r("agent_task_log", a);
  std::string id = r.text("taskId");
  if (!r) return r.failure();
  auto outcome = desktop_shell::run_worker<std::string>(
      "任务日志读取异常：{}", [&] { return am::task_log_blocking(app, id); });
  auto log = desktop_shell::flatten_command_result(
      app, {"", id, "task-log", "log", "读取后台任务日志失败"}, std::move(outcome));
  if (!log) return std::unexpected(log.error());
  return nlohmann::ordered_json(*log);
}

}  // namespace tavrin::command_table
