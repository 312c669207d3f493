#pragma once
// The table's arms for the session commands: each reads its arguments,
// runs the work of desktop/terminal_sessions and words its failures (and,
// for most, records them as client diagnostics).

#include "desktop/command_table/command_table.h"

namespace tavrin::command_table {

CommandResult session_list(App& app, const CommandArgs& args);
CommandResult session_list_page(App& app, const CommandArgs& args);
CommandResult session_recovery_index(App& app, const CommandArgs& args);
CommandResult session_bind_native_id(App& app, const CommandArgs& args);
CommandResult session_rename(App& app, const CommandArgs& args);
CommandResult session_open_directory(App& app, const CommandArgs& args);
CommandResult session_stop(App& app, const CommandArgs& args);
CommandResult session_restart(App& app, const CommandArgs& args);
CommandResult pick_working_directory(App& app, const CommandArgs& args);
CommandResult default_working_directory(App& app, const CommandArgs& args);

}  // namespace tavrin::command_table
