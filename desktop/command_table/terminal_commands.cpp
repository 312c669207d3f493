#include "desktop/command_table/terminal_commands.h"

#include "desktop/desktop_shell/diagnostics.h"
#include "desktop/terminal_sessions/system_terminal.h"

namespace tavrin::command_table {

namespace ts = terminal_sessions;
using nlohmann::ordered_json;

CommandResult session_open_system_terminal(App& app, const CommandArgs& a) {
  ArgReader r("session_open_system_terminal", a);
  std::string session_id = r.text("sessionId");
  if (!r) return r.failure();
  auto opened = ts::open_system_terminal(app, session_id);
  if (!opened) {
    desktop_shell::record_native_diagnostic_context(app, "", session_id, "session-open-terminal",
                                                    "session_attach_failed", "system-terminal",
                                                    "打开系统终端失败", opened.error().message());
    return std::unexpected(opened.error());
  }
  return ordered_json(nullptr);
}

CommandResult terminal_settings(App& app, const CommandArgs&) {
  return ts::terminal_settings_json(ts::terminal_settings_inner(app));
}

CommandResult set_terminal_preference(App& app, const CommandArgs& a) {
  ArgReader r("set_terminal_preference", a);
  std::string id = r.text("terminalId");
  if (!r) return r.failure();
  auto settings = ts::set_terminal_preference(app, id);
  if (!settings) return std::unexpected(settings.error());
  return ts::terminal_settings_json(*settings);
}

}  // namespace tavrin::command_table
