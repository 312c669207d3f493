#pragma once
// The table's arms for Agent management's commands: each reads its
// arguments and runs the work of desktop/agent_management, which records
// its own diagnostics.

#include "desktop/command_table/command_table.h"

namespace tavrin::command_table {

CommandResult agent_action(App& app, const CommandArgs& args);
CommandResult agent_status(App& app, const CommandArgs& args);
CommandResult agent_runtime_list(App& app, const CommandArgs& args);
CommandResult agent_offerings(App& app, const CommandArgs& args);
CommandResult refresh_agent_runtime_cache(App& app, const CommandArgs& args);

// The background tasks of the daemon.
CommandResult agent_task_status(App& app, const CommandArgs& args);
CommandResult agent_task_cancel(App& app, const CommandArgs& args);
CommandResult agent_task_continue_chatgpt_install(App& app, const CommandArgs& args);
CommandResult agent_task_list(App& app, const CommandArgs& args);
CommandResult agent_task_log(App& app, const CommandArgs& args);

}  // namespace tavrin::command_table
