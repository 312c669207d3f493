// The dispatcher: checks the protocol version, finds the action in the
// table, checks the member it cannot do without and fills the answer.

#include <sys/stat.h>

#include <cerrno>

#include "internal/base/json.h"
#include "internal/platform/proc.h"
#include "internal/taskdaemon/server.h"
#include "internal/taskdaemon/state_envelope.h"

namespace tavrin::taskdaemon {

namespace json = base::json;

namespace {

Response from(Result<void> r) {
  return r ? Response::success() : Response::failure(r.error().message());
}

// For handlers whose result is a single text: it travels in `value`, and an error becomes a
// failure with the same message.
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

// Keys whose writes state_put hands to routing_ and not to the store. The first must match
// exactly, the second is a prefix: "agent-api-config-cache:x" is routed, "agent-api-config-cache"
// without the colon is not.
bool is_routed_key(std::string_view key) {
  constexpr std::string_view kConfigCache = "agent-api-config-cache:";
  return key == "account_auth_session" ||
         (key.size() >= kConfigCache.size() && key.starts_with(kConfigCache));
}

}  // namespace

// Every action the daemon serves, each with its handler. session_stream has
// no entry: the connection handler takes it before the dispatcher.
struct Dispatch {
  using Handler = Response (*)(Server& s, const Request& r);
  struct Action {
    std::string_view name;
    Handler run;
  };

  // Serves ping and shutdown alike: for shutdown it only confirms the request and stops nothing
  // itself.
  static Response ok(Server&, const Request&) { return Response::success(); }

  // The answer starts as a success and info_paths writes into it. When a path check fails, the
  // caller still gets the version and start time, with the reason in `error`.
  static Response info(Server& s, const Request&) {
    Response out = Response::success();
    out.version = s.version_;
    out.startedAt = s.startedAt_;
    (void)s.info_paths(out);
    return out;
  }

  static Response windows_only(Server&, const Request&) {
    return Response::failure("ChatGPT MSIX continuation is available only on Windows");
  }

  static Response state_get(Server& s, const Request& r) {
    if (r.key.empty()) return Response::failure("key is required");
    return s.state_get(r);
  }

  // An empty value is refused like a missing one, so state_put may dereference r.value without a
  // check.
  static Response state_put(Server& s, const Request& r) {
    if (r.key.empty() || !r.value || r.value->empty()) {
      return Response::failure("key and value are required");
    }
    return s.state_put(r);
  }

  // ---- background tasks ----
  static Response submit(Server& s, const Request& r) {
    // The job comes with the request still undecoded; its members are checked only here, when the
    // action needs them.
    if (!r.job) return Response::failure("job is required");
    // A member of the wrong kind fails the request's decoding, as one
    // would anywhere else in it.
    auto job = decode_job_request(*r.job, "job");
    if (!job) return Response::failure("invalid request: " + job.error().message());
    return with_task(s.submit(std::move(*job)));
  }

  static Response status(Server& s, const Request& r) {
    auto t = s.task(r.taskId);
    if (!t) return Response::failure("task not found");
    Response out = Response::success();
    out.task = encode_task(*t);
    return out;
  }

  static Response cancel(Server& s, const Request& r) { return with_task(s.cancel(r.taskId)); }

  static Response list(Server& s, const Request&) {
    Response out = Response::success();
    for (const auto& t : s.list()) out.tasks.push_back(encode_task(t));
    return out;
  }

  static Response log(Server& s, const Request& r) {
    auto text = s.taskLog(r.taskId);
    if (!text) return Response::failure(text.error().message());
    Response out = Response::success();
    out.log = std::move(*text);
    return out;
  }

  // ---- sessions and runtimes ----
  static Response sessions(Server& s, const Request& r) { return s.sessions_->handle(r); }

  // Checks the one member a start needs, then joins the other session actions in the same handle,
  // which gets the whole Request with the action name.
  static Response session_start(Server& s, const Request& r) {
    if (!r.session) return Response::failure("session is required");
    return s.sessions_->handle(r);
  }

  static Response runtime_start(Server& s, const Request& r) {
    if (!r.runtime) return Response::failure("runtime is required");
    return s.runtimes_->handle(r);
  }

  static Response runtimes(Server& s, const Request& r) { return s.runtimes_->handle(r); }

  // ---- routing and the shared router ----
  static Response ensure_agent_proxy(Server& s, const Request& r) {
    // agent_proxy_ensure and agent_proxy_reload both come here, and the action name is not passed
    // on, so routing_ treats them the same.
    return with_value(s.routing_->ensure_agent_proxy(r.agentId, r.proxy));
  }

  // Has no failure path: whatever routing_ reports becomes the value of a success.
  static Response agent_proxy_status(Server& s, const Request& r) {
    Response out = Response::success();
    out.value = s.routing_->agent_proxy_status(r.agentId);
    return out;
  }

  static Response stop_agent_proxy(Server& s, const Request& r) {
    return from(s.routing_->stop_agent_proxy(r.agentId));
  }

  static Response clear_agent_proxies(Server& s, const Request&) {
    return from(s.routing_->clear_agent_proxies());
  }

  static Response api_catalog_refresh(Server& s, const Request& r) {
    constexpr std::string_view kBad = "invalid catalog refresh request";
    if (!r.value) return Response::failure(kBad);
    auto v = json::decode_all(*r.value);
    // A JSON null is accepted and, like an object without apiUrl, leaves api_url empty. Arrays,
    // numbers and strings are refused with the same text as broken JSON.
    if (!v || !(v->is_object() || v->is_null())) return Response::failure(kBad);
    std::string api_url;
    if (v->is_object()) {
      auto url = json::get_string(*v, "apiUrl", "catalogRefreshRequest.apiUrl");
      if (!url) return Response::failure(kBad);
      api_url = url->value_or("");
    }
    // The background context has no deadline and is not tied to the request, so the end of the
    // client's call does not cancel the refresh through it.
    return with_value(s.routing_->refresh_api_catalog(base::Context::background(), api_url));
  }

  // One handler for the routing_* actions: the name goes along with the value, and routing_action
  // tells them apart.
  static Response routing(Server& s, const Request& r) {
    return with_value(s.routing_->routing_action(r.action, r.value));
  }

  // Maps each action name to its handler; several names may share one. The table has to stay below
  // the handlers, since an initializer inside the class sees only members declared before it. An
  // action without a row is answered as unsupported.
  static constexpr Action kActions[] = {
      {"ping", ok},
      {"info", info},
      {"shutdown", ok},
      {"submit", submit},
      {"status", status},
      {"cancel", cancel},
      {"list", list},
      {"log", log},
      {"continue_chatgpt_install", windows_only},
      {"state_get", state_get},
      {"state_put", state_put},
      {"session_start", session_start},
      {"session_stop", sessions},
      {"session_status", sessions},
      {"session_list", sessions},
      {"session_list_page", sessions},
      {"session_rename", sessions},
      {"session_attach", sessions},
      {"session_attach_info", sessions},
      {"session_write", sessions},
      {"session_resize", sessions},
      {"session_control_acquire", sessions},
      {"session_control_heartbeat", sessions},
      {"session_control_release", sessions},
      {"session_bind_native_id", sessions},
      {"session_recovery_index", sessions},
      {"runtime_start", runtime_start},
      {"runtime_stop", runtimes},
      {"runtime_status", runtimes},
      {"runtime_list", runtimes},
      {"agent_proxy_ensure", ensure_agent_proxy},
      {"agent_proxy_reload", ensure_agent_proxy},
      {"agent_proxy_status", agent_proxy_status},
      {"agent_proxy_stop", stop_agent_proxy},
      {"agent_proxy_clear_all", clear_agent_proxies},
      {"api_catalog_refresh", api_catalog_refresh},
      {"routing_prepare", routing},
      {"routing_verify", routing},
      {"routing_commit", routing},
      {"routing_finish", routing},
      {"routing_rollback", routing},
      {"routing_snapshot", routing},
      {"routing_ack_restart", routing},
      {"routing_refresh_types", routing},
      {"routing_refresh_candidate", routing},
  };

  // Exact, case-sensitive match from the top, so the first of two equal names would win. An
  // unknown name gives nullptr, which the caller must check before calling.
  static Handler find(std::string_view name) {
    for (const auto& a : kActions) {
      if (a.name == name) return a.run;
    }
    return nullptr;
  }
};

// The version is checked before the action, so a client of another protocol version hears about
// the version even when its action is unknown too. The Response may carry its content in
// `encoded`; handle turns that into members.
Response Server::answer(const Request& r) {
  if (r.version != kProtocolVersion) return Response::failure(kErrUnsupportedProtocol);
  Dispatch::Handler run = Dispatch::find(r.action);
  if (run == nullptr) return Response::failure(kErrUnsupportedAction);
  return run(*this, r);
}

// For callers that need the members of the Response: an answer that a handler gave in encoded form
// is decoded again, any other is passed through untouched.
Response Server::handle(const Request& r) {
  Response out = answer(r);
  if (out.encoded.empty()) return out;
  auto decoded = decode_response(out.encoded);
  if (!decoded) return Response::failure("encode task response: " + decoded.error().message());
  return std::move(*decoded);
}

// Fills in the daemon's own path and that of the session host beside it. Each failure is both
// returned and left in out.error, and members set earlier stay: with the session host missing,
// executable and workerPath are still filled in.
Result<std::string> Server::info_paths(Response& out) const {
  auto exe = platform::self_exe();
  if (!exe) {
    out.error = "cannot find executable path";
    return base::error(out.error);
  }
  // An absolute path has at least one slash, which the rfind below relies on.
  if (exe->empty() || (*exe)[0] != '/') {
    out.error = "daemon executable is not absolute";
    return base::error(out.error);
  }
  out.executable = *exe;
  // Swaps the last path component: "/opt/bin/daemon" gives "/opt/bin/tavrin-session-host", and
  // "/daemon" gives "/tavrin-session-host".
  out.workerPath = exe->substr(0, exe->rfind('/')) + "/tavrin-session-host";
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes the check below.
  if (::stat(out.workerPath.c_str(), &st) != 0) {
    out.error =
        "session host is missing: stat " + out.workerPath + ": " + base::go_errno_text(errno);
    return base::error(out.error);
  }
  if (!S_ISREG(st.st_mode)) {
    out.error = "session host is missing: " + out.workerPath + " is not a regular file";
    return base::error(out.error);
  }
  return out.workerPath;
}

// Two keys have getters of their own in the store; the others are read by the generic Get, with
// the envelope taken off.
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
    // No document is not yet an answer: control goes on to the generic Get under the same key.
    if (*doc) {
      Response out = Response::success();
      out.value = std::move(**doc);
      return out;
    }
  }
  auto stored = store_->Get(r.key);
  if (!stored) return Response::failure(stored.error().message());
  Response out = Response::success();
  // A key that is not stored is no error: the answer is a success with `value` left unset.
  if (*stored) out.value = unwrapStateEnvelope(r.key, **stored);
  return out;
}

Response Server::state_put(const Request& r) {
  // Comes first so that each branch below works on the bare value, whether or not the client
  // wrapped it.
  std::string value = unwrapStateEnvelope(r.key, *r.value);
  // Returns before the JSON check, so for these keys judging the value is left to
  // put_routing_state.
  if (is_routed_key(r.key)) return from(routing_->put_routing_state(r.key, value));

  auto decoded = json::decode_all(value);
  // Nothing has been written yet, so a value that is not JSON leaves the store as it was.
  if (!decoded) return Response::failure("invalid state value");

  if (r.key == "agent_snapshots" || r.key == "api_reachability") {
    auto put = r.key == "agent_snapshots" ? store_->PutAgentSnapshots(value)
                                          : store_->PutAPIReachability(value);
    if (!put) return Response::failure(put.error().message());
    // The generic entry of the same key goes only after the document has been stored; the other
    // order could lose both when the put fails. For api_reachability it also keeps state_get's
    // fallback from finding an outdated entry.
    return from(store_->Delete(r.key));
  }
  // Stores the decoded value written out again, not the client's own bytes, so its spelling may
  // differ from what was sent.
  return from(store_->Put(r.key, regenericJSON(*decoded)));
}

}  // namespace tavrin::taskdaemon
