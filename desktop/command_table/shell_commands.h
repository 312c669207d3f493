#pragma once
// The table's arms for the desktop shell's commands: each reads its
// arguments and calls the shell's function (desktop/desktop_shell).

#include "desktop/command_table/command_table.h"

namespace tavrin::command_table {

CommandResult host_system_info(App& app, const CommandArgs& args);
CommandResult device_identity(App& app, const CommandArgs& args);
CommandResult open_external_url(App& app, const CommandArgs& args);
CommandResult diagnostics_settings(App& app, const CommandArgs& args);
CommandResult set_diagnostics_enabled(App& app, const CommandArgs& args);
CommandResult open_log_directory(App& app, const CommandArgs& args);
CommandResult record_client_diagnostic(App& app, const CommandArgs& args);
CommandResult queue_client_diagnostic(App& app, const CommandArgs& args);
CommandResult diagnostics_pending(App& app, const CommandArgs& args);
CommandResult diagnostics_ack(App& app, const CommandArgs& args);

}  // namespace tavrin::command_table
