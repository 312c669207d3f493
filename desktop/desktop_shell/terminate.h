#pragma once
// The end of the desktop program by a signal that asks it to end, which
// skips the window's exit handling: the terminate signal (a logout, the
// system's shutdown, a newer start of the program), the hang-up signal (a
// logout sends it right behind the terminate signal; the terminal the
// program was started from closed) and the interrupt signal (Ctrl-C in
// that terminal). Once installed, the first of them runs the program's
// exit hook on a thread of its own (what the hook does is not safe inside
// a signal handler) and then ends the program by that signal, as the
// signal would have ended it. Any of them that comes while the hook runs
// changes nothing. A signal the program was started with ignored (under
// nohup, say) stays ignored.

#include <array>
#include <functional>

#include <signal.h>

namespace tavrin::desktop_shell {

// The signals that end the program through its exit hook.
inline constexpr std::array<int, 3> kEndingSignals = {SIGTERM, SIGHUP, SIGINT};

// Installs the handler with `at_exit` as the hook. Only the first call
// installs anything; later calls are ignored. When the hook's thread cannot
// start, the signals keep their default action.
void end_on_terminate(std::function<void()> at_exit);

}  // namespace tavrin::desktop_shell
