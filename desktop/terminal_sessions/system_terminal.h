#pragma once
// Opening a running session in a terminal application of the user's own,
// and the user's choice of that application. The terminal runs
// `tavrin-agent attach` for the session, which attaches it through the
// task daemon; the desktop keeps no child of its own here (the emulator is
// handed to a background reaper).
//
// The choice lives in settings.json (terminalPreference). No lock of this
// subsystem is taken. Opening blocks its thread for the daemon request and
// up to about a second while the emulator starts.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/desktop_shell/app.h"
#include "internal/base/errors.h"

namespace tavrin::terminal_sessions {

using desktop_shell::App;

inline constexpr std::string_view kTerminalUnavailable = "所选终端不可用";
inline constexpr std::string_view kSessionNotRunning = "会话未运行，无法连接";
inline constexpr std::string_view kTerminalAddressMissing = "会话终端地址不可用";

struct TerminalOption {
  std::string id;
  std::string label;
};

struct TerminalSettings {
  std::string platform;
  std::string selected;  // empty when no terminal is installed
  std::vector<TerminalOption> options;
};

// {platform, selected, options: [{id, label}]}, in that key order.
nlohmann::ordered_json terminal_settings_json(const TerminalSettings& settings);

// The installed terminals, in the fixed order terminal, iterm2, wezterm,
// alacritty, kitty.
std::vector<TerminalOption> terminal_options();

// The options and the one opening will use: the stored preference when it
// is installed, else "terminal" when installed, else the first option.
// Never fails.
TerminalSettings terminal_settings_inner(const App& app);

// Stores `terminal_id` (exactly the id of an installed option) and answers
// the new settings. Failures: kTerminalUnavailable, the settings file's
// write error.
base::Result<TerminalSettings> set_terminal_preference(const App& app,
                                                       const std::string& terminal_id);

// One shell word: `value` in single quotes, each quote inside as '\''.
std::string shell_quote(std::string_view value);

// "exec <agent> attach --daemon-endpoint <socket> <session>", each value
// quoted.
std::string attach_command_line(std::string_view agent, std::string_view socket,
                                std::string_view session_id);

// Opens the running session `session_id` in the selected terminal.
// Failures: the daemon client's texts, kSessionNotRunning,
// kTerminalAddressMissing, helper_executable's text, kTerminalUnavailable,
// "打开系统终端失败"/"打开所选终端失败" with or without "：" and a detail.
base::Result<void> open_system_terminal(App& app, const std::string& session_id);

}  // namespace tavrin::terminal_sessions
