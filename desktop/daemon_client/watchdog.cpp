/*
 * Runs a detached thread that wakes every two seconds, asks the daemon for its info when the cache
 * does not settle the matter, and replaces the daemon after repeated failures. A cycle holds
 * start_lock from beginning to end, so it cannot overlap another start. Replacement ends the
 * desktop's own child if there is one, stops a daemon found for the same state directory, then
 * spawns a new one. A process is signalled as that daemon only after its owner, executable name
 * and arguments have matched.
 */
#include "desktop/daemon_client/watchdog.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "desktop/daemon_client/agent_program.h"
#include "desktop/daemon_client/daemon_request.h"
#include "desktop/desktop_base/child_process.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/platform/proc.h"

namespace tavrin::daemon_client {
namespace {

using namespace std::chrono_literals;

constexpr auto kPeriod = 2000ms;
// For a cached daemon that is not the desktop's own child, 14 cycles pass without a request and
// the 15th asks: 15 × 2 s, about every 30 seconds.
constexpr std::uint8_t kCyclesBetweenChecks = 15;
constexpr std::uint8_t kFailuresToRestart = 3;
constexpr std::uint8_t kFailuresToRestartOwn = 5;

// Stops at 255, because wrapping to 0 would make a long run of failures look like none.
std::uint8_t saturating_inc(std::uint8_t v) {
  return v == 255 ? v : static_cast<std::uint8_t>(v + 1);
}

std::string state_dir_text(const std::filesystem::path& state_dir) {
  return base::to_valid_utf8_lossy(state_dir.string());
}

// Linux adds " (deleted)" to the executable link of a process whose file was removed or replaced,
// so a daemon still running after an update is recognised: "/opt/tavrin-agent (deleted)" is read
// as "tavrin-agent".
bool is_agent_executable(std::string exe) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  std::string_view name = exe;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return name == "tavrin-agent" || name.starts_with("tavrin-agent-");
}

// Waits up to `limit` for the process to be gone; true when it is.
bool wait_gone(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Tested before the deadline, so even a zero limit looks at the process once.
    if (!daemon_process_alive(pid)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// The signal to the group the daemon leads, then to it, through a pidfd
// where there is one so a pid reused meanwhile is not hit.
void signal_daemon(int pidfd, pid_t pid, int sig) {
  (void)::kill(-pid, sig);
  if (pidfd >= 0)
    (void)::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
  else
    (void)::kill(pid, sig);
}

// One watchdog cycle after the sleep. The counters live in the thread.
struct WatchdogState {
  std::optional<std::string> last_identity;
  std::uint8_t failures = 0;
  std::uint8_t cycles_since_check = 0;
};

// Returns false when the thread must end.
bool watchdog_cycle(App& app, TaskStore& store, WatchdogState& w) {
  // If another thread is starting or restarting the daemon, the cycle is skipped with its counters
  // unchanged.
  std::unique_lock start(store.start_lock, std::try_to_lock);
  if (!start.owns_lock()) return true;
  auto paths = task_daemon_paths(app);
  if (!paths) return true;

  if (task_daemon_cached_ready(store, paths->endpoint)) {
    w.cycles_since_check = saturating_inc(w.cycles_since_check);
    bool running;
    {
      std::lock_guard child(store.daemon_child_mu);
      // No handle counts as not running here, unlike in task_daemon_cached_ready, so that a daemon
      // started elsewhere still gets its periodic info request.
      running = own_daemon_running_locked(store).value_or(false);
    }
    if (running || w.cycles_since_check < kCyclesBetweenChecks) {
      w.failures = 0;
      return true;
    }
  }

  auto info = task_daemon_call_raw(app, paths->endpoint, "info", std::nullopt, std::nullopt);
  if (info && task_daemon_identity_matches(app, *info)) {
    std::string identity = daemon_identity(*info);
    // A changed identity is only logged; the new daemon passed the check and is accepted.
    if (w.last_identity && *w.last_identity != identity) {
      std::fprintf(stderr, "Tavrin daemon identity changed while Desktop is running: %s -> %s\n",
                   w.last_identity->c_str(), identity.c_str());
      std::fflush(stderr);
    }
    w.last_identity = std::move(identity);
    w.cycles_since_check = 0;
    w.failures = 0;
    return true;
  }
  w.failures = saturating_inc(w.failures);
  w.cycles_since_check = 0;
  if (w.failures < kFailuresToRestart) return true;

  {
    std::lock_guard child(store.daemon_child_mu);
    if (store.daemon_child) {
      auto st = store.daemon_child->try_wait();
      bool running = st && !*st;
      // A child that still runs may just be slow, so it is given until the fifth failure; one that
      // has exited is replaced at the third.
      if (running && w.failures < kFailuresToRestartOwn) return true;
      desktop_base::terminate_child(*store.daemon_child);
      store.daemon_child.reset();
    }
  }
  (void)stop_stale_task_daemon(paths->state_dir);
  // The mutex was released during the stop, which can wait 1.5 s and then another 1 s, and is
  // taken again for the spawn and the new handle.
  std::lock_guard child(store.daemon_child_mu);
  if (store.shutting_down.load()) return false;
  auto spawned = spawn_task_daemon(app, paths->endpoint, paths->state_dir);
  // A failed spawn leaves the failure count at or above the limit, so the next failed check tries
  // again without a fresh count.
  if (spawned) {
    store.daemon_child = std::move(*spawned);  // a handle still there is dropped unsignalled
    w.failures = 0;
  }
  return true;
}

}  // namespace

void ensure_task_daemon_watchdog(App& app, const std::shared_ptr<TaskStore>& store) {
  bool expected = false;
  // The exchange lets one caller per store start the thread. The flag stays set even if thread
  // creation fails, so no later call retries.
  if (!store->watchdog_started.compare_exchange_strong(expected, true)) return;
  try {
    // The store is shared with the thread, but the App is captured by reference and must outlive
    // it; begin_shutdown followed by wait_watchdog_ended lets a teardown see to that.
    std::thread([&app, store] { task_daemon_watchdog(app, store); }).detach();
  } catch (const std::system_error&) {
    // No watchdog in this process; commands still start the daemon on demand.
    store->watchdog_ended();
  }
}

void task_daemon_watchdog(App& app, const std::shared_ptr<TaskStore>& store) {
  WatchdogState state;
  while (!store->shutting_down.load()) {
    if (store->sleep_unless_shutdown(kPeriod)) break;
    try {
      if (!watchdog_cycle(app, *store, state)) break;
    } catch (...) {
      // A failed cycle is dropped like every other watchdog error.
    }
  }
  store->watchdog_ended();
}

bool daemon_process_alive(pid_t pid) { return platform::process_alive(pid); }

bool daemon_pid_matches(pid_t pid, const std::filesystem::path& state_dir) {
  // Callers go on to signal -pid, where 1 would become kill(-1), which addresses every process the
  // user may signal.
  if (pid < 2 || pid == ::getpid()) return false;
  auto uid = platform::process_uid(pid);
  if (!uid || *uid != ::getuid()) return false;
  auto exe = platform::process_exe(pid);
  if (!exe || !is_agent_executable(*exe)) return false;
  auto argv = platform::process_cmdline(pid);
  if (!argv || argv->size() < 2) return false;
  const std::string dir = state_dir_text(state_dir);
  bool daemon = false, names_dir = false;
  for (std::size_t i = 1; i < argv->size(); ++i) {
    const std::string& a = (*argv)[i];
    daemon = daemon || a == "daemon";
    // A separate argument equal to the directory is enough, which covers "--state-dir /x" as well
    // as the two joined forms.
    names_dir = names_dir || a == dir || a == "--state-dir=" + dir || a == "-state-dir=" + dir;
  }
  return daemon && names_dir;
}

std::optional<pid_t> find_daemon_pid(const std::filesystem::path& state_dir) {
  for (pid_t pid : platform::list_pids()) {
    if (daemon_pid_matches(pid, state_dir)) return pid;
  }
  return std::nullopt;
}

bool stop_stale_task_daemon(const std::filesystem::path& state_dir) {
  std::optional<pid_t> candidate;
  if (auto record = read_daemon_endpoint(state_dir); record && record->pid >= 2) {
    auto pid = static_cast<pid_t>(record->pid);
    if (daemon_pid_matches(pid, state_dir)) candidate = pid;
  }
  if (!candidate) candidate = find_daemon_pid(state_dir);
  if (!candidate) return false;
  const pid_t pid = *candidate;
  // The pidfd pins one process, and matching again after opening it rules out a pid reused since
  // the first check. Where the call is unsupported it gives -1 and signal_daemon uses kill.
  base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!daemon_pid_matches(pid, state_dir)) return false;

  signal_daemon(pidfd.get(), pid, SIGTERM);
  if (!wait_gone(pid, 1500ms)) {
    signal_daemon(pidfd.get(), pid, SIGKILL);
    (void)wait_gone(pid, 1000ms);
  }
  // The socket, lock and endpoint files stay if the process survived, since it may still be using
  // them.
  if (daemon_process_alive(pid)) return false;
  for (auto name :
       {std::string(kSocketName), std::string(kSocketName) + ".lock", std::string(kEndpointFile)}) {
    (void)::unlink((state_dir / name).c_str());
  }
  return true;
}

}  // namespace tavrin::daemon_client
