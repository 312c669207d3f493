// What the daemon's watch of the router's port costs while a connection of
// this user holds 127.0.0.1:60011 (its own end on the port, so the router
// cannot listen there) among 2,000 other processes, beside the same daemon
// once the connection is gone and its router listens: CPU time of the
// daemon's threads over the same span in each state, and the ratio. Runs
// in network and PID namespaces of its own (it re-executes itself under
// testing/netns_run), so the processes it counts are its own.
//
// TAVRIN_BENCH_AGENT names another tavrin-agent to measure (an older build,
// for comparison); this build's by default.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/netns.h"
#include "internal/base/process.h"
#include "internal/taskdaemon/client.h"

namespace fs = std::filesystem;
using namespace tavrin;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kProcesses = 2000;
constexpr auto kSpan = std::chrono::seconds(10);

// CPU time of `pid` so far, all its threads' (those that have ended too),
// in nanoseconds; 0 when it cannot be read.
std::uint64_t cpu_ns(pid_t pid) {
  clockid_t clock{};
  timespec t{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &t) != 0) return 0;
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(t.tv_nsec);
}

// Percent of one core that `pid` spent over the next kSpan.
double cpu_percent(pid_t pid) {
  const std::uint64_t before = cpu_ns(pid);
  const auto start = Clock::now();
  std::this_thread::sleep_for(kSpan);
  const std::uint64_t after = cpu_ns(pid);
  const double wall_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  return 100.0 * static_cast<double>(after - before) / wall_ns;
}

// A connection whose own end is 127.0.0.1:60011, and the far end it is
// connected to; closed by the destructor.
struct PortConnection {
  int near = -1, far = -1, server = -1;
  bool open() {
    server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(server, 1) != 0)
      return false;
    socklen_t len = sizeof a;
    ::getsockname(server, reinterpret_cast<sockaddr*>(&a), &len);
    near = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    own.sin_port = htons(60011);
    if (::bind(near, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) return false;
    if (::connect(near, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    far = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    return far >= 0;
  }
  // The far end closes first, so the port is left without TIME_WAIT.
  void close() {
    if (far >= 0) ::close(far);
    char c;
    if (near >= 0) {
      (void)::recv(near, &c, 1, 0);
      ::close(near);
    }
    if (server >= 0) ::close(server);
    near = far = server = -1;
  }
  ~PortConnection() { close(); }
};

std::string router_status(const std::string& endpoint) {
  taskdaemon::Request req;
  req.action = "agent_proxy_status";
  req.agentId = "bench";
  auto r = taskdaemon::Call(base::Context::background(), endpoint, req);
  if (!r) return "no answer: " + r.error().message();
  return r->value.value_or("");
}

// Whether something accepts connections on 127.0.0.1:60011.
bool router_listens() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(60011);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

template <typename Cond>
bool wait_for(Cond cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

}  // namespace

int main() {
  bench::run_in_own_netns();
  base::ignore_sigpipe();
  const char* other = getenv("TAVRIN_BENCH_AGENT");
  const std::string agent = other ? other : std::string(TAVRIN_BIN_DIR) + "/tavrin-agent";

  // The other processes of the machine: each holds a few descriptors, as a
  // shell or an editor does.
  std::vector<pid_t> crowd;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (int fd = 0; fd < 8; ++fd) (void)::dup(2);
      for (;;) ::pause();
    }
    if (pid > 0) crowd.push_back(pid);
  }

  char tmpl[] = "/tmp/tavrin-port-watch-bench-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  const fs::path dir = root / "task-daemon";
  fs::create_directories(dir);
  const std::string endpoint = (dir / "tasks.sock").string();

  int rc = 0;
  PortConnection conn;
  if (!conn.open()) {
    std::perror("connection on 127.0.0.1:60011");
    rc = 1;
  }
  base::SpawnOptions o;
  o.argv = {agent, "daemon", "--endpoint", endpoint, "--state-dir", dir.string()};
  o.set_env = {{"HOME", root.string()},
               {"XDG_DATA_HOME", root.string()},
               {"XDG_CONFIG_HOME", root.string()},
               {"XDG_CACHE_HOME", root.string()}};
  o.in = base::Stdio::null();
  o.out = base::Stdio::append((root / "daemon.log").string());
  o.err = base::Stdio::append((root / "daemon.log").string());
  auto daemon = rc == 0 ? base::spawn(o) : base::Result<base::Child>(base::error("not started"));
  if (rc == 0 && !daemon) {
    std::fprintf(stderr, "daemon: %s\n", daemon.error().message().c_str());
    rc = 1;
  }
  if (rc == 0) {
    // Once the watcher has said who holds the port, it has settled.
    if (!wait_for([&] { return router_status(endpoint).find("本机的一个连接") != std::string::npos; })) {
      std::fprintf(stderr, "the daemon never named the connection: %s\n",
                   router_status(endpoint).c_str());
      rc = 1;
    }
  }
  if (rc == 0) {
    const double held = cpu_percent(daemon->pid());
    conn.close();
    const bool listening = wait_for(router_listens);
    if (!listening) {
      std::fprintf(stderr, "the router never took its port: %s\n", router_status(endpoint).c_str());
      rc = 1;
    } else {
      // What starting the router costs is not the watch's.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const double free_port = cpu_percent(daemon->pid());
      std::printf("daemon while a connection holds 127.0.0.1:60011, %d other processes: %7.3f %% "
                  "of a core\n",
                  kProcesses, held);
      std::printf("the same daemon, its router on the port (reference):              %7.3f %% "
                  "of a core\n",
                  free_port);
      std::printf("ratio held/reference: %.1fx (%.0f s each)\n",
                  free_port > 0 ? held / free_port : 0.0,
                  std::chrono::duration<double>(kSpan).count());
    }
  }
  if (daemon) (void)daemon->terminate(std::chrono::seconds(5));
  for (pid_t pid : crowd) ::kill(pid, SIGKILL);
  for (pid_t pid : crowd) ::waitpid(pid, nullptr, 0);
  std::error_code ec;
  fs::remove_all(root, ec);
  return rc;
}
