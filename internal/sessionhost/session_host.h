#pragma once
// The session host process: start-up in the fixed order (options, log,
// terminal, program, listener, ready line, state, threads), then the
// supervision loop that waits for the program or stops it after STOP, then
// a short drain of the terminal's output (kDrainQuiet, kDrainLimit): the
// host ends then even while something else holds the terminal, and its
// exit hangs that up.
//
// Its end: the program's exit status, or the signal that ended the program,
// which the host then dies of too, so that whoever waits for the host
// learns how its program ended; 0 after STOP or when the shared state
// became unusable, 101 when start-up fails before the ready line (the
// message goes to standard error).

#include <string>
#include <vector>

namespace tavrin::sessionhost {

inline constexpr int kStartupFailureStatus = 101;

struct HostEnd {
  int status = 0;  // when no signal
  int signal = 0;  // the signal that ended the program
};

// Runs the whole process; returns how it ends, once its program has ended
// and the terminal's output has been drained.
HostEnd run_session_host(const std::vector<std::string>& argv);

}  // namespace tavrin::sessionhost
