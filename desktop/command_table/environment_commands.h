#pragma once
// The table's arms for the Agent environment and configuration commands:
// each reads its arguments and runs the work of desktop/agent_environment.

#include "desktop/command_table/command_table.h"

namespace tavrin::command_table {

CommandResult environment_check(App& app, const CommandArgs& args);
CommandResult agent_preflight(App& app, const CommandArgs& args);
CommandResult execute_api_config_script(App& app, const CommandArgs& args);
CommandResult finish_api_config_script(App& app, const CommandArgs& args);
CommandResult apply_runtime_config_files(App& app, const CommandArgs& args);
CommandResult api_reachability_check(App& app, const CommandArgs& args);
CommandResult agent_config_read(App& app, const CommandArgs& args);
CommandResult agent_config_write(App& app, const CommandArgs& args);
CommandResult agent_config_write_raw(App& app, const CommandArgs& args);

}  // namespace tavrin::command_table
