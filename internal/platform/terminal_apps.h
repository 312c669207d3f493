#pragma once
// The terminal emulators of this machine: which of the desktop's terminal
// ids has a program here, how that program is asked to run one command in
// a new window, and a detached start of the emulator (the shell to run in
// it is user_shell() of system.h).
//
// Ids: "terminal" is the system's own emulator (x-terminal-emulator, else
// gnome-terminal, konsole, xterm); "wezterm", "alacritty" and "kitty" are
// their programs; "iterm2" has no program here. Programs are looked for in
// PATH on every call. Any thread; no state.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/process.h"

namespace tavrin::platform {

// The installed program of `id`, as an absolute path; none when the id is
// unknown or nothing is installed for it.
std::optional<std::string> installed_terminal(std::string_view id);

// The argv that makes `program` (the installed program of `id`) open a
// window running `shell -lc command_line`; none for an id without a way to
// do that.
std::optional<std::vector<std::string>> terminal_argv(std::string_view id,
                                                      const std::string& program,
                                                      const std::string& shell,
                                                      const std::string& command_line);

// How an emulator that gave up at once ended, with what it wrote on both
// streams (at most 64 KiB).
struct EarlyExit {
  base::ExitStatus status;
  std::string output;
};

// Starts argv in a session of its own, stdin from the null device, and
// watches it for `grace`: an emulator lives as long as its window, so only
// an end with a non-zero status meanwhile counts as failure (answered as
// EarlyExit). A child still running is left to a background reaper.
// Failure: the spawn's own error text.
base::Result<std::optional<EarlyExit>> launch_detached(const std::vector<std::string>& argv,
                                                       std::chrono::milliseconds grace);

}  // namespace tavrin::platform
