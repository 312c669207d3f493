#include "internal/agentsession/codex_observer.h"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "internal/agentsession/host_process.h"
#include "internal/agentsession/identity.h"
#include "internal/agentsession/recovery.h"
#include "internal/base/json.h"
#include "internal/base/netio.h"
#include "internal/base/text.h"
#include "internal/platform/dirs.h"
#include "internal/platform/peer.h"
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
constexpr std::size_t kMaxLooks = 4096;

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
  if (const json::Value* tid = json::find_member(*params, "threadId"); tid && tid->is_string())
    m.notifiedThreadId = tid->get<std::string>();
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

// Who is connected to the app-server, as the session sees it.
struct ClientView {
  bool known = false;    // the socket table could be read
  bool own = false;      // a process of the session's tree is a client
  bool foreign = false;  // a client outside the tree (not this daemon) works in `dir`
};

// The clients are the processes holding the peer end of a connection the
// socket accepted. Only the session's tree and the processes working in
// `dir` are looked into (their descriptors), which keeps a look cheap.
ClientView view_clients(const std::string& socket, std::int64_t host_pid, const std::string& dir) {
  ClientView v;
  if (host_pid < 2 || host_pid > INT32_MAX) return v;
  std::error_code ec;
  const std::string bound = std::filesystem::canonical(socket, ec).string();
  if (ec) return v;
  auto peers = platform::unix_socket_peers(bound);
  if (!peers) return v;
  v.known = true;
  if (peers->empty()) return v;
  std::vector<std::int64_t> tree = session_descendant_pids(host_pid);
  tree.push_back(host_pid);
  for (auto pid : tree)
    if (!v.own && platform::holds_socket(static_cast<pid_t>(pid), *peers)) v.own = true;
  for (pid_t pid : platform::list_pids()) {
    if (v.foreign) break;
    if (pid == ::getpid() || std::find(tree.begin(), tree.end(), pid) != tree.end()) continue;
    if (same_recovery_directory(platform::process_cwd(pid).value_or(""), dir) && platform::holds_socket(pid, *peers)) v.foreign = true;
  }
  return v;
}

// The creation time of a Codex thread, in Unix milliseconds: its id is a
// UUID version 7, whose first 48 bits are that time. None for other ids.
std::optional<std::int64_t> uuid7_millis(std::string_view id) {
  if (id.size() != 36 || id[14] != '7') return std::nullopt;
  std::int64_t ms = 0;
  for (char c : std::string(id.substr(0, 8)) + std::string(id.substr(9, 4))) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    ms = ms * 16 + d;
  }
  return ms;
}

std::int64_t unix_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool CodexObserver::bind(const std::string& session_id, std::string_view thread_id,
                         std::string_view thread_dir) const {
  const std::string id(base::trim_space(thread_id)), hint(base::trim_space(thread_dir));
  if (id.empty() || !sessionadapter::MatchesNativeSessionID(id)) return false;
  auto srv = core_.server.lock();
  if (!srv) return false;
  auto waiting = [](const Session& s, std::string_view dir) {
    return s.agentId == "codex" && s.status == kRunning && base::is_blank(s.nativeSessionId) &&
           same_recovery_directory(s.workingDirectory, dir);
  };
  Session seen;
  {
    std::lock_guard lock(srv->mu());
    auto it = core_.table->sessions.find(session_id);
    if (it == core_.table->sessions.end()) return false;
    seen = it->second.record();
    if (!waiting(seen, hint.empty() ? seen.workingDirectory : hint)) return false;
  }
  // Without the lock: the thread is a conversation of the session's folder
  // in the store (Codex's title threads have none), the session's own Codex
  // is a client of the app-server, and no other client works in that
  // folder. The server writes every client's rollout, so who holds the
  // file says nothing.
  if (session_adapter(seen).ConfirmCandidate(seen.workingDirectory, id, "",
                                             seen.nativeSessionBaseline) != id)
    return false;
  const ClientView clients = view_clients(codex_control_socket(), seen.pid, seen.workingDirectory);
  if (!clients.known || !clients.own || clients.foreign) return false;

  std::lock_guard lock(srv->mu());
  auto it = core_.table->sessions.find(session_id);
  if (it == core_.table->sessions.end() || !waiting(it->second.record(), seen.workingDirectory) ||
      it->second.record().pid != seen.pid)
    return false;
  // A conversation that was there before the start belongs to another one
  // (another client resuming it announces it again).
  for (const auto& known : it->second.record().nativeSessionBaseline)
    if (base::trim_space(known) == id) return false;
  for (const auto& [other_id, e] : core_.table->sessions) {
    // The thread cannot be told apart between two waiting sessions.
    if (other_id != session_id && waiting(e.record(), seen.workingDirectory)) return false;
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

// Who is connected to the app-server, for the session as it is now.
static ClientView session_clients(const Core& core, const std::string& session_id,
                                  const std::string& socket) {
  std::int64_t pid = 0;
  std::string dir;
  {
    auto srv = core.server.lock();
    if (!srv) return {};
    std::lock_guard lock(srv->mu());
    auto it = core.table->sessions.find(session_id);
    if (it == core.table->sessions.end()) return {};
    pid = it->second.record().pid;
    dir = it->second.record().workingDirectory;
  }
  return view_clients(socket, pid, dir);
}

void CodexObserver::observe(const std::string& session_id) const {
  const std::string path = codex_control_socket();
  if (path.empty()) return;
  const auto deadline = Clock::now() + kObserveFor;
  const std::int64_t began = unix_millis();
  // What each look at the app-server's clients saw: whether another Codex
  // worked in the session's folder at that time. A thread created while one
  // did (its id tells when) cannot be told to be the session's, even after
  // that Codex has gone.
  struct Look {
    std::int64_t at;
    bool foreign;
  };
  std::vector<Look> looks;
  auto look = [&] {
    const ClientView v = session_clients(core_, session_id, path);
    if (looks.size() >= kMaxLooks) looks.erase(looks.begin(), looks.begin() + kMaxLooks / 2);
    looks.push_back({unix_millis(), !v.known || v.foreign});
    return v;
  };
  enum class Whose { kSession, kOther, kUnknown };
  auto whose = [&](const std::string& id) {
    auto created = uuid7_millis(id);
    if (!created || *created < began || looks.empty() || *created < looks.front().at)
      return Whose::kOther;
    const Look* before = nullptr;
    const Look* after = nullptr;
    for (const auto& l : looks) {
      if (l.at <= *created) before = &l;
      if (l.at >= *created && !after) after = &l;
    }
    if (!after) return Whose::kUnknown;
    return (before && before->foreign) || after->foreign ? Whose::kOther : Whose::kSession;
  };
  int own_looks = 0;
  while (Clock::now() < deadline && pending(session_id)) {
    // The app-server takes the name of the client that initializes first
    // for everything it sends upstream and writes: dial only once the
    // session's own Codex has been a client for two looks in a row, so
    // that Codex has had its say.
    own_looks = look().own ? own_looks + 1 : 0;
    if (own_looks < 2) {
      std::this_thread::sleep_for(kAttemptGap);
      continue;
    }
    Connection conn;
    if (conn.open(path)) {
      bool bound = false;
      // Threads that could not be proven yet (the rollout appears with the
      // first prompt; another client may still be there) are tried again
      // while the listening goes on; threads of others never are.
      std::vector<std::pair<std::string, std::string>> unproven;
      std::set<std::string> ignored;
      // Whether the thread is worth a binding now; false when it is another's
      // (then never again) or not yet known.
      auto consider = [&](const std::string& id, const std::string& cwd) {
        Whose w = whose(id);
        if (w == Whose::kUnknown) {
          (void)look();
          w = whose(id);
        }
        if (w == Whose::kOther) {
          ignored.insert(id);
          std::erase_if(unproven, [&](const auto& u) { return u.first == id; });
          return false;
        }
        if (w == Whose::kSession && bind(session_id, id, cwd)) return true;
        for (const auto& u : unproven)
          if (u.first == id) return false;
        if (unproven.size() < kMaxUnproven) unproven.emplace_back(id, cwd);
        return false;
      };
      auto bind_unproven = [&] {
        (void)look();
        for (const auto& [id, cwd] : std::vector(unproven))
          if (consider(id, cwd)) return true;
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
          std::string id, cwd;
          if (m->method == "thread/started") {
            if (!m->userConversation()) {
              ignored.insert(m->threadId);
              continue;
            }
            id = m->threadId;
            cwd = m->threadCwd;
          } else {
            id = m->notifiedThreadId;
          }
          if (id.empty() || ignored.contains(id)) continue;
          if (consider(id, cwd)) {
            bound = true;
            break;
          }
        }
      }
      conn.close(bound ? "session identity received" : "observer ended");
      if (bound) return;
    }
    std::this_thread::sleep_for(kAttemptGap);
  }
}

}  // namespace tavrin::agentsession
