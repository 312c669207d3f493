#pragma once
// The desktop's view of the daemon's background tasks (install, upgrade and
// uninstall jobs): read one, cancel one, continue a reboot-bound install,
// list them all, read one's log. Each call makes sure the daemon runs and
// sends it exactly one request through a `task` child; the desktop keeps no
// copy of any task. Failures are single texts (the daemon client's, or
// kTaskMissing); recording them is the caller's (flatten_command_result).
// Blocks the calling thread up to the request's limit; no locks of its own,
// so calls run concurrently.

#include <string>
#include <string_view>
#include <vector>

#include "desktop/daemon_client/daemon_records.h"
#include "desktop/desktop_shell/app.h"
#include "desktop/desktop_shell/command_result.h"
#include "internal/base/errors.h"

namespace tavrin::agent_management {

using desktop_shell::App;

// An answer without the task it was asked about.
inline constexpr std::string_view kTaskMissing = "后台任务不存在";

// `action` is "status", "cancel" or "continue_chatgpt_install"; the id is
// passed on even when empty.
base::Result<desktop_shell::BridgeResult> task_record_blocking(App& app, std::string_view action,
                                                               const std::string& task_id);

// Every task in the daemon's order (newest first).
base::Result<std::vector<daemon_client::DaemonTask>> task_list_blocking(App& app);

// The task's log as the daemon read it; empty when it has none.
base::Result<std::string> task_log_blocking(App& app, const std::string& task_id);

}  // namespace tavrin::agent_management
