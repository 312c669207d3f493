#pragma once
// What the desktop tells about its host: the operating system's version and
// the host description the page asks for. No shared state; every function
// may run on any thread. Failure texts are the Chinese sentences the page
// shows.

#include <string>

#include <nlohmann/json.hpp>

#include "desktop/desktop_shell/app.h"
#include "internal/base/errors.h"

namespace tavrin::desktop_shell {

// The operating system's product version, trimmed. Failures:
// "无法读取 macOS 版本：<cause>" when it cannot be read, "macOS 版本为空"
// when it is blank.
base::Result<std::string> current_os_version(const App& app);

// {"platform","osVersion","architecture"}: the platform words and the
// version above.
base::Result<nlohmann::ordered_json> host_system_info(const App& app);

}  // namespace tavrin::desktop_shell
