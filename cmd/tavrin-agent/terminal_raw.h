#pragma once
// The terminal helpers of `attach` and `terminal-attach`: raw mode on
// standard input with a restore of the mode found, and the window size of
// standard output followed through SIGWINCH. On pipes (the desktop's case)
// both do nothing.
//
// Thread rule: call from the main flow; the size callback runs on the
// watcher's own thread, one call at a time.

#include <cstdint>
#include <functional>

namespace tavrin::agent {

// Puts standard input into raw mode; the function restores the mode found
// (a no-op when standard input is no terminal or the change failed).
std::function<void()> enter_terminal_raw();

// Calls `on_size(cols, rows)` at once when the size is known, then after
// every window-size change (a burst gives at least one call with the final
// size). The function stops the watching and waits for the watcher.
using SizeCallback = std::function<void(std::uint16_t cols, std::uint16_t rows)>;
std::function<void()> watch_terminal_size(SizeCallback on_size);

}  // namespace tavrin::agent
