/*
 * Moves bytes over connected unix stream sockets for callers that want a whole JSON value, a whole
 * line or a complete write within a time limit. The readers and the writer use non-blocking socket
 * calls and leave the sleeping to one shared poll loop, which reports readiness, an expired
 * deadline or a cancel signal. Data read goes into a buffer owned by the caller, so bytes past the
 * value or line stay there for the next call. Failures come back as text naming the operation,
 * with system errors put in lower case first.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "internal/base/json.h"
#include "internal/taskdaemon/wire_io_internal.h"

namespace tavrin::taskdaemon::internal {

namespace {

// What the reader says when the value is cut short: more bytes may come.
bool needs_more(const base::Error& err) {
  // The match is on the exact message text, so these strings must stay equal to what the JSON
  // reader produces. If they drift apart, a value split over two reads is reported as a syntax
  // error.
  return err.message() == "unexpected end of JSON input" || err.message() == "unexpected EOF";
}

// Milliseconds poll() may wait before the deadline, -1 without one.
int wait_ms(const Deadline& deadline) {
  // poll() takes -1 as "wait without limit".
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *deadline - std::chrono::steady_clock::now());
  // Zero makes poll() check once and return; the caller's loop then sees the expired deadline.
  // With 2.4 ms left the cast gives 2 and the result is 3.
  if (left.count() <= 0) return 0;
  // Round up so the wait never ends just before the deadline.
  return static_cast<int>(left.count()) + 1;
}

bool past(const Deadline& deadline) {
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

// Waits for `events` on fd. true: ready; false: the deadline passed.
Result<bool> wait_for_fd(int fd, short events, const Deadline& deadline, int cancel_fd) {
  for (;;) {
    // Checked before polling, so an expired deadline gives false even when the descriptor is
    // already ready.
    if (past(deadline)) return false;
    pollfd fds[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
    // The second entry counts only when cancel_fd is a real descriptor; with -1 just the first one
    // is polled.
    int n = ::poll(fds, cancel_fd >= 0 ? 2 : 1, wait_ms(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::error("poll: " + errno_text(errno));
    }
    // Cancellation is tested before readiness, so it wins when both descriptors fire in the same
    // poll.
    if (cancel_fd >= 0 && (fds[1].revents & POLLIN)) {
      return base::error("use of closed network connection");
    }
    // Any event counts, including POLLERR and POLLHUP, which poll() reports unasked. The caller's
    // next socket call then yields the actual error or end of stream.
    if (n > 0 && fds[0].revents != 0) return true;
  }
}

// Accepts the four whitespace characters of JSON. An empty string also gives true.
bool only_space(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace

std::string errno_text(int errnum) {
  std::string s = std::strerror(errnum);
  // Lowers the first letter unless a second capital follows, so "Connection refused" becomes
  // "connection refused" while a message opening with an acronym keeps its case.
  if (!s.empty() && std::isupper(static_cast<unsigned char>(s[0])) &&
      !(s.size() > 1 && std::isupper(static_cast<unsigned char>(s[1])))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

Deadline deadline_of(const base::ContextPtr& ctx) {
  if (!ctx) return std::nullopt;
  auto d = ctx->deadline();
  if (!d) return std::nullopt;
  return *d;
}

Result<base::UniqueFd> dial_unix(const std::string& path, const base::ContextPtr& ctx,
                                 std::optional<std::chrono::milliseconds> timeout) {
  const std::string what = "dial unix " + path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for a terminating zero, which the zeroed addr supplies; a path
  // exactly as long as sun_path is therefore refused.
  if (path.size() >= sizeof(addr.sun_path)) {
    return base::error(what + ": connect: invalid argument");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::error(what + ": socket: " + errno_text(errno));

  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) {
      return base::error(what + ": connect: " + errno_text(errno));
    }
    Deadline deadline = deadline_of(ctx);
    if (timeout) {
      auto t = std::chrono::steady_clock::now() + *timeout;
      // The earlier of the two limits wins: a context with 5 s left and a timeout of 2 s gives 2
      // s.
      if (!deadline || t < *deadline) deadline = t;
    }
    auto ready = wait_for_fd(fd.get(), POLLOUT, deadline, ctx ? ctx->fd() : -1);
    if (!ready) {
      // A done context is reported with its own error, in place of the generic text the wait gives
      // for a cancel.
      if (ctx && ctx->done()) return base::error(base::wrap(ctx->err(), what));
      return base::error(what + ": " + ready.error().message());
    }
    if (!*ready) return base::error(what + ": i/o timeout");
    int err = 0;
    socklen_t len = sizeof(err);
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return base::error(what + ": connect: " + errno_text(err));
  }
  return fd;
}

Result<void> read_json_value(int fd, std::string& buf, std::size_t limit, Deadline deadline,
                             std::string_view what, int cancel_fd) {
  // Bytes already in buf count toward the limit.
  std::size_t total = buf.size();
  for (;;) {
    // The buffer is decoded before any read, so a value left over from an earlier call returns
    // without touching the socket. Each new chunk causes a decode from the start of the buffer.
    if (!buf.empty() && !only_space(buf)) {
      auto v = base::json::decode(buf);
      if (v) return {};
      if (!needs_more(v.error())) return base::error(v.error());
    }
    // Tested after decoding, so a value that ends exactly at the limit is still accepted.
    if (total >= limit) return base::error("unexpected EOF");
    auto ready = wait_for_fd(fd, POLLIN, deadline, cancel_fd);
    if (!ready) return base::error(ready.error());
    if (!*ready) return base::error("read unix " + std::string(what) + ": i/o timeout");
    char chunk[64 * 1024];
    // Never asks for more than the limit allows: with a limit of 100000 and 65536 bytes held, the
    // next read asks for 34464. The check above keeps this above zero, so a result of 0 does mean
    // end of stream.
    std::size_t want = std::min(sizeof(chunk), limit - total);
    ssize_t n = ::recv(fd, chunk, want, MSG_DONTWAIT);
    if (n < 0) {
      // Readiness can be gone by the time of the read; the loop then waits again under the same
      // deadline.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return base::error("read unix " + std::string(what) + ": " + errno_text(errno));
    }
    if (n == 0) {
      return base::error(only_space(buf) ? "EOF" : "unexpected EOF");
    }
    buf.append(chunk, static_cast<std::size_t>(n));
    total += static_cast<std::size_t>(n);
  }
}

Result<void> read_line(int fd, std::string& buf, Deadline deadline, std::string_view what,
                       int cancel_fd) {
  for (;;) {
    // Searched before reading, so a line already buffered returns at once. The newline and
    // whatever follows it stay in buf.
    if (buf.find('\n') != std::string::npos) return {};
    auto ready = wait_for_fd(fd, POLLIN, deadline, cancel_fd);
    if (!ready) return base::error(ready.error());
    if (!*ready) return base::error("read unix " + std::string(what) + ": i/o timeout");
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return base::error("read unix " + std::string(what) + ": " + errno_text(errno));
    }
    // Unlike the JSON reader, blanks count as data here: a stream that ends after a single space
    // gives "unexpected EOF".
    if (n == 0) return base::error(buf.empty() ? "EOF" : "unexpected EOF");
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

Result<void> write_all(int fd, std::string_view data, Deadline deadline, std::string_view what) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // could end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      // A send may take just part of the data; the view moves on and the rest goes out next.
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::error("write unix " + std::string(what) + ": " + errno_text(errno));
    }
    // Reached when the socket buffer is full, and the deadline is looked at only here. Data the
    // socket accepts at once is sent even after the deadline, and on a timeout part of the data
    // may already be out.
    auto ready = wait_for_fd(fd, POLLOUT, deadline, -1);
    if (!ready) return base::error(ready.error());
    if (!*ready) return base::error("write unix " + std::string(what) + ": i/o timeout");
  }
  return {};
}

}  // namespace tavrin::taskdaemon::internal
