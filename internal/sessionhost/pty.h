#pragma once
// The pseudo-terminal and the one program that runs on it.
//
// open_pty() opens a controlling/subordinate pair; spawn_on_pty() forks the
// program into a new session with the subordinate side as its controlling
// terminal and standard streams, then closes our copy of that side so that
// reads of the controlling side end (EIO) once every process holding the
// terminal has closed it. Call both before any thread starts: the child is
// forked from a single-threaded process.
//
// PtyChild owns the program's pid until it has been reaped; it never signals
// a reaped pid. Its methods are for the supervising thread only.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/files.h"

namespace tavrin::sessionhost {

struct PtyPair {
  base::UniqueFd master;  // controlling side: read output, write input, resize
  base::UniqueFd slave;   // subordinate side: handed to the program
};

// Opens a pair of size rows x cols (pixel sizes 0), with the kernel's
// default modes plus UTF-8 line editing. Both ends are O_CLOEXEC.
base::Result<PtyPair> open_pty(std::uint16_t rows, std::uint16_t cols);

// Sets the window size of the terminal behind `master`.
base::Result<void> resize_pty(int master, std::uint16_t rows, std::uint16_t cols);

// Whether the terminal behind `fd` (either side) takes input now without
// echoing it: a line read with the echo off, as password prompts read
// (sudo, ssh, `read -s`). A program in raw mode has the echo off too but
// shows what it takes itself, so that is not hidden. False when the modes
// cannot be read.
bool input_unechoed(int fd);

struct PtyCommand {
  std::string program;  // a path, or a name looked up in PATH
  std::vector<std::string> args;
  std::string cwd;
  // The exact environment, and base::kTerminalSessionVariable set to the
  // program's pid (the id of the session it leads) unless it holds one: a
  // terminal started inside another of ours keeps the outer one's.
  std::vector<std::pair<std::string, std::string>> env;
};

class PtyChild {
 public:
  PtyChild() = default;
  explicit PtyChild(pid_t pid) : pid_(pid) {}

  pid_t pid() const { return pid_; }

  // How the program ended: its exit status, or 1 and the signal that
  // ended it.
  struct Ended {
    int status;
    int signal = 0;
  };
  // Reaps without blocking: nullopt while the program runs.
  base::Result<std::optional<Ended>> poll();
  // Blocks until the program ends and reaps it.
  base::Result<Ended> wait();
  // Sends sig to the program's process group (its pid). Does nothing once
  // the program has been reaped.
  void signal_group(int sig);
  bool reaped() const { return reaped_.has_value(); }

 private:
  pid_t pid_ = -1;
  std::optional<Ended> reaped_;
};

// Starts cmd on the subordinate side of `pty` and closes that side here.
// Fails with the cause when the working directory cannot be entered or the
// program cannot be executed (the child is reaped then).
base::Result<PtyChild> spawn_on_pty(PtyPair& pty, const PtyCommand& cmd);

}  // namespace tavrin::sessionhost
