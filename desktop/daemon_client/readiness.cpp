#include "desktop/daemon_client/readiness.h"

#include <chrono>
#include <thread>

#include "desktop/daemon_client/agent_program.h"
#include "desktop/daemon_client/daemon_request.h"
#include "desktop/daemon_client/watchdog.h"
#include "desktop/desktop_base/child_process.h"

namespace tavrin::daemon_client {
namespace {

using namespace std::chrono_literals;

constexpr int kOwnDaemonRounds = 20;
constexpr int kStartAttempts = 10;
constexpr int kReadyRounds = 40;

base::Result<std::string> ready(App& app, const std::shared_ptr<TaskStore>& store,
                                const std::string& endpoint) {
  ensure_task_daemon_watchdog(app, store);
  return endpoint;
}

// The list of a daemon that has just answered info and state_get failed
// only by its size or its time: years of sessions, a busy machine. That
// daemon is alive; restarting it would bring back the same list.
bool list_failed_by_size_or_time(const base::Error& err) {
  const std::string& m = err.message();
  return m.find("answer larger than") != std::string::npos ||
         m.find(desktop_base::kProbeTimedOut) != std::string::npos;
}

// Why a started daemon never passed the probe: its own last line in the
// log, else how it ended, else that it runs without answering.
std::string not_ready_cause(const std::filesystem::path& state_dir, std::uint64_t log_from,
                            const std::optional<base::ExitStatus>& ended) {
  if (std::string said = daemon_log_cause(state_dir, log_from); !said.empty()) return said;
  if (ended) return "后台服务已退出（" + ended->describe() + "）";
  return "后台服务启动后没有应答";
}

}  // namespace

bool task_daemon_protocol_ok(App& app, TaskStore& store, const std::string& endpoint) {
  auto info = task_daemon_call_raw(app, endpoint, "info", std::nullopt, std::nullopt);
  if (!info || !task_daemon_identity_matches(app, *info)) return false;
  nlohmann::json probe = {{"key", std::string(kProbeKey)}};
  if (!task_daemon_call_raw(app, endpoint, "state_get", std::nullopt, probe)) return false;
  if (auto list = task_daemon_call_raw(app, endpoint, "session_list", std::nullopt, std::nullopt);
      !list && !list_failed_by_size_or_time(list.error())) {
    return false;
  }
  std::lock_guard lock(store.readiness_mu);
  store.readiness = DaemonReadiness{endpoint, daemon_identity(*info)};
  return true;
}

base::Result<std::string> ensure_task_daemon(App& app) {
  return ensure_task_daemon(app, task_store(app));
}

base::Result<std::string> ensure_task_daemon(App& app, const std::shared_ptr<TaskStore>& store) {
  TaskStore& s = *store;
  if (s.shutting_down.load()) return base::error(std::string(kShuttingDown));
  auto paths = task_daemon_paths(app);
  if (!paths) return std::unexpected(paths.error());
  const std::string& endpoint = paths->endpoint;

  std::lock_guard start(s.start_lock);
  if (task_daemon_cached_ready(s, endpoint)) return ready(app, store, endpoint);
  if (task_daemon_protocol_ok(app, s, endpoint)) return ready(app, store, endpoint);
  if (auto made = make_state_dir(paths->state_dir); !made) return std::unexpected(made.error());

  {
    std::lock_guard child(s.daemon_child_mu);
    if (task_daemon_protocol_ok(app, s, endpoint)) return ready(app, store, endpoint);
    if (s.daemon_child) {
      // Our own daemon may still be coming up: give it a moment.
      auto st = s.daemon_child->try_wait();
      if (st && !*st) {
        for (int round = 0; round < kOwnDaemonRounds; ++round) {
          if (task_daemon_protocol_ok(app, s, endpoint)) return ready(app, store, endpoint);
          if (!s.daemon_child) break;
          auto again = s.daemon_child->try_wait();
          if (!again || *again) break;
          std::this_thread::sleep_for(50ms);
        }
      }
      if (s.daemon_child) {
        desktop_base::terminate_child(*s.daemon_child);
        s.daemon_child.reset();
      }
    }
    task_daemon_cache_clear(s, endpoint);
  }

  (void)stop_stale_task_daemon(paths->state_dir);

  std::lock_guard child(s.daemon_child_mu);
  // What the daemon writes from here on is this start's: its cause when it
  // never becomes ready.
  const std::uint64_t log_from = daemon_log_size(paths->state_dir);
  if (!s.daemon_child) {
    if (s.shutting_down.load()) return base::error(std::string(kShuttingDown));
    std::optional<base::Error> last;
    for (int attempt = 0; attempt < kStartAttempts && !s.daemon_child; ++attempt) {
      auto spawned = spawn_task_daemon(app, endpoint, paths->state_dir);
      if (spawned) {
        const pid_t pid = spawned->pid();
        s.daemon_child = std::move(*spawned);
        (void)persist_daemon_endpoint(paths->state_dir, endpoint, pid);
        break;
      }
      last = spawned.error();
      std::this_thread::sleep_for(100ms);
      if (attempt + 1 < kStartAttempts && s.shutting_down.load())
        return base::error(std::string(kShuttingDown));
    }
    if (!s.daemon_child) {
      if (last) return std::unexpected(*last);
      return base::error("后台任务服务启动失败");
    }
  }

  for (int round = 0; round <= kReadyRounds; ++round) {
    // A daemon seen ended before a probe gets that probe as its last: each
    // probe is a child process, and every command waits behind this start.
    const bool ended = s.daemon_child && s.daemon_child->peek_exit().value_or(std::nullopt);
    if (task_daemon_protocol_ok(app, s, endpoint)) return ready(app, store, endpoint);
    if (ended) break;
    if (round < kReadyRounds) std::this_thread::sleep_for(50ms);
  }
  std::optional<base::ExitStatus> ended;
  if (s.daemon_child) {
    if (auto st = s.daemon_child->peek_exit(); st && *st) ended = **st;
    desktop_base::terminate_child(*s.daemon_child);
    s.daemon_child.reset();
  }
  task_daemon_cache_clear(s, endpoint);
  return base::error("后台任务服务未能就绪：" + not_ready_cause(paths->state_dir, log_from, ended));
}

}  // namespace tavrin::daemon_client
