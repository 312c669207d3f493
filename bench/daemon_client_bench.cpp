// The desktop's daemon_state_get (one `tavrin-agent task` child per call,
// child start included) beside the daemon's own state_get over its socket
// (one in-process round trip), against the same real daemon that the
// desktop code started, in one run. Runs in a network namespace of its own
// (the daemon binds fixed loopback ports): it re-executes itself under
// testing/netns_run.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/netns.h"
#include "desktop/daemon_client/agent_program.h"
#include "desktop/daemon_client/daemon_state.h"
#include "desktop/daemon_client/readiness.h"
#include "desktop/daemon_client/task_store.h"
#include "desktop/daemon_client/watchdog.h"
#include "desktop/desktop_base/child_process.h"
#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/taskdaemon/client.h"

namespace fs = std::filesystem;
using namespace tavrin;
using Clock = std::chrono::steady_clock;

namespace {

// Starts a task daemon through the desktop's own client code in a throwaway home, stores one key,
// then times two loops that read it back, one through the desktop call and one straight over the
// socket. A failed start or put skips the timing but does not return early. Failures are collected
// in rc, so control still reaches the shutdown steps and the removal of the directory.
double micros_per_call(Clock::time_point start, int n) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes first because the program starts again from the top of main under the runner, and work
  // done before it would be done twice.
  bench::run_in_own_netns();
  (void)argc;
  (void)argv;
  base::ignore_sigpipe();
  char tmpl[] = "/tmp/tavrin-client-bench-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  fs::create_directories(root / "home");
  // Set before the app exists, so that lookups through these variables land under the temporary
  // root and not in the user's home.
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "home").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "home").c_str(), 1);
  // The app's resource directory is this same root, so the link places the built agent there
  // without a copy.
  fs::create_symlink(fs::path(TAVRIN_BIN_DIR) / "tavrin-agent", root / "tavrin-agent");
  desktop_shell::AppDirs dirs;
  dirs.data = root / "data";
  dirs.log = root / "logs";
  dirs.cache = root / "cache";
  dirs.resource = root;
  desktop_shell::App app(std::move(dirs));

  int rc = 0;
  auto store = daemon_client::task_store(app);
  auto endpoint = daemon_client::ensure_task_daemon(app, store);
  if (!endpoint) {
    std::fprintf(stderr, "daemon not ready: %s\n", endpoint.error().message().c_str());
    rc = 1;
  } else if (auto put = daemon_client::task_daemon_state_put(app, "bench", {{"a", 1}}); !put) {
    std::fprintf(stderr, "state_put: %s\n", put.error().message().c_str());
    rc = 1;
  } else {
    constexpr int kDesktopCalls = 200, kDirectCalls = 2000;
    // Ten untimed calls keep first-use costs out of the figure; their results are dropped because
    // the timed loop checks its own.
    for (int i = 0; i < 10; ++i) (void)daemon_client::task_daemon_state_get(app, "bench");
    auto start = Clock::now();
    for (int i = 0; i < kDesktopCalls; ++i) {
      // A failed call still counts in the divisor; the figure is printed, but the exit status
      // becomes 1.
      if (!daemon_client::task_daemon_state_get(app, "bench")) rc = 1;
    }
    // For example, 200 calls in 0.5 s give 500,000 / 200 = 2,500 us per call.
    const double desktop_us = micros_per_call(start, kDesktopCalls);

    taskdaemon::Request req;
    req.action = "state_get";
    req.key = "bench";
    auto ctx = base::Context::background();
    for (int i = 0; i < 50; ++i) (void)taskdaemon::Call(ctx, *endpoint, req);
    start = Clock::now();
    for (int i = 0; i < kDirectCalls; ++i) {
      if (!taskdaemon::Call(ctx, *endpoint, req)) rc = 1;
    }
    const double direct_us = micros_per_call(start, kDirectCalls);

    std::printf("desktop daemon_state_get (task child per call): %8.1f us/call\n", desktop_us);
    std::printf("daemon state_get over its socket (reference):   %8.1f us/call\n", direct_us);
    std::printf("ratio desktop/reference: %.1fx\n", desktop_us / direct_us);
  }

  // Shutdown is announced before the child is terminated. The wait for the watchdog is bounded and
  // its result dropped, so a slow one delays the cleanup by about 10 s at most.
  store->begin_shutdown();
  (void)store->wait_watchdog_ended(std::chrono::seconds(10));
  {
    std::lock_guard lock(store->daemon_child_mu);
    if (store->daemon_child) desktop_base::terminate_child(*store->daemon_child);
  }
  // Works from the state directory and not from the child handle, so it is tried even when the
  // store holds no child.
  if (auto paths = daemon_client::task_daemon_paths(app))
    (void)daemon_client::stop_stale_task_daemon(paths->state_dir);
  std::error_code ec;
  // With an error_code, a failed removal neither throws nor changes rc.
  fs::remove_all(root, ec);
  return rc;
}
