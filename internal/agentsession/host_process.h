#pragma once
// Telling a session host from any other process, and ending one. A stored
// pid may by now name an unrelated process, so nothing is signalled without
// a child handle unless its command line (read from /proc, never cut to a
// width) carries the marks the daemon put there: the host's program name,
// `--session-id` with the id and `--tavrin-version` with the version. A
// zombie has no command line and so fails every check.
//
// Thread-safe; holds no lock; call with the daemon's main lock released.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/process.h"

namespace tavrin::agentsession {

// The variable through which a session host learns whose it is: the
// daemon's state directory. Read back from the host's starting environment
// (the host removes it before starting its program), it tells the hosts of
// one daemon from those of another daemon of the same user and version.
inline constexpr std::string_view kHostStateVariable = "TAVRIN_SESSION_HOST_STATE";
static_assert(base::is_job_variable(kHostStateVariable));

// Ids below 2 stand for no process and are never alive.
bool process_alive(std::int64_t pid);

// The process's argv joined by blanks, ending in a newline; empty when the
// process is gone or a zombie.
std::string process_command_line(std::int64_t pid);

// True when pid is alive, belongs to this user, was started with
// kHostStateVariable set to state_mark (this daemon's), its program is
// "tavrin-session-host", and its arguments hold "--session-id" followed by
// exactly session_id; with a non-blank version also "--tavrin-version"
// followed by exactly the version. With a blank version (a host of any
// build, to be ended) a host started without kHostStateVariable at all
// also holds: a build from before the mark started it. The command line
// alone proves nothing: every user can read it, and start a process that
// shows the same.
bool session_host_identity_matches(std::int64_t pid, std::string_view session_id,
                                   std::string_view version, std::string_view state_mark);

// Ends a session host: with a child handle, the kill signal to the child;
// without one, only after the identity check (with state_mark) holds ("refusing to terminate
// PID %d because it is not verified as session %q" otherwise; nothing
// signalled). Then waits up to 5 s for it to go ("session process %d is
// still running after kill"), and ends what it started that outlived it in
// its program's terminal session (end_process_tree, 750 ms grace); what
// made a session of its own is left. No child and a pid below 2: nothing
// to do.
base::Result<void> stop_session_process(base::Child* child, std::int64_t pid,
                                        std::string_view session_id, std::string_view version,
                                        std::string_view state_mark);

// The variable that marks a session's host and everything its program
// starts (the host passes it on): the daemon's state mark, "#" and the
// session id. Through it what a host killed from outside left running is
// found and ended.
inline constexpr std::string_view kSessionMarkVariable = "TAVRIN_SESSION_OWNER";
static_assert(base::is_job_variable(kSessionMarkVariable));

// The terminal session of the program one start of a session ran: what
// its host put in base::kTerminalSessionVariable, read from a process that
// carries that start's exact `mark`. 0 when none does (all are gone).
pid_t terminal_session_of(std::string_view mark);

// What a session's end ends of one start: this user's processes still in
// its program's terminal session and marked with exactly `mark`, as the end
// of a terminal ends them and what ignores its hang-up. A process that made
// a session of its own (a `setsid` or tmux server, a shared Agent server)
// is the user's and never among them.
std::vector<pid_t> session_terminal_pids(std::string_view mark);

// The session hosts of this user whose command line carries `version` and
// whose starting environment names `state_mark`: (pid, session id) each.
std::vector<std::pair<std::int64_t, std::string>> session_hosts_of(std::string_view state_mark,
                                                                   std::string_view version);

// Every descendant of `root` (children and deeper, the root excluded), from
// the process table as it is now; empty for a root below 2.
std::vector<std::int64_t> session_descendant_pids(std::int64_t root);

// The processes below a root, taken while the root still lives (once it is
// gone its children belong to init and no walk finds them), each held by a
// pidfd so that a later signal reaches that process or none. Through it a
// stop ends what the root started in groups or sessions of their own: a
// launch script's group, a program that ignores the hang-up of its
// terminal.
class ProcessTree {
 public:
  // Takes in every descendant of root that is not a member yet.
  void add_below(std::int64_t root);
  // Takes in one process (when it is still there).
  void add(std::int64_t pid);
  // Sends sig to every member still alive. A member that leads its process
  // group gets it for the whole group, which then also reaches processes
  // started after the walk (while the leader lives its pid, the group id,
  // cannot be reused); members of `skip_group` are left to the caller.
  // Groups are read at the signal, not at the walk: a member may have left
  // for a group of its own in between.
  void signal(int sig, std::int64_t skip_group = 0) const;
  // The members still alive.
  std::vector<std::int64_t> alive() const;
  // Lets go of the members that have ended (and of their descriptors).
  void drop_ended();
  const std::vector<base::ProcessHandle>& members() const { return members_; }

 private:
  std::vector<base::ProcessHandle> members_;
};

// Ends the tree's members that are still alive: the terminate signal, up to
// `grace`, then the kill signal, up to 5 s more. Error: "process %d is still
// running after kill".
base::Result<void> end_process_tree(const ProcessTree& tree, std::chrono::milliseconds grace);

}  // namespace tavrin::agentsession
