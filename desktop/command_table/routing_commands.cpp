/*
 * Answers the interface's requests about the local API router, routing actions, the catalog and
 * versions by turning each into a daemon client call. A command reads its arguments through
 * ArgReader and stops at a reading failure before any daemon work. Most calls then go through
 * run_worker, while the status and version queries are made directly. Starting and stopping the
 * proxy pass their outcome to flatten_command_result with the words for a diagnostic, and the
 * status query records its own failure. The remaining commands hand a failure back without
 * recording it here.
 */
#include "desktop/command_table/routing_commands.h"

#include "desktop/agent_environment/api_config_script.h"
#include "desktop/daemon_client/daemon_request.h"
#include "desktop/desktop_base/failure_text.h"
#include "desktop/daemon_client/force_restart.h"
#include "desktop/daemon_client/readiness.h"
#include "desktop/daemon_client/router_client.h"
#include "desktop/desktop_shell/app_config.h"
#include "desktop/desktop_shell/command_result.h"
#include "desktop/desktop_shell/diagnostics.h"
#include "internal/base/strict_json.h"

namespace tavrin::command_table {
namespace {

namespace dc = daemon_client;
using nlohmann::json;
using nlohmann::ordered_json;

// A step of applying a configuration that the daemon refused is told as
// the configuration's failure, not under the installer's generic summary.
std::string configuration_failure(std::string_view action, const base::Error& error) {
  std::string text = error.message();
  const bool step = action == "routing_prepare" || action == "routing_commit" ||
                    action == "routing_finish" || action == "routing_rollback";
  const std::string generic = std::string(desktop_base::kDefaultFailureSummary);
  // The colon and space are part of the match, so a message that merely begins with the same
  // characters is not cut in the middle of a word.
  if (step && (text == generic || text.starts_with(generic + ": ")))
    text.replace(0, generic.size(), "应用配置失败");
  return text;
}

}  // namespace

// Ensures the router for one agent, with a configuration built from the given providers. The
// worker borrows the locals by reference, so its outcome has to be taken before the command
// returns.
CommandResult agent_api_proxy_start(App& app, const CommandArgs& a) {
  ArgReader r("agent_api_proxy_start", a);
  std::string agent = r.text("agent");
  std::vector<dc::LocalApiProvider> providers;
  r.record_list("providers", &providers);
  if (!r) return r.failure();
  auto outcome = desktop_shell::run_worker<json>("启动本地 API 路由任务异常：{}", [&] {
    return dc::daemon_agent_proxy_ensure(app, agent, dc::router_config(providers));
  });
  // The words are, in order, the agent, no session, the operation, the stage and the summary of
  // the failure.
  auto value = desktop_shell::flatten_command_result(
      app, {agent, std::nullopt, "api-proxy-start", "start", "启动本地 API 路由失败"},
      std::move(outcome));
  if (!value) return std::unexpected(value.error());
  return base::strict::to_ordered(*value);
}

// The work has no value, so success is answered as JSON null.
CommandResult agent_api_proxy_stop(App& app, const CommandArgs& a) {
  ArgReader r("agent_api_proxy_stop", a);
  std::string agent = r.text("agent");
  if (!r) return r.failure();
  auto outcome = desktop_shell::run_worker<void>(
      "停止本地 API 路由任务异常：{}", [&] { return dc::daemon_agent_proxy_stop(app, agent); });
  auto done = desktop_shell::flatten_command_result(
      app, {agent, std::nullopt, "api-proxy-stop", "stop", "停止本地 API 路由失败"},
      std::move(outcome));
  if (!done) return std::unexpected(done.error());
  return ordered_json(nullptr);
}

// Records nothing: the interface calls it on sign-out and ignores failures.
CommandResult agent_api_proxy_clear_all(App& app, const CommandArgs&) {
  auto outcome = desktop_shell::run_worker<void>(
      "清理本地 API 路由任务异常：{}", [&] { return dc::daemon_agent_proxy_clear_all(app); });
  // Taking the result straight from the outcome bypasses flatten_command_result, and with it the
  // diagnostic.
  if (!outcome.result) return std::unexpected(outcome.result.error());
  return ordered_json(nullptr);
}

// The token of the status is never part of the answer.
CommandResult agent_api_proxy_status(App& app, const CommandArgs& a) {
  ArgReader r("agent_api_proxy_status", a);
  std::string agent = r.text("agent");
  if (!r) return r.failure();
  // Filled by the status call next to its result, so a successful status can still carry a reason
  // for waiting.
  std::string waiting;
  auto status = dc::daemon_agent_proxy_status(app, agent, &waiting);
  if (!status) {
    // There is no worker outcome to flatten here, so the diagnostic is written by hand before the
    // error is returned.
    desktop_shell::record_native_diagnostic_context(
        app, agent, "", "api-proxy-status", "api_proxy_failed", "status",
        "读取本地 API 路由状态失败", status.error().message());
    return std::unexpected(status.error());
  }
  // Both fields derive from the optional address: without one the answer is an empty address and
  // running false, so the two cannot disagree.
  ordered_json out{{"address", status->first.value_or("")},
                   {"running", status->first.has_value()}};
  // Why the router waits, for the window to say.
  if (!waiting.empty()) out["error"] = waiting;
  return out;
}

// The client's JSON is converted to the ordered form that command answers use.
CommandResult api_catalog_refresh(App& app, const CommandArgs& a) {
  ArgReader r("api_catalog_refresh", a);
  std::string api_url = r.text("apiUrl");
  if (!r) return r.failure();
  auto outcome = desktop_shell::run_worker<json>(
      "目录刷新任务异常：{}", [&] { return dc::api_catalog_refresh(app, api_url); });
  if (!outcome.result) return std::unexpected(outcome.result.error());
  return base::strict::to_ordered(*outcome.result);
}

// Checks run from cheap to costly: the arguments, then the action's name, then the worker. An
// unknown action is refused before any dead run is settled or the daemon is asked.
CommandResult routing_command(App& app, const CommandArgs& a) {
  ArgReader r("routing_command", a);
  std::string action = r.text("action");
  json value = r.value("value");
  if (!r) return r.failure();
  if (!dc::is_routing_action(action)) return base::error("不支持的路由操作");
  auto outcome = desktop_shell::run_worker<json>("路由任务异常：{}", [&] {
    // A dead run's token would refuse the prepare: settled first.
    if (action == "routing_prepare") agent_environment::settle_dead_config_runs(app);
    return dc::routing_command(app, action, value);
  });
  // The error is rebuilt from the reworded text, so the caller receives the message that
  // configuration_failure chose.
  if (!outcome.result) return base::error(configuration_failure(action, outcome.result.error()));
  return base::strict::to_ordered(*outcome.result);
}

// Never fails: a daemon that cannot be reached leaves daemonVersion null.
CommandResult local_runtime_versions(App& app, const CommandArgs&) {
  // Starts from the answer for an unreachable daemon. The version is filled in once both the
  // endpoint and the info call succeed, and an error from either is dropped.
  dc::LocalRuntimeVersions versions{std::string(desktop_shell::kAppVersion), std::nullopt};
  if (auto endpoint = dc::ensure_task_daemon(app)) {
    if (auto info = dc::task_daemon_call_raw(app, *endpoint, "info", std::nullopt, std::nullopt)) {
      versions.daemonVersion = info->version;
    }
  }
  return dc::write_local_runtime_versions(versions);
}

}  // namespace tavrin::command_table
