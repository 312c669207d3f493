// `tavrin-agent task`: one request to the task daemon, its answer as one JSON
// line on standard output; or, for session_stream, the session's output.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <limits>

#include "cmd/tavrin-agent/stdin_input.h"
#include "cmd/tavrin-agent/subcommands.h"
#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/taskdaemon/client.h"
#include "internal/taskdaemon/job.h"
#include "internal/taskdaemon/protocol.h"

namespace tavrin::agent {

namespace json = base::json;
using taskdaemon::Request;
using taskdaemon::Response;

namespace {

constexpr std::size_t kPayloadLimit = 4 << 20;

// A record member given as JSON: an object, or null (none).
base::Result<std::optional<std::string>> record_json(std::string_view text,
                                                     std::string_view go_type) {
  auto v = json::decode(text);
  if (!v) return base::error(v.error());
  if (v->value.is_null()) return std::optional<std::string>();
  if (!v->value.is_object()) {
    return base::error("json: cannot unmarshal " + std::string(json::kind_name(v->value)) +
                       " into Go value of type " + std::string(go_type));
  }
  return std::optional<std::string>(json::marshal(v->value));
}

base::Result<void> print_response(const Response& resp) {
  std::string line = taskdaemon::encode_response(resp) + "\n";
  if (auto w = base::write_all(1, line); !w) {
    return failure("encode task response: {}", w.error().message());
  }
  return {};
}

// Whether the reader of standard output has gone away (a pipe or socket
// with no one on the other end reports an error condition).
bool stdout_gone() {
  pollfd p{1, 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLNVAL)) != 0;
}

// Relays until the session ends, the user interrupts or the reader goes
// away; each of these ends the run with success.
base::Result<void> relay_stream(const std::string& endpoint, const Request& request) {
  base::ContextPtr ctx = base::signal_context(base::Context::background());
  for (;;) {
    if (ctx->done()) return {};
    auto streamed = taskdaemon::Stream(ctx, endpoint, 1, request);
    if (ctx->done()) return {};
    // Output nobody reads ends the relay, as the failed write would end a
    // program that keeps the default action of SIGPIPE; streaming again
    // would only take the session's control from its real viewers.
    if (!streamed && stdout_gone()) return {};
    Request status;
    status.action = "session_status";
    status.sessionId = request.sessionId;
    auto probe = taskdaemon::Call(
        base::Context::with_timeout(ctx, std::chrono::seconds(2)), endpoint, status);
    if (probe && probe->session) {
      auto s = json::decode_all(*probe->session);
      const json::Value* st = s ? json::find_member(*s, "status") : nullptr;
      std::string state = st != nullptr && st->is_string() ? st->get<std::string>() : "";
      if (state != "running") return {};
    }
    if (!streamed && base::ascii_lower(streamed.error().message()).find("not running") !=
                         std::string::npos) {
      return {};
    }
    if (ctx->wait_for(std::chrono::milliseconds(250))) return {};
  }
}

}  // namespace

base::Result<void> run_task(const Args& args) {
  base::FlagSet flags("task");
  auto& endpoint = flags.add_string("endpoint", "", "local task IPC endpoint");
  auto& action = flags.add_string("action", "ping", "ping, submit, status, list, cancel, or log");
  auto& task_id = flags.add_string("task-id", "", "task ID for status or cancel");
  auto& key = flags.add_string("key", "", "state key for state_get/state_put");
  auto& session = flags.add_string("session", "", "session JSON payload");
  auto& session_id = flags.add_string("session-id", "", "session ID");
  auto& cursor = flags.add_uint("cursor", 0, "session output cursor");
  auto& data = flags.add_string("data", "", "base64 session input");
  auto& cols = flags.add_uint("cols", 0, "terminal columns");
  auto& rows = flags.add_uint("rows", 0, "terminal rows");
  if (auto parsed = flags.parse_args(args); !parsed) return parsed;

  if (endpoint.empty()) return failure("usage: tavrin-agent task --endpoint <socket-or-pipe> --action <action>");

  Request req;
  req.action = action;
  req.taskId = task_id;
  req.sessionId = session_id;
  req.cursor = cursor;
  req.data = data;
  req.cols = static_cast<std::uint16_t>(cols & 0xFFFF);
  req.rows = static_cast<std::uint16_t>(rows & 0xFFFF);

  if (!session.empty()) {
    auto spec = record_json(session, "taskdaemon.SessionSpec");
    if (!spec) return failure("decode session: {}", spec.error().message());
    req.session = *spec;
  }
  if (action == "session_start" && session.empty()) {
    std::string input = read_stdin_limited(std::numeric_limits<std::size_t>::max());
    auto v = json::decode(input);
    if (!v) return failure("decode session request: {}", v.error().message());
    std::string spec = "{}";
    if (v->value.is_object()) {
      if (const json::Value* s = json::find_member(v->value, "session"); s && !s->is_null()) {
        if (!s->is_object()) {
          return failure("decode session request: json: cannot unmarshal {} into Go struct field "
               ".session of type taskdaemon.SessionSpec",
               json::kind_name(*s));
        }
        spec = json::marshal(*s);
      }
    } else if (!v->value.is_null()) {
      return failure("decode session request: json: cannot unmarshal {} into Go value of type "
           "struct {{ Session taskdaemon.SessionSpec \"json:\\\"session\\\"\" }}",
           json::kind_name(v->value));
    }
    req.session = spec;
  }
  if (action != "submit" && action != "state_put" && action != "state_get" &&
      action != "session_start" && session.empty()) {
    std::string input = read_stdin_limited(kPayloadLimit);
    auto payload = taskdaemon::decode_task_payload(input);
    if (payload) {
      taskdaemon::apply_task_payload(*payload, req);
    } else if (action == "runtime_start") {
      return failure("decode runtime request: {}", payload.error().message());
    }
  }
  if (req.sessionId.empty() && action.starts_with("session_")) req.sessionId = task_id;

  if (action == "submit") {
    std::string input = read_stdin_limited(std::numeric_limits<std::size_t>::max());
    auto job = taskdaemon::decode_job_request(input);
    if (!job) return failure("decode task request: {}", job.error().message());
    req.job = taskdaemon::encode_job_request(*job);
  } else if (action == "state_put") {
    req.key = key;
    if (key.empty()) return failure("state_put requires --key");
    std::string input = read_stdin_limited(std::numeric_limits<std::size_t>::max());
    auto v = first_json_value(input);
    if (!v) return failure("decode state value: {}", v.error().message());
    req.value = std::string(*v);
  } else if (action == "state_get") {
    req.key = key;
    if (key.empty()) return failure("state_get requires --key");
  } else if (action == "session_stream") {
    return relay_stream(endpoint, req);
  }

  auto timeout = action.starts_with("routing_") || action == "api_catalog_refresh"
                     ? std::chrono::seconds(60)
                     : std::chrono::seconds(15);
  auto ctx = base::Context::with_timeout(base::Context::background(), timeout);
  auto resp = taskdaemon::Call(ctx, endpoint, req);
  if (!resp) return failure("task daemon request: {}", resp.error().message());
  return print_response(*resp);
}

}  // namespace tavrin::agent
