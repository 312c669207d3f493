#pragma once
// The table's arms for the terminal commands: the in-app stream, one
// direct read of a session host's output, the user's terminal application
// and its choice, and opening a session in it.

#include "desktop/command_table/command_table.h"

namespace tavrin::command_table {

CommandResult session_stream_start(App& app, const CommandArgs& args);
CommandResult session_stream_close(App& app, const CommandArgs& args);
CommandResult session_write(App& app, const CommandArgs& args);
CommandResult session_resize(App& app, const CommandArgs& args);
CommandResult session_attach(App& app, const CommandArgs& args);
CommandResult session_open_system_terminal(App& app, const CommandArgs& args);
CommandResult terminal_settings(App& app, const CommandArgs& args);
CommandResult set_terminal_preference(App& app, const CommandArgs& args);

}  // namespace tavrin::command_table
