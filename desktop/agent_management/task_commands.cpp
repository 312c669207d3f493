/*
 * Turns a task action into a daemon request and hands back the part of the answer its caller
 * wants: the task record, the list or the log text. The three public functions share ask(), which
 * must have an endpoint from the readiness step before it can send anything. An error from either
 * step is passed up unchanged.
 */
#include "desktop/agent_management/task_commands.h"

#include "desktop/daemon_client/daemon_request.h"
#include "desktop/daemon_client/readiness.h"
#include "desktop/daemon_client/task_result.h"

namespace tavrin::agent_management {

namespace dc = daemon_client;

namespace {

base::Result<dc::DaemonResponse> ask(App& app, std::string_view action,
                                     const std::optional<std::string>& task_id) {
  auto endpoint = dc::ensure_task_daemon(app, dc::task_store(app));
  if (!endpoint) return std::unexpected(endpoint.error());
  return dc::task_daemon_call_raw(app, *endpoint, action, task_id, std::nullopt);
}

}  // namespace

base::Result<desktop_shell::BridgeResult> task_record_blocking(App& app, std::string_view action,
                                                               const std::string& task_id) {
  auto answer = ask(app, action, task_id);
  if (!answer) return std::unexpected(answer.error());
  // A successful answer may still carry no task, and the next line dereferences it.
  if (!answer->task) return base::error(std::string(kTaskMissing));
  return dc::daemon_task_result(app, *answer->task);
}

base::Result<std::vector<dc::DaemonTask>> task_list_blocking(App& app) {
  auto answer = ask(app, "list", std::nullopt);
  if (!answer) return std::unexpected(answer.error());
  // The answer is a local that nobody reads again, so its list is moved out.
  return std::move(answer->tasks);
}

base::Result<std::string> task_log_blocking(App& app, const std::string& task_id) {
  auto answer = ask(app, "log", task_id);
  if (!answer) return std::unexpected(answer.error());
  return answer->log.value_or("");
}

}  // namespace tavrin::agent_management
