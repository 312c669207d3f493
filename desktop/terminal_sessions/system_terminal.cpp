/*
 * Finds the terminal applications installed on this machine, keeps the user's choice among them,
 * and starts the chosen one on an attach command for a running session. Nothing is cached: options
 * and selection are worked out again on each call, so an application installed or removed
 * meanwhile is noticed. Opening goes through the daemon, the session's state, the helper program
 * and the terminal in that order, and the first step that fails supplies the error. The final
 * launch then watches the emulator briefly, to catch one that starts and gives up.
 */
#include "desktop/terminal_sessions/system_terminal.h"

#include <chrono>

#include "desktop/daemon_client/agent_program.h"
#include "desktop/daemon_client/daemon_request.h"
#include "desktop/daemon_client/readiness.h"
#include "desktop/desktop_base/failure_text.h"
#include "desktop/desktop_shell/settings.h"
#include "internal/base/text.h"
#include "internal/platform/system.h"
#include "internal/platform/terminal_apps.h"

namespace tavrin::terminal_sessions {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

struct KnownTerminal {
  std::string_view id;
  std::string_view label;
};

// The order decides the fallback: with kitty and alacritty installed and no preference stored,
// alacritty is selected.
constexpr KnownTerminal kKnown[] = {
    {"terminal", "Terminal.app"}, {"iterm2", "iTerm2"}, {"wezterm", "WezTerm"},
    {"alacritty", "Alacritty"},   {"kitty", "kitty"},
};

// How long an emulator may take to give up before its start counts as done.
constexpr std::chrono::milliseconds kLaunchGrace(1000);

// Output "cannot open display" gives "<prefix>：cannot open display"; blank output gives the prefix
// alone, without a dangling colon.
std::string launch_failure(std::string_view prefix, const platform::EarlyExit& exit) {
  std::string detail =
      desktop_base::compact_error_detail(desktop_base::combined_detail(exit.output, ""));
  if (base::is_blank(detail)) return std::string(prefix);
  return std::string(prefix) + "：" + detail;
}

}  // namespace

ordered_json terminal_settings_json(const TerminalSettings& settings) {
  // Made an array up front, so that an empty list is written as [] and not as null.
  ordered_json options = ordered_json::array();
  for (const auto& o : settings.options) {
    ordered_json one;
    one["id"] = o.id;
    one["label"] = o.label;
    options.push_back(std::move(one));
  }
  ordered_json out;
  out["platform"] = settings.platform;
  out["selected"] = settings.selected;
  out["options"] = std::move(options);
  return out;
}

std::vector<TerminalOption> terminal_options() {
  std::vector<TerminalOption> out;
  for (const auto& k : kKnown) {
    if (platform::installed_terminal(k.id)) {
      out.push_back({std::string(k.id), std::string(k.label)});
    }
  }
  return out;
}

TerminalSettings terminal_settings_inner(const App& app) {
  TerminalSettings s;
  // The desktop's pages know one platform word for every build.
  s.platform = "macos";
  s.options = terminal_options();
  auto has = [&](std::string_view id) {
    for (const auto& o : s.options) {
      if (o.id == id) return true;
    }
    return false;
  };
  if (has("terminal")) {
    s.selected = "terminal";
  } else if (!s.options.empty()) {
    s.selected = s.options.front().id;
  }
  // The stored choice is applied last and only when installed. One that is not installed is passed
  // over but stays in the file, so it takes effect again once the application is back.
  auto stored = desktop_shell::load_persistent_settings(app).terminalPreference;
  if (stored && has(*stored)) s.selected = *stored;
  return s;
}

base::Result<TerminalSettings> set_terminal_preference(const App& app,
                                                       const std::string& terminal_id) {
  bool known = false;
  // Compares exact ids of installed options, so "Kitty" is refused, and so is wezterm when it is
  // absent.
  for (const auto& o : terminal_settings_inner(app).options) known = known || o.id == terminal_id;
  if (!known) return base::error(std::string(kTerminalUnavailable));
  // Loads the whole settings and changes one field, so that saving keeps the others.
  auto settings = desktop_shell::load_persistent_settings(app);
  settings.terminalPreference = terminal_id;
  if (auto saved = desktop_shell::save_persistent_settings(app, settings); !saved) {
    return std::unexpected(saved.error());
  }
  return terminal_settings_inner(app);
}

// Inside single quotes the shell treats only the quote itself specially, so it is written by
// closing, adding an escaped quote and reopening: it's becomes 'it'\''s'. An empty value becomes
// '', still one word.
std::string shell_quote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

// With exec the agent replaces the shell that reads this line, so no shell waits behind it in the
// window.
std::string attach_command_line(std::string_view agent, std::string_view socket,
                                std::string_view session_id) {
  return "exec " + shell_quote(agent) + " attach --daemon-endpoint " + shell_quote(socket) + " " +
         shell_quote(session_id);
}

base::Result<void> open_system_terminal(App& app, const std::string& session_id) {
  auto endpoint = daemon_client::ensure_task_daemon(app);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto info =
      daemon_client::task_daemon_call_raw(app, *endpoint, "session_attach_info", session_id, {});
  if (!info) return std::unexpected(info.error());
  const json* session = info->session ? &*info->session : nullptr;
  // The object check has to come first because value() throws on any other type. A missing status
  // reads as null and so counts as not running.
  if (!session || !session->is_object() || session->value("status", json()) != "running") {
    return base::error(std::string(kSessionNotRunning));
  }
  // These two are only checked for presence. The command line carries the daemon's endpoint
  // instead, and the token never appears in it.
  if (!info->attach || base::is_blank(info->attach->endpoint) ||
      base::is_blank(info->attach->token)) {
    return base::error(std::string(kTerminalAddressMissing));
  }
  auto agent = daemon_client::helper_executable(app);
  if (!agent) return std::unexpected(agent.error());

  const std::string selected = terminal_settings_inner(app).selected;
  // Looked up again because the launch needs the program's path, which the settings do not hold.
  auto program = platform::installed_terminal(selected);
  if (!program) return base::error(std::string(kTerminalUnavailable));
  auto argv = platform::terminal_argv(selected, *program, platform::user_shell(),
                                      attach_command_line(*agent, *endpoint, session_id));
  if (!argv) return base::error(std::string(kTerminalUnavailable));

  const std::string_view prefix = selected == "terminal" ? "打开系统终端失败" : "打开所选终端失败";
  auto launched = platform::launch_detached(*argv, kLaunchGrace);
  // There are two layers of failure: an error means the emulator could not be launched, while a
  // value inside the result means that it started and gave up within the grace period.
  if (!launched) return base::error(std::string(prefix) + "：" + launched.error().message());
  if (*launched) return base::error(launch_failure(prefix, **launched));
  return {};
}

}  // namespace tavrin::terminal_sessions
