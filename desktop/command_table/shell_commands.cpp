/*
 * Connects the command table to the desktop shell's functions for host details, links, logs and
 * diagnostics. Commands with arguments read them through ArgReader and return its failure before
 * the shell is called. The shell's result then goes through one of the answer overloads, picked by
 * its type, which gives every command the same ordered JSON or error. The calls are made directly,
 * without a worker.
 */
#include "desktop/command_table/shell_commands.h"

#include "desktop/desktop_shell/app_config.h"
#include "desktop/desktop_shell/arg_reader.h"
#include "desktop/desktop_shell/device_identity.h"
#include "desktop/desktop_shell/diagnostics.h"
#include "desktop/desktop_shell/host_info.h"
#include "desktop/desktop_shell/opener.h"
#include "internal/base/strict_json.h"

namespace tavrin::command_table {
namespace {

namespace shell = desktop_shell;
using nlohmann::ordered_json;

// A shell outcome as the command's answer; a value-less success is null.
CommandResult answer(const base::Result<void>& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return ordered_json(nullptr);
}
// Takes the result by value so that the JSON can be moved out and not copied.
CommandResult answer(base::Result<ordered_json> outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return std::move(*outcome);
}
// Plain json has a different type from the answer and is converted. With this overload a shell
// function may return either kind without a change in its command.
CommandResult answer(base::Result<nlohmann::json> outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return base::strict::to_ordered(*outcome);
}

}  // namespace

CommandResult host_system_info(App& app, const CommandArgs&) {
  return answer(shell::host_system_info(app));
}

CommandResult device_identity(App& app, const CommandArgs&) {
  return answer(shell::device_identity(app));
}

CommandResult open_external_url(App& app, const CommandArgs& a) {
  ArgReader r("open_external_url", a);
  auto url = r.text("url");
  if (!r) return r.failure();
  return answer(shell::open_external_url(app, url));
}

// Needs no answer(): what the shell returns already converts to a CommandResult.
CommandResult diagnostics_settings(App& app, const CommandArgs&) {
  return shell::diagnostics_settings(app);
}

// The flag must be present and readable as a boolean, or the setting is left as it was.
CommandResult set_diagnostics_enabled(App& app, const CommandArgs& a) {
  ArgReader r("set_diagnostics_enabled", a);
  bool enabled = r.boolean("enabled");
  if (!r) return r.failure();
  return answer(shell::set_diagnostics_enabled(app, enabled));
}

CommandResult open_log_directory(App& app, const CommandArgs&) {
  return answer(shell::open_log_directory(app));
}

// The event is read as a raw JSON value, so this command checks that it can be read and leaves its
// fields to the shell function.
CommandResult record_client_diagnostic(App& app, const CommandArgs& a) {
  ArgReader r("record_client_diagnostic", a);
  auto event = r.value("event");
  if (!r) return r.failure();
  return answer(shell::record_client_diagnostic(app, event));
}

// Reads the same argument as record_client_diagnostic but hands the event to the queue.
CommandResult queue_client_diagnostic(App& app, const CommandArgs& a) {
  ArgReader r("queue_client_diagnostic", a);
  auto event = r.value("event");
  if (!r) return r.failure();
  return answer(shell::queue_client_diagnostic(app, event));
}

CommandResult diagnostics_pending(App& app, const CommandArgs&) {
  return answer(shell::diagnostics_pending(app));
}

// Goes with diagnostics_pending: the caller fetches the pending events and then acknowledges a
// number of them. The count is passed on as read, without a comparison with the pending list here.
CommandResult diagnostics_ack(App& app, const CommandArgs& a) {
  ArgReader r("diagnostics_ack", a);
  auto count = r.usize("count");
  if (!r) return r.failure();
  return answer(shell::diagnostics_ack(app, count));
}

}  // namespace tavrin::command_table
