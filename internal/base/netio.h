#pragma once
// The one network I/O layer of the servers and clients: reads of a line, of
// a JSON value or of the next bytes, and whole writes on a socket descriptor,
// each bounded by a deadline, a stall limit and a Context; unix dialing; the
// accept loop that serves each connection on a thread of its own; and the
// wait group that lets a server wait for its workers.
//
// Descriptors stay owned by the caller; the calls only poll, recv and send
// (MSG_DONTWAIT, MSG_NOSIGNAL), so blocking and non-blocking sockets both
// work. Every socket made here is close-on-exec.
//
// The accept loop knows no socket type: a plain-fd server hands it a
// function that accepts one descriptor and wraps it in a Job; a Boost.Asio
// server does the same with its own socket (a Job is move-only, so a socket
// can travel inside it). Error texts follow the daemon's wire texts: "read
// <peer>: i/o timeout", "use of closed network connection", "EOF",
// "unexpected EOF", strerror in Go's lower case.
//
// Thread rule: the free functions share nothing; use one descriptor from one
// reader and one writer at a time. WaitGroup is thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <sys/socket.h>
#include <sys/un.h>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/files.h"

namespace tavrin::base {
class Logger;
}

namespace tavrin::base::netio {

inline constexpr const char* kClosedConn = "use of closed network connection";
inline constexpr const char* kIoTimeout = "i/o timeout";
inline constexpr const char* kEOF = "EOF";
inline constexpr const char* kUnexpectedEOF = "unexpected EOF";
inline constexpr const char* kLineTooLong = "line too long";

// A point in time past which a read or write fails with "i/o timeout";
// nullopt: none.
using Deadline = std::optional<SteadyTime>;

// The context's deadline (nullopt for a null context or one without).
Deadline deadline_of(const ContextPtr& ctx);
// now + d.
Deadline deadline_after(std::chrono::nanoseconds d);
// The earlier of two deadlines (a missing one never wins).
Deadline earliest(Deadline a, Deadline b);

// One connected socket as the I/O calls see it.
struct Conn {
  int fd = -1;
  // Names the connection in errors: "read <peer>: ...", "write <peer>: ...",
  // e.g. "unix /run/tasks.sock".
  std::string peer = {};
  // Past it every call fails with "<op> <peer>: i/o timeout".
  Deadline deadline = {};
  // When set, a call that waits this long without moving a byte fails with
  // "<op> <peer>: i/o timeout" (a stalled peer, however long the transfer).
  std::optional<std::chrono::milliseconds> stall = {};
  // When set, its deadline bounds every call like `deadline`, and its
  // cancellation wakes a blocked call with "use of closed network
  // connection" (ErrorKind::kCancelled).
  ContextPtr ctx = {};
};

// Reads until `buf` holds a line feed and returns the line with its line
// feed, leaving the bytes behind it in buf. A line longer than `max` bytes
// (line feed included; 0: no limit) fails with "line too long". At the end
// of the stream: "EOF" when buf is empty, else "unexpected EOF" (the partial
// line stays in buf).
Result<std::string> read_line(const Conn& c, std::string& buf, std::size_t max = 0);

// Reads until `buf` holds one complete JSON value (bytes behind it stay in
// buf too), reading at most `limit` bytes in all. Errors: "unexpected EOF"
// when the stream ends or the limit is reached inside the value, "EOF" when
// it ends before any value, the value's syntax error, a timeout, the
// cancellation, or the read error.
Result<void> read_json_value(const Conn& c, std::string& buf, std::size_t limit);

// The next bytes: those already in `buf` (taken out of it), else what one
// recv gives, at most `max` of them. "EOF" at the end of the stream.
Result<std::string> read_some(const Conn& c, std::string& buf, std::size_t max);

// Writes every byte of data. Errors: a timeout, the cancellation, or
// "write <peer>: <cause>" (a peer that has gone: "broken pipe").
Result<void> write_all(const Conn& c, std::string_view data);

// As write_all, failing unless all of data is sent within `bound` (or the
// connection's own deadline, when earlier). For writes that must never hold
// a thread long, like the first bytes of a subscriber.
Result<void> send_bounded(const Conn& c, std::string_view data, std::chrono::milliseconds bound);

// The address of the unix socket at `path`, for bind or connect. A path
// longer than a socket address holds (a deep home) is reached through its
// directory: "/proc/self/fd/N/<name>", N a descriptor of the directory
// that `dir` keeps open until the bind or connect is done. Fails with
// "socket path is too long: <path>" when even that does not fit.
struct UnixAddress {
  sockaddr_un addr{};
  socklen_t len = 0;
  UniqueFd dir;
};
Result<UnixAddress> unix_address(const std::string& path);

// Connects to the unix socket at `path` (close-on-exec, non-blocking); a
// path of any length (unix_address). Waits
// at most until `ctx` is done or `timeout` passes. Errors read "dial unix
// <path>: connect: <cause>", "dial unix <path>: i/o timeout", or the
// context's error wrapped with "dial unix <path>".
Result<UniqueFd> dial_unix(const std::string& path, const ContextPtr& ctx,
                           std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Connects to a numeric "host:port" address ("[::1]:port" for IPv6) as
// dial_unix does; errors read "dial tcp <address>: ...".
Result<UniqueFd> dial_tcp(const std::string& address, const ContextPtr& ctx,
                          std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// An accept error for `err` (an errno): "<context>: <cause>", marked
// ErrorKind::kTemporary when it passes by itself (out of descriptors or
// memory), so an accept loop waits it out instead of giving up.
Error accept_error(std::string_view context, int err);

// Blocks until `listen_fd` gives a connection (close-on-exec, plus `flags`
// such as SOCK_NONBLOCK). Interrupted and aborted handshakes are retried;
// other failures come back through accept_error("accept", errno).
Result<UniqueFd> accept_socket(int listen_fd, int flags = 0);

// ---- workers ----

// Work for a thread of its own; move-only, so it may own a connection.
using Job = std::move_only_function<void()>;

// Starts `job` on a new detached thread. Fails with "start thread: <cause>"
// when the system cannot make one; `job` is destroyed then (closing what it
// owns). The seam through which tests make a start fail.
using ThreadStarter = std::function<Result<void>(Job job)>;
Result<void> start_detached(Job job);

// A ThreadStarter that reuses threads. Each job still has a thread of its
// own while it runs; a thread whose job has returned (and been destroyed,
// so what it owned is closed) waits up to `idle` for the next job before
// it exits. A server taking many short connections so skips creating a
// thread, and tearing it down with its stack, for each. At most
// `max_waiting` threads wait at once; with none waiting a job gets a new
// detached thread (start_detached's errors), which begins on the CPU of the
// thread that started it, so that on a busy machine it does not wait for
// another CPU to come free, and may then run wherever that thread may.
// Destroying the ThreadReuse ends the waiting threads at once; running
// jobs finish on their own.
class ThreadReuse {
 public:
  ThreadReuse(std::chrono::milliseconds idle, std::size_t max_waiting);
  ~ThreadReuse();
  ThreadReuse(const ThreadReuse&) = delete;
  ThreadReuse& operator=(const ThreadReuse&) = delete;

  Result<void> start(Job job);
  // start() as a ThreadStarter; valid while this object lives.
  ThreadStarter starter();
  // Threads waiting for a job now, for tests.
  std::size_t waiting();

 private:
  struct State;
  static void run(const std::shared_ptr<State>& st, Job first);
  std::shared_ptr<State> state_;
};

// Counts running workers; wait() blocks until none is left. A worker is
// counted from just before its thread starts until its job returns; when the
// start fails the count is given back at once, so wait() never waits for a
// thread that does not exist.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Runs `job` on a thread of its own (through `start`, start_detached when
  // empty), counted. An exception out of the job is logged as "<name>
  // failed" on `log` (the default logger when null) and ends only the job.
  // Errors: the start's error.
  Result<void> go(Job job, std::string_view name = "worker", const Logger* log = nullptr,
                  const ThreadStarter& start = {});

  void wait();
  // The number of counted workers, for tests.
  int count();

 private:
  void done();

  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

struct AcceptLoopOptions {
  // Names the server in logs: "<name> connection failed" and so on.
  std::string name = "server";
  const Logger* log = nullptr;   // the default logger when null
  WaitGroup* workers = nullptr;  // counts each connection when set
  ThreadStarter start{};         // start_detached when empty
  std::chrono::milliseconds retry_delay{100};
  // Waits out a failure; sleeps when empty. The seam for tests.
  std::function<void(std::chrono::milliseconds)> pause{};
  // The time; the steady clock when empty. The seam for tests.
  std::function<std::chrono::steady_clock::time_point()> now{};
};

// Calls `accept` until it fails with an error not marked kTemporary, and
// runs each Job it gives on a thread of its own (an empty optional, such as
// a refused peer, is skipped). A run of temporary accept failures (out of
// descriptors) is waited out, retry_delay first, each wait twice the one
// before up to a second, until an accept succeeds; it is logged once an
// episode, which ends after 10 s without such a failure. A failed
// thread start is logged and waited out for retry_delay; the Job whose start
// failed is destroyed, closing its connection. Returns the accept error that
// ended the loop.
using AcceptFn = std::function<Result<std::optional<Job>>()>;
Error accept_loop(const AcceptFn& accept, const AcceptLoopOptions& options);

}  // namespace tavrin::base::netio
