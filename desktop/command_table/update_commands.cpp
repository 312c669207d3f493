/*
 * The handlers pass the self-update commands on to desktop_update. Where there are arguments, all
 * are read before the reader is tested, so neither a download nor an install starts on bad input.
 * Errors go back unchanged, with no diagnostic recorded here.
 */
#include "desktop/command_table/update_commands.h"

#include "desktop/desktop_shell/arg_reader.h"
#include "desktop/desktop_update/desktop_update.h"

namespace tavrin::command_table {

CommandResult desktop_update_info(App& app, const CommandArgs&) {
  return desktop_update::desktop_update_info(app);
}

CommandResult desktop_download_update(App& app, const CommandArgs& a) {
  ArgReader r("desktop_download_update", a);
  auto urls = r.text_list("urls");
  auto version = r.text("targetVersion");
  auto channel = r.channel("onProgress");
  if (!r) return r.failure();
  auto installer = desktop_update::desktop_download_update(app, urls, version,
                                                           desktop_shell::Channel(&app, channel));
  if (!installer) return std::unexpected(installer.error());
  // The value may be moved out because the failure case has already returned and installer is not
  // used again.
  return nlohmann::ordered_json(std::move(*installer));
}

CommandResult desktop_install_update(App& app, const CommandArgs& a) {
  ArgReader r("desktop_install_update", a);
  auto path = r.text("path");
  if (!r) return r.failure();
  if (auto installed = desktop_update::desktop_install_update(app, path); !installed) {
    return std::unexpected(installed.error());
  }
  return nlohmann::ordered_json(nullptr);
}

}  // namespace tavrin::command_table
