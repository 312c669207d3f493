#pragma once
// The table's arms for the daemon client's commands: each reads its
// arguments and runs the client's work (desktop/daemon_client), shaping
// failures into the command's answer and its diagnostic.

#include "desktop/command_table/command_table.h"

namespace tavrin::command_table {

CommandResult daemon_state_get(App& app, const CommandArgs& args);
CommandResult daemon_state_put(App& app, const CommandArgs& args);
CommandResult force_restart_task_daemon(App& app, const CommandArgs& args);

}  // namespace tavrin::command_table
