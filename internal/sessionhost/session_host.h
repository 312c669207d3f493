#pragma once
// The session host process: start-up in the fixed order (options, log,
// terminal, program, listener, ready line, state, threads), then the
// supervision loop that waits for the program or stops it after STOP, then
// the wait for the terminal's output to end.
//
// Exit status: the program's exit status (1 when a signal ended it), 0 after
// STOP or when the shared state became unusable, 101 when start-up fails
// before the ready line (the message goes to standard error).

#include <string>
#include <vector>

namespace tavrin::sessionhost {

inline constexpr int kStartupFailureStatus = 101;

// Runs the whole process; returns the exit status. Never returns before the
// terminal's output has ended.
int run_session_host(const std::vector<std::string>& argv);

}  // namespace tavrin::sessionhost
