/*
 * Ends the running daemon and brings up a new one, then asks it for its version. The work has two
 * phases: the stop runs under the store's start lock, and the start goes through
 * ensure_task_daemon, which takes that same lock itself. Only the child handle and the readiness
 * cache in the shared store are changed here directly.
 */
#include "desktop/daemon_client/force_restart.h"

#include "desktop/daemon_client/agent_program.h"
#include "desktop/daemon_client/daemon_request.h"
#include "desktop/daemon_client/readiness.h"
#include "desktop/daemon_client/task_store.h"
#include "desktop/daemon_client/watchdog.h"
#include "desktop/desktop_base/child_process.h"
#include "desktop/desktop_shell/app_config.h"

namespace tavrin::daemon_client {

nlohmann::ordered_json write_local_runtime_versions(const LocalRuntimeVersions& v) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["desktopVersion"] = v.desktopVersion;
  // A missing version is written as null, not left out, so readers find both keys.
  o["daemonVersion"] =
      v.daemonVersion ? nlohmann::ordered_json(*v.daemonVersion) : nlohmann::ordered_json(nullptr);
  return o;
}

base::Result<LocalRuntimeVersions> force_restart_task_daemon(App& app) {
  auto store = task_store(app);
  {
    std::lock_guard start(store->start_lock);
    if (store->shutting_down.load()) return base::error(std::string(kShuttingDown));
    auto paths = task_daemon_paths(app);
    if (!paths) return std::unexpected(paths.error());
    // Without this, ensure_task_daemon below could answer from the cache with the daemon that was
    // just ended.
    task_daemon_cache_clear(*store, paths->endpoint);
    std::optional<base::Child> own;
    {
      // The child lock covers only taking the handle out of the store; ending the process happens
      // after it is released.
      std::lock_guard child(store->daemon_child_mu);
      own = std::move(store->daemon_child);
      store->daemon_child.reset();
    }
    if (own) desktop_base::terminate_child(*own);
    (void)stop_stale_task_daemon(paths->state_dir);
    // The stop's own result is ignored; whether a daemon process is still alive decides.
    if (auto pid = find_daemon_pid(paths->state_dir); pid && daemon_process_alive(*pid))
      return base::error("本机服务未能停止，请重试");
  }
  // Must stay outside the block above, since ensure_task_daemon locks start_lock again.
  auto endpoint = ensure_task_daemon(app, store);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto info = task_daemon_call_raw(app, *endpoint, "info", std::nullopt, std::nullopt);
  if (!info) return std::unexpected(info.error());
  return LocalRuntimeVersions{std::string(desktop_shell::kAppVersion), info->version};
}

}  // namespace tavrin::daemon_client
