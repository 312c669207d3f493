#pragma once
// Child processes of jobs and profile operations: lifecycle and recovery
// scripts, tool probes. Three constructors prepare a child; Run starts it
// and waits for it.
//
//  - Command: a process group of its own, no context.
//  - CommandContext: a process group of its own; when the context ends the
//    whole group gets SIGTERM, and SIGKILL 500 ms later whether or not it
//    is still there. The group leader is not reaped before that kill has
//    been sent: its pid holds the group id, so the late kill can never
//    reach a group that reused the id.
//  - PTYCommandContext: stays in the caller's process group (in a terminal
//    it belongs to the foreground group and may read the keyboard); when
//    the context ends only the child itself is killed.
//
// After the child exits, or after its stop began, waiting for its output
// pipes to close is bounded by 2 s; then the pipes are closed (a child
// still alive is killed), so a grandchild holding a copy cannot hold the
// caller.
//
// Thread rule: Run works on the caller's thread only; the output callbacks
// and the tick run there too. A Cmd is a plain value.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/process.h"

namespace tavrin::processrun {

inline constexpr std::chrono::milliseconds kKillDelay{500};
inline constexpr std::chrono::seconds kOutputWait{2};

struct Cmd {
  enum class Stop { kNone, kGroupTermThenKill, kKillChild };
  // argv is set by the constructors; the caller sets cwd, environment and
  // streams. `group` is set by the constructors and should stay.
  base::SpawnOptions spawn;
  base::ContextPtr ctx;  // null for Command
  Stop stop = Stop::kNone;
};

// The program is a name (looked up on PATH when the child starts) or a
// path; the arguments are copied and reach the program unchanged, one word
// each (no shell).
Cmd Command(std::string program, std::vector<std::string> args);
Cmd CommandContext(base::ContextPtr ctx, std::string program, std::vector<std::string> args);
Cmd PTYCommandContext(base::ContextPtr ctx, std::string program, std::vector<std::string> args);

struct Output {
  // When set, that stream is a pipe and every chunk read goes here;
  // otherwise the stream is as cmd.spawn says.
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  // Called about once a second while the child runs (first after 1 s).
  std::function<void()> tick;
};

// Starts the child and waits until it has ended and its output is done.
// Success is how it ended (a non-zero status or a signal included).
// Errors: the spawn's ("start <program>: ..."), or a failed wait. Leaves
// no process of ours behind: the child is always reaped.
base::Result<base::ExitStatus> Run(const Cmd& cmd, const Output& output = {});

}  // namespace tavrin::processrun
