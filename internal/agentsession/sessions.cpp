#include "internal/agentsession/sessions.h"

#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/agentsession/host_exchange.h"
#include "internal/agentsession/host_process.h"
#include "internal/agentsession/identity.h"
#include "internal/agentsession/identity_follow.h"
#include "internal/agentsession/persist.h"
#include "internal/agentsession/record.h"
#include "internal/agentsession/recovery.h"
#include "internal/agentsession/relay.h"
#include "internal/agentsession/table.h"
#include "internal/base/json.h"
#include "internal/base/netio.h"
#include "internal/base/paths.h"
#include "internal/base/process.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/platform/proc.h"
#include "internal/sessionadapter/agent_adapter.h"
#include "internal/sessionhost/wire.h"
#include "internal/taskdaemon/leftovers.h"
#include "internal/taskdaemon/server.h"

namespace tavrin::agentsession {

namespace json = base::json;
using namespace std::chrono_literals;
using taskdaemon::Request;
using taskdaemon::Response;

namespace {

constexpr std::string_view kNativeOwned = "该原生会话已在会话列表中或正在导入，请从会话列表打开";
// A host that never prints its ready line is given up after this long, so
// its session id is not reserved for ever.
constexpr auto kReadyLimit = 30s;
// How long a shutdown waits for the starts whose hosts it ended to give up.
constexpr auto kStartsEndLimit = 10s;
// What a program left behind its ended host gets before the kill signal.
constexpr auto kLeftoverGrace = 750ms;
// How long an adopted host's end waits for init to reap it, which is when
// the kernel tells how it ended.
constexpr auto kReapLimit = 5s;
constexpr std::string_view kShuttingDown = "task daemon is shutting down";
// How long a stop lets an Agent that was given its quit keys end by itself
// before the signals. Codex prints its resume line within a second of its
// quit and lingers some seconds more; what it keeps is written by then.
constexpr auto kQuitLimit = 3s;
// Between the two steps of a quit, so that the Agent reads them apart.
constexpr auto kQuitStepGap = 500ms;

// How the Agent's user quits it: keys in steps kQuitStepGap apart, and for
// an Agent that may not have quit on them, one more key later, unless its
// output by then says it is quitting. Claude Code and Gemini CLI: Ctrl-C
// (it interrupts a turn or clears a draft, or asks for another), then
// Ctrl-C twice. Codex: Esc (it interrupts a turn; a Ctrl-C during one asks
// what to do with it instead), then Ctrl-C, once: Codex quits on the first
// and gives the terminal back at once, and a second Ctrl-C typed then is a
// signal that cuts its last words short. Only a Ctrl-C that cleared a draft
// leaves it running, and its resume line has not come by then.
// No keys for programs whose quit is not known: they get the signals at once.
struct QuitPlan {
  std::vector<std::string_view> keys;
  std::string_view again;
  std::string_view quitting;
};
constexpr auto kQuitAgainAfter = 1500ms;

QuitPlan quit_plan(std::string_view agent_id) {
  const std::string_view id = base::trim_space(agent_id);
  if (id == "claude-code" || id == "gemini") return {{"\x03", "\x03\x03"}, {}, {}};
  if (id == "codex") return {{"\x1b", "\x03"}, "\x03", "codex resume"};
  return {};
}

std::string quote_list(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += base::go_quote(list[i]);
  }
  return out + "]";
}

// Reads the host's first output line (newline included), bounded.
base::Result<std::string> read_ready_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left <= 0ms) return base::error(std::string(base::netio::kIoTimeout));
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::error(base::errno_error("read"));
    }
    if (n == 0) continue;
    // One byte at a time: nothing behind the line is taken from the pipe.
    const ssize_t r = ::read(fd, buf, 1);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::error(base::errno_error("read"));
    }
    if (r == 0) {
      return base::error(
          std::string(line.empty() ? base::netio::kEOF : base::netio::kUnexpectedEOF));
    }
    line.push_back(buf[0]);
    if (buf[0] == '\n') return line;
  }
}

std::string encode_page_key(std::int64_t timestamp, const std::string& session_id) {
  json::Value v = json::Value::object();
  v["timestamp"] = timestamp;
  v["sessionId"] = session_id;
  return base::base64url_encode(json::marshal(v));
}

struct PageKey {
  std::int64_t timestamp = 0;
  std::string sessionId;
};

std::optional<PageKey> decode_page_key(std::string_view key) {
  if (key.empty()) return std::nullopt;
  auto raw = base::base64url_decode(key);
  if (!raw) return std::nullopt;
  auto v = json::decode_all(*raw);
  if (!v || !v->is_object()) return std::nullopt;
  auto ts = json::get_int64(*v, "timestamp", "sessionPageCursor.timestamp");
  auto id = json::get_string(*v, "sessionId", "sessionPageCursor.sessionId");
  if (!ts || !id || !*id || (*id)->empty()) return std::nullopt;
  return PageKey{ts->value_or(0), **id};
}

}  // namespace

std::string canonical_runtime_path(const std::string& path) {
  std::string p = base::clean_path(path);
  if (char* real = ::realpath(p.c_str(), nullptr)) {
    p = real;
    std::free(real);
  }
  if (auto abs = base::absolute_path(p)) p = *abs;
  return base::clean_path(p);
}

base::Result<TrustedPaths> default_trusted_paths() {
  auto exe = platform::self_exe();
  if (!exe) return base::error(exe.error());
  TrustedPaths out;
  out.executable = canonical_runtime_path(*exe);
  if (out.executable.empty() || out.executable[0] != '/') {
    return base::error("daemon executable is not absolute");
  }
  std::string name = "tavrin-session-host";
  const std::string base_name = out.executable.substr(out.executable.rfind('/') + 1);
  if (base_name.size() >= 4 &&
      base::ascii_lower(base_name.substr(base_name.size() - 4)) == ".exe") {
    name += ".exe";
  }
  const std::string host = base::join_path(base::parent_dir(out.executable), name);
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0) {
    return base::error("session host is missing: " + base::errno_error("stat " + host).message());
  }
  out.host = canonical_runtime_path(host);
  return out;
}

std::string random_session_token() {
  if (auto bytes = base::random_bytes(24)) return base::base64url_encode(*bytes);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return base::base64url_encode(fmt::format("{}-{}", ns, ::getpid()));
}

std::string safe_session_file_name(std::string_view text) {
  std::string_view t = base::trim_space(text);
  std::string out;
  while (!t.empty() && out.size() < 120) {
    const unsigned char c = static_cast<unsigned char>(t[0]);
    if (std::isalnum(c) && c < 0x80) {
      out += static_cast<char>(c);
      t.remove_prefix(1);
    } else if (c == '-' || c == '_') {
      out += static_cast<char>(c);
      t.remove_prefix(1);
    } else {
      out += '_';
      const auto rune = base::decode_rune(t);
      t.remove_prefix(std::max<std::size_t>(1, rune.width));
    }
  }
  return out.empty() ? "session" : out;
}

namespace {

// The control lease an interactive window holds between heartbeats.
constexpr auto kLeaseTerm = 6s;

Response answer_session(const base::Result<Session>& s) {
  if (!s) return Response::failure(s.error().message());
  Response out = Response::success();
  out.session = encode_session(*s);
  return out;
}

Response answer(const base::Result<void>& r) {
  return r ? Response::success() : Response::failure(r.error().message());
}

// Runs the jobs each on a thread of its own and waits for all, so that
// their waits overlap; one whose thread cannot start runs here.
void all_at_once(const std::vector<std::function<void()>>& jobs) {
  std::vector<std::thread> threads;
  for (const auto& job : jobs) {
    try {
      threads.emplace_back(job);
    } catch (const std::system_error&) {
      job();
    }
  }
  for (auto& t : threads) t.join();
}

class Sessions : public taskdaemon::SessionHooks {
 public:
  Sessions(taskdaemon::Server& server, Options options)
      : server_(server),
        options_(std::move(options)),
        table_(std::make_shared<Table>()),
        core_{server.weak_from_this(), table_},
        identity_(core_),
        recovery_(core_) {
    if (!options_.trusted_paths) options_.trusted_paths = default_trusted_paths;
    Follower::prepare(*table_, server.weak_from_this(), table_);
  }
  ~Sessions() override { Follower::close(*table_); }

  base::Result<void> load() override;
  void run_recovery_refresh(const base::ContextPtr& ctx) override { recovery_.run(ctx); }

  Response handle(const Request& r) override;

  void stream(base::UniqueFd conn, const Request& r) override;

  std::vector<RunningSession> running_sessions_locked() override {
    std::vector<RunningSession> out;
    for (const auto& [id, e] : table_->sessions) {
      if (e.record().status == kRunning) out.push_back({id, e.record().agentId, e.record().routed});
    }
    return out;
  }

  // The routing warning a running session's view shows. Caller holds mu.
  std::string warning_locked(const Entry& e) {
    if (e.record().status != kRunning) return {};
    return server_.routing().routed_session_warning_locked(e.record().agentId, e.record().routed);
  }

  void stop_for_shutdown() override {
    // Starts under way first: their hosts run, but no record names them yet.
    std::vector<std::pair<std::string, std::shared_ptr<base::Child>>> pending;
    {
      std::lock_guard lock(server_.mu());
      table_->closing = true;
      for (const auto& [id, child] : table_->starting) pending.emplace_back(id, child);
    }
    for (const auto& [id, child] : pending) end_unrecorded_host(id, *child);
    const auto until = std::chrono::steady_clock::now() + kStartsEndLimit;
    for (;;) {
      {
        std::lock_guard lock(server_.mu());
        if (table_->starts.empty()) break;
      }
      if (std::chrono::steady_clock::now() >= until) {
        server_.log().warn("session starts still under way at shutdown", {});
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    std::vector<std::string> ids;
    {
      std::lock_guard lock(server_.mu());
      for (const auto& [id, e] : table_->sessions) {
        if (e.record().status == kRunning || e.record().status == kStopping) ids.push_back(id);
      }
    }
    // All at once: a shutdown then takes one stop's time whatever the count,
    // and ends before the desktop's stale-daemon stop reaches it.
    std::vector<std::function<void()>> stops;
    for (const auto& id : ids) stops.push_back([this, id] { (void)stop(id); });
    all_at_once(stops);
  }

 private:
  // Every session action the daemon hands over, each with its handler.
  struct Action {
    std::string_view name;
    Response (*run)(Sessions& s, const Request& r);
  };
  static const Action kActions[];

  std::string now() const { return base::format_rfc3339_utc(server_.clock().now()); }

  // What the hosts of this daemon carry in kHostStateVariable.
  std::string host_state_mark() const { return canonical_runtime_path(server_.state_dir()); }

  // What the hosts and programs of a session of this daemon carry in
  // kSessionMarkVariable: this prefix, then a nonce of the host's start.
  std::string session_mark_prefix(std::string_view session_id) const {
    return host_state_mark() + "#" + std::string(session_id) + "#";
  }

  // The mark of the start that `pid`, this session's host, was started
  // with, from its starting environment; empty when it shows none.
  std::string start_mark(std::int64_t pid, std::string_view session_id) const {
    auto env = platform::process_environ(static_cast<pid_t>(pid));
    if (!env) return {};
    const std::string name = std::string(kSessionMarkVariable) + "=";
    const std::string prefix = session_mark_prefix(session_id);
    for (const auto& e : *env) {
      if (e.starts_with(name) && std::string_view(e).substr(name.size()).starts_with(prefix))
        return e.substr(name.size());
    }
    return {};
  }

  // Ends what a session whose host is gone left in its program's terminal
  // session: the program and what it started there, in its group or in
  // groups of their own, what ignores the hang-up included. What made a
  // session of its own is the user's. Every start of the session (`mark`
  // the prefix of their marks), or exactly one.
  static void end_leftovers(const taskdaemon::Server& server, const std::string& mark,
                            bool every_start) {
    std::set<std::string> marks;
    if (every_start) {
      for (const auto& [pid, v] : platform::pids_marked(kSessionMarkVariable)) {
        // Whole marks: a start's nonce holds no "#", so session "a" is not
        // session "a#b".
        if (v.starts_with(mark) && v.find('#', mark.size()) == std::string::npos) marks.insert(v);
      }
    } else {
      marks.insert(mark);
    }
    for (const auto& m : marks) {
      (void)taskdaemon::end_found_processes(server.log(), kSessionMarkVariable,
                                            session_terminal_pids(m), kLeftoverGrace);
    }
  }
  // Only while no start of the session can be under way.
  void end_leftovers(std::string_view session_id) const {
    end_leftovers(server_, session_mark_prefix(session_id), true);
    const std::string prefix = asset_prefix(session_id);
    taskdaemon::remove_asset_roots(server_.state_dir(), prefix,
                                   [](std::string_view) { return false; });
  }
  // The asset roots of a session's starts: this prefix, then the start's
  // nonce. The id in hexadecimal, so that no id's prefix is another's.
  static std::string asset_prefix(std::string_view session_id) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "session-";
    for (unsigned char c : session_id) {
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    return out + "-";
  }
  // What one start left: its marked processes and its asset root.
  static void end_start_leftovers(const taskdaemon::Server& server, const std::string& mark,
                                  const std::string& asset) {
    end_leftovers(server, mark, false);
    taskdaemon::remove_asset_root(server.state_dir(), asset);
  }

  // ---- start ----

  base::Result<void> reserve(const SessionSpec& spec) {
    std::lock_guard lock(server_.mu());
    if (table_->starts.contains(spec.sessionId)) {
      return base::error("session is already starting");
    }
    if (auto it = table_->sessions.find(spec.sessionId);
        it != table_->sessions.end() &&
        (it->second.record().status == kRunning || it->second.record().status == kStopping)) {
      return base::error("session is already running");
    }
    for (const std::string* id : {&spec.nativeSessionId, &spec.candidateNativeSessionId}) {
      const std::string native(base::trim_space(*id));
      if (native_session_owned_locked(*table_, spec.agentId, native, spec.sessionId)) {
        return base::error(std::string(kNativeOwned));
      }
    }
    table_->starts[spec.sessionId] = spec;
    return {};
  }

  void release(const std::string& session_id) {
    std::lock_guard lock(server_.mu());
    table_->starts.erase(session_id);
  }

  base::Result<Session> start(const Request& r) {
    auto spec = decode_session_spec(*r.session);
    if (!spec) return base::error("invalid request: " + spec.error().message());
    if (base::is_blank(spec->sessionId) || base::is_blank(spec->agentId) ||
        base::is_blank(spec->workerPath) || base::is_blank(spec->program)) {
      return base::error("invalid session specification");
    }
    // A routed Agent would send its prompts to whoever holds the router's
    // port: not started while that is another user.
    if (auto why = server_.routing().session_start_refusal(spec->agentId)) {
      return base::error(*why);
    }
    if (auto res = reserve(*spec); !res) return base::error(res.error());
    auto out = start_reserved(*spec);
    release(spec->sessionId);
    return out;
  }

  // The checks that make the host and its program trusted; never loosened.
  base::Result<TrustedPaths> check_paths(const SessionSpec& spec) {
    auto trusted = options_.trusted_paths();
    if (!trusted) return base::error(base::wrap(trusted.error(), "locate daemon runtime"));
    auto worker = base::absolute_path(spec.workerPath);
    if (!worker) {
      return base::error(fmt::format("invalid session host path: requested={}: {}",
                                     base::go_quote(spec.workerPath), worker.error().message()));
    }
    const std::string host = canonical_runtime_path(*worker);
    if (host != canonical_runtime_path(trusted->host)) {
      return base::error(
          fmt::format("untrusted session host path: requested={} expected={} "
                      "daemon={}",
                      base::go_quote(host), base::go_quote(trusted->host),
                      base::go_quote(trusted->executable)));
    }
    const std::string program = canonical_runtime_path(spec.program);
    if (program != canonical_runtime_path(trusted->executable)) {
      return base::error(
          fmt::format("untrusted session program: requested={} expected={} "
                      "daemon={}",
                      base::go_quote(program), base::go_quote(trusted->executable),
                      base::go_quote(trusted->executable)));
    }
    const auto& a = spec.args;
    const bool invocation = a.size() == 7 && a[0] == "profile" && a[1] == "--agent" &&
                            a[2] == spec.agentId && a[3] == "--operation" &&
                            (a[4] == "start" || a[4] == "resume") && a[5] == "--cache-file";
    if (!invocation) {
      return base::error("invalid session profile invocation: args=" + quote_list(a));
    }
    auto cache = base::absolute_path(base::trim_space(a[6]));
    if (!cache || cache->empty() || (*cache)[0] != '/') {
      return base::error("invalid Agent runtime cache path");
    }
    struct stat st {};
    if (::stat(cache->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return base::error("Agent runtime cache is unavailable: " + *cache);
    }
    if (a[4] == "resume" && base::is_blank(spec.nativeSessionId)) {
      return base::error("confirmed native session ID is required for resume");
    }
    return trusted;
  }

  // A host that did not get ready, with what its program started.
  void kill_unready(base::Child& child, const std::string& session_id) {
    (void)child.signal(SIGKILL);
    (void)child.wait();
    end_leftovers(session_id);
  }

  // A host that no record will name: it ends with what it started.
  void end_unrecorded_host(const std::string& session_id, base::Child& child) {
    if (auto r = stop_session_process(&child, child.pid(), session_id, server_.version(),
                                            host_state_mark()); !r) {
      server_.log().warn("could not end the host of a session start",
                         {{"sessionId", session_id}, {"error", r.error().message()}});
    }
    end_leftovers(session_id);
  }

  // How a session's host is started: in a group of its own, its streams
  // piped, its token and marks in its environment.
  base::SpawnOptions host_spawn(const SessionSpec& spec, const TrustedPaths& trusted,
                                const std::string& token, const std::string& mark,
                                const std::string& asset) const {
    json::Value env = json::Value::array();
    for (const auto& [k, v] : spec.env) env.push_back(json::Value::array({k, v}));

    base::SpawnOptions so;
    so.argv = {trusted.host,
               "--program",
               trusted.executable,
               "--args",
               json::marshal(json::Value(spec.args)),
               "--env",
               json::marshal(env),
               "--remove-env",
               json::marshal(json::Value(spec.removeEnv)),
               "--cols",
               "120",
               "--rows",
               "40",
               "--session-id",
               spec.sessionId,
               "--tavrin-version",
               server_.version()};
    // Not as --token: every user can read a command line.
    so.set_env = {{"TAVRIN_SESSION_HOST_TOKEN", token},
                  {std::string(kHostStateVariable), host_state_mark()},
                  {std::string(kSessionMarkVariable), mark},
                  {std::string(taskdaemon::kAssetRootVariable),
                   taskdaemon::asset_root(server_.state_dir(), asset)}};
    if (!spec.workingDirectory.empty()) so.cwd = spec.workingDirectory;
    so.group = base::SpawnOptions::Group::kNewGroup;
    so.in = base::Stdio::pipe();
    so.out = base::Stdio::pipe();
    so.err = base::Stdio::pipe();
    return so;
  }

  // The record of a session whose host is ready at `endpoint`.
  Session new_record(const SessionSpec& spec, std::int64_t pid, const std::string& endpoint,
                     const std::string& token) const {
    Session s;
    s.sessionId = spec.sessionId;
    s.agentId = spec.agentId;
    s.agentVersion = spec.agentVersion;
    s.name = spec.name;
    s.nameCustomized = spec.nameCustomized;
    s.workingDirectory = spec.workingDirectory;
    s.accountId = spec.accountId;
    s.deviceId = spec.deviceId;
    s.permissionProfile = spec.permissionProfile;
    s.resumeSupported = spec.resumeSupported;
    s.resumeMode = spec.resumeMode;
    s.nativeSessionProfile = spec.nativeSessionProfile;
    s.status = kRunning;
    s.pid = pid;
    s.endpoint = endpoint;
    s.token = token;
    s.startedAt = s.lastOpenedAt = now();
    s.resumabilityState = "unknown";
    const std::string candidate(base::trim_space(spec.candidateNativeSessionId));
    if (!spec.resumeSupported) {
      s.nativeSessionState = "unavailable";
    } else if (spec.args[4] == "resume") {
      s.nativeSessionId = std::string(base::trim_space(spec.nativeSessionId));
      s.nativeSessionState = "confirmed";
      s.resumabilityState = "resumable";
    } else if (!candidate.empty()) {
      s.nativeSessionId = candidate;
      s.nativeSessionState = "confirmed";
    } else {
      s.nativeSessionState = "pending";
    }
    return s;
  }

  base::Result<Session> start_reserved(const SessionSpec& spec) {
    auto trusted = check_paths(spec);
    if (!trusted) return base::error(trusted.error());
    {
      std::lock_guard lock(server_.mu());
      if (auto it = table_->sessions.find(spec.sessionId);
          it != table_->sessions.end() &&
          (it->second.record().status == kRunning || it->second.record().status == kStopping)) {
        return base::error("session is already running");
      }
    }
    // The ids that exist already cannot be the new conversation's; a
    // session that starts bound to its conversation (the id handed to the
    // Agent) has none to tell apart, and keeps no list of them.
    std::vector<std::string> baseline;
    std::string observed_at;
    if (spec.resumeSupported && spec.args[4] == "start") {
      if (base::is_blank(spec.candidateNativeSessionId)) {
        Session probe;
        probe.agentId = spec.agentId;
        probe.agentVersion = spec.agentVersion;
        probe.nativeSessionProfile = spec.nativeSessionProfile;
        baseline = session_adapter(probe).CaptureBaseline(spec.workingDirectory);
      }
      observed_at = now();
    }
    const std::string token = random_session_token();
    // One start's own: the waiter of this host must not reach a later one.
    const std::string nonce = base::random_hex(12).value_or(std::to_string(::getpid()));
    const std::string mark = session_mark_prefix(spec.sessionId) + nonce;
    const std::string asset = asset_prefix(spec.sessionId) + nonce;
    base::SpawnOptions so = host_spawn(spec, *trusted, token, mark, asset);
    auto spawned = base::spawn(so);
    if (!spawned) return base::error(base::wrap(spawned.error(), "session host process start"));
    auto child = std::make_shared<base::Child>(std::move(*spawned));
    child->stdin_pipe().reset();
    drain(std::move(child->stderr_pipe()));
    // Known from now until the start returns, so that a shutdown meanwhile
    // ends the host instead of leaving it without a record.
    bool closing = false;
    {
      std::lock_guard lock(server_.mu());
      closing = table_->closing;
      if (!closing) table_->starting[spec.sessionId] = child;
    }
    struct Forget {
      Sessions* self;
      const std::string& id;
      ~Forget() {
        std::lock_guard lock(self->server_.mu());
        self->table_->starting.erase(id);
      }
    } forget{this, spec.sessionId};
    if (closing) {
      end_unrecorded_host(spec.sessionId, *child);
      return base::error(std::string(kShuttingDown));
    }

    auto line = read_ready_line(child->stdout_pipe().get(), kReadyLimit);
    // Nothing more is read from it; kept open it would stay so for as long
    // as the record lives.
    child->stdout_pipe().reset();
    if (!line) {
      kill_unready(*child, spec.sessionId);
      return base::error(base::wrap(line.error(), "session host not ready"));
    }
    auto ready = json::decode_all(*line);
    if (!ready || !ready->is_object()) {
      kill_unready(*child, spec.sessionId);
      const std::string cause =
          !ready ? ready.error().message()
                 : json::unmarshal_error(json::kind_name(*ready),
                                         "struct { Address string \"json:\\\"address\\\"\"; "
                                         "Token string \"json:\\\"token\\\"\" }")
                       .message();
      return base::error("session host returned invalid endpoint: " + cause);
    }
    auto address = json::get_string(*ready, "address", "address");
    auto host_token = json::get_string(*ready, "token", "token");
    if (!address || !host_token) {
      kill_unready(*child, spec.sessionId);
      return base::error("session host returned invalid endpoint: " +
                         (!address ? address.error() : host_token.error()).message());
    }
    if (!*address || (*address)->empty()) {
      kill_unready(*child, spec.sessionId);
      return base::error("session host returned invalid endpoint");
    }

    Session s = new_record(spec, child->pid(), **address,
                           (*host_token && !(*host_token)->empty()) ? **host_token : token);
    s.nativeSessionObservationStartedAt = observed_at;
    s.nativeSessionBaseline = std::move(baseline);
    {
      std::lock_guard lock(server_.mu());
      closing = table_->closing;
      if (!closing) {
        s.routed = server_.routing().routes_agent_locked(s.agentId);
        restore_session_title_locked(*table_, s);
        Entry entry(s);
        entry.child = child;
        table_->sessions[s.sessionId] = std::move(entry);
        // In the same step: from now on a shutdown stops it as a session,
        // never ends it as a host that no record names.
        table_->starting.erase(s.sessionId);
        persist_ignoring_locked();
      }
    }
    if (closing) {
      end_unrecorded_host(s.sessionId, *child);
      return base::error(std::string(kShuttingDown));
    }
    wait_host(s.sessionId, child, mark, asset);
    identity_.start_observers(s.sessionId);
    table_->refresh.send(s.agentId);
    return s;
  }

  // The host's standard error is read and dropped while it stays open.
  void drain(base::UniqueFd fd) {
    auto job = [fd = std::move(fd)]() mutable {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        return;
      }
    };
    if (!base::netio::start_detached(std::move(job))) {
      // Without a reader the host could block on a full pipe; closing it
      // makes its writes fail instead.
    }
  }

  // How a host ended, as its record tells it: failed, and how (empty when
  // that is not known).
  struct HostEnd {
    bool failed = false;
    std::string how;
  };

  // What a host's end does, whoever saw it: what its start left running
  // ends (a host killed from outside leaves its program behind, and a
  // program that ignores the hang-up of its terminal runs on) and its
  // scripts' directories go; then a "running" record is settled, unless a
  // later start replaced it (`ours` says whether the entry is still this
  // host's). `end` is asked for after the leftovers are ended.
  static void settle_host_end(const Core& core, const std::string& session_id,
                              const std::string& mark, const std::string& asset,
                              const std::function<bool(const Entry&)>& ours,
                              const std::function<HostEnd()>& end) {
    if (auto srv = core.server.lock()) {
      if (!mark.empty()) end_start_leftovers(*srv, mark, asset);
    }
    const HostEnd ended = end();
    auto still_ours = [&] {
      auto srv = core.server.lock();
      if (!srv) return false;
      std::lock_guard lock(srv->mu());
      auto it = core.table->sessions.find(session_id);
      return it != core.table->sessions.end() && ours(it->second);
    };
    if (!still_ours()) return;
    Identity(core).finalize(session_id);
    auto srv = core.server.lock();
    if (!srv) return;
    std::unique_lock lock(srv->mu());
    auto it = core.table->sessions.find(session_id);
    if (it == core.table->sessions.end() || !ours(it->second)) return;
    Session& s = it->second.edit();
    if (s.status == kRunning) {
      s.status = ended.failed ? kFailed : kExited;
      s.exitStatus = ended.failed ? ended.how : "";
      s.stoppedAt = base::format_rfc3339_utc(srv->clock().now());
    } else if (s.status == kExited && ended.failed) {
      // A relay that found the host gone first could only guess "exited";
      // the host's own status says how it ended.
      s.status = kFailed;
      s.exitStatus = ended.how;
    }
    if (s.status != kStopping) settle_pending_identity(s);
    // The host is gone: its handle (a pidfd) has nothing left to do.
    it->second.child.reset();
    it->second.adopted.reset();
    if (srv->store()) (void)persist_locked(*core.table, *srv->store());
    const std::string agent = s.agentId;
    lock.unlock();
    core.table->refresh.send(agent);
  }

  // The waiter: the host's end settles a "running" record.
  void wait_host(const std::string& session_id, std::shared_ptr<base::Child> child,
                 std::string mark, std::string asset) {
    auto job = [core = core_, session_id, child, mark = std::move(mark),
                asset = std::move(asset)]() {
      auto status = child->wait();
      settle_host_end(
          core, session_id, mark, asset, [&](const Entry& e) { return e.child == child; },
          [&] {
            const bool failed = !status || !status->success();
            return HostEnd{failed, failed && status ? status->describe() : ""};
          });
    };
    if (auto r = base::netio::start_detached(std::move(job)); !r) {
      server_.log().warn("session waiter did not start",
                         {{"sessionId", session_id}, {"error", r.error().message()}});
    }
  }

  // The watch of a host adopted at start, through the pidfd taken before
  // its identity was checked: its end does what a waiter does, and how it
  // ended is the kernel's record of it once init has reaped it (unknown on
  // a kernel that keeps none: then "exited", as a probe would find).
  void watch_adopted(const std::string& session_id, std::shared_ptr<base::ProcessHandle> host,
                     std::string mark, std::string asset) {
    auto job = [core = core_, session_id, host, mark = std::move(mark),
                asset = std::move(asset)]() {
      while (host->alive()) {
        // A daemon that closed meanwhile leaves the host to the next one.
        if (!core.server.lock()) return;
        pollfd p{host->exit_fd(), POLLIN, 0};
        (void)::poll(&p, 1, 500);
      }
      settle_host_end(
          core, session_id, mark, asset, [&](const Entry& e) { return e.adopted == host; },
          [&] {
            auto status = host->exit_status();
            const auto until = std::chrono::steady_clock::now() + kReapLimit;
            while (!status && base::ProcessHandle::keeps_exit_status() &&
                   std::chrono::steady_clock::now() < until) {
              std::this_thread::sleep_for(20ms);
              status = host->exit_status();
            }
            const bool failed = status && !status->success();
            return HostEnd{failed, failed ? status->describe() : ""};
          });
    };
    if (auto r = base::netio::start_detached(std::move(job)); !r) {
      server_.log().warn("adopted session watch did not start",
                         {{"sessionId", session_id}, {"error", r.error().message()}});
    }
  }

  // ---- list, page, rename ----

  // The list in its order, newest first (ids ascending among equal
  // times): each record's text as last encoded, and its place.
  struct Listed {
    std::int64_t key;
    const std::string* id;
    const Entry* entry;
    std::shared_ptr<const std::string> text;
  };
  // Caller holds mu; the pointers live as long as it does.
  std::vector<Listed> listed_locked() {
    std::vector<Listed> out;
    out.reserve(table_->sessions.size());
    const auto now = SteadyClock::now();
    for (auto& [id, e] : table_->sessions) {
      const auto& l = e.listed(now, warning_locked(e));
      out.push_back({l.key, &id, &e, l.text});
    }
    // The table is in id order, which a stable sort keeps among equal times.
    std::stable_sort(out.begin(), out.end(),
                     [](const Listed& a, const Listed& b) { return a.key > b.key; });
    return out;
  }

  // The whole list's answer, written from the records' texts.
  Response list_answer() {
    std::vector<std::shared_ptr<const std::string>> texts;
    {
      std::lock_guard lock(server_.mu());
      auto listed = listed_locked();
      texts.reserve(listed.size());
      for (auto& l : listed) texts.push_back(std::move(l.text));
    }
    std::vector<std::string_view> views;
    views.reserve(texts.size());
    for (const auto& t : texts) views.emplace_back(*t);
    Response out = Response::success();
    out.encoded = taskdaemon::encode_session_list(views);
    return out;
  }

  Response page(const Request& r) {
    const std::string query = base::unicode_lower(base::trim_space(r.sessionQuery));
    const auto key = decode_page_key(r.sessionCursorKey);
    const std::int64_t offset = std::max<std::int64_t>(0, r.sessionCursor);
    const std::size_t size =
        r.sessionPageSize >= 1 && r.sessionPageSize <= 100 ? r.sessionPageSize : 20;
    Response out = Response::success();
    std::lock_guard lock(server_.mu());
    std::vector<Listed> kept;
    for (auto& l : listed_locked()) {
      const Session& s = l.entry->record();
      if (!query.empty()) {
        bool hit = false;
        for (const std::string* f :
             {&s.name, &s.agentId, &s.status, &s.nativeSessionId, &s.workingDirectory}) {
          if (base::unicode_lower(*f).find(query) != std::string::npos) hit = true;
        }
        if (!hit) continue;
      }
      if (key) {
        if (!(l.key < key->timestamp || (l.key == key->timestamp && *l.id > key->sessionId))) {
          continue;
        }
      }
      kept.push_back(std::move(l));
    }
    std::size_t start = 0;
    if (r.sessionCursorKey.empty()) {
      start = static_cast<std::size_t>(std::min<std::int64_t>(offset, kept.size()));
    }
    const std::size_t end = std::min(kept.size(), start + size);
    for (std::size_t i = start; i < end; ++i) out.sessions.push_back(*kept[i].text);
    out.nextCursor = offset + static_cast<std::int64_t>(end - start);
    if (end < kept.size()) {
      const Listed& last = kept[end - 1 < start ? start : end - 1];
      out.nextCursorKey = encode_page_key(last.key, *last.id);
      out.hasMore = true;
    }
    return out;
  }

  base::Result<Session> rename(const std::string& session_id, std::string_view name) {
    const std::string trimmed(base::trim_space(name));
    if (trimmed.empty()) return base::error("session name is required");
    if (base::count_runes(trimmed) > 120) return base::error("session name is too long");
    std::lock_guard lock(server_.mu());
    auto it = table_->sessions.find(session_id);
    if (it == table_->sessions.end()) return base::error("session not found");
    Session& s = it->second.edit();
    s.name = trimmed;
    s.nameCustomized = true;
    if (auto saved = persist(); !saved) return base::error(saved.error());
    return it->second.record();
  }

  // ---- stop ----

  base::Result<Session> stop(const std::string& session_id) {
    std::string endpoint, token, agent;
    std::int64_t pid = 0;
    bool quit = false;
    std::shared_ptr<base::Child> child;
    {
      std::lock_guard lock(server_.mu());
      auto it = table_->sessions.find(session_id);
      if (it == table_->sessions.end()) return base::error("session not found");
      Entry& e = it->second;
      if (e.record().status != kRunning && e.record().status != kStopping) {
        if (e.record().nativeSessionState == "pending") {
          settle_pending_identity(e.edit());
          persist_ignoring_locked();
        }
        return e.record();
      }
      // A stop already under way has asked the Agent to quit.
      quit = e.record().status == kRunning;
      e.edit().status = kStopping;
      e.clear_lease();
      persist_ignoring_locked();
      endpoint = e.record().endpoint;
      token = e.record().token;
      pid = e.record().pid;
      child = e.child;
      agent = e.record().agentId;
    }
    (void)identity_.resolve(session_id);
    identity_.follow_now(session_id);
    if (!endpoint.empty()) {
      if (quit) let_agent_quit(session_id, {endpoint, token, pid}, agent);
      host_stop({endpoint, token, pid});
    }
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (process_alive(pid) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    if (process_alive(pid)) {
      if (auto r = stop_session_process(child.get(), pid, session_id, server_.version(),
                                            host_state_mark()); !r) {
        return base::error(base::wrap(r.error(), child ? "could not stop session process tree"
                                                       : "could not stop recovered session "
                                                         "process tree"));
      }
      if (process_alive(pid)) {
        return base::error(fmt::format(
            "session process {} is still running; it has not been marked stopped", pid));
      }
    }
    end_leftovers(session_id);
    identity_.finalize(session_id);
    Session out;
    {
      std::lock_guard lock(server_.mu());
      auto it = table_->sessions.find(session_id);
      if (it == table_->sessions.end()) return base::error("session disappeared while stopping");
      Session& s = it->second.edit();
      if (s.status == kStopping || s.status == kRunning) {
        s.status = kStopped;
        s.pid = 0;
        s.stoppedAt = now();
      }
      settle_pending_identity(s);
      persist_ignoring_locked();
      out = s;
    }
    table_->refresh.send(agent);
    return out;
  }

  // Types the Agent's quit keys and waits, at most kQuitLimit, for its
  // program to end, so that what the Agent writes at its end is written:
  // Codex prints the command that resumes its thread, and for a thread not
  // yet told apart that line is what names it. The observers stop watching
  // a session once it is stopping, so the output is captured here, from the
  // host's stream: a host ends soon after its program, often before a poll
  // would have come for the last words, while what it streams it sends
  // before it ends.
  void let_agent_quit(const std::string& session_id, const HostAddress& host,
                      std::string_view agent) {
    using Clock = std::chrono::steady_clock;
    const QuitPlan plan = quit_plan(agent);
    if (plan.keys.empty()) return;
    // A position past the end answers where the output is now.
    auto at = host_poll(host, std::numeric_limits<std::uint64_t>::max());
    if (!at || at->exited) return;
    auto stream = host_stream(host, at->cursor);
    if (!stream) return;
    const netio::Conn conn{.fd = stream->fd.get(), .peer = "tcp session output"};
    std::string buf, piece = std::move(stream->buffered);
    const auto start = Clock::now();
    std::size_t typed = 0;
    bool quitting = plan.again.empty();
    std::string seen;  // the output since the keys, enough to find the sign in
    for (;;) {
      if (!piece.empty()) {
        identity_.capture(session_id, piece);
        if (!quitting) {
          seen.append(piece);
          quitting = seen.find(plan.quitting) != std::string::npos;
          if (seen.size() > 4096) seen.erase(0, seen.size() - plan.quitting.size());
        }
        piece.clear();
      }
      const auto now = Clock::now();
      if (typed < plan.keys.size() && now >= start + kQuitStepGap * typed) {
        if (!host_type(host, plan.keys[typed])) return;
        ++typed;
      }
      if (!quitting && now >= start + kQuitAgainAfter) {
        if (!host_type(host, plan.again)) return;
        quitting = true;
      }
      Clock::time_point next = start + kQuitLimit;
      if (now >= next) return;
      if (typed < plan.keys.size())
        next = std::min<Clock::time_point>(next, start + kQuitStepGap * static_cast<int>(typed));
      if (!quitting) next = std::min<Clock::time_point>(next, start + kQuitAgainAfter);
      pollfd p{stream->fd.get(), POLLIN, 0};
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
      const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(1, wait.count())));
      if (ready < 0 && errno != EINTR) return;
      if (ready <= 0) continue;
      // The stream's end is the host's: all it read came before.
      auto got = netio::read_some(conn, buf, kRelayPiece);
      if (!got) return;
      piece = std::move(*got);
    }
  }

  // ---- persistence ----

  // Caller holds mu.
  base::Result<void> persist() { return persist_locked(*table_, *server_.store()); }
  void persist_ignoring_locked() {
    if (auto r = persist(); !r) {
      server_.log().warn("saving sessions failed", {{"error", r.error().message()}});
    }
  }
  // An adopted host: the probe settles one already gone; its identity gets
  // the observers a start gives it: a pending one both, a confirmed one not
  // yet resumable the store's, which marks it resumable once its
  // conversation is stored; every session the follower of its conversation.
  void reconcile(const std::string& session_id) {
    auto v = status(session_id);
    if (!v || v->status != kRunning) return;
    bool observe = false;
    {
      std::lock_guard lock(server_.mu());
      auto it = table_->sessions.find(session_id);
      if (it != table_->sessions.end() && it->second.record().status == kRunning) {
        const Session& r = it->second.record();
        observe = r.nativeSessionState == "pending" ||
                  (r.nativeSessionState == "confirmed" && r.resumabilityState != "resumable");
      }
    }
    if (observe) {
      identity_.start_observers(session_id);
    } else {
      identity_.start_follower(session_id);
    }
  }

  // ---- relays and the control lease ----

  base::Result<Session> raw_session(const std::string& session_id) {
    std::lock_guard lock(server_.mu());
    auto it = table_->sessions.find(session_id);
    if (it == table_->sessions.end()) return base::error("session not found");
    return it->second.view(warning_locked(it->second));
  }

  // A host found gone or ended: "running" becomes "exited" without a pid.
  // The relays also clear the lease; the status probe leaves it.
  base::Result<Session> end_running(const std::string& session_id, bool clear_lease) {
    identity_.finalize(session_id);
    std::lock_guard lock(server_.mu());
    auto it = table_->sessions.find(session_id);
    if (it == table_->sessions.end()) return base::error("session not found");
    Entry& e = it->second;
    if (e.record().status != kRunning) return e.view(warning_locked(e));
    Session& s = e.edit();
    s.status = kExited;
    s.pid = 0;
    s.stoppedAt = now();
    settle_pending_identity(s);
    if (clear_lease) e.clear_lease();
    persist_ignoring_locked();
    return e.record();
  }
  void mark_exited(const std::string& session_id) { (void)end_running(session_id, true); }

  base::Result<Session> status(const std::string& session_id) {
    auto v = raw_session(session_id);
    if (!v || v->status != kRunning) return v;
    // The token goes only to our own host: a pid taken over by anyone else
    // means the host has ended.
    if (v->pid > 1 &&
        !session_host_identity_matches(v->pid, v->sessionId, server_.version(), host_state_mark())) {
      return end_running(session_id, false);
    }
    auto snap = host_snapshot(host_address(*v), 750ms);
    if ((snap && snap->exited) || (!snap && definitive_host_failure(snap.error()))) {
      return end_running(session_id, false);
    }
    return v;
  }

  Response attach_info(const std::string& session_id) {
    auto v = raw_session(session_id);
    if (!v) return Response::failure(v.error().message());
    if (v->status != kRunning) {
      return Response::failure(fmt::format("session is not running (status: {})", v->status));
    }
    if (base::is_blank(v->endpoint) || base::is_blank(v->token)) {
      return Response::failure("session terminal endpoint is unavailable");
    }
    auto snap = host_snapshot(host_address(*v), 2s);
    if (!snap) {
      return Response::failure("session terminal is unavailable: " + snap.error().message());
    }
    if (snap->exited) {
      mark_exited(session_id);
      return Response::failure("session is not running (status: exited)");
    }
    Response out = answer_session(*v);
    json::Value attach = json::Value::object();
    attach["endpoint"] = v->endpoint;
    attach["token"] = v->token;
    out.attach = json::marshal(attach);
    return out;
  }

  Response poll(const Request& r) {
    auto v = raw_session(r.sessionId);
    if (!v) return Response::failure(v.error().message());
    auto got = host_poll(host_address(*v), r.cursor);
    if (!got) return Response::failure(got.error().message());
    if (auto bytes = base::base64_decode(got->output)) identity_.capture(r.sessionId, *bytes);
    if (got->exited) mark_exited(r.sessionId);
    json::Value value = json::Value::object();
    value["cursor"] = got->cursor;
    value["exited"] = got->exited;
    value["output"] = got->output;
    Response out = Response::success();
    out.value = json::marshal(value);
    return out;
  }

  base::Result<void> write(const Request& r) {
    HostAddress host;
    {
      std::lock_guard lock(server_.mu());
      auto it = table_->sessions.find(r.sessionId);
      if (it == table_->sessions.end()) return base::error("session not found");
      Entry& e = it->second;
      if (e.record().status != kRunning) return base::error("session is not running");
      const std::string id(base::trim_space(r.taskId));
      if (id.empty()) return base::error("会话窗口未登记");
      if (e.controllerDeadline != SteadyClock::time_point{} &&
          e.controllerDeadline <= SteadyClock::now()) {
        e.clear_lease();
      }
      if (e.controllerID.empty()) return base::error("会话当前没有活动窗口，请重新打开");
      if (e.controllerID != id) return base::error("该会话当前正在另一个窗口中操作");
      host = host_address(e.record());
    }
    return host_write(host, r.data);
  }

  base::Result<void> resize(const Request& r) {
    auto v = raw_session(r.sessionId);
    if (!v) return base::error(v.error());
    return host_resize(host_address(*v), r.cols, r.rows);
  }

  // A duration of zero gives a lease without end (a stream's).
  base::Result<Session> acquire(const std::string& session_id, std::string_view attachment,
                                std::string_view kind, std::chrono::nanoseconds term) {
    const std::string id(base::trim_space(attachment));
    if (id.empty()) return base::error("attachment id is required");
    std::lock_guard lock(server_.mu());
    auto it = table_->sessions.find(session_id);
    if (it == table_->sessions.end()) return base::error("session not found");
    Entry& e = it->second;
    if (e.record().status != kRunning) {
      return base::error(fmt::format("session is not running (status: {})", e.record().status));
    }
    e.controllerID = id;
    e.controllerKind = kind == "terminal" ? "terminal" : "app";
    e.controllerDeadline =
        term > 0ns ? SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(term)
                   : SteadyClock::time_point{};
    if (auto saved = persist(); !saved) return base::error(saved.error());
    return e.view(warning_locked(e));
  }

  base::Result<Session> heartbeat(const std::string& session_id, const std::string& attachment,
                                  std::chrono::nanoseconds term) {
    std::lock_guard lock(server_.mu());
    auto it = table_->sessions.find(session_id);
    if (it == table_->sessions.end()) return base::error("session not found");
    Entry& e = it->second;
    if (attachment.empty() || attachment != e.controllerID) {
      return base::error("会话已在其他窗口打开");
    }
    const auto now = SteadyClock::now();
    if (e.controllerDeadline != SteadyClock::time_point{} && e.controllerDeadline <= now) {
      e.clear_lease();
      return base::error("会话控制权已失效，请重新打开");
    }
    e.controllerDeadline = now + std::chrono::duration_cast<SteadyClock::duration>(term);
    return e.view(warning_locked(e));
  }

  base::Result<Session> release_control(const std::string& session_id,
                                        const std::string& attachment) {
    std::lock_guard lock(server_.mu());
    auto it = table_->sessions.find(session_id);
    if (it == table_->sessions.end()) return base::error("session not found");
    Entry& e = it->second;
    if (attachment == e.controllerID) e.clear_lease();
    return e.view(warning_locked(e));
  }

  bool owned(const std::string& session_id, const std::string& attachment) {
    std::lock_guard lock(server_.mu());
    auto it = table_->sessions.find(session_id);
    return it != table_->sessions.end() && it->second.controllerID == attachment &&
           it->second.lease_live(SteadyClock::now());
  }

  taskdaemon::Server& server_;
  Options options_;
  std::shared_ptr<Table> table_;
  Core core_;
  Identity identity_;
  Recovery recovery_;
};

const Sessions::Action Sessions::kActions[] = {
    {"session_start", [](Sessions& s, const Request& r) { return answer_session(s.start(r)); }},
    {"session_list", [](Sessions& s, const Request&) { return s.list_answer(); }},
    {"session_list_page", [](Sessions& s, const Request& r) { return s.page(r); }},
    {"session_rename",
     [](Sessions& s, const Request& r) {
       return answer_session(s.rename(r.sessionId, r.sessionName));
     }},
    {"session_stop",
     [](Sessions& s, const Request& r) { return answer_session(s.stop(r.sessionId)); }},
    {"session_status",
     [](Sessions& s, const Request& r) { return answer_session(s.status(r.sessionId)); }},
    {"session_attach_info",
     [](Sessions& s, const Request& r) { return s.attach_info(r.sessionId); }},
    {"session_attach", [](Sessions& s, const Request& r) { return s.poll(r); }},
    {"session_write", [](Sessions& s, const Request& r) { return answer(s.write(r)); }},
    {"session_resize", [](Sessions& s, const Request& r) { return answer(s.resize(r)); }},
    {"session_control_acquire",
     [](Sessions& s, const Request& r) {
       return answer_session(s.acquire(r.sessionId, r.attachmentId, r.attachmentKind, kLeaseTerm));
     }},
    {"session_control_heartbeat",
     [](Sessions& s, const Request& r) {
       return answer_session(s.heartbeat(r.sessionId, r.attachmentId, kLeaseTerm));
     }},
    {"session_control_release",
     [](Sessions& s, const Request& r) {
       return answer_session(s.release_control(r.sessionId, r.attachmentId));
     }},
    {"session_recovery_index",
     [](Sessions& s, const Request& r) {
       auto list = s.recovery_.offered(r.recoveryAgentId, r.recoveryDirectory);
       if (!list) return Response::failure(list.error().message());
       Response out = Response::success();
       out.recovery = std::move(*list);
       return out;
     }},
    {"session_bind_native_id",
     [](Sessions& s, const Request& r) {
       return answer_session(s.recovery_.bind(r.sessionId, r.nativeSessionId));
     }},
};

Response Sessions::handle(const Request& r) {
  for (const auto& a : kActions) {
    if (a.name == r.action) return a.run(*this, r);
  }
  return Response::failure(taskdaemon::kErrUnsupportedAction);
}

// At daemon start, before any action is served: every saved session comes
// back; a "running" one keeps running only when its host is still this
// session's host of this daemon's version (a host of another version is
// ended, and nothing else is ever signalled).
base::Result<void> Sessions::load() {
  localstore::Store& store = *server_.store();
  auto saved = read_saved_sessions(store, server_.log());
  if (!saved) return base::error(saved.error());
  std::vector<std::string> adopted, rehydrate;
  struct Watched {
    std::string id;
    std::shared_ptr<base::ProcessHandle> host;
    std::string mark;
  };
  std::vector<Watched> watched;
  // What the dead run left to end: hosts and programs, ended together, so
  // that the first answer waits for one grace, not one for each.
  std::vector<std::function<void()>> ending;
  for (auto& [s, form, as_stored] : *saved) {
    // What the row holds, to tell whether the load changed it.
    std::optional<Session> read;
    if (as_stored) read = s;
    s.logPath.clear();
    Identity::normalize(s);
    bool interrupted = false;
    if (s.status == kStopping) {
      // A stop that a dead daemon began: its host is ended, the stop done.
      if (s.pid > 1 && session_host_identity_matches(s.pid, s.sessionId, "", host_state_mark())) {
        ending.push_back([this, pid = s.pid, id = s.sessionId] {
          if (auto r = stop_session_process(nullptr, pid, id, "", host_state_mark()); !r) {
            server_.log().warn("could not end the host of an interrupted stop",
                               {{"sessionId", id}, {"error", r.error().message()}});
          }
        });
      }
      s.status = kStopped;
      s.pid = 0;
      s.stoppedAt = now();
      settle_pending_identity(s);
    }
    std::shared_ptr<base::ProcessHandle> host;
    if (s.status == kRunning && s.pid > 1) {
      // Held before the check, so that the watch follows the process checked.
      if (s.pid <= INT32_MAX) {
        if (auto h = base::ProcessHandle::open(static_cast<pid_t>(s.pid)))
          host = std::make_shared<base::ProcessHandle>(std::move(*h));
      }
      // Without its token the host cannot be reached again.
      const bool ours =
          !s.token.empty() && session_host_identity_matches(s.pid, s.sessionId, server_.version(),
                                                         host_state_mark());
      if (!ours) {
        if (session_host_identity_matches(s.pid, s.sessionId, "", host_state_mark())) {
          ending.push_back([this, pid = s.pid, id = s.sessionId] {
            (void)stop_session_process(nullptr, pid, id, "", host_state_mark());
          });
        }
        s.status = kInterrupted;
        s.pid = 0;
        s.stoppedAt = now();
        interrupted = true;
        host.reset();
      }
    }
    if (s.status == kRunning) adopted.push_back(s.sessionId);
    if (host) watched.push_back({s.sessionId, host, start_mark(s.pid, s.sessionId)});
    if (!interrupted && Identity::should_rehydrate(s)) rehydrate.push_back(s.sessionId);
    const bool unchanged = read && *read == s;
    if (s.nativeSessionState != "pending" && !s.nativeSessionBaseline.empty()) {
      // A baseline an older daemon kept on a record already bound: gone from
      // memory now and from the row at the record's next save, since
      // loading writes nothing per record.
      s.nativeSessionBaseline = {};
      form.payload.clear();
    }
    Entry e(std::move(s));
    e.adopted = std::move(host);
    e.saved = std::move(form);
    if (unchanged) e.mark_saved();
    table_->sessions[e.record().sessionId] = std::move(e);
  }
  // Hosts of this daemon's state that no record names: the start of a
  // daemon killed before it read their ready line. Nobody can reach them.
  std::set<std::int64_t> recorded;
  std::set<std::string> unpinned;  // running records without a pid yet
  for (const auto& [id, e] : table_->sessions) {
    if (e.record().status != kRunning && e.record().status != kStopping) continue;
    if (e.record().pid > 1) {
      recorded.insert(e.record().pid);
    } else {
      unpinned.insert(id);
    }
  }
  std::vector<std::pair<std::int64_t, std::string>> unrecorded;
  for (auto& [pid, id] : session_hosts_of(host_state_mark(), server_.version())) {
    if (!recorded.contains(pid) && !unpinned.contains(id)) unrecorded.emplace_back(pid, id);
  }
  // What the sessions of a dead run left behind their ended hosts: one
  // pass over the process table, whatever the number of records.
  std::set<std::string> left_marks;
  std::map<std::int64_t, std::string> unrecorded_marks;  // by host pid
  const std::string prefix = host_state_mark() + "#";
  for (const auto& [pid, value] : platform::pids_marked(kSessionMarkVariable)) {
    if (!value.starts_with(prefix)) continue;
    const std::string rest = value.substr(prefix.size());
    const std::string id = rest.substr(0, rest.rfind('#'));
    auto it = table_->sessions.find(id);
    const bool owned = it != table_->sessions.end() && it->second.record().status == kRunning;
    const bool host_unrecorded = std::any_of(unrecorded.begin(), unrecorded.end(),
                                             [&](const auto& u) { return u.first == pid; });
    if (host_unrecorded) {
      unrecorded_marks[pid] = value;
    } else if (!owned) {
      left_marks.insert(value);
    }
  }
  for (const auto& mark : left_marks) {
    ending.push_back([this, mark] { end_leftovers(server_, mark, false); });
  }
  all_at_once(ending);
  std::set<std::string> running_assets;
  for (const auto& [id, e] : table_->sessions) {
    if (e.record().status == kRunning) running_assets.insert(asset_prefix(id));
  }
  for (const auto& [pid, id] : unrecorded) running_assets.insert(asset_prefix(id));
  taskdaemon::remove_asset_roots(server_.state_dir(), "session-", [&](std::string_view name) {
    const auto cut = name.rfind('-');
    return cut != std::string_view::npos &&
           running_assets.contains(std::string(name.substr(0, cut + 1)));
  });
  {
    std::lock_guard lock(server_.mu());
    if (auto r = persist(); !r) return r;
  }
  if (auto r = store.Delete(kLegacySessionsKey); !r) return r;
  for (auto& w : watched) {
    const std::string asset =
        w.mark.empty() ? std::string() : asset_prefix(w.id) + w.mark.substr(w.mark.rfind('#') + 1);
    watch_adopted(w.id, std::move(w.host), w.mark, asset);
  }
  for (const auto& id : adopted) {
    auto started =
        server_.workers().go([this, id] { reconcile(id); }, "session reconcile", &server_.log());
    if (!started) return base::error(started.error());
  }
  for (const auto& id : rehydrate) {
    auto started = server_.workers().go([identity = identity_, id] { identity.rehydrate(id); },
                                        "native session rehydration", &server_.log());
    if (!started) return base::error(started.error());
  }
  if (!unrecorded.empty()) {
    auto started = server_.workers().go(
        [this, unrecorded, unrecorded_marks] {
          for (const auto& [pid, id] : unrecorded) {
            server_.log().warn("ending a session host that no record names",
                               {{"sessionId", id}, {"pid", std::to_string(pid)}});
            if (auto r = stop_session_process(nullptr, pid, id, server_.version(),
                                                      host_state_mark()); !r) {
              server_.log().warn("could not end a session host that no record names",
                                 {{"sessionId", id}, {"error", r.error().message()}});
            }
            // Exactly that start's: a new start of the id may be under way.
            if (auto m = unrecorded_marks.find(pid); m != unrecorded_marks.end()) {
              const std::string& mark = m->second;
              end_start_leftovers(server_, mark,
                                  asset_prefix(id) + mark.substr(mark.rfind('#') + 1));
            }
          }
        },
        "unrecorded session hosts", &server_.log());
    if (!started) return base::error(started.error());
  }
  return recovery_.load();
}

void Sessions::stream(base::UniqueFd conn, const Request& r) {
  base::netio::Conn client{.fd = conn.get(), .peer = "unix session stream"};
  auto refuse = [&](std::string_view message) {
    client.deadline = base::netio::deadline_after(5s);
    (void)base::netio::write_all(client,
                                 taskdaemon::encode_response(Response::failure(message)) + "\n");
  };
  auto v = raw_session(r.sessionId);
  if (!v || v->status != kRunning) return refuse("session is not running");
  const bool leased = !r.taskId.empty();
  if (leased) {
    if (auto a = acquire(r.sessionId, r.taskId, r.attachmentKind, 0ns); !a) {
      return refuse(a.error().message());
    }
  }
  // Whatever way the stream ends, its own lease goes (another window's
  // newer one stays).
  struct Release {
    Sessions* self;
    const Request& r;
    bool leased;
    ~Release() {
      if (leased) (void)self->release_control(r.sessionId, r.taskId);
    }
  } release{this, r, leased};

  const HostAddress host = host_address(*v);
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto snap = host_snapshot(host, 2s);
    if (!snap) return refuse("session host is unavailable");
    if (snap->exited) {
      mark_exited(r.sessionId);
      return refuse("session is not running");
    }
    auto out = host_stream(host, snap->cursor);
    if (!out) return refuse("session host is unavailable");
    if (out->gap) continue;  // the output moved past the snapshot: again
    auto in = host_input(host);
    if (!in) return refuse("session input is unavailable");

    // The request's own line end may have come in behind it; a client
    // sends nothing else before the header.
    std::string early;
    char buf[4096];
    for (ssize_t n; (n = ::recv(conn.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
      early.append(buf, static_cast<std::size_t>(n));
    }
    early.erase(0, early.find_first_not_of(" \t\r\n"));

    client.deadline = base::netio::deadline_after(5s);
    if (!base::netio::write_all(client, taskdaemon::encode_response(Response::success()) + "\n")) {
      return;
    }
    RelayEnds ends{
        .client_fd = conn.get(),
        .stream = std::move(*out),
        .input = std::move(*in),
        .repaint = std::move(snap->repaint),
        .client_prefix = std::move(early),
        .on_output = [this, &r](std::string_view piece) { identity_.capture(r.sessionId, piece); },
        .backlog_limit = options_.relay_backlog > 0 ? options_.relay_backlog : kRelayBacklog};
    std::function<bool()> still_owned;
    if (leased) {
      still_owned = [this, &r] { return owned(r.sessionId, r.taskId); };
    }
    relay_session(std::move(ends), still_owned);
    return;
  }
  refuse("session output changed too quickly to attach");
}

}  // namespace

taskdaemon::SessionFactory session_factory(Options options) {
  return [options](taskdaemon::Server& server) -> std::unique_ptr<taskdaemon::SessionHooks> {
    return std::make_unique<Sessions>(server, options);
  };
}

}  // namespace tavrin::agentsession

namespace tavrin::taskdaemon {

std::unique_ptr<SessionHooks> default_sessions(Server& server) {
  return agentsession::session_factory()(server);
}

}  // namespace tavrin::taskdaemon
