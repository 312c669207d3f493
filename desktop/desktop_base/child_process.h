#pragma once
// The desktop's child-process primitives, on base's process layer. Every
// tavrin-agent child of the desktop runs in a session (and process group)
// of its own, is awaited by a bounded wait that collects both output
// streams on two reader threads, and is ended by the terminate signal to
// its group and to it, the kill signal 150 ms later, and a reaping wait.
// A child that was already reaped is never signalled (base::Child refuses),
// so a reused pid is never hit.
//
// The primitives keep no state; each call owns the child it is given or
// starts. Any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/base/process.h"

namespace tavrin::desktop_base {

// The message of a bounded wait that passed its limit (ErrorKind::kDeadline),
// followed by "; output: " and the compacted output when there is any.
inline constexpr std::string_view kProbeTimedOut = "Agent probe timed out";
// The prefix of a failed status query, followed by the system's text.
inline constexpr std::string_view kProbeWaitFailed = "Agent probe wait failed: ";

// How long the output pipes may stay open after the child has exited, as
// for job children.
inline constexpr std::chrono::seconds kOutputGrace{2};

// What a child left: its exit status and the bytes of both streams,
// undecoded (all of them, or the first `keep` when the wait was given a
// cap). A non-zero status is no failure at this level.
struct ChildOutput {
  base::ExitStatus status;
  std::string out;
  std::string err;
  bool out_truncated = false;  // more than the cap came; the rest was dropped
  bool err_truncated = false;
};

// No cap: every byte is kept.
inline constexpr std::size_t kKeepAll = static_cast<std::size_t>(-1);

// Makes the command's child lead a new session and process group (whose id
// is its pid). When that fails, spawning fails with the system's error.
void isolate_process_group(base::SpawnOptions& command);

// Ends and reaps the child: SIGTERM to its group and to it, 150 ms, SIGKILL
// to both, then a wait. A child already reaped only stays reaped. Never
// fails; signal and wait errors are ignored.
void terminate_child(base::Child& child);

// Waits at most `seconds` (counted from when both readers run) for the
// child, reading its stdout and stderr pipes (either may be absent) to
// their end on threads "tavrin-stdout-reader" and "tavrin-stderr-reader".
// Once the child has exited (or was ended) the pipes get kOutputGrace more
// to reach their end: a background job or an escaped grandchild that still
// holds them cannot hold the wait. Then they are closed, what was read
// stands, and an exited child's process group is ended as at a time-out.
// The child has exited and been reaped when this returns, and both readers
// have been joined. Each stream keeps at most `keep` bytes; what comes after
// is read and dropped. Failures: kProbeTimedOut (kDeadline kind; the child was
// ended), kProbeWaitFailed + cause (the status query failed; the child was
// ended), each followed by "; output: <compacted output>" when that is not
// empty; or the thread-start error.
base::Result<ChildOutput> wait_child_output_timeout(base::Child child, std::uint64_t seconds,
                                                    std::size_t keep = kKeepAll);

// Runs `command` isolated, with stdin from the null device and both output
// streams piped, through wait_child_output_timeout. A spawn failure is the
// spawn's own error, unchanged.
base::Result<ChildOutput> command_output_timeout(base::SpawnOptions command, std::uint64_t seconds,
                                                 std::size_t keep = kKeepAll);

// Starts `command` as configured (not isolated) and leaves it to a detached
// "tavrin-child-reaper" thread; returns once it runs. Failures:
// "<context>：<spawn error>" (nothing started), "<context>：无法回收子进程：
// <cause>" (the reaper could not start; the child was ended).
base::Result<void> spawn_and_reap(const base::SpawnOptions& command, std::string_view context);

// Owns a started child until it is handed to the bounded wait. Destroyed
// while still holding it (a failure before the wait, such as a failed write
// to its stdin), it ends the child with terminate_child and closes its
// pipes; after release() it does nothing.
class ChildCleanup {
 public:
  explicit ChildCleanup(base::Child child) : child_(std::move(child)) {}
  ~ChildCleanup();
  ChildCleanup(const ChildCleanup&) = delete;
  ChildCleanup& operator=(const ChildCleanup&) = delete;

  // REQUIRES: not released.
  base::Child& child() { return *child_; }
  // Hands the child on. REQUIRES: not released.
  base::Child release();

 private:
  std::optional<base::Child> child_;
};

}  // namespace tavrin::desktop_base
