#pragma once
// The desktop program's compiled-in application configuration: identity and
// version, its one window, the page's content security policy, the bundle's
// side programs and the toolkit's built-in commands the page may call.
// Nothing here is read from disk or changes while the program runs; the
// toolkit builds its window and its custom scheme from these values.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/version.h"

namespace tavrin::desktop_shell {

inline constexpr std::string_view kProductName = "Tavrin";
// The one version all three programs carry: required of the task daemon,
// written into the instance record, diagnostics and endpoint.json.
inline constexpr std::string_view kAppVersion = base::kVersion;
inline constexpr std::string_view kAppIdentifier = "com.maldrix.tavrin";
inline constexpr std::string_view kPackageName = "Tavrin";
inline constexpr std::string_view kPackageAuthors = "Tavrin";
inline constexpr std::string_view kPackageDescription = "Tavrin";
inline constexpr std::string_view kPackageBuildName = "tavrin-desktop";

// The main window: created hidden, centred, shown by the setup hook.
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMainWindowPage = "index.html";
inline constexpr std::string_view kMainWindowTitle = "Tavrin Agent 工具箱";
inline constexpr double kMainWindowWidth = 1360;
inline constexpr double kMainWindowHeight = 860;
inline constexpr double kMainWindowMinWidth = 800;
inline constexpr double kMainWindowMinHeight = 520;

// The origin the application serves its own files from.
inline constexpr std::string_view kOwnScheme = "tavrin";
inline constexpr std::string_view kOwnOrigin = "tavrin://localhost";
// The development server (served at "/"); the release build serves only the
// compiled-in files.
inline constexpr std::string_view kDevServerUrl = "http://127.0.0.1:1421";
inline constexpr std::string_view kDevServerWebSocket = "ws://127.0.0.1:1421";
// The two web-font hosts the policy lets in.
inline constexpr std::string_view kWebFontStyleHost = "https://fonts.googleapis.com";
inline constexpr std::string_view kWebFontFileHost = "https://fonts.gstatic.com";

// The page's content security policy as one header value; "own origin" is
// 'self', whichever origin the page is served from.
std::string content_security_policy();

// Bundle: side programs placed with the desktop program, and the icons.
inline constexpr std::array<std::string_view, 2> kSidePrograms = {"binaries/tavrin-agent",
                                                                  "binaries/tavrin-session-host"};
inline constexpr std::array<std::string_view, 5> kBundleIcons = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
    "icons/icon.ico"};

// The toolkit's built-in commands that the main window's own page may call;
// every other built-in command is refused, and remote pages may call none.
inline constexpr std::array<std::string_view, 17> kAllowedBuiltinCommands = {
    "listen",         "unlisten",     "center",       "current_monitor", "inner_size", "outer_size",
    "outer_position", "scale_factor", "is_maximized", "is_minimized",    "maximize",   "unmaximize",
    "set_min_size",   "set_max_size", "set_size",     "set_position",    "set_theme"};

bool is_allowed_builtin_command(std::string_view name);

}  // namespace tavrin::desktop_shell
