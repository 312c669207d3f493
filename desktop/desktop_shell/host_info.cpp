/*
 * Reads the operating system version through a replaceable app service and combines it with the
 * build's platform words for the page. A version failure fails the whole answer, so no partial
 * description is returned.
 */
#include "desktop/desktop_shell/host_info.h"

#include "internal/base/text.h"
#include "internal/platform/wire_words.h"

namespace tavrin::desktop_shell {

base::Result<std::string> current_os_version(const App& app) {
  if (!app.services().os_version) return base::error("无法读取 macOS 版本");
  auto version = app.services().os_version();
  if (!version) return base::error("无法读取 macOS 版本：" + version.error().message());
  // Bytes are made valid UTF-8 before trimming; "12\n" becomes "12".
  std::string trimmed(base::trim_space(base::to_valid_utf8_lossy(*version)));
  if (trimmed.empty()) return base::error("macOS 版本为空");
  return trimmed;
}

base::Result<nlohmann::ordered_json> host_system_info(const App& app) {
  auto version = current_os_version(app);
  if (!version) return std::unexpected(version.error());
  nlohmann::ordered_json info;
  info["platform"] = std::string(platform::kPlatformWord);
  info["osVersion"] = *version;
  info["architecture"] = std::string(platform::kArchWord);
  return info;
}

}  // namespace tavrin::desktop_shell
