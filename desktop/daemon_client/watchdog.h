#pragma once
// Keeping the daemon ready and clearing the way for it: the one watchdog
// thread of the desktop process, and the stop of a stale daemon that serves
// this desktop's state directory (left by an earlier desktop, a desktop of
// another version, or a start that never became ready).
//
// A process is taken for a daemon of the state directory only when it
// belongs to this user, its executable (/proc) is a tavrin-agent, and its
// command line holds the argument "daemon" and the state directory as a
// whole argument. Nothing else is ever signalled.

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "desktop/daemon_client/task_store.h"

namespace tavrin::daemon_client {

// Starts the watchdog thread the first time it is called in the process
// (watchdog_started, compare-and-swap); does nothing afterwards. The thread
// holds `app` and the store until it ends, which it does once the store is
// shutting down.
void ensure_task_daemon_watchdog(App& app, const std::shared_ptr<TaskStore>& store);

// The watchdog's body: every 2 s, unless the start lock is busy, checks the
// daemon with `info` (every 30 s while the cache vouches for a daemon the
// desktop did not start; never while the cache vouches and its own daemon
// runs) and, after three failed checks in a row (five while its own daemon
// process still runs), stops what is there and starts a new daemon, without
// recording endpoint.json. Returns when the store is shutting down.
void task_daemon_watchdog(App& app, const std::shared_ptr<TaskStore>& store);

// Ends the daemon of the state directory named by endpoint.json (pid >= 2)
// or found by the scan: terminate signal to its group and to it, up to
// 1.5 s, then the kill signal, up to 1 s. Then removes tasks.sock,
// tasks.sock.lock and endpoint.json. True when one was found, ended and its
// files removed; false when none was found or it survived the kill signal.
bool stop_stale_task_daemon(const std::filesystem::path& state_dir);

// The first process (ascending pid, at least 2) that daemon_pid_matches.
std::optional<pid_t> find_daemon_pid(const std::filesystem::path& state_dir);

// Whether `pid` is a daemon of the state directory (see the header comment).
bool daemon_pid_matches(pid_t pid, const std::filesystem::path& state_dir);

// True while the process exists and is no zombie.
bool daemon_process_alive(pid_t pid);

}  // namespace tavrin::daemon_client
