#pragma once
// The daemon client's shared state, one TaskStore per desktop process in
// the App's managed state: the readiness cache (the last daemon that passed
// the probe), the start lock that serialises every daemon start, restart
// and forced restart, the daemon process this desktop started, and two
// flags (watchdog started, shutting down).
//
// Lock order: start_lock, then daemon_child_mu. readiness_mu is held alone
// and briefly, never while a child or the daemon is awaited. The watchdog
// only try-locks start_lock. Flags are atomics read without a lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/daemon_client/daemon_records.h"
#include "desktop/desktop_shell/app.h"
#include "internal/base/process.h"

namespace tavrin::daemon_client {

using desktop_shell::App;

struct DaemonReadiness {
  std::string endpoint;
  std::string identity;  // daemon_identity of the probe's info answer
};

class TaskStore {
 public:
  std::mutex readiness_mu;
  std::optional<DaemonReadiness> readiness;  // guarded by readiness_mu

  std::mutex start_lock;

  std::mutex daemon_child_mu;
  std::optional<base::Child> daemon_child;  // guarded by daemon_child_mu

  std::atomic<bool> watchdog_started{false};
  std::atomic<bool> shutting_down{false};

  // Sets shutting_down for good and wakes the watchdog, which then ends.
  void begin_shutdown();
  // Sleeps up to `d`; true when shutting down (at once or meanwhile).
  bool sleep_unless_shutdown(std::chrono::milliseconds d);
  // Called by the watchdog thread as it ends.
  void watchdog_ended();
  // Waits up to `d` for a started watchdog to end; true when it has (or
  // none was started). For an orderly teardown in tests.
  bool wait_watchdog_ended(std::chrono::milliseconds d);

 private:
  std::mutex wake_mu_;
  std::condition_variable wake_;
  bool watchdog_done_ = false;  // guarded by wake_mu_
};

// The App's TaskStore, registered empty when there is none yet.
std::shared_ptr<TaskStore> task_store(App& app);

// "<startedAt or legacy>:<executable or empty>".
std::string daemon_identity(const DaemonResponse& info);

// True when the answer's version is exactly the application version and its
// executable is, canonically, the tavrin-agent helper_executable finds.
bool task_daemon_identity_matches(const App& app, const DaemonResponse& info);

// True when the cache holds this endpoint and the desktop's own daemon
// process, if it has one, still runs.
bool task_daemon_cached_ready(TaskStore& store, const std::string& endpoint);

// Drops the cached readiness when it names this endpoint.
void task_daemon_cache_clear(TaskStore& store, const std::string& endpoint);

// Whether the desktop's own daemon process runs: nullopt when there is no
// handle; false when it has exited (it is reaped then) or the query failed.
// REQUIRES: store.daemon_child_mu held.
std::optional<bool> own_daemon_running_locked(TaskStore& store);

}  // namespace tavrin::daemon_client
