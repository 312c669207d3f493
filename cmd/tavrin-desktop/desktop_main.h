#pragma once
// Start-up and run loop of tavrin-desktop. run() builds the application (the
// App handle, the compiled-in configuration made on a thread of its own with
// an 8 MiB stack, the window with its webview and the command table) and runs
// the event loop on the main thread. A failed start-up is returned before any
// window is shown; exit_with() writes its message on standard error and ends
// the process with 101.

#include "desktop/desktop_shell/app.h"
#include "desktop/toolkit/webview.h"
#include "internal/base/errors.h"

namespace tavrin::desktop {

// The setup hook: takes the single-instance guard, fits the hidden main
// window to its monitor's work area, makes the program a regular
// application, then shows and focuses the window. Fails with the guard's
// message; nothing is shown then.
base::Result<> setup_desktop(desktop_shell::App& app, toolkit::Webview& window);

// How the window's calls reach the command table.
toolkit::CommandSurface command_surface(desktop_shell::App& app);

// The exit code the window asked for, or why the program could not start.
base::Result<int> run();

inline constexpr int kStartFailed = 101;

// Ends the process with `code`, or reports its error and ends with
// kStartFailed. Worker threads may still hold managed state, so nothing is
// torn down.
[[noreturn]] void exit_with(const base::Result<int>& code);

}  // namespace tavrin::desktop
