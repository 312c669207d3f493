#pragma once
// The table's arms for the shared router, the routing actions, the API
// catalog refresh and the local runtime versions: each reads its arguments
// and makes one daemon request through the daemon client.

#include "desktop/command_table/command_table.h"
#include "desktop/desktop_shell/arg_reader.h"

namespace tavrin::command_table {

CommandResult agent_api_proxy_start(App& app, const CommandArgs& args);
CommandResult agent_api_proxy_stop(App& app, const CommandArgs& args);
CommandResult agent_api_proxy_clear_all(App& app, const CommandArgs& args);
CommandResult agent_api_proxy_status(App& app, const CommandArgs& args);
CommandResult api_catalog_refresh(App& app, const CommandArgs& args);
CommandResult routing_command(App& app, const CommandArgs& args);
CommandResult local_runtime_versions(App& app, const CommandArgs& args);

}  // namespace tavrin::command_table
