#pragma once
// A daemon task as the interface shows it: daemon_task_result words one
// DaemonTask as the common command result. Runs on the caller's thread; no
// locks of its own.

#include "desktop/daemon_client/daemon_records.h"
#include "desktop/desktop_shell/app.h"
#include "desktop/desktop_shell/command_result.h"

namespace tavrin::daemon_client {

using desktop_shell::App;

// Done for a final status, ok only for "completed", a Chinese progress
// sentence or failure summary from the task's log, and a snapshot of the
// task's Agent. Reads the task log and the settings afresh; never fails.
desktop_shell::BridgeResult daemon_task_result(const App& app, const DaemonTask& task);

}  // namespace tavrin::daemon_client
