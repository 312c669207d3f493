#pragma once
// A TempApp whose task daemon is the real tavrin-agent of this build,
// started on demand by the desktop's own client in the private HOME (a test
// using it runs in its own network namespace: the daemon binds fixed
// loopback ports). Destroying it ends the watchdog and every daemon of its
// state directory. Header-only; tests only.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "desktop/daemon_client/agent_program.h"
#include "desktop/daemon_client/task_store.h"
#include "desktop/daemon_client/watchdog.h"
#include "desktop/desktop_base/child_process.h"
#include "internal/base/process.h"
#include "testing/desktop/temp_app.h"

namespace tavrin::testing {

class LiveDaemonApp {
 public:
  LiveDaemonApp() {
    base::ignore_sigpipe();
    t_.home().apply();
    std::filesystem::create_symlink(std::filesystem::path(TAVRIN_BIN_DIR) / "tavrin-agent",
                                    t_.root() / "tavrin-agent");
    state_dir_ = daemon_client::task_daemon_paths(t_.app())->state_dir;
  }
  ~LiveDaemonApp() {
    using namespace std::chrono_literals;
    namespace dc = daemon_client;
    auto store = dc::task_store(t_.app());
    store->begin_shutdown();
    (void)store->wait_watchdog_ended(10s);
    {
      std::lock_guard lock(store->daemon_child_mu);
      if (store->daemon_child) desktop_base::terminate_child(*store->daemon_child);
    }
    for (int i = 0; i < 5 && dc::find_daemon_pid(state_dir_); ++i) {
      dc::stop_stale_task_daemon(state_dir_);
    }
  }
  LiveDaemonApp(const LiveDaemonApp&) = delete;
  LiveDaemonApp& operator=(const LiveDaemonApp&) = delete;

  desktop_shell::App& app() { return t_.app(); }
  TempApp& temp() { return t_; }

 private:
  TempApp t_;
  std::filesystem::path state_dir_;
};

}  // namespace tavrin::testing
