#include "desktop/command_table/agent_commands.h"

#include "desktop/agent_management/agent_status.h"

namespace tavrin::command_table {

namespace am = agent_management;

// The list of snapshots, every key written. The check's own failures (and
// a crash of it) come back as its text, already recorded.
CommandResult agent_status(App& app, const CommandArgs& a) {
  ArgReader r("agent_status", a);
  std::string url = r.text("platformApiUrl");
  std::optional<std::string> token = r.optional_text("accessToken");
  bool force = r.optional_boolean("force").value_or(false);
  if (!r) return r.failure();
  auto snapshots = am::agent_status(app, url, token, force);
  if (!snapshots) return std::unexpected(snapshots.error());
  return base::strict::to_value(*snapshots);
}

}  // namespace tavrin::command_table
