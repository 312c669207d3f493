#pragma once
// Socket helpers shared by the listener, the server and the clients.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/files.h"

namespace tavrin::taskdaemon::internal {

using base::Result;

// strerror in the lower-case form Go prints ("connection refused").
std::string errno_text(int errnum);

// Connects to the unix socket at `path` (close-on-exec, non-blocking: use
// the helpers below on it). Waits at most until `ctx` is done or `timeout` passes.
// Errors read "dial unix <path>: connect: <cause>".
Result<base::UniqueFd> dial_unix(const std::string& path, const base::ContextPtr& ctx,
                                 std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// A point in time past which reads and writes fail with "i/o timeout";
// nullopt: none.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Reads until `buf` holds one complete JSON value (anything after it is
// kept in buf too), reading at most `limit` bytes in all. Errors:
// "unexpected EOF" when the stream ends or the limit is reached inside the
// value, "EOF" when it ends before any value, the syntax error of the
// value, "read unix <what>: i/o timeout" at the deadline, or the read error.
// `cancel_fd`, when >= 0, aborts the wait with "use of closed network
// connection" once readable.
Result<void> read_json_value(int fd, std::string& buf, std::size_t limit, Deadline deadline,
                             std::string_view what, int cancel_fd = -1);

// Reads until buf holds a newline (no length limit). Same errors.
Result<void> read_line(int fd, std::string& buf, Deadline deadline, std::string_view what,
                       int cancel_fd = -1);

// Writes all bytes, waiting for the socket until the deadline.
Result<void> write_all(int fd, std::string_view data, Deadline deadline, std::string_view what);

// Deadline from a context's deadline, if any.
Deadline deadline_of(const base::ContextPtr& ctx);

}  // namespace tavrin::taskdaemon::internal
