// The dispatcher: checks the protocol version, picks the action from the
// table, checks the member it cannot do without and fills the answer.

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <set>

#include "internal/base/json.h"
#include "internal/platform/proc.h"
#include "internal/taskdaemon/server.h"
#include "internal/taskdaemon/state_envelope.h"

namespace tavrin::taskdaemon {

namespace json = base::json;

namespace {

// Every action the daemon serves (session_stream is taken by the
// connection handler before the dispatcher).
const std::set<std::string, std::less<>>& action_table() {
  static const std::set<std::string, std::less<>> table = {
      "ping", "info", "shutdown", "submit", "status", "cancel", "list", "log",
      "continue_chatgpt_install", "state_get", "state_put",
      "session_start", "session_stop", "session_status", "session_list", "session_list_page",
      "session_rename", "session_attach", "session_attach_info", "session_write",
      "session_resize", "session_control_acquire", "session_control_heartbeat",
      "session_control_release", "session_stream", "session_bind_native_id",
      "session_recovery_index",
      "runtime_start", "runtime_stop", "runtime_status", "runtime_list",
      "agent_proxy_ensure", "agent_proxy_reload", "agent_proxy_status", "agent_proxy_stop",
      "agent_proxy_clear_all", "api_catalog_refresh",
      "routing_prepare", "routing_verify", "routing_commit", "routing_finish",
      "routing_rollback", "routing_snapshot", "routing_ack_restart", "routing_refresh_types",
      "routing_refresh_candidate",
  };
  return table;
}

Response from(Result<void> r) {
  return r ? Response::success() : Response::failure(r.error().message());
}

Response with_value(Result<std::string> r) {
  if (!r) return Response::failure(r.error().message());
  Response out = Response::success();
  out.value = std::move(*r);
  return out;
}

Response with_task(Result<Task> r) {
  if (!r) return Response::failure(r.error().message());
  Response out = Response::success();
  out.task = encode_task(*r);
  return out;
}

bool is_routed_key(std::string_view key) {
  constexpr std::string_view kConfigCache = "agent-api-config-cache:";
  return key == "account_auth_session" ||
         (key.size() >= kConfigCache.size() && key.starts_with(kConfigCache));
}

}  // namespace

Response Server::handle(const Request& r) {
  if (r.version != kProtocolVersion) return Response::failure(kErrUnsupportedProtocol);
  if (!action_table().contains(r.action) || r.action == "session_stream") {
    return Response::failure(kErrUnsupportedAction);
  }
  const std::string& a = r.action;

  if (a == "ping" || a == "shutdown") return Response::success();
  if (a == "info") {
    Response out = Response::success();
    out.version = version_;
    out.startedAt = startedAt_;
    (void)info_paths(out);
    return out;
  }
  if (a == "continue_chatgpt_install") {
    return Response::failure("ChatGPT MSIX continuation is available only on Windows");
  }
  if (a == "state_get") {
    if (r.key.empty()) return Response::failure("key is required");
    return state_get(r);
  }
  if (a == "state_put") {
    if (r.key.empty() || !r.value || r.value->empty()) {
      return Response::failure("key and value are required");
    }
    return state_put(r);
  }

  // Background tasks.
  if (a == "submit") {
    if (!r.job) return Response::failure("job is required");
    auto job = decode_job_request(*r.job);
    if (!job) return Response::failure(job.error().message());
    return with_task(submit(std::move(*job)));
  }
  if (a == "status") {
    auto t = task(r.taskId);
    if (!t) return Response::failure("task not found");
    Response out = Response::success();
    out.task = encode_task(*t);
    return out;
  }
  if (a == "cancel") return with_task(cancel(r.taskId));
  if (a == "list") {
    Response out = Response::success();
    for (const auto& t : list()) out.tasks.push_back(encode_task(t));
    return out;
  }
  if (a == "log") {
    auto text = taskLog(r.taskId);
    if (!text) return Response::failure(text.error().message());
    Response out = Response::success();
    out.log = std::move(*text);
    return out;
  }

  // Sessions and runtimes.
  if (a.starts_with("session_") || a.starts_with("runtime_")) {
    if (a == "session_start" && !r.session) return Response::failure("session is required");
    if (a == "runtime_start" && !r.runtime) return Response::failure("runtime is required");
    return sessions_->handle(r);
  }

  // Routing and the shared router.
  if (a == "agent_proxy_ensure" || a == "agent_proxy_reload") {
    return with_value(routing_->ensure_agent_proxy(r.agentId, r.proxy));
  }
  if (a == "agent_proxy_status") {
    Response out = Response::success();
    out.value = routing_->agent_proxy_status(r.agentId);
    return out;
  }
  if (a == "agent_proxy_stop") return from(routing_->stop_agent_proxy(r.agentId));
  if (a == "agent_proxy_clear_all") return from(routing_->clear_agent_proxies());
  if (a == "api_catalog_refresh") {
    constexpr std::string_view kBad = "invalid catalog refresh request";
    if (!r.value) return Response::failure(kBad);
    auto v = json::decode_all(*r.value);
    if (!v || !(v->is_object() || v->is_null())) return Response::failure(kBad);
    std::string api_url;
    if (v->is_object()) {
      auto url = json::get_string(*v, "apiUrl", "catalogRefreshRequest.apiUrl");
      if (!url) return Response::failure(kBad);
      api_url = url->value_or("");
    }
    return with_value(routing_->refresh_api_catalog(base::Context::background(), api_url));
  }
  // The routing_* actions.
  return with_value(routing_->routing_action(a, r.value));
}

Result<std::string> Server::info_paths(Response& out) const {
  auto exe = platform::self_exe();
  if (!exe) {
    out.error = "cannot find executable path";
    return base::error(out.error);
  }
  if (exe->empty() || (*exe)[0] != '/') {
    out.error = "daemon executable is not absolute";
    return base::error(out.error);
  }
  out.executable = *exe;
  out.workerPath = exe->substr(0, exe->rfind('/')) + "/tavrin-session-host";
  struct stat st{};
  if (::stat(out.workerPath.c_str(), &st) != 0) {
    out.error = "session host is missing: stat " + out.workerPath + ": " +
                base::go_errno_text(errno);
    return base::error(out.error);
  }
  if (!S_ISREG(st.st_mode)) {
    out.error = "session host is missing: " + out.workerPath + " is not a regular file";
    return base::error(out.error);
  }
  return out.workerPath;
}

Response Server::state_get(const Request& r) {
  if (r.key == "agent_snapshots") {
    auto doc = store_->GetAgentSnapshots();
    if (!doc) return Response::failure(doc.error().message());
    Response out = Response::success();
    out.value = std::move(*doc);
    return out;
  }
  if (r.key == "api_reachability") {
    auto doc = store_->GetAPIReachability();
    if (!doc) return Response::failure(doc.error().message());
    if (*doc) {
      Response out = Response::success();
      out.value = std::move(**doc);
      return out;
    }
  }
  auto stored = store_->Get(r.key);
  if (!stored) return Response::failure(stored.error().message());
  Response out = Response::success();
  if (*stored) out.value = unwrapStateEnvelope(r.key, **stored);
  return out;
}

Response Server::state_put(const Request& r) {
  std::string value = unwrapStateEnvelope(r.key, *r.value);
  if (is_routed_key(r.key)) return from(routing_->put_routing_state(r.key, value));

  auto decoded = json::decode_all(value);
  if (!decoded) return Response::failure("invalid state value");

  if (r.key == "agent_snapshots" || r.key == "api_reachability") {
    auto put = r.key == "agent_snapshots" ? store_->PutAgentSnapshots(value)
                                          : store_->PutAPIReachability(value);
    if (!put) return Response::failure(put.error().message());
    return from(store_->Delete(r.key));
  }
  return from(store_->Put(r.key, regenericJSON(*decoded)));
}

}  // namespace tavrin::taskdaemon
