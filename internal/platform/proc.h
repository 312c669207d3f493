#pragma once
// What the system knows about processes, from /proc. No other code reads
// /proc. A pid can be reused once its process was reaped; callers that must
// be sure they still look at the same process compare start_time().

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors.h"

namespace tavrin::platform {

// This program's executable, canonical (/proc/self/exe resolved). After the
// file was removed or replaced (an update), the path it was started from,
// without the kernel's " (deleted)" suffix.
base::Result<std::string> self_exe();
// The directory holding self_exe(); where the three programs find each other.
base::Result<std::string> self_exe_dir();

// The pids of the processes this system shows now, ascending (the numeric
// entries of /proc). Empty when /proc cannot be read.
std::vector<pid_t> list_pids();

// The real user id that owns `pid` (the Uid line of /proc/PID/status).
base::Result<uid_t> process_uid(pid_t pid);

// The command line of `pid` as argv (/proc/PID/cmdline split at NULs). A
// process without one (a kernel thread, a zombie) answers an empty list.
base::Result<std::vector<std::string>> process_cmdline(pid_t pid);

// The environment `pid` was started with (/proc/PID/environ split at
// NULs): what it changed since is not seen. Only the owner may read it.
base::Result<std::vector<std::string>> process_environ(pid_t pid);

// The processes of this user, this one excepted, whose starting environment
// sets `name`, with its value: what a ScopedChildMark marked, and its
// descendants that kept the mark. In ascending pid order.
std::vector<std::pair<pid_t, std::string>> pids_marked(std::string_view name);

// The processes of this user, this one excepted, still in the terminal
// session `session` (their session id; 0: none given) or with `terminal`
// (a device number as stat's st_rdev gives it; 0: none given) as their
// controlling terminal, whose starting environment sets `name` to exactly
// `value`: what the end of that terminal ends, with what ignores its
// hang-up. A process that made a session of its own (setsid, a daemon, a
// terminal multiplexer's server) is never among them, whatever it
// inherited. In ascending pid order.
std::vector<pid_t> pids_in_terminal(std::string_view name, std::string_view value, pid_t session,
                                    dev_t terminal);

// The session id of `pid` (field 6 of /proc/PID/stat).
base::Result<pid_t> process_session(pid_t pid);

// The children of `pid` as the kernel lists them for its threads
// (/proc/PID/task/TID/children): a walk of one process tree that does not
// read the whole process table. Errors when no thread's list can be read
// (the process is gone, or the kernel keeps no such lists).
base::Result<std::vector<pid_t>> child_pids(pid_t pid);

// True while `pid` names a process that has not ended (zombies count as
// ended).
bool process_alive(pid_t pid);

// The parent pid of `pid` (field 4 of /proc/PID/stat).
base::Result<pid_t> parent_pid(pid_t pid);

// The executable of `pid` (/proc/PID/exe); needs the right to inspect it.
// A deleted executable keeps the kernel's " (deleted)" suffix.
base::Result<std::string> process_exe(pid_t pid);

// The working directory of `pid` (/proc/PID/cwd); needs the right to
// inspect it.
base::Result<std::string> process_cwd(pid_t pid);

// The start time of `pid` in clock ticks since boot (field 22 of
// /proc/PID/stat); with the pid it names one process for good.
base::Result<std::uint64_t> process_start_time(pid_t pid);

// The processes that hold a listening TCP socket on `port` (IPv4 or IPv6)
// in this network namespace, ascending: /proc/net/tcp{,6} for the socket
// inodes, then the fd tables this user may read. Stands in for `lsof -t
// -iTCP:PORT -sTCP:LISTEN`; listeners of processes we cannot inspect are
// not seen.
base::Result<std::vector<pid_t>> tcp_listener_pids(int port);

// The processes with a descriptor for the socket of `inode`, ascending
// (what `lsof` names for a socket); fd tables of other users are not seen.
std::vector<pid_t> pids_holding_socket(std::uint32_t inode);

// The processes with an open descriptor for the file at `path` (the same
// inode), ascending; fd tables of other users are not seen.
base::Result<std::vector<pid_t>> pids_holding_file(const std::string& path);

// Whether `pid` has a descriptor for one of the sockets `inodes`; false
// when its fd table cannot be read.
bool holds_socket(pid_t pid, const std::set<std::uint32_t>& inodes);
// Which of the sockets `inodes` `pid` has a descriptor for, from one read
// of its fd table; none when that cannot be read (it has gone, is another
// user's, or this process is out of descriptors).
std::optional<std::set<std::uint32_t>> sockets_held(pid_t pid,
                                                    const std::set<std::uint32_t>& inodes);

}  // namespace tavrin::platform
