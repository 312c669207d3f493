#pragma once
// Replacing the task daemon on the user's demand: every daemon of the
// state directory (the one this desktop started and any stale one) is
// ended, a new one made ready through ensure_task_daemon, and the versions
// answered. Unlike the watchdog it fails when the old daemon will not stop.
// Blocking; runs after any start in progress (it takes the start lock).

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/desktop_shell/app.h"
#include "internal/base/errors.h"

namespace tavrin::daemon_client {

using desktop_shell::App;

struct LocalRuntimeVersions {
  std::string desktopVersion;
  std::optional<std::string> daemonVersion;  // null when info gave none
};

// {"desktopVersion":…,"daemonVersion":…}, both keys, in that order.
nlohmann::ordered_json write_local_runtime_versions(const LocalRuntimeVersions& versions);

// Failures: "Tavrin 正在退出", the data directory's text, "本机服务未能停止，
// 请重试" (a daemon of the state directory is still alive after the stop),
// the texts of ensure_task_daemon and of the `info` request.
base::Result<LocalRuntimeVersions> force_restart_task_daemon(App& app);

}  // namespace tavrin::daemon_client
