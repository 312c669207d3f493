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

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/process.h"

namespace tavrin::agentsession {

// Ids below 2 stand for no process and are never alive.
bool process_alive(std::int64_t pid);

// The process's argv joined by blanks, ending in a newline; empty when the
// process is gone or a zombie.
std::string process_command_line(std::int64_t pid);

// True when pid is alive, its program is "tavrin-session-host", and its
// arguments hold "--session-id" followed by exactly session_id; with a
// non-blank version also "--tavrin-version" followed by exactly the version.
bool session_host_identity_matches(std::int64_t pid, std::string_view session_id,
                                   std::string_view version);

// Ends a session host: with a child handle, the kill signal to the child;
// without one, only after the identity check holds ("refusing to terminate
// PID %d because it is not verified as session %q" otherwise; nothing
// signalled). Then waits up to 5 s for it to go ("session process %d is
// still running after kill"). No child and a pid below 2: nothing to do.
base::Result<void> stop_session_process(base::Child* child, std::int64_t pid,
                                        std::string_view session_id, std::string_view version);

// Every descendant of `root` (children and deeper, the root excluded), from
// the process table as it is now; empty for a root below 2.
std::vector<std::int64_t> session_descendant_pids(std::int64_t root);

}  // namespace tavrin::agentsession
