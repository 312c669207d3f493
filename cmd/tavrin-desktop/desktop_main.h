#pragma once
// Start-up and run loop of tavrin-desktop. run() builds the application (the
// App handle, the compiled-in configuration made on a thread of its own with
// an 8 MiB stack, the window with its webview and the command table), runs
// the event loop on the main thread and ends the process inside it with the
// exit code that was asked for. A failed start-up writes its message on
// standard error and ends the process with 101 before any window is shown.

#include "desktop/desktop_shell/app.h"
#include "desktop/toolkit/webview.h"
#include "internal/base/errors.h"

namespace tavrin::desktop {

// The setup hook: takes the single-instance guard, fits the hidden main
// window to its monitor's work area, makes the program a regular
// application, then shows and focuses the window. Fails with the guard's
// message; nothing is shown then.
base::Result<> setup_desktop(desktop_shell::App& app, toolkit::Webview& window);

// Never returns.
[[noreturn]] void run();

}  // namespace tavrin::desktop
