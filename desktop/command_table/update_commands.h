#pragma once
// The table's arms for the self-update commands: each reads its arguments
// and calls desktop/desktop_update.

#include "desktop/command_table/command_table.h"

namespace tavrin::command_table {

CommandResult desktop_update_info(App& app, const CommandArgs& args);
CommandResult desktop_download_update(App& app, const CommandArgs& args);
CommandResult desktop_install_update(App& app, const CommandArgs& args);

}  // namespace tavrin::command_table
