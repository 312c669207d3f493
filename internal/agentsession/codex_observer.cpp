#include "internal/agentsession/codex_observer.h"

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <thread>

#include "internal/agentsession/host_process.h"
#include "internal/agentsession/recovery.h"
#include "internal/base/json.h"
#include "internal/base/netio.h"
#include "internal/base/text.h"
#include "internal/platform/dirs.h"
#include "internal/platform/proc.h"
#include "internal/sessionadapter/adapter.h"

namespace tavrin::agentsession {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = base::json;
using local = asio::local::stream_protocol;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kObserveFor = 30s;
constexpr auto kAttemptGap = 250ms;
constexpr auto kDialLimit = 1s;
constexpr auto kConnectLimit = 2s;  // dial and handshake together
constexpr auto kInitializeLimit = 3s;
constexpr auto kInitializedLimit = 1s;
constexpr auto kReadLimit = 2s;
constexpr auto kCloseLimit = 1s;
constexpr std::size_t kMaxUnproven = 16;

// One WebSocket connection to the control socket. Operations run on a
// private io_context, each bounded by running it for at most a limit. An
// operation's outcome lives on the heap, so a handler that completes after
// its caller gave up writes nowhere it should not; one still pending when
// the connection goes is destroyed unrun.
class Connection {
 public:
  struct Op {
    bool done = false;
    beast::error_code ec;
  };
  using OpPtr = std::shared_ptr<Op>;
  static auto on(OpPtr op) {
    return [op](beast::error_code e, auto&&...) {
      op->ec = e;
      op->done = true;
    };
  }

  // Dial and handshake within kConnectLimit (dial alone within kDialLimit).
  bool open(const std::string& path) {
    const auto until = Clock::now() + kConnectLimit;
    // Close-on-exec from the start: session hosts are spawned meanwhile.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    beast::error_code ec;
    ws_.next_layer().assign(local(), fd, ec);
    if (ec) {
      ::close(fd);
      return false;
    }
    auto dial = std::make_shared<Op>();
    ws_.next_layer().async_connect(local::endpoint(path), on(dial));
    if (!run(*dial, std::min<Clock::duration>(kDialLimit, until - Clock::now())) || dial->ec) {
      return false;
    }
    auto shake = std::make_shared<Op>();
    ws_.async_handshake("localhost", "/", on(shake));
    return run(*shake, until - Clock::now()) && !shake->ec;
  }

  bool send(std::string_view text, Clock::duration limit) {
    auto op = std::make_shared<Op>();
    auto data = std::make_shared<std::string>(text);
    ws_.text(true);
    ws_.async_write(asio::buffer(*data), [op, data](beast::error_code e, std::size_t) {
      op->ec = e;
      op->done = true;
    });
    return run(*op, limit) && !op->ec;
  }

  // One message: the text, none on a time-out (the read stays pending and
  // the next call goes on waiting for it), or an error.
  enum class Read { kMessage, kTimeout, kError };
  Read read(std::string& out, Clock::duration limit) {
    if (!read_) {
      read_ = std::make_shared<Op>();
      buffer_.clear();
      ws_.async_read(buffer_, on(read_));
    }
    if (!run(*read_, limit)) return Read::kTimeout;
    const bool failed = static_cast<bool>(read_->ec);
    read_.reset();
    if (failed) return Read::kError;
    out = beast::buffers_to_string(buffer_.data());
    return Read::kMessage;
  }

  void close(std::string_view reason) {
    if (!ws_.is_open()) return;
    auto op = std::make_shared<Op>();
    ws_.async_close(websocket::close_reason(websocket::close_code::normal, reason), on(op));
    if (!run(*op, kCloseLimit)) {
      beast::error_code ignored;
      ws_.next_layer().close(ignored);
    }
  }

 private:
  // Runs handlers until `op` is done or the limit passes.
  bool run(const Op& op, Clock::duration limit) {
    const auto until = Clock::now() + limit;
    ioc_.restart();
    while (!op.done) {
      const auto left = until - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      if (ioc_.run_one_for(left) == 0 && ioc_.stopped() && !op.done) return false;
    }
    return true;
  }

  asio::io_context ioc_;  // destroyed last: pending handlers go with it
  // Outlives the stream: a pending read may still fill it.
  beast::flat_buffer buffer_;
  websocket::stream<local::socket> ws_{ioc_};
  OpPtr read_;
};

}  // namespace

std::string codex_control_socket() {
  auto home = platform::codex_home();
  if (!home) return {};
  return *home + "/app-server-control/app-server-control.sock";
}

std::optional<CodexServerMessage> decode_codex_message(std::string_view text) {
  auto v = json::decode_all(text);
  if (!v || !v->is_object()) return std::nullopt;
  CodexServerMessage m;
  if (const json::Value* id = json::find_member(*v, "id")) {
    m.initializeAnswer =
        (id->is_number_unsigned() || id->is_number_integer()) && id->get<std::int64_t>() == 1;
  }
  auto method = json::get_string(*v, "method", "codexServerMessage.method");
  if (!method) return std::nullopt;
  m.method = method->value_or("");
  const json::Value* params = json::find_member(*v, "params");
  if (params == nullptr || params->is_null()) return m;
  if (!params->is_object()) return std::nullopt;
  const json::Value* thread = json::find_member(*params, "thread");
  if (thread == nullptr || thread->is_null()) return m;
  if (!thread->is_object()) return std::nullopt;
  auto tid = json::get_string(*thread, "id", "codexServerMessage.params.thread.id");
  auto cwd = json::get_string(*thread, "cwd", "codexServerMessage.params.thread.cwd");
  auto path = json::get_string(*thread, "path", "codexServerMessage.params.thread.path");
  auto source =
      json::get_string(*thread, "threadSource", "codexServerMessage.params.thread.threadSource");
  auto ephemeral =
      json::get_bool(*thread, "ephemeral", "codexServerMessage.params.thread.ephemeral");
  if (!tid || !cwd || !path || !source || !ephemeral) return std::nullopt;
  m.threadEphemeral = ephemeral->value_or(false);
  m.threadId = tid->value_or("");
  m.threadCwd = cwd->value_or("");
  m.threadPath = path->value_or("");
  m.threadSource = source->value_or("");
  return m;
}

bool CodexServerMessage::userConversation() const {
  return !threadEphemeral && !base::is_blank(threadPath) &&
         (threadSource.empty() || threadSource == "user");
}

void CodexObserver::start(const std::string& session_id) const {
  auto r = base::netio::start_detached([self = *this, session_id] { self.observe(session_id); });
  if (!r) {
    if (auto srv = core_.server.lock()) {
      srv->log().warn("Codex observer did not start",
                      {{"sessionId", session_id}, {"error", r.error().message()}});
    }
  }
}

bool CodexObserver::pending(const std::string& session_id) const {
  auto srv = core_.server.lock();
  if (!srv) return false;
  std::lock_guard lock(srv->mu());
  auto it = core_.table->sessions.find(session_id);
  if (it == core_.table->sessions.end()) return false;
  const Session& s = it->second.record();
  return s.agentId == "codex" && s.status == kRunning && base::is_blank(s.nativeSessionId);
}

namespace {

// Whether the rollout is open in the session's own processes: the host,
// the Agent it runs and their children. Codex keeps a conversation's
// rollout open while the conversation lasts, so a thread whose rollout no
// process of the session holds is another Codex's.
bool session_holds(std::int64_t host_pid, const std::string& rollout) {
  if (host_pid < 2 || host_pid > INT32_MAX || rollout.empty()) return false;
  auto holders = platform::pids_holding_file(rollout);
  if (!holders || holders->empty()) return false;
  std::vector<std::int64_t> tree = session_descendant_pids(host_pid);
  tree.push_back(host_pid);
  for (pid_t pid : *holders)
    if (std::find(tree.begin(), tree.end(), pid) != tree.end()) return true;
  return false;
}

}  // namespace

bool CodexObserver::bind(const std::string& session_id, std::string_view thread_id,
                         std::string_view thread_dir, std::string_view thread_rollout) const {
  const std::string id(base::trim_space(thread_id)), dir(base::trim_space(thread_dir));
  const std::string rollout(base::trim_space(thread_rollout));
  if (id.empty() || dir.empty() || rollout.empty() || !sessionadapter::MatchesNativeSessionID(id))
    return false;
  auto srv = core_.server.lock();
  if (!srv) return false;
  auto waiting = [&](const Session& s) {
    return s.agentId == "codex" && s.status == kRunning && base::is_blank(s.nativeSessionId) &&
           same_recovery_directory(s.workingDirectory, dir);
  };
  std::int64_t host_pid = 0;
  {
    std::lock_guard lock(srv->mu());
    auto it = core_.table->sessions.find(session_id);
    if (it == core_.table->sessions.end() || !waiting(it->second.record())) return false;
    host_pid = it->second.record().pid;
  }
  // The processes are looked at without the lock.
  if (!session_holds(host_pid, rollout)) return false;
  std::lock_guard lock(srv->mu());
  auto it = core_.table->sessions.find(session_id);
  if (it == core_.table->sessions.end() || !waiting(it->second.record()) ||
      it->second.record().pid != host_pid)
    return false;
  const Session& seen = it->second.record();
  // A conversation that was there before the start belongs to another one
  // (another client resuming it announces it again).
  for (const auto& known : seen.nativeSessionBaseline)
    if (base::trim_space(known) == id) return false;
  for (const auto& [other_id, e] : core_.table->sessions) {
    // The thread cannot be told apart between two waiting sessions.
    if (other_id != session_id && waiting(e.record())) return false;
  }
  // Another session, or a start under way, holds the thread already.
  if (native_session_owned_locked(*core_.table, "codex", id, session_id)) return false;
  Session& s = it->second.edit();
  s.nativeSessionId = id;
  s.candidateNativeSessionId.clear();
  s.nativeSessionState = "confirmed";
  s.resumabilityState = "unknown";
  s.nativeSessionBaseline.clear();
  core_.persist_ignoring_locked(*srv);
  return true;
}

void CodexObserver::observe(const std::string& session_id) const {
  const std::string path = codex_control_socket();
  if (path.empty()) return;
  const auto deadline = Clock::now() + kObserveFor;
  while (Clock::now() < deadline && pending(session_id)) {
    Connection conn;
    if (conn.open(path)) {
      bool bound = false;
      // Threads announced before the session's Codex had its rollout open
      // are tried again while the listening goes on.
      std::vector<CodexServerMessage> unproven;
      auto bind_unproven = [&] {
        for (const auto& t : unproven)
          if (bind(session_id, t.threadId, t.threadCwd, t.threadPath)) return true;
        return false;
      };
      if (conn.send(kCodexInitialize, kInitializeLimit)) {
        for (std::string text;;) {
          const auto got = conn.read(text, kReadLimit);
          if (got == Connection::Read::kTimeout) {
            if (!pending(session_id)) break;
            if (bind_unproven()) {
              bound = true;
              break;
            }
            continue;
          }
          if (got == Connection::Read::kError) break;
          auto m = decode_codex_message(text);
          if (!m) continue;
          if (m->initializeAnswer) {
            if (!conn.send(kCodexInitialized, kInitializedLimit)) break;
            continue;
          }
          if (m->method != "thread/started" || !m->userConversation()) continue;
          if (bind(session_id, m->threadId, m->threadCwd, m->threadPath)) {
            bound = true;
            break;
          }
          if (unproven.size() < kMaxUnproven) unproven.push_back(std::move(*m));
        }
      }
      conn.close(bound ? "session identity received" : "observer ended");
      if (bound) return;
    }
    std::this_thread::sleep_for(kAttemptGap);
  }
}

}  // namespace tavrin::agentsession
