#include "desktop/command_table/shell_commands.h"

#include "desktop/command_table/arg_reader.h"

namespace tavrin::command_table {
namespace {
std::unexpected<std::string> not_available() { return std::unexpected(std::string(kNotAvailable)); }
}  // namespace

CommandOutcome host_system_info(App&, const CommandArgs&) { return not_available(); }
CommandOutcome device_identity(App&, const CommandArgs&) { return not_available(); }
CommandOutcome open_external_url(App&, const CommandArgs& a) {
  ArgReader r("open_external_url", a);
  r.text("url");
  if (!r) return r.failure();
  return not_available();
}
CommandOutcome diagnostics_settings(App&, const CommandArgs&) { return not_available(); }
CommandOutcome set_diagnostics_enabled(App&, const CommandArgs& a) {
  ArgReader r("set_diagnostics_enabled", a);
  r.boolean("enabled");
  if (!r) return r.failure();
  return not_available();
}
CommandOutcome open_log_directory(App&, const CommandArgs&) { return not_available(); }
CommandOutcome record_client_diagnostic(App&, const CommandArgs& a) {
  ArgReader r("record_client_diagnostic", a);
  r.value("event");
  if (!r) return r.failure();
  return not_available();
}
CommandOutcome queue_client_diagnostic(App&, const CommandArgs& a) {
  ArgReader r("queue_client_diagnostic", a);
  r.value("event");
  if (!r) return r.failure();
  return not_available();
}
CommandOutcome diagnostics_pending(App&, const CommandArgs&) { return not_available(); }
CommandOutcome diagnostics_ack(App&, const CommandArgs& a) {
  ArgReader r("diagnostics_ack", a);
  r.usize("count");
  if (!r) return r.failure();
  return not_available();
}
CommandOutcome desktop_update_info(App&, const CommandArgs&) { return not_available(); }

}  // namespace tavrin::command_table
