#pragma once
// The table's arms for Agent management's commands: each reads its
// arguments and runs the work of desktop/agent_management, which records
// its own diagnostics.

#include "desktop/command_table/command_table.h"

namespace tavrin::command_table {

CommandResult agent_status(App& app, const CommandArgs& args);

}  // namespace tavrin::command_table
