// `tavrin-agent attach`, and the daemon-mode attachment it shares with
// `terminal-attach`.

#include <unistd.h>

#include <chrono>

#include "cmd/tavrin-agent/attach_session.h"
#include "cmd/tavrin-agent/subcommands.h"
#include "cmd/tavrin-agent/terminal_raw.h"
#include "internal/base/context.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/platform/dirs.h"
#include "internal/taskdaemon/client.h"

namespace tavrin::agent {

namespace json = base::json;
using namespace std::chrono_literals;
using taskdaemon::Request;

namespace {

Request session_request(const char* action, const std::string& session_id) {
  Request r;
  r.action = action;
  r.sessionId = session_id;
  return r;
}

// A null object, an absent member and a value that is not a string all read as "", so callers can
// compare or test for blank without a branch for each case; a numeric status of 1 also gives "".
std::string member_text(const json::Value* obj, std::string_view name) {
  const json::Value* m = obj != nullptr ? json::find_member(*obj, name) : nullptr;
  return m != nullptr && m->is_string() ? m->get<std::string>() : "";
}

// Runs `fn` when the scope ends, whichever way.
template <class F>
struct OnExit {
  // Guards run in reverse order of declaration, and the lambdas given to them capture by
  // reference, so each must be declared after whatever it uses.
  F fn;
  ~OnExit() { fn(); }
};
template <class F>
OnExit(F) -> OnExit<F>;

}  // namespace

// Asks the daemon whether the session can be attached, switches the terminal to raw mode, then
// blocks in Bridge while bytes flow. Once the stream ends without a signal or the end of input,
// two further calls, a status probe and a heartbeat, decide which ending to report.
base::Result<void> run_daemon_terminal_attach(const std::string& endpoint,
                                              const std::string& session_id,
                                              const std::string& requested_kind) {
  const base::ContextPtr ctx = base::signal_context(base::Context::background());
  // Declared first, so it runs last: the size watcher, whose callback uses ctx, is stopped and the
  // terminal mode restored before the context is cancelled.
  OnExit stop_signals{[&] { ctx->cancel(); }};

  taskdaemon::Response info;
  auto got = taskdaemon::Call(base::Context::with_timeout(ctx, 3s), endpoint,
                              session_request("session_attach_info", session_id), &info);
  // Only a failure without an answer from the daemon returns here. When the response carries its
  // own error text, the check below reports that instead.
  if (!got && !info.ok && info.error.empty()) {
    return failure("连接会话：{}", got.error().message());
  }
  auto session = info.session ? json::decode_all(*info.session) : base::Result<json::Value>();
  auto attach = info.attach ? json::decode_all(*info.attach) : base::Result<json::Value>();
  // The attach point's endpoint and token are only required to be present; the stream itself goes
  // through the daemon's endpoint.
  const bool usable = info.ok && session && member_text(&*session, "status") == "running" &&
                      attach && !base::is_blank(member_text(&*attach, "endpoint")) &&
                      !base::is_blank(member_text(&*attach, "token"));
  if (!usable) {
    if (!info.error.empty()) return failure("连接会话：{}", info.error);
    return failure("连接会话：后台会话没有可用的终端地址");
  }

  const std::string kind =
      requested_kind == "app" || requested_kind == "terminal" ? requested_kind : "terminal";
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // For example "terminal-4242-1700000000000000000". The same id is the stream's taskId and the
  // heartbeat's attachmentId, so the heartbeat asks about this very attachment.
  const std::string controller =
      kind + "-" + std::to_string(::getpid()) + "-" + std::to_string(now_ns);

  // Comes after the checks above, so their errors leave the terminal mode untouched.
  auto restore = enter_terminal_raw();
  OnExit restore_mode{[&] { restore(); }};
  // A resize that fails or exceeds 750 ms is dropped, and the attachment goes on.
  auto stop_watching = watch_terminal_size([&](std::uint16_t cols, std::uint16_t rows) {
    Request r = session_request("session_resize", session_id);
    r.cols = cols;
    r.rows = rows;
    (void)taskdaemon::Call(base::Context::with_timeout(ctx, 750ms), endpoint, r);
  });
  OnExit stop_size{[&] { stop_watching(); }};

  Request stream = session_request("session_stream", session_id);
  stream.taskId = controller;
  stream.attachmentKind = kind;
  bool input_first = false;
  auto bridged = taskdaemon::Bridge(ctx, endpoint, 0, 1, stream, &input_first);
  // Input that ended first, or a signal, is a normal way out even if Bridge returned an error.
  if (input_first || ctx->done()) return {};

  // The daemon's side ended: did the session end, or another window take it?
  taskdaemon::Response status;
  auto probed = taskdaemon::Call(base::Context::with_timeout(ctx, 1s), endpoint,
                                 session_request("session_status", session_id), &status);
  // The daemon gives up a stream's lease as the stream ends, so the heartbeat
  // below is refused also when nobody took the session: only a session that
  // is attached again has gone to another window.
  bool attached_elsewhere = true;
  // If this probe fails, attached_elsewhere stays true and the heartbeat's error text alone
  // decides.
  if (probed && status.session) {
    auto s = json::decode_all(*status.session);
    if (s && member_text(&*s, "status") != "running") return {};
    if (s && s->is_object()) {
      const json::Value* a = json::find_member(*s, "attached");
      // A missing or non-boolean member counts as not attached.
      attached_elsewhere = a != nullptr && a->is_boolean() && a->get<bool>();
    }
  }
  Request beat = session_request("session_control_heartbeat", session_id);
  beat.attachmentId = controller;
  auto held = taskdaemon::Call(base::Context::with_timeout(ctx, 1s), endpoint, beat);
  // The refusal is recognised by its wording, so these two phrases must keep matching the daemon's
  // messages; any other refusal is reported as a plain disconnect.
  if (!held && attached_elsewhere) {
    const std::string& text = held.error().message();
    if (text.find("其他窗口") != std::string::npos ||
        text.find("另一个窗口") != std::string::npos) {
      return failure("会话已在其他窗口打开");
    }
  }
  if (!bridged) return failure("会话连接已断开：{}", bridged.error().message());
  return failure("会话连接已断开");
}

base::Result<void> run_attach(const Args& args) {
  base::FlagSet flags("attach");
  auto& endpoint_flag = flags.add_string("daemon-endpoint", "", "Tavrin daemon IPC endpoint");
  if (auto parsed = flags.parse_args(args); !parsed) return parsed;
  const auto& rest = flags.positional();
  if (rest.size() != 1 || base::is_blank(rest[0])) {
    return failure("usage: tavrin-agent attach [--daemon-endpoint <socket-or-pipe>] <session-id>");
  }
  std::string endpoint(base::trim_space(endpoint_flag));
  // A blank flag counts as omitted, since it was trimmed first.
  if (endpoint.empty()) {
    // The desktop always passes the endpoint; this is the per-user default.
    auto config = platform::user_config_dir();
    if (!config) return failure("locate Tavrin daemon: {}", config.error().message());
    endpoint = base::join_path(*config, "Tavrin/task-daemon/tasks.sock");
  }
  return run_daemon_terminal_attach(endpoint, rest[0], "terminal");
}

}  // namespace tavrin::agent
