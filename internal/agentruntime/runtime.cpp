/*
 * Starts, watches and stops one background process per Agent for the task daemon and keeps a
 * persisted record of each. A start checks the request, reserves a loopback port, spawns the
 * process and enters it in a table guarded by the server's mu; detached threads then copy its
 * output and decide when it is ready. Those threads name an Agent and an instance id, and change a
 * record only while it still belongs to that instance. load() has to run before requests are
 * served, since it fills the table from the store and settles what an earlier daemon left.
 */
#include "internal/agentruntime/runtime.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <optional>
#include <cerrno>
#include <chrono>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>

#include "internal/agentruntime/capture.h"
#include "internal/agentsession/host_process.h"
#include "internal/agentsession/sessions.h"
#include "internal/base/capped_log.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/json_record.h"
#include "internal/base/netaddr.h"
#include "internal/base/netio.h"
#include "internal/base/paths.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/base/url.h"
#include "internal/httpclient/client.h"
#include "internal/platform/peer.h"
#include "internal/platform/proc.h"
#include "internal/taskdaemon/leftovers.h"
#include "internal/taskdaemon/server.h"
#include "internal/taskdaemon/tasks.h"

extern char** environ;

namespace tavrin::agentruntime {

namespace json = base::json;
using namespace std::chrono_literals;
using agentsession::process_alive;
using taskdaemon::Request;
using taskdaemon::Response;

namespace {

// These words are saved in the records and compared again after a restart of the daemon, so
// changing one changes how records already stored are read. A start begins at starting and moves
// to running, ready or failed; interrupted is set by load() alone.
constexpr std::string_view kStarting = "starting";
constexpr std::string_view kReady = "ready";
constexpr std::string_view kRunning = "running";
constexpr std::string_view kStopping = "stopping";
constexpr std::string_view kStopped = "stopped";
constexpr std::string_view kExited = "exited";
constexpr std::string_view kFailed = "failed";
constexpr std::string_view kInterrupted = "interrupted";

constexpr auto kDefaultWait = 45s;
constexpr auto kHealthRequestLimit = 1500ms;
constexpr auto kHealthPause = 300ms;
// How often watch_url() checks that its instance still exists and tries the port of the latest
// candidate.
constexpr auto kURLTick = 1s;
constexpr auto kPortProbeLimit = 200ms;
constexpr auto kInterruptGrace = 1500ms;
constexpr auto kKillGrace = 5s;
constexpr auto kStopPoll = 40ms;
// How often a runtime's process tree is taken again while its launcher lives.
constexpr auto kTreeWalkPause = 250ms;
// How long the output of an ended runtime is still copied.
constexpr auto kOutputDrainLimit = 1s;
// Marks a runtime's launcher and all it starts: the daemon's state
// directory, "#" and the instance id. What escaped a walk of the
// launcher's tree (a child started and orphaned between two walks, or a
// tree the daemon took over without its history) is found by it.
constexpr std::string_view kRuntimeMarkVariable = "TAVRIN_RUNTIME_OWNER";
// The name has to stay one that base::is_job_variable accepts; the build stops otherwise.
static_assert(base::is_job_variable(kRuntimeMarkVariable));

// The canonical path makes two spellings of one state directory give the same mark, and keeps
// daemons with different directories out of each other's processes. With the directory /s and the
// instance ab the full mark is /s#ab.
std::string runtime_mark_prefix(const taskdaemon::Server& server) {
  return agentsession::canonical_runtime_path(server.state_dir()) + "#";
}

// Ends what carries the marks that `match` accepts.
void end_runtime_leftovers(const taskdaemon::Server& server,
                           const std::function<bool(std::string_view)>& match) {
  (void)taskdaemon::end_marked_processes(server.log(), kRuntimeMarkVariable, match,
                                         kInterruptGrace);
}
// The asset root of one runtime's launch scripts.
std::string asset_name(std::string_view instance) { return "runtime-" + std::string(instance); }

// Ends what one runtime left and removes its launch scripts' directories.
void end_instance_leftovers(const taskdaemon::Server& server, const std::string& instance) {
  // The whole mark is compared, not a prefix, so other runtimes of the same daemon are left alone.
  // The processes are ended before the directories are removed, as they may still be running
  // scripts from there.
  const std::string mark = runtime_mark_prefix(server) + instance;
  end_runtime_leftovers(server, [&](std::string_view v) { return v == mark; });
  taskdaemon::remove_asset_root(server.state_dir(), asset_name(instance));
}

// Binds 127.0.0.1:0 and answers the listener with the port the system chose.
base::Result<std::pair<base::UniqueFd, int>> reserve_port() {
  // The socket is returned still listening: as long as it is open the system gives the port to
  // nobody else. launch() closes it just before the child starts.
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::error(base::errno_error("listen tcp 127.0.0.1:0"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    return base::error(base::errno_error("listen tcp 127.0.0.1:0"));
  }
  // Port 0 in the bind left the choice to the system, so the real number has to be read back from
  // the socket.
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ntohs(addr.sin_port) == 0) {
    return base::error("invalid loopback listener");
  }
  const int port = ntohs(addr.sin_port);
  return std::make_pair(std::move(fd), port);
}

bool port_accepting(int port) {
  if (port < 1 || port > 65535) return false;
  auto fd =
      base::netio::dial_tcp(fmt::format("127.0.0.1:{}", port), base::Context::background(),
                            std::chrono::duration_cast<std::chrono::milliseconds>(kPortProbeLimit));
  return fd.has_value();
}

// Whether everything listening on the runtime's loopback port is this
// user's: between the reservation's close and the app's bind another user
// may take the port, and its page must not be opened as ours.
bool listener_is_users(int port) { return platform::tcp_loopback_listeners(port).all_own(); }

// Asks a loopback health URL, direct; any answer from 200 to 499 counts.
bool health_answers(const std::string& url) {
  // The request bypasses any proxy and opens a new connection each time, so an answer comes from
  // what listens now. The body is thrown away; only the status matters: 302 or 404 shows a server
  // at work, 503 does not yet.
  httpclient::Request req;
  req.url = url;
  req.proxy = httpclient::ProxyMode::kNone;
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kHealthRequestLimit);
  req.fresh_connection = true;
  req.on_body = [](std::string_view) -> base::Result<void> { return {}; };
  auto resp = httpclient::perform(req);
  return resp && resp->status >= 200 && resp->status <= 499;
}

}  // namespace

// Both documents are whole: text after the value is refused.
base::Result<RuntimeSpec> decode_runtime_spec(std::string_view raw) {
  auto doc = json::decode_all(raw);
  if (!doc) return base::error(doc.error());
  return json::read_record<RuntimeSpec>(*doc);
}

std::string encode_runtime(const Runtime& r) { return json::marshal(json::to_value(r)); }

base::Result<Runtime> decode_runtime(std::string_view raw) {
  auto doc = json::decode_all(raw);
  if (!doc) return base::error(doc.error());
  return json::read_record<Runtime>(*doc);
}

base::Result<void> validate_loopback_url(std::string_view text, int port, bool allow_query) {
  constexpr std::string_view kNotHTTP = "URL must be an HTTP(S) loopback address";
  const std::string_view t = base::trim_space(text);
  const std::size_t sep = t.find("://");
  if (sep == std::string_view::npos) return base::error(std::string(kNotHTTP));
  const std::string scheme = base::ascii_lower(t.substr(0, sep));
  if (scheme != "http" && scheme != "https") return base::error(std::string(kNotHTTP));
  if (t.find('#') != std::string_view::npos) return base::error(std::string(kNotHTTP));
  if (!allow_query && t.find('?') != std::string_view::npos) {
    return base::error(std::string(kNotHTTP));
  }
  const std::string_view rest = t.substr(sep + 3);
  // The authority ends at the first slash, question mark or hash; a colon further on, in a path,
  // must not be taken for the port separator.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos || !base::parse_web_url(t)) {
    return base::error(std::string(kNotHTTP));
  }
  std::string_view host = authority, port_text;
  // An IPv6 host contains colons itself, so its brackets decide where it ends: "[::1]:4100" gives
  // the host ::1 and the port 4100. Cutting at the last colon would split "[::1]" in the middle of
  // the address.
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (after.starts_with(":")) port_text = after.substr(1);
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  if (!base::is_localhost_or_loopback_ip(base::trim_space(host)))
    return base::error("URL must use loopback");
  // Compared as text, so a missing port fails even where the scheme has a default, and so does
  // 04100 for 4100.
  if (port_text != std::to_string(port)) {
    return base::error("URL port does not match the daemon-assigned port");
  }
  return {};
}

base::Result<void> materialize_runtime_port(int port, RuntimeSpec& spec) {
  if (port < 1 || port > 65535) return base::error("invalid Agent runtime port");
  const bool has_url = !base::is_blank(spec.url);
  if (has_url != !base::is_blank(spec.healthUrl)) {
    return base::error("runtime URL and health URL must be provided together");
  }
  if (has_url && !base::is_blank(spec.urlPattern)) {
    return base::error("runtime URL and output pattern are mutually exclusive");
  }
  // Tested before the replacement, while the placeholder can still be seen. A URL with a fixed
  // port could not follow a port that is chosen anew at each start.
  if (has_url &&
      (base::trim_space(spec.url).find(kPortPlaceholder) == std::string_view::npos ||
       base::trim_space(spec.healthUrl).find(kPortPlaceholder) == std::string_view::npos)) {
    return base::error("runtime URL and health URL must use ${TAVRIN_RUNTIME_PORT}");
  }
  const std::string p = std::to_string(port);
  spec.url = base::replace_all(spec.url, kPortPlaceholder, p);
  spec.healthUrl = base::replace_all(spec.healthUrl, kPortPlaceholder, p);
  for (auto& a : spec.args) a = base::replace_all(a, kPortPlaceholder, p);
  for (auto& [k, v] : spec.env) v = base::replace_all(v, kPortPlaceholder, p);
  // Set after the request's own variables were filled in, so these two values win over the same
  // names in the request.
  spec.env["TAVRIN_RUNTIME_PORT"] = p;
  spec.env["TAVRIN_RUNTIME_MODE"] = "headless";
  // Without a URL there is nothing to check; watch() then relies on the output pattern or takes
  // the runtime as running.
  if (base::is_blank(spec.url)) return {};
  if (auto r = validate_loopback_url(spec.url, port, false); !r) {
    return base::error(base::wrap(r.error(), "invalid runtime URL"));
  }
  if (auto r = validate_loopback_url(spec.healthUrl, port, false); !r) {
    return base::error(base::wrap(r.error(), "invalid runtime health URL"));
  }
  return {};
}

// Builds the child's environment from the inherited entries, less the names to remove or replace,
// plus env. Names are compared without case: the inherited "Path=/a" with PATH set to /b in env
// leaves only "PATH=/b". A name found in both remove_env and env ends up set, because env is
// appended last.
std::vector<std::string> runtime_environment(const std::vector<std::string>& inherited,
                                             const std::map<std::string, std::string>& env,
                                             const std::vector<std::string>& remove_env) {
  std::set<std::string> drop;
  for (const auto& n : remove_env) drop.insert(base::ascii_lower(base::trim_space(n)));
  for (const auto& [n, v] : env) drop.insert(base::ascii_lower(n));
  std::vector<std::string> out;
  for (const auto& e : inherited) {
    const std::size_t eq = e.find('=');
    // An entry without an equals sign has no name to compare and is passed on unchanged.
    if (eq != std::string::npos && drop.contains(base::ascii_lower(e.substr(0, eq)))) continue;
    out.push_back(e);
  }
  for (const auto& [n, v] : env) out.push_back(n + "=" + v);
  return out;
}

// Tells whether a pid from a record still belongs to the runtime it was written for, since the
// system may have given the number to another process. The proof is the command line, where
// launch() puts the instance id and the version.
bool runtime_process_identity_matches(std::int64_t pid, std::string_view instance_id,
                                      std::string_view version) {
  if (pid < 2 || base::is_blank(instance_id) || !process_alive(pid)) return false;
  const std::string cmd = agentsession::process_command_line(pid);
  if (cmd.empty()) return false;
  if (cmd.find("--runtime-instance") == std::string::npos ||
      cmd.find(instance_id) == std::string::npos) {
    return false;
  }
  // With a blank version the instance id alone decides, which is how load() recognises a runtime
  // started by a daemon of another version. A command line without tavrin-agent in it is also
  // accepted without comparing the version.
  if (cmd.find("tavrin-agent") == std::string::npos || base::is_blank(version)) return true;
  return cmd.find("--tavrin-version") != std::string::npos &&
         cmd.find(version) != std::string::npos;
}

base::Result<std::string> default_executable() {
  auto exe = platform::self_exe();
  if (!exe) return base::error(exe.error());
  std::string path = agentsession::canonical_runtime_path(*exe);
  if (path.empty() || path[0] != '/') return base::error("daemon executable is not absolute");
  return path;
}

namespace {

// Ends a runtime process and everything it started: the interrupt signal
// to its group and to the groups of its descendants (a launch script runs
// in one of its own), up to 1.5 s, then the kill signal to all of them, up
// to 5 s more. The descendants are taken while the leader lives: once it is
// gone, init holds them and no walk finds them. With a child handle the
// leader's end is read without reaping it, so its pid and group id cannot
// be reused under the signals.
// `tree` may hold what was taken earlier, for a leader that has ended
// already.
base::Result<void> stop_runtime_process(base::Child* child, std::int64_t pid,
                                        agentsession::ProcessTree tree = {}) {
  // Nothing to stop is a success. stop() counts on this when a record no longer names a process it
  // can recognise.
  if (!child && pid < 2) return {};
  const pid_t p = child ? child->pid() : static_cast<pid_t>(pid);
  auto gone = [&] {
    if (child) {
      auto ended = child->peek_exit();
      // When the state cannot be read the child counts as gone, so the waits below end instead of
      // running to their limit.
      return !ended || ended->has_value();
    }
    return !process_alive(p);
  };
  tree.add_below(p);
  // Only a process that leads its own group may be signalled as a group; otherwise p is no group
  // id of its own and just the one process is addressed.
  const bool group = ::getpgid(p) == p;
  auto send = [&](int sig) -> base::Result<void> {
    const int rc = group ? ::killpg(p, sig) : ::kill(p, sig);
    // ESRCH means that the target ended on its own, which is the result wanted and no error.
    if (rc != 0 && errno != ESRCH) {
      return base::error(base::errno_error(group ? "signal process group" : "signal process"));
    }
    return {};
  };
  // The leader's end alone is not enough: an app it started may live on and keep the port.
  auto all_gone = [&] { return gone() && tree.alive().empty(); };
  auto wait_gone = [&](std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (all_gone()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(kStopPoll);
    }
  };
  // A group leader first gets the interrupt and time to close down; if that signal cannot be sent,
  // the kill signal is tried at once. A process without a group of its own is killed without the
  // grace period.
  if (group) {
    if (::killpg(p, SIGINT) != 0 && errno != ESRCH) {
      if (auto r = send(SIGKILL); !r) return r;
    }
  } else if (auto r = send(SIGKILL); !r) {
    return r;
  }
  tree.signal(SIGINT, group ? p : 0);
  if (wait_gone(std::chrono::duration_cast<std::chrono::milliseconds>(kInterruptGrace))) return {};
  if (!gone()) {
    tree.add_below(p);  // what it started meanwhile
    if (auto r = send(SIGKILL); !r) return r;
  }
  // A leader that is gone no longer holds its group id; its group's
  // members are then signalled one by one.
  tree.signal(SIGKILL, group && !gone() ? p : 0);
  if (wait_gone(std::chrono::duration_cast<std::chrono::milliseconds>(kKillGrace))) return {};
  const auto left = tree.alive();
  // When the leader is gone but a descendant lives on, the message names the descendant's pid.
  return base::error(fmt::format("runtime process {} is still running after SIGKILL",
                                 gone() && !left.empty() ? left.front() : p));
}

// One Agent's runtime as the daemon sees it. child is set only for a process this daemon started;
// one taken over by load() has none and is known by its pid. verified says that the pid is held to
// be this instance's, and is cleared when its end is recorded.
struct Entry {
  Runtime record;
  std::shared_ptr<base::Child> child;
  std::string instanceID;
  bool verified = false;
};

// What the runtime tasks share; the table is guarded by the server's mu.
// The tasks outlive neither the process nor, usefully, the server: they
// reach it through a weak reference and give up once it is gone.
struct Core {
  std::weak_ptr<taskdaemon::Server> server;
  std::map<std::string, Entry> runtimes;
};

// Signal 0 sends nothing and only asks whether the pid exists. A child that ended but was not
// reaped still exists, so monitor() can settle the record before the pid becomes free. The caller
// holds mu.
bool owned_alive(const Entry* e) {
  return e && e->verified && e->record.pid > 1 && ::kill(static_cast<pid_t>(e->record.pid), 0) == 0;
}

// Answers the runtime_* requests of the server and owns the table through core_. The thread
// functions are static and take the Core by shared pointer, so they never touch this object and
// may outlive it.
class Runtimes : public taskdaemon::RuntimeHooks {
 public:
  Runtimes(taskdaemon::Server& server, Options options)
      : server_(server), options_(std::move(options)), core_(std::make_shared<Core>()) {
    if (!options_.executable) options_.executable = default_executable;
    // The server must already be held by a shared pointer here. Otherwise the weak reference is
    // empty, update() answers false and the watching threads give up at once.
    core_->server = server.weak_from_this();
  }

  base::Result<void> load() override;

  Response handle(const Request& r) override {
    const std::string& a = r.action;
    if (a == "runtime_start") return answer(start(*r.runtime));
    if (a == "runtime_status") return answer(status(r.agentId));
    if (a == "runtime_stop") return answer(stop(r.agentId));
    if (a == "runtime_list") {
      Response out = Response::success();
      std::lock_guard lock(server_.mu());
      // The records as they stand, without the liveness probe that status() makes.
      for (const auto& [id, e] : core_->runtimes) out.runtimes.push_back(encode_runtime(e.record));
      return out;
    }
    return Response::failure("unsupported action");
  }

  void stop_all() override {
    // The ids are copied first because stop() takes mu itself and waits for processes with it
    // released. A stop that fails is passed over, so the remaining runtimes still get theirs.
    std::vector<std::string> ids;
    {
      std::lock_guard lock(server_.mu());
      for (const auto& [id, e] : core_->runtimes) ids.push_back(id);
    }
    for (const auto& id : ids) (void)stop(id);
  }

 private:
  static Response answer(const base::Result<Runtime>& r) {
    if (!r) return Response::failure(r.error().message());
    Response out = Response::success();
    out.runtime = encode_runtime(*r);
    return out;
  }

  static std::string now(taskdaemon::Server& s) {
    return base::format_rfc3339_utc(s.clock().now());
  }

  // Caller holds mu.
  static base::Result<void> persist_locked(taskdaemon::Server& s, const Core& core) {
    // The whole table is written as one list under one key at each change, so the caller must hold
    // mu for the list to be consistent.
    json::Value list = json::Value::array();
    for (const auto& [id, e] : core.runtimes) list.push_back(json::to_value(e.record));
    return s.store()->Put(kRuntimesKey, json::marshal(list));
  }
  // For changes that have already happened, such as a process that ended: a failed save is logged
  // and the record in memory stays ahead of the store.
  static void persist_quietly_locked(taskdaemon::Server& s, const Core& core) {
    if (auto r = persist_locked(s, core); !r) {
      s.log().warn("saving Agent runtimes failed", {{"error", r.error().message()}});
    }
  }

  // The Agent's entry while it is still this instance, owned-alive.
  static Entry* current_locked(Core& core, const std::string& agent, const std::string& instance) {
    auto it = core.runtimes.find(agent);
    // After a stop and a new start the Agent has another instance id. Threads of the earlier start
    // get null here and cannot alter the newer record.
    if (it == core.runtimes.end() || it->second.instanceID != instance) return nullptr;
    return owned_alive(&it->second) ? &it->second : nullptr;
  }

  // Applies `change` to the instance's record while it is owned-alive, and
  // persists. False when the server or the instance is gone.
  static bool update(const std::shared_ptr<Core>& core, const std::string& agent,
                     const std::string& instance, const std::function<void(Runtime&)>& change) {
    auto server = core->server.lock();
    if (!server) return false;
    std::lock_guard lock(server->mu());
    Entry* e = current_locked(*core, agent, instance);
    if (!e) return false;
    // An empty change makes the call a pure question whether the instance still lives, and nothing
    // is saved.
    if (change) {
      change(e->record);
      persist_quietly_locked(*server, *core);
    }
    return true;
  }

  base::Result<Runtime> start(const std::string& raw);
  // The daemon's own executable, once the start request runs exactly the
  // one profile invocation a runtime may run.
  base::Result<std::string> trusted_executable(const RuntimeSpec& spec) const;
  // The Agent's record while an earlier start of it is still alive.
  std::optional<Runtime> alive_record(const std::string& agent);
  // The runtime's output log, at the requested path or in the state folder.
  base::Result<std::pair<std::string, std::shared_ptr<base::CappedLog>>> open_log(
      const RuntimeSpec& spec);
  // The child with the requested program and environment and an instance
  // id of its own; the reserved port is let go just before it starts.
  base::Result<std::pair<std::shared_ptr<base::Child>, std::string>> launch(
      const std::string& executable, const RuntimeSpec& spec, base::UniqueFd listener);
  // Enters the started runtime in the table and persists it; when another
  // start got there first, gives this child up and answers that one's record.
  base::Result<std::optional<Runtime>> claim(const Runtime& record,
                                             const std::shared_ptr<base::Child>& child,
                                             const std::shared_ptr<base::CappedLog>& log);
  // The threads that copy the output and decide when it is running.
  void watch(const Runtime& record, const RuntimeSpec& spec, std::shared_ptr<base::Child> child,
             std::shared_ptr<base::CappedLog> log, std::shared_ptr<URLCapture> capture,
             base::UniqueFd out);
  base::Result<Runtime> status(std::string_view agent_id);
  base::Result<Runtime> stop(std::string_view agent_id);

  static void monitor(std::shared_ptr<Core> core, std::string agent, std::string instance,
                      std::shared_ptr<base::Child> child, std::shared_ptr<base::CappedLog> log,
                      std::shared_ptr<URLCapture> capture, base::UniqueFd out);
  static void watch_taken_over(std::shared_ptr<Core> core, std::string agent, std::string instance,
                               std::shared_ptr<base::ProcessHandle> launcher);
  static void watch_health(std::shared_ptr<Core> core, std::string agent, std::string instance,
                           int port,
                           std::string url, std::chrono::seconds wait);
  static void watch_url(std::shared_ptr<Core> core, std::string agent, std::string instance,
                        int port, std::shared_ptr<URLCapture> capture, std::chrono::seconds wait);

  taskdaemon::Server& server_;
  Options options_;
  std::shared_ptr<Core> core_;
};

// Runs from the checks that cost nothing to the spawn, so a refused request leaves no process
// behind. mu is not held throughout; two starts of one Agent may both get as far as launch(), and
// claim() lets one of them win.
base::Result<Runtime> Runtimes::start(const std::string& raw) {
  auto decoded = decode_runtime_spec(raw);
  if (!decoded) return base::error("invalid request: " + decoded.error().message());
  RuntimeSpec spec = std::move(*decoded);
  spec.agentId = std::string(base::trim_space(spec.agentId));
  if (spec.agentId.empty()) return base::error("invalid runtime specification");
  auto executable = trusted_executable(spec);
  if (!executable) return base::error(executable.error());
  // Starting an Agent that already runs is no error: the caller gets the existing record, and the
  // rest of the new spec is ignored.
  if (auto running = alive_record(spec.agentId)) return *running;

  auto reserved = reserve_port();
  if (!reserved) return base::error(base::wrap(reserved.error(), "reserve Agent runtime port"));
  base::UniqueFd listener = std::move(reserved->first);
  const int port = reserved->second;
  if (auto r = materialize_runtime_port(port, spec); !r) return base::error(r.error());
  // Compiled before the spawn, so a bad pattern is reported while there is still no child to clean
  // up.
  auto pattern = compile_runtime_url_pattern(spec.urlPattern);
  if (!pattern) return base::error(pattern.error());

  auto opened = open_log(spec);
  if (!opened) return base::error(opened.error());
  auto& [log_path, log] = *opened;
  std::shared_ptr<URLCapture> capture;
  if (*pattern) capture = std::make_shared<URLCapture>(log, *pattern);

  auto launched = launch(*executable, spec, std::move(listener));
  if (!launched) {
    (void)log->close();
    return base::error(launched.error());
  }
  auto& [child, instance] = *launched;
  // The read end moves out of the child handle, as monitor() becomes its only reader and closes
  // it.
  base::UniqueFd out = std::move(child->stdout_pipe());

  Runtime record;
  record.agentId = spec.agentId;
  record.status = std::string(kStarting);
  record.pid = child->pid();
  record.port = port;
  record.instanceId = instance;
  record.url = std::string(base::trim_space(spec.url));
  record.healthUrl = std::string(base::trim_space(spec.healthUrl));
  record.workingDirectory = spec.workingDirectory;
  record.startedAt = now(server_);
  record.logPath = log_path;

  auto other = claim(record, child, log);
  if (!other) return base::error(other.error());
  if (*other) return **other;
  watch(record, spec, child, log, capture, std::move(out));
  // The record as it was claimed: it says starting even if watch() has just marked the runtime as
  // running in the table.
  return record;
}

// Compares the request with the only command a runtime may run: this daemon's program with profile
// --agent ID --operation launchApp --cache-file PATH, seven arguments in that order. The path
// returned is the daemon's own, so launch() does not use the program text of the request.
base::Result<std::string> Runtimes::trusted_executable(const RuntimeSpec& spec) const {
  auto exe = options_.executable();
  if (!exe) return base::error(base::wrap(exe.error(), "locate daemon runtime"));
  const std::string executable = agentsession::canonical_runtime_path(*exe);
  if (executable.empty() || executable[0] != '/') {
    return base::error("locate daemon runtime: daemon executable is not absolute");
  }
  auto program = base::absolute_path(spec.program);
  // Links are resolved on both sides, so a link to the daemon's program passes while a different
  // file of the same name does not.
  if (base::is_blank(spec.program) || !program ||
      agentsession::canonical_runtime_path(*program) != executable) {
    return base::error("untrusted Agent runtime program");
  }
  const std::vector<std::string>& a = spec.args;
  if (a.size() != 7 || a[0] != "profile" || a[1] != "--agent" || a[2] != spec.agentId ||
      a[3] != "--operation" || a[4] != "launchApp" || a[5] != "--cache-file") {
    return base::error("invalid Agent runtime profile invocation");
  }
  auto cache = base::absolute_path(base::trim_space(a[6]));
  if (base::is_blank(a[6]) || !cache || !cache->starts_with("/")) {
    return base::error("invalid Agent runtime cache path");
  }
  struct stat st {};
  if (::stat(cache->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::error("Agent runtime cache is unavailable");
  }
  return executable;
}

std::optional<Runtime> Runtimes::alive_record(const std::string& agent) {
  std::lock_guard lock(server_.mu());
  auto it = core_->runtimes.find(agent);
  if (it != core_->runtimes.end() && owned_alive(&it->second)) return it->second.record;
  return std::nullopt;
}

base::Result<std::pair<std::string, std::shared_ptr<base::CappedLog>>> Runtimes::open_log(
    const RuntimeSpec& spec) {
  // Without a requested path the log is runtimes/NAME.log in the state directory. The Agent id
  // goes through safe_session_file_name first, because it becomes part of a path.
  std::string path(base::trim_space(spec.logPath));
  if (path.empty()) {
    path = base::join_path(base::join_path(server_.state_dir(), "runtimes"),
                           agentsession::safe_session_file_name(spec.agentId) + ".log");
  }
  // Mode 0700 lets only the user enter a directory created here, as the output may hold private
  // text.
  if (auto r = base::make_dirs(base::parent_dir(path), 0700); !r) {
    return base::error(base::wrap(r.error(), "prepare Agent runtime log"));
  }
  auto log = base::CappedLog::open(path);
  if (!log) return base::error(base::wrap(log.error(), "open Agent runtime log"));
  return std::pair{std::move(path), std::move(*log)};
}

base::Result<std::pair<std::shared_ptr<base::Child>, std::string>> Runtimes::launch(
    const std::string& executable, const RuntimeSpec& spec, base::UniqueFd listener) {
  base::SpawnOptions opts;
  opts.argv.push_back(executable);
  opts.argv.insert(opts.argv.end(), spec.args.begin(), spec.args.end());
  if (!spec.workingDirectory.empty()) opts.cwd = spec.workingDirectory;
  // opts.env is built as the complete environment; adding the inherited one again would bring back
  // the names that removeEnv dropped.
  opts.replace_env = true;
  std::vector<std::string> inherited;
  for (char** e = environ; e && *e; ++e) inherited.emplace_back(*e);
  opts.env = runtime_environment(inherited, spec.env, spec.removeEnv);
  // A group of its own lets stop_runtime_process() signal the launcher and its group without
  // reaching the daemon.
  opts.group = base::SpawnOptions::Group::kNewGroup;
  opts.in = base::Stdio::null();
  opts.out = base::Stdio::pipe();
  // Both streams share one pipe, so a URL is found whether it is printed as output or as an error,
  // and monitor() has a single descriptor to read.
  opts.err = base::Stdio::same_as_stdout();

  auto instance = taskdaemon::randomID();
  if (!instance) return base::error(base::wrap(instance.error(), "create Agent runtime identity"));
  // On the command line for a later daemon to find: runtime_process_identity_matches() looks for
  // these flags and values when it checks a recorded pid.
  opts.argv.insert(opts.argv.end(),
                   {"--runtime-instance", *instance, "--tavrin-version", server_.version()});
  opts.set_env.emplace_back(std::string(kRuntimeMarkVariable),
                            runtime_mark_prefix(server_) + *instance);
  opts.set_env.emplace_back(std::string(taskdaemon::kAssetRootVariable),
                            taskdaemon::asset_root(server_.state_dir(), asset_name(*instance)));

  // As late as possible, to keep the time in which the port is free short. Kept open through the
  // spawn, the listener would make the child's own bind fail.
  if (::close(listener.release()) != 0) {
    return base::error(base::wrap(base::errno_error("close"), "release Agent runtime port"));
  }
  auto spawned = base::spawn(opts);
  if (!spawned) return base::error(base::wrap(spawned.error(), "start Agent runtime"));
  return std::pair{std::make_shared<base::Child>(std::move(*spawned)), std::move(*instance)};
}

base::Result<std::optional<Runtime>> Runtimes::claim(const Runtime& record,
                                                     const std::shared_ptr<base::Child>& child,
                                                     const std::shared_ptr<base::CappedLog>& log) {
  // Undoes a launch that is not entered in the table: kills and reaps the child, then ends what it
  // started by its mark. It waits for processes, so mu has to be released before it is called.
  auto give_up = [&] {
    (void)child->signal(SIGKILL);
    (void)child->wait();
    (void)log->close();
    end_instance_leftovers(server_, record.instanceId);
  };
  std::unique_lock lock(server_.mu());
  auto it = core_->runtimes.find(record.agentId);
  // The same question as in alive_record(), asked again under the lock that also covers the
  // insertion. Another start may have finished while this one was spawning.
  if (it != core_->runtimes.end() && owned_alive(&it->second)) {
    Runtime other = it->second.record;
    lock.unlock();
    give_up();
    return other;
  }
  core_->runtimes[record.agentId] = Entry{record, child, record.instanceId, true};
  // A runtime that cannot be saved is not kept, since a later daemon would find no record of it
  // and could not take it over.
  if (auto r = persist_locked(server_, *core_); !r) {
    core_->runtimes.erase(record.agentId);
    lock.unlock();
    give_up();
    return base::error(base::wrap(r.error(), "persist Agent runtime"));
  }
  return std::nullopt;
}

void Runtimes::watch(const Runtime& record, const RuntimeSpec& spec,
                     std::shared_ptr<base::Child> child, std::shared_ptr<base::CappedLog> log,
                     std::shared_ptr<URLCapture> capture, base::UniqueFd out) {
  const std::string& agent = record.agentId;
  const std::string& instance = record.instanceId;
  const auto wait = spec.waitSeconds > 0 ? std::chrono::seconds(spec.waitSeconds) : kDefaultWait;
  auto core = core_;
  // Needed for every runtime, watched or not: if nobody read the pipe it would fill up and block
  // the process.
  std::thread(monitor, core, agent, instance, child, log, capture, std::move(out)).detach();
  if (capture) {
    std::thread(watch_url, core, agent, instance, record.port, capture, wait).detach();
  } else if (!record.healthUrl.empty()) {
    std::thread(watch_health, core, agent, instance, record.port, record.healthUrl, wait).detach();
  } else {
    // There is neither a pattern nor a health URL to wait for, so the runtime counts as running as
    // soon as it is started.
    update(core, agent, instance, [](Runtime& r) { r.status = std::string(kRunning); });
  }
}

// Follows one child to its end. It copies output and collects descendants while the launcher
// lives, ends those left, drains the pipe, writes the final record and reaps the child last. That
// order keeps the pid from being reused while signals or status() still refer to it.
void Runtimes::monitor(std::shared_ptr<Core> core, std::string agent, std::string instance,
                       std::shared_ptr<base::Child> child, std::shared_ptr<base::CappedLog> log,
                       std::shared_ptr<URLCapture> capture, base::UniqueFd out) {
  bool copy_failed = false;
  char buf[16384];
  auto copy = [&]() -> bool {
    const ssize_t n = ::read(out.get(), buf, sizeof buf);
    // An interrupted or empty read is no end of output; the caller polls again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    // Zero bytes is the end of the output, a negative count a real error. The error is remembered
    // and makes the final status failed even when the child exits with 0.
    if (n <= 0) {
      copy_failed = copy_failed || n < 0;
      out.reset();
      return false;
    }
    const std::string_view data(buf, static_cast<std::size_t>(n));
    (void)(capture ? capture->write(data) : log->write(data));
    return true;
  };
  auto launcher_ended = [&] {
    auto ended = child->peek_exit();
    // An unreadable state counts as ended, since the loop below would otherwise never finish.
    return !ended || ended->has_value();
  };
  // What the launcher started is taken again and again while it lives:
  // once it is gone, init holds its children and no walk finds them.
  agentsession::ProcessTree tree;
  auto next_walk = std::chrono::steady_clock::now();
  while (!launcher_ended()) {
    if (std::chrono::steady_clock::now() >= next_walk) {
      // Ended processes are taken out before new ones are added, so that the tree does not keep
      // numbers the system may reuse.
      tree.drop_ended();
      tree.add_below(child->pid());
      next_walk = std::chrono::steady_clock::now() + kTreeWalkPause;
    }
    // poll() skips a negative descriptor. Once the output has ended, only the exit descriptor and
    // the time limit wake the loop, instead of a closed pipe reporting again and again.
    pollfd fds[2] = {{out ? out.get() : -1, POLLIN, 0}, {child->exit_fd(), POLLIN, 0}};
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        next_walk - std::chrono::steady_clock::now());
    // The lower bound matters: a walk that is already due gives a negative time, which poll()
    // would take as waiting without limit.
    const int n = ::poll(fds, 2, static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 250)));
    if (n > 0 && fds[0].revents != 0) (void)copy();
  }
  // Whatever the way it ended (killed from outside included), the app it
  // started does not stay behind on its port.
  if (auto r = stop_runtime_process(child.get(), 0, std::move(tree)); !r) {
    if (auto server = core->server.lock()) {
      server->log().warn("could not end what an Agent runtime started",
                         {{"agentId", agent}, {"error", r.error().message()}});
    }
  }
  // And what no walk saw: a child orphaned between two walks.
  if (auto server = core->server.lock()) end_instance_leftovers(*server, instance);
  // The rest of its output, unless something that escaped holds the pipe.
  const auto drain_until = std::chrono::steady_clock::now() + kOutputDrainLimit;
  while (out && std::chrono::steady_clock::now() < drain_until) {
    pollfd p{out.get(), POLLIN, 0};
    if (::poll(&p, 1, 50) > 0 && !copy()) break;
  }
  out.reset();
  // The record changes before the reaping: until then the pid is still
  // the launcher's, and a status probe cannot mistake it for gone.
  auto ended = child->peek_exit();
  (void)log->close();
  auto server = core->server.lock();
  // With the server gone there is no record left to settle, but the child still has to be reaped.
  if (!server) {
    (void)child->wait();
    return;
  }
  std::unique_lock lock(server->mu());
  auto it = core->runtimes.find(agent);
  // A newer start may have replaced the entry in the meantime; its record is not this thread's to
  // change.
  if (it == core->runtimes.end() || it->second.instanceID != instance ||
      it->second.record.pid != child->pid()) {
    lock.unlock();
    (void)child->wait();
    return;
  }
  Entry& e = it->second;
  e.child.reset();
  e.verified = false;
  e.record.pid = 0;
  e.record.stoppedAt = now(*server);
  // Failed covers an unreadable exit, a nonzero status or a signal, and output that could not be
  // read to its end.
  const bool failed = !ended || !*ended || !(*ended)->success() || copy_failed;
  // A requested stop ends the process by a signal, which would look like a failure; the status
  // that stop() set beforehand tells the two apart.
  if (e.record.status == kStopping || e.record.status == kStopped) {
    e.record.status = std::string(kStopped);
  } else {
    e.record.status = std::string(failed ? kFailed : kExited);
  }
  persist_quietly_locked(*server, *core);
  lock.unlock();
  (void)child->wait();
}

// Asks the health URL until it answers or the time is up, 45 seconds by default. Running out marks
// the runtime failed but does not end it, and as the thread returns, a later answer no longer
// makes it ready.
void Runtimes::watch_health(std::shared_ptr<Core> core, std::string agent, std::string instance,
                            int port,
                            std::string url, std::chrono::seconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!update(core, agent, instance, nullptr)) return;
    // The owner of the port is checked first, so no request goes to a listener of another user.
    if (listener_is_users(port) && health_answers(url)) {
      update(core, agent, instance, [](Runtime& r) { r.status = std::string(kReady); });
      return;
    }
    std::this_thread::sleep_for(kHealthPause);
  }
  update(core, agent, instance, [](Runtime& r) { r.status = std::string(kFailed); });
}

// Takes candidates as the output offers them and marks the runtime ready once the port accepts
// connections. Unlike watch_health() it goes on after the deadline, so a slow runtime can still
// change from failed to ready.
void Runtimes::watch_url(std::shared_ptr<Core> core, std::string agent, std::string instance,
                         int port, std::shared_ptr<URLCapture> capture, std::chrono::seconds wait) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + wait;
  bool timed_out = false;
  auto next_tick = Clock::now() + kURLTick;
  std::string candidate;
  for (;;) {
    auto until = next_tick;
    // After the deadline has passed it must not limit the wait any more: it would give a wait of
    // zero each time and the loop would spin.
    if (!timed_out) until = std::min(until, deadline);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (auto got = capture->next(std::max(left, 0ms))) {
      const std::string url(base::trim_space(*got));
      // A pattern may match some other address in the output; what is not loopback with the
      // assigned port is ignored and an earlier candidate stays.
      if (!validate_loopback_url(url, port, true)) continue;
      candidate = url;
      // The URL is shown in the record at once, while the status waits until the port accepts a
      // connection.
      update(core, agent, instance, [&](Runtime& r) { r.url = url; });
      continue;
    }
    const auto t = Clock::now();
    if (!timed_out && t >= deadline) {
      timed_out = true;
      update(core, agent, instance, [](Runtime& r) { r.status = std::string(kFailed); });
    }
    // The wait may have ended for the deadline and not for the tick; the probe below keeps its
    // pace of one second.
    if (t < next_tick) continue;
    next_tick = t + kURLTick;
    if (!update(core, agent, instance, nullptr)) return;
    if (!candidate.empty() && listener_is_users(port) && port_accepting(port)) {
      if (update(core, agent, instance, [&](Runtime& r) {
            r.url = candidate;
            r.status = std::string(kReady);
          })) {
        return;
      }
    }
  }
}

// Returns the record after a probe of its pid. The probe matters most for a runtime taken over
// without a process handle, whose end no thread reports; for a child of this daemon, monitor()
// settles the record before the pid is freed.
base::Result<Runtime> Runtimes::status(std::string_view agent_id) {
  const std::string agent(base::trim_space(agent_id));
  std::lock_guard lock(server_.mu());
  auto it = core_->runtimes.find(agent);
  if (it == core_->runtimes.end()) return base::error("Agent runtime not found");
  Entry& e = it->second;
  if (e.verified && e.record.pid > 0 && e.record.status != kStopped &&
      (e.record.pid < 2 || ::kill(static_cast<pid_t>(e.record.pid), 0) != 0)) {
    e.record.pid = 0;
    e.record.status = std::string(kExited);
    e.record.stoppedAt = now(server_);
    e.verified = false;
    persist_quietly_locked(server_, *core_);
  }
  return e.record;
}

// Works in three parts: marks the record stopping under mu, ends the process with mu released,
// then takes mu again for the result. Waiting for the process can take several seconds, in which
// other requests must be able to run.
base::Result<Runtime> Runtimes::stop(std::string_view agent_id) {
  const std::string agent(base::trim_space(agent_id));
  std::shared_ptr<base::Child> child;
  std::int64_t pid = 0;
  std::string instance;
  {
    std::lock_guard lock(server_.mu());
    auto it = core_->runtimes.find(agent);
    if (it == core_->runtimes.end()) {
      // An Agent without a record is answered as stopped, so a stop can be repeated; nothing is
      // entered in the table for it.
      Runtime none;
      none.agentId = agent;
      none.status = std::string(kStopped);
      return none;
    }
    Entry& e = it->second;
    // Set before any signal, so that the thread watching the process sees its end as requested.
    e.record.status = std::string(kStopping);
    if (e.verified) instance = e.instanceID;
    // A child of this daemon is addressed by its handle. For a runtime taken over, the pid is used
    // only after its command line was matched again; if it does not match, pid stays 0 and nobody
    // is signalled.
    if (e.child) {
      child = e.child;
    } else if (e.verified &&
               runtime_process_identity_matches(e.record.pid, e.instanceID, server_.version())) {
      pid = e.record.pid;
    }
    // Returning here means that nothing was signalled yet and the process still runs.
    if (auto r = persist_locked(server_, *core_); !r) {
      return base::error(base::wrap(r.error(), "persist Agent runtime stop"));
    }
  }
  auto stopped = stop_runtime_process(child.get(), pid);
  if (stopped && !instance.empty()) end_instance_leftovers(server_, instance);
  std::lock_guard lock(server_.mu());
  // Looked up again because the table may have changed while mu was released; the earlier iterator
  // cannot be relied on.
  auto it = core_->runtimes.find(agent);
  if (it == core_->runtimes.end()) return base::error("Agent runtime not found");
  Entry& e = it->second;
  if (!stopped) {
    // The process outlived the kill signal, so the record goes back to running and keeps its pid
    // for another attempt.
    e.record.status = std::string(kRunning);
    persist_quietly_locked(server_, *core_);
    return base::error(base::wrap(stopped.error(), "stop Agent runtime"));
  }
  e.record.status = std::string(kStopped);
  e.record.pid = 0;
  e.verified = false;
  e.record.stoppedAt = now(server_);
  if (auto r = persist_locked(server_, *core_); !r) {
    return base::error(base::wrap(r.error(), "persist Agent runtime stopped state"));
  }
  return e.record;
}

// At daemon start, before the endpoint serves: a runtime of this version
// that still runs is taken over; one of another version is stopped; every
// other record that named a process is "interrupted".
base::Result<void> Runtimes::load() {
  auto raw = server_.store()->Get(kRuntimesKey);
  if (!raw) return base::error(raw.error());
  if (!*raw) return {};
  auto doc = json::decode_all(**raw);
  if (!doc) return base::error(doc.error());
  auto records = json::read_records<Runtime>(*doc);
  if (!records) return base::error(records.error());
  std::unique_lock lock(server_.mu());
  // (agent, instance, launcher handle when the kernel gives one)
  std::vector<std::tuple<std::string, std::string, std::optional<base::ProcessHandle>>> taken;
  for (Runtime& r : *records) {
    if (r.agentId.empty()) continue;
    Entry e;
    // Held before the check, so that the watch follows the process checked.
    std::optional<base::ProcessHandle> launcher;
    // The saved pid is a 64-bit number; the upper bound keeps the conversion to pid_t from turning
    // it into some other process's number.
    if (r.pid > 1 && r.pid <= INT32_MAX)
      launcher = base::ProcessHandle::open(static_cast<pid_t>(r.pid));
    if (r.pid > 0 && runtime_process_identity_matches(r.pid, r.instanceId, server_.version())) {
      // Whoever was waiting for readiness died with the earlier daemon, so starting would never
      // change again. Only ready is kept; other states become running.
      if (r.status != kReady) r.status = std::string(kRunning);
      e.instanceID = r.instanceId;
      e.verified = true;
      taken.emplace_back(r.agentId, r.instanceId, std::move(launcher));
    } else {
      // The version was already compared above, so a match with a blank one means this runtime
      // belongs to a daemon of another version and is stopped.
      if (r.pid > 0 && runtime_process_identity_matches(r.pid, r.instanceId, "")) {
        (void)stop_runtime_process(nullptr, r.pid);
      }
      // Records without a pid had already ended and keep their status, and so do those that say
      // stopped or exited.
      if (r.pid > 0 && r.status != kStopped && r.status != kExited) {
        r.status = std::string(kInterrupted);
        r.stoppedAt = now(server_);
      }
      r.pid = 0;
    }
    e.record = std::move(r);
    // The key is read from e.record because r was moved from in the line before.
    core_->runtimes[e.record.agentId] = std::move(e);
  }
  // The marks of the runtimes taken over, which the two clean-ups below must spare. The set is
  // built before the lock is released and used after it.
  std::set<std::string> kept;
  for (const auto& [agent, instance, h] : taken) kept.insert(runtime_mark_prefix(server_) + instance);
  if (auto r = persist_locked(server_, *core_); !r) return r;
  lock.unlock();
  // What the runtimes of a dead run left that no taken-over record owns.
  const std::string prefix = runtime_mark_prefix(server_);
  end_runtime_leftovers(server_, [&](std::string_view v) {
    return v.starts_with(prefix) && !kept.contains(std::string(v));
  });
  taskdaemon::remove_asset_roots(server_.state_dir(), "runtime-", [&](std::string_view name) {
    // The first 8 characters are "runtime-", the prefix asset_name() adds; the instance id
    // follows. The directory runtime-ab is therefore compared as the mark ending in #ab.
    return kept.contains(prefix + std::string(name.substr(8)));
  });
  for (auto& [agent, instance, launcher] : taken) {
    if (!launcher) continue;  // no pidfd: the status probe notices its end
    // A thread that cannot be created does not fail the load: the runtime stays in the table and
    // status() still notices its end.
    try {
      std::thread(watch_taken_over, core_, agent, instance,
                  std::make_shared<base::ProcessHandle>(std::move(*launcher)))
          .detach();
    } catch (const std::system_error& e) {
      server_.log().warn("Agent runtime watch did not start",
                         {{"agentId", agent}, {"error", e.what()}});
    }
  }
  return {};
}

// A runtime taken over from a dead daemon has no child handle and no
// history of its tree: it is watched through its launcher's pidfd, and
// when that ends, whatever carries its mark ends too before the record
// says "exited".
void Runtimes::watch_taken_over(std::shared_ptr<Core> core, std::string agent, std::string instance,
                                std::shared_ptr<base::ProcessHandle> launcher) {
  while (launcher->alive()) {
    // The server is asked for again in each round of at most 250 ms and not held in between, so
    // this thread does not keep it alive.
    if (!core->server.lock()) return;
    pollfd p{launcher->exit_fd(), POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(kTreeWalkPause.count()));
  }
  auto server = core->server.lock();
  if (!server) return;
  end_instance_leftovers(*server, instance);
  std::lock_guard lock(server->mu());
  auto it = core->runtimes.find(agent);
  // A child handle in the entry means that this daemon has started the Agent anew, and that start
  // has its own monitor().
  if (it == core->runtimes.end() || it->second.instanceID != instance || it->second.child ||
      it->second.record.pid != launcher->pid()) {
    return;
  }
  Entry& e = it->second;
  if (e.record.status == kStopping || e.record.status == kStopped) return;  // stop() settles it
  e.verified = false;
  e.record.pid = 0;
  e.record.status = std::string(kExited);
  e.record.stoppedAt = now(*server);
  persist_quietly_locked(*server, *core);
}

}  // namespace

taskdaemon::RuntimeFactory runtime_factory(Options options) {
  // The options are copied into the function, so it can be called after the caller's own are gone,
  // and more than once.
  return [options](taskdaemon::Server& server) -> std::unique_ptr<taskdaemon::RuntimeHooks> {
    return std::make_unique<Runtimes>(server, options);
  };
}

}  // namespace tavrin::agentruntime

namespace tavrin::taskdaemon {

// Uses default options, so the program runtimes are compared with is the one default_executable()
// finds.
std::unique_ptr<RuntimeHooks> default_runtimes(Server& server) {
  return agentruntime::runtime_factory()(server);
}

}  // namespace tavrin::taskdaemon
