#pragma once
// Where things live for the current user. Everything comes from the
// environment of this process (HOME, XDG_*), read at each call, so a test
// that points HOME and XDG_* at a temp tree moves every directory with it.
// XDG values that are empty or not absolute are ignored, as the XDG rules
// say. Nothing here creates a directory.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"

namespace tavrin::platform {

// The application id that names our directories.
inline constexpr std::string_view kAppId = "com.maldrix.tavrin";
// What user home directories start with on this platform.
inline constexpr std::string_view kHomePrefix = "/home/";

// $HOME, or nullopt when it is unset or blank (then no outside store is read).
std::optional<std::string> home_dir();

// Codex's own home (its conversation store, auth.json, configuration and
// app-server control socket): $CODEX_HOME when set and not blank (made
// absolute and cleaned), else $HOME/.codex; nullopt when neither is known.
std::optional<std::string> codex_home();
// The Codex homes to read: codex_home(), then $HOME/.codex-cli when it is a
// directory, an earlier place whose stores stay found. Each place once.
std::vector<std::string> codex_homes();

// The user's config dir: $XDG_CONFIG_HOME, else $HOME/.config.
// Fails with "neither $XDG_CONFIG_HOME nor $HOME are defined" without both.
base::Result<std::string> user_config_dir();
// The user's cache dir: $XDG_CACHE_HOME, else $HOME/.cache.
base::Result<std::string> user_cache_dir();
// The user's data dir: $XDG_DATA_HOME, else $HOME/.local/share.
base::Result<std::string> user_data_dir();

// The application's data dir: <user data dir>/com.maldrix.tavrin.
base::Result<std::string> app_data_dir();
// The application's log dir: <app data dir>/logs.
base::Result<std::string> app_logs_dir();
// The application's cache dir: <user cache dir>/com.maldrix.tavrin.
base::Result<std::string> app_cache_dir();

}  // namespace tavrin::platform
