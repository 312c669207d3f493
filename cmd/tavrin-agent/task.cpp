// `tavrin-agent task`: one request to the task daemon, its answer as one JSON
// line on standard output; or, for session_stream, the session's output.

#include <poll.h>

#include <chrono>

#include "cmd/tavrin-agent/stdin_input.h"
#include "cmd/tavrin-agent/subcommands.h"
#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/taskdaemon/client.h"
#include "internal/taskdaemon/protocol.h"
#include "internal/taskdaemon/task_request.h"

namespace tavrin::agent {

namespace json = base::json;
using taskdaemon::Request;

namespace {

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
    auto probe = taskdaemon::Call(base::Context::with_timeout(ctx, std::chrono::seconds(2)),
                                  endpoint, status);
    if (probe && probe->session) {
      auto s = json::decode_all(*probe->session);
      const json::Value* st = s ? json::find_member(*s, "status") : nullptr;
      std::string state = st != nullptr && st->is_string() ? st->get<std::string>() : "";
      if (state != "running") return {};
    }
    if (!streamed &&
        base::ascii_lower(streamed.error().message()).find("not running") != std::string::npos) {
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

  if (endpoint.empty()) {
    return failure("usage: tavrin-agent task --endpoint <socket-or-pipe> --action <action>");
  }
  auto req = taskdaemon::build_task_request(
      {action, task_id, key, session, session_id, cursor, data, cols, rows}, read_stdin_limited);
  if (!req) return base::error(req.error());
  if (action == "session_stream") return relay_stream(endpoint, *req);

  auto ctx = base::Context::with_timeout(base::Context::background(),
                                         taskdaemon::task_call_timeout(action));
  auto line = taskdaemon::CallEncoded(ctx, endpoint, *req);
  if (!line) return failure("task daemon request: {}", line.error().message());
  if (auto w = base::write_all(1, *line); !w) {
    return failure("encode task response: {}", w.error().message());
  }
  return {};
}

}  // namespace tavrin::agent
