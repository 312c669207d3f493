// Start-up of the short-lived programs, process start included: the
// desktop runs one `tavrin-agent task` per request and one session host per
// session. Side by side, in one run, interleaved so that load on the
// machine falls on all alike:
//   /bin/true                          the floor for starting any program;
//   tavrin-agent (no arguments)        start, usage, exit;
//   tavrin-session-host --help         start, usage, exit;
//   min_ping                           a minimal C client (min_ping.c) sending
//                                      the line `task` sends to the same daemon;
//   tavrin-agent task --action ping    the desktop's request child.
// Prints the median wall time of each and the ratios. `startup_bench DIR`
// measures the programs in DIR instead (another build's bin/, to compare).

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_daemon.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 300;

// The line `tavrin-agent task --action ping` sends, caught on a socket of
// our own that answers like the daemon.
std::string ping_line(const std::string& agent) {
  char tmpl[] = "/tmp/tavrin-catch-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/catch.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 1) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  std::string line;
  std::thread answer([&] {
    int c = ::accept(fd, nullptr, nullptr);
    char buf[4096];
    ssize_t n;
    while (line.find('\n') == std::string::npos && (n = ::read(c, buf, sizeof(buf))) > 0) {
      line.append(buf, static_cast<std::size_t>(n));
    }
    (void)!::write(c, "{\"ok\":true}\n", 12);
    ::close(c);
  });
  std::string cmd = agent + " task --endpoint " + path + " --action ping >/dev/null";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "warning: %s failed\n", cmd.c_str());
  answer.join();
  ::close(fd);
  std::filesystem::remove_all(dir);
  if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
  return line;
}

struct Program {
  Program(std::string l, std::vector<std::string> a) : label(std::move(l)), argv(std::move(a)) {}
  std::string label;
  std::vector<std::string> argv;
  std::vector<double> ms;
  bool failed = false;
};

void run_once(Program& p) {
  std::vector<char*> argv;
  for (auto& a : p.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid;
  int status = 0;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0 ||
      ::waitpid(pid, &status, 0) != pid) {
    p.failed = true;
  }
  auto end = Clock::now();
  posix_spawn_file_actions_destroy(&fa);
  p.ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string bin = argc > 1 ? argv[1] : TAVRIN_BIN_DIR;
  const std::string agent = bin + "/tavrin-agent";
  tavrin::bench::BenchDaemon daemon;
  const std::string line = ping_line(agent);

  std::vector<Program> programs = {
      {"/bin/true", {"/bin/true"}},
      {"tavrin-agent (no arguments)", {agent}},
      {"tavrin-session-host --help", {bin + "/tavrin-session-host", "--help"}},
      {"min_ping (C)", {TAVRIN_MIN_PING, daemon.endpoint, line}},
      {"tavrin-agent task --action ping",
       {agent, "task", "--endpoint", daemon.endpoint, "--action", "ping"}},
  };
  for (auto& p : programs) run_once(p);  // warm the page cache
  for (auto& p : programs) p.ms.clear();
  for (int i = 0; i < kRounds; ++i) {
    for (auto& p : programs) run_once(p);
  }

  std::printf("start-up, median wall time of %d runs each (process start included):\n", kRounds);
  for (const auto& p : programs) {
    std::printf("  %-34s %8.3f ms%s\n", p.label.c_str(), median(p.ms),
                p.failed ? "  (FAILED)" : "");
  }
  double truth = median(programs[0].ms);
  double agent_bare = median(programs[1].ms);
  double host = median(programs[2].ms);
  double floor_ping = median(programs[3].ms);
  double task_ping = median(programs[4].ms);
  std::printf("ratios:\n");
  std::printf("  tavrin-agent (no arguments) / /bin/true           %6.2fx  (goal <= 3x)\n",
              agent_bare / truth);
  std::printf("  tavrin-session-host --help / /bin/true            %6.2fx\n", host / truth);
  std::printf(
      "  task --action ping / min_ping                     %6.2fx  (goal <= 2.5x, <= 5 ms)\n",
      task_ping / floor_ping);
  std::printf("line sent: %s\n", line.c_str());
  return 0;
}
