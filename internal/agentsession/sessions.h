#pragma once
// The daemon's Agent sessions: the session table, session_start with the
// trust checks on the host and its program, listing and paging, rename and
// stop. Each session runs in a tavrin-session-host process of its own,
// started here in its own process group.
//
// Thread rule: the table lives under the server's main mutex, which is
// never held across a host start, the wait for its ready line, a host
// exchange or the waits of a stop.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/errors.h"
#include "internal/taskdaemon/hooks.h"

namespace tavrin::agentsession {

// The daemon's own executable and the session host beside it, canonical.
struct TrustedPaths {
  std::string executable;
  std::string host;
};
// The real daemon always uses its own canonical paths (default_trusted_paths);
// a test daemon may inject others. Errors pass on as the cause of "locate
// daemon runtime: ...".
using TrustedPathProvider = std::function<base::Result<TrustedPaths>()>;

// From /proc/self/exe: "daemon executable is not absolute", or "session host
// is missing: ..." when no host file lies beside it.
base::Result<TrustedPaths> default_trusted_paths();

// Clean; resolve links (keep the cleaned path when that fails); absolute;
// clean again.
std::string canonical_runtime_path(const std::string& path);

// 24 random bytes, URL-safe base64 without padding.
std::string random_session_token();

// ASCII letters, digits, "-" and "_" kept, one "_" for any other character,
// cut once 120 bytes are reached; "session" when empty.
std::string safe_session_file_name(std::string_view text);

struct Options {
  TrustedPathProvider trusted_paths;  // default_trusted_paths when empty
  std::size_t relay_backlog = 0;      // host output a stream holds; 0: kRelayBacklog
};

// The session part of a daemon.
taskdaemon::SessionFactory session_factory(Options options = {});

}  // namespace tavrin::agentsession
