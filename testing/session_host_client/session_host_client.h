#pragma once
// A client of tavrin-session-host for tests and benchmarks: starts the
// program, reads its ready line, and speaks its line protocol over loopback
// TCP. Not for production code: failures come back as empty values that the
// caller's assertions see, and every read is bounded by a time limit.
//
// Thread rule: the functions share nothing; a SessionHost belongs to one
// thread at a time.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/files.h"
#include "internal/base/process.h"

namespace tavrin::testing {

struct SessionHost {
  base::Child child;
  std::string ready;  // the ready line as read, "" when none came in time
  int port = 0;       // from the ready line's address; 0 when it had none
};

// Starts `binary` with `args` in a process group of its own (stdin
// /dev/null, stdout a pipe, stderr a pipe when `pipe_stderr`, else
// /dev/null) and reads its ready line for at most `limit`. Errors: the
// spawn's. The child is the caller's to wait for.
base::Result<SessionHost> start_session_host(
    const std::string& binary, const std::vector<std::string>& args, bool pipe_stderr = true,
    std::chrono::milliseconds limit = std::chrono::seconds(10));

// A blocking, close-on-exec connection to 127.0.0.1:port; invalid when the
// connect failed.
base::UniqueFd connect_loopback(int port);

// Reads from fd (a socket, pipe or file) until `done` says so, the end of
// the stream, or `limit` passed; returns what was read.
std::string read_until(int fd, std::chrono::milliseconds limit,
                       const std::function<bool(const std::string&)>& done = nullptr);

// One request: sends `line` on a fresh connection and reads until the host
// closes it (or `limit` passed).
std::string request(int port, std::string_view line,
                    std::chrono::milliseconds limit = std::chrono::seconds(5));

// Sends `line` on a fresh connection and closes it at once.
void send_only(int port, std::string_view line);

}  // namespace tavrin::testing
