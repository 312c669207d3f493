// Daemon request round trip. Side by side:
//   BareSocketEcho     one connect, one line out, one line back: the floor;
//   DaemonPing         Call(ping) to an in-process daemon;
//   DaemonStatePut/Get the key-value actions, through SQLite;
//   TaskChildPing      `tavrin-agent task --action ping` as a child, the way
//                      the desktop sends every request.
// The ratio of each to the floor is printed at the end.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/bench_daemon.h"
#include "internal/base/process.h"
#include "internal/taskdaemon/client.h"
#include "internal/taskdaemon/server.h"

namespace {

namespace td = tavrin::taskdaemon;
using tavrin::base::Context;

using Daemon = tavrin::bench::BenchDaemon;

// Times one exchange per iteration against servers that outlive the single benchmark. The daemon
// benchmarks share one instance, started by the first call here and torn down at program exit,
// while the bare socket floor has an echo server of its own. RatioReporter keeps each result as it
// is reported and divides by the floor once all have run.
Daemon& daemon() {
  static Daemon d;
  return d;
}

// A server that answers each line with one line, on its own thread.
struct EchoServer {
  std::string path;
  int fd = -1;
  std::thread thread;
  EchoServer() {
    char tmpl[] = "/tmp/tavrin-echo-XXXXXX";
    // A fresh directory means the socket path does not exist yet; bind fails on a path that does.
    path = std::string(mkdtemp(tmpl)) + "/echo.sock";
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying one byte less than the field holds leaves the last byte of the zeroed address as the
    // terminator.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd, 128);
    thread = std::thread([this] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        char buf[256];
        // One read is taken as the whole request: the benchmark's line is 31 bytes, sent in a
        // single write.
        ssize_t n = ::read(c, buf, sizeof(buf));
        // The length covers 11 characters of JSON and the newline, without the terminating NUL.
        if (n > 0) (void)!::write(c, "{\"ok\":true}\n", 12);
        ::close(c);
      }
    });
    // The accept loop has no stop signal, so a join could wait forever, and destroying a joinable
    // std::thread would terminate the program.
    thread.detach();
  }
};

void BareSocketEcho(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count; static
  // keeps one server for all of them.
  static EchoServer echo;
  const std::string line = "{\"version\":17,\"action\":\"ping\"}\n";
  for (auto _ : state) {
    // Socket and connect are inside the loop, so the floor includes the cost of setting up a
    // connection.
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, echo.path.c_str(), sizeof(addr.sun_path) - 1);
    ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    (void)!::write(c, line.data(), line.size());
    char buf[64];
    benchmark::DoNotOptimize(::read(c, buf, sizeof(buf)));
    ::close(c);
  }
}

void DaemonPing(benchmark::State& state) {
  td::Request r;
  r.action = "ping";
  for (auto _ : state) {
    auto resp = td::Call(Context::background(), daemon().endpoint, r);
    // Marks the benchmark as failed, and the loop then ends instead of timing further errors.
    if (!resp) state.SkipWithError(resp.error().message().c_str());
  }
}

void DaemonStatePut(benchmark::State& state) {
  td::Request r;
  r.action = "state_put";
  r.key = "bench";
  r.value = R"({"theme":"dark","recent":["a","b","c"],"count":3})";
  for (auto _ : state) {
    auto resp = td::Call(Context::background(), daemon().endpoint, r);
    if (!resp) state.SkipWithError(resp.error().message().c_str());
  }
}

void DaemonStateGet(benchmark::State& state) {
  // Stored here so that the get finds its key even when a filter leaves DaemonStatePut out.
  td::Request put;
  put.action = "state_put";
  put.key = "bench";
  put.value = R"({"theme":"dark"})";
  (void)td::Call(Context::background(), daemon().endpoint, put);
  td::Request r;
  r.action = "state_get";
  r.key = "bench";
  for (auto _ : state) {
    auto resp = td::Call(Context::background(), daemon().endpoint, r);
    if (!resp) state.SkipWithError(resp.error().message().c_str());
  }
}

void TaskChildPing(benchmark::State& state) {
  tavrin::base::SpawnOptions o;
  // Asking for the endpoint here starts the daemon, if need be, before the timed loop.
  o.argv = {std::string(TAVRIN_BIN_DIR) + "/tavrin-agent",
            "task",
            "--endpoint",
            daemon().endpoint,
            "--action",
            "ping"};
  for (auto _ : state) {
    auto r = tavrin::base::run(o, Context::background(), 4096);
    if (!r || !r->status.success()) state.SkipWithError("task child failed");
  }
}

// Much of the work happens in other threads or processes, which the calling thread's CPU time
// would miss. The option also adds "/real_time" to the name, which Finalize relies on.
BENCHMARK(BareSocketEcho)->UseRealTime();
BENCHMARK(DaemonPing)->UseRealTime();
BENCHMARK(DaemonStatePut)->UseRealTime();
BENCHMARK(DaemonStateGet)->UseRealTime();
// A fixed count bounds the run, as each iteration starts a process.
BENCHMARK(TaskChildPing)->UseRealTime()->Iterations(200);

// Collects real time per iteration to print the ratios to the floor.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // The floor is absent when a filter excludes it; no ratios are printed then. With a floor of
    // 20,000 ns, a ping of 50,000 ns prints as 2.5x, and the floor itself as 1.0x.
    auto floor = times_.find("BareSocketEcho/real_time");
    if (floor == times_.end() || floor->second <= 0) return;
    std::printf("\nratio to a bare unix-socket exchange:\n");
    for (const auto& [name, t] : times_) {
      std::printf("  %-28s %8.1fx\n", name.c_str(), t / floor->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
