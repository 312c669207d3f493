/*
 * Implements the shared state behind daemon starts: shutdown signalling for the watchdog, the
 * readiness cache and the check on the desktop's own child. Sleepers and teardown share one
 * condition variable under wake_mu_, each waiting on its own flag. The cache and the child have
 * separate mutexes, which are taken here one after the other and not nested.
 */
#include "desktop/daemon_client/task_store.h"

#include <filesystem>

#include "desktop/daemon_client/agent_program.h"
#include "desktop/desktop_shell/app_config.h"
#include "desktop/desktop_shell/app_paths.h"

namespace tavrin::daemon_client {

void TaskStore::begin_shutdown() {
  {
    // The flag is atomic, yet it is set under the mutex: otherwise a sleeper that had just tested
    // it, but not yet blocked, could miss the notification and sleep its full time.
    std::lock_guard lock(wake_mu_);
    shutting_down.store(true);
  }
  wake_.notify_all();
}

bool TaskStore::sleep_unless_shutdown(std::chrono::milliseconds d) {
  std::unique_lock lock(wake_mu_);
  return wake_.wait_for(lock, d, [&] { return shutting_down.load(); });
}

void TaskStore::watchdog_ended() {
  {
    std::lock_guard lock(wake_mu_);
    watchdog_done_ = true;
  }
  wake_.notify_all();
}

bool TaskStore::wait_watchdog_ended(std::chrono::milliseconds d) {
  if (!watchdog_started.load()) return true;
  std::unique_lock lock(wake_mu_);
  return wake_.wait_for(lock, d, [&] { return watchdog_done_; });
}

std::shared_ptr<TaskStore> task_store(App& app) {
  if (auto store = app.state<TaskStore>()) return store;
  app.manage(std::make_shared<TaskStore>());
  return app.state<TaskStore>();
}

// With neither field present the result is "legacy:".
std::string daemon_identity(const DaemonResponse& info) {
  return info.startedAt.value_or("legacy") + ":" + info.executable.value_or("");
}

bool task_daemon_identity_matches(const App& app, const DaemonResponse& info) {
  if (!info.version || *info.version != desktop_shell::kAppVersion) return false;
  auto helper = helper_executable(app);
  if (!helper || !info.executable) return false;
  return std::filesystem::path(desktop_shell::canonical_runtime_path(*helper)) ==
         std::filesystem::path(desktop_shell::canonical_runtime_path(*info.executable));
}

std::optional<bool> own_daemon_running_locked(TaskStore& store) {
  if (!store.daemon_child) return std::nullopt;
  auto st = store.daemon_child->try_wait();
  return st && !*st;
}

bool task_daemon_cached_ready(TaskStore& store, const std::string& endpoint) {
  {
    std::lock_guard lock(store.readiness_mu);
    if (!store.readiness || store.readiness->endpoint != endpoint) return false;
  }
  std::lock_guard lock(store.daemon_child_mu);
  // With no child handle the cached answer stands, since the daemon may have been started by
  // another process.
  return own_daemon_running_locked(store).value_or(true);
}

void task_daemon_cache_clear(TaskStore& store, const std::string& endpoint) {
  std::lock_guard lock(store.readiness_mu);
  if (store.readiness && store.readiness->endpoint == endpoint) store.readiness.reset();
}

}  // namespace tavrin::daemon_client
