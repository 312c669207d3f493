/*
 * Runs one daemon request through a helper child and reports what went wrong with it.
 * task_daemon_call_raw passes its arguments to call_once, which builds the command line, feeds
 * stdin, collects the output and turns each kind of failure into an error text. Only on failure
 * does the outer function act further: it clears the endpoint's cached readiness, records a
 * diagnostic and returns the same error. The diagnostic takes its agent and session ids from the
 * payload where it has them.
 */
#include "desktop/daemon_client/daemon_request.h"

#include "desktop/daemon_client/agent_program.h"
#include "desktop/daemon_client/child_exchange.h"
#include "desktop/daemon_client/task_store.h"
#include "desktop/desktop_base/child_process.h"
#include "desktop/desktop_base/failure_text.h"
#include "desktop/desktop_shell/diagnostics.h"
#include "internal/base/files.h"

namespace tavrin::daemon_client {
namespace {

using nlohmann::json;

// Accepts a null pointer, a value that is no object and a member that is no string; each gives
// nullopt, so callers can pass whatever they hold.
std::optional<std::string> text_member(const json* obj, std::string_view key) {
  if (obj == nullptr || !obj->is_object()) return std::nullopt;
  auto it = obj->find(std::string(key));
  if (it == obj->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A member of the payload, else of its `session` object.
std::optional<std::string> payload_text(const std::optional<json>& payload, std::string_view key) {
  if (!payload) return std::nullopt;
  // A member of another type counts as missing here, so the session object is still searched.
  if (auto v = text_member(&*payload, key)) return v;
  if (payload->is_object()) {
    if (auto it = payload->find("session"); it != payload->end()) return text_member(&*it, key);
  }
  return std::nullopt;
}

// Invalid UTF-8 is replaced, since dump would otherwise throw out of functions that report
// failures as results.
std::string compact_json(const json& v) {
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

base::Result<DaemonResponse> call_once(App& app, const std::string& endpoint,
                                       std::string_view action,
                                       const std::optional<std::string>& task_id,
                                       const std::optional<json>& payload,
                                       const CallLimits& limits) {
  auto helper = helper_executable(app);
  if (!helper) return std::unexpected(helper.error());

  base::SpawnOptions command;
  command.argv = {*helper, "task", "--endpoint", endpoint, "--action", std::string(action)};
  // Tests presence, not content: an empty task id still goes out as --task-id with an empty
  // argument.
  if (task_id) {
    command.argv.push_back("--task-id");
    command.argv.push_back(*task_id);
  }
  const bool state_action = action == "state_get" || action == "state_put";
  if (state_action) {
    // A missing key, or one that is no text such as 5, adds no flag and is no error here.
    if (auto key = text_member(payload ? &*payload : nullptr, "key")) {
      command.argv.push_back("--key");
      command.argv.push_back(*key);
    }
  }
  const bool has_stdin = payload && action != "state_get";
  desktop_base::isolate_process_group(command);
  command.in = has_stdin ? base::Stdio::pipe() : base::Stdio::null();
  command.out = base::Stdio::pipe();
  command.err = base::Stdio::pipe();
  auto started = base::spawn(command);
  if (!started) return base::error("后台任务客户端启动失败：" + started.error().message());

  desktop_base::ChildCleanup cleanup(std::move(*started));
  std::optional<std::string> input;
  if (has_stdin) {
    if (!cleanup.child().stdin_pipe().valid()) return base::error("后台任务客户端输入不可用");
    const json* body = &*payload;
    // Without a value member the whole payload is sent; a value of null is sent as the text null.
    if (action == "state_put" && payload->is_object()) {
      if (auto it = payload->find("value"); it != payload->end()) body = &*it;
    }
    input = compact_json(*body);
  }

  auto waited = exchange_child_output_timeout(cleanup.release(), std::move(input),
                                              limits.seconds, limits.output_cap);
  if (!waited) return base::error("后台任务客户端异常：" + waited.error().message());
  // Looked at before the exit status, so a failed write is reported even when the child failed
  // too.
  if (waited->input_error)
    return base::error("后台任务请求无效：" + waited->input_error->message());
  // A child that prints "boom failed" and exits 1 gives "安装程序返回错误: boom failed"; one that prints
  // nothing gives the summary alone.
  if (!waited->status.success()) {
    const std::string output = desktop_base::combined_detail(waited->out, waited->err);
    const std::string summary(desktop_base::failure_summary(output));
    const std::string compact = desktop_base::compact_error_detail(output);
    return base::error(compact.empty() ? summary : summary + ": " + compact);
  }
  // Must precede the reader: a short answer followed by blanks past the cap would still read as
  // valid after the cut.
  if (waited->out_truncated)
    return base::error("后台任务响应无效：" + answer_too_large(limits.output_cap));
  auto answer = read_daemon_response(waited->out);
  if (!answer) {
    const std::string compact =
        desktop_base::compact_error_detail(desktop_base::combined_detail(waited->out, waited->err));
    std::string message = "后台任务响应无效：" + answer.error().message();
    // Nothing printed at all ends in stdoutBytes=0, so an empty answer can be told from a
    // malformed one.
    message += compact.empty() ? "; stdoutBytes=" + std::to_string(waited->out.size())
                               : "; output=" + compact;
    return base::error(message);
  }
  // The task child reports a refusal by its status; an answer that still
  // says ok false is a failure all the same.
  if (!answer->ok) return base::error(answer->error.value_or("后台任务请求失败"));
  return std::move(*answer);
}

}  // namespace

std::uint64_t task_action_timeout(std::string_view action) {
  if (action == "cancel" || action == "session_stop") return 20;
  if (action == "routing_prepare" || action == "routing_verify" || action == "routing_commit" ||
      action == "routing_refresh_types" || action == "routing_refresh_candidate" ||
      action == "api_catalog_refresh")
    return 70;
  // Also the limit of names not listed above, routing_snapshot for one; a slow new action needs
  // its own entry.
  return 8;
}

base::Result<DaemonResponse> task_daemon_call_raw(App& app, const std::string& endpoint,
                                                  std::string_view action,
                                                  const std::optional<std::string>& task_id,
                                                  const std::optional<json>& payload) {
  return task_daemon_call_raw(app, endpoint, action, task_id, payload,
                              {task_action_timeout(action), kTaskOutputCap});
}

base::Result<DaemonResponse> task_daemon_call_raw(App& app, const std::string& endpoint,
                                                  std::string_view action,
                                                  const std::optional<std::string>& task_id,
                                                  const std::optional<json>& payload,
                                                  const CallLimits& limits) {
  // One attempt only; a success returns before the cache or the diagnostics are touched.
  auto answer = call_once(app, endpoint, action, task_id, payload, limits);
  if (answer) return answer;
  task_daemon_cache_clear(*task_store(app), endpoint);
  const std::string agent_id = payload_text(payload, "agentId").value_or("");
  // Falls back to the task id, because actions such as session_stop carry the session's id there:
  // task id sess-1 with no sessionId in the payload is recorded as session sess-1.
  const std::optional<std::string> session_id =
      payload_text(payload, "sessionId") ? payload_text(payload, "sessionId") : task_id;
  const std::string detail = "endpoint=" + endpoint + "; action=" + std::string(action) +
                             "; taskId=" + task_id.value_or("") +
                             "; sessionId=" + session_id.value_or("") +
                             "; error=" + answer.error().message();
  desktop_shell::record_native_diagnostic_context(app, agent_id, session_id.value_or(""),
                                                  "daemon-ipc", "daemon_ipc_failed", action,
                                                  "本机后台服务通信失败", detail);
  return answer;
}

}  // namespace tavrin::daemon_client
