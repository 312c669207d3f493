#pragma once
// The end of the desktop program by the terminate signal, which a logout,
// the system's shutdown or a newer start of the program sends, and which
// skips the window's exit handling. Once installed, the first terminate
// signal runs the program's exit hook on a thread of its own (what the
// hook does is not safe inside a signal handler) and then ends the program
// by that signal, as the signal would have ended it. Signals that come
// while the hook runs change nothing.

#include <functional>

namespace tavrin::desktop_shell {

// Installs the handler with `at_exit` as the hook. Only the first call
// installs anything; later calls are ignored. When the hook's thread cannot
// start, the signal keeps its default action.
void end_on_terminate(std::function<void()> at_exit);

}  // namespace tavrin::desktop_shell
