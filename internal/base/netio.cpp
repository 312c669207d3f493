#include "internal/base/netio.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/base/context_poll.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/read_buffer.h"

namespace tavrin::base::netio {

namespace {

using std::chrono::steady_clock;

// What the JSON reader says when the value is cut short: more bytes may come.
bool needs_more(const Error& err) {
  return err.message() == "unexpected end of JSON input" || err.message() == kUnexpectedEOF;
}

bool only_space(std::string_view s) {
  return s.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

// Milliseconds poll() may sleep before `deadline`, -1 without one; rounded
// up so the wait never ends just before it.
int wait_ms(const Deadline& deadline) {
  if (!deadline) return -1;
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(left.count()) + 1;
}

bool past(const Deadline& deadline) { return deadline && steady_clock::now() >= *deadline; }

enum class Ready { kReady, kTimeout };

// Waits for `events` on fd until `deadline` or the end of ctx.
Result<Ready> wait_fd(int fd, short events, const Deadline& deadline, const ContextPtr& ctx) {
  for (;;) {
    if (ctx && ctx->done()) {
      if (ctx->err().is(ErrorKind::kDeadline)) return Ready::kTimeout;
      return error(kClosedConn, ErrorKind::kCancelled);
    }
    if (past(deadline)) return Ready::kTimeout;
    // Every caller's deadline includes the context's, so the poll times out
    // by itself and the context's timer need not run.
    pollfd fds[2] = {{fd, events, 0}, {ctx ? cancel_fd(*ctx) : -1, POLLIN, 0}};
    int n = ::poll(fds, ctx ? 2 : 1, wait_ms(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return error("poll: " + go_errno_text(errno));
    }
    if (n > 0 && fds[0].revents != 0) return Ready::kReady;
  }
}

// One I/O step's wait: the connection's deadlines and stall limit together.
Result<void> wait_io(const Conn& c, short events, const Deadline& extra, std::string_view op) {
  Deadline d = earliest(earliest(c.deadline, extra), deadline_of(c.ctx));
  if (c.stall) d = earliest(d, deadline_after(*c.stall));
  auto r = wait_fd(c.fd, events, d, c.ctx);
  if (!r) return error(r.error());
  if (*r == Ready::kTimeout) return error(std::string(op) + " " + c.peer + ": " + kIoTimeout);
  return {};
}

// One recv of at most `max` bytes appended to buf. false: end of stream.
// The bytes land in buf itself; spare capacity past 64 KiB is offered too,
// so a long line takes few calls.
Result<bool> recv_into(const Conn& c, std::string& buf, std::size_t max) {
  constexpr std::size_t kChunk = 64 * 1024;
  for (;;) {
    if (auto w = wait_io(c, POLLIN, std::nullopt, "read"); !w) return error(w.error());
    const std::size_t have = buf.size();
    const std::size_t want = std::min(std::max(kChunk, buf.capacity() - have), max);
    ssize_t n = 0;
    int err = 0;
    reserve_for_read(buf, want);
    buf.resize_and_overwrite(have + want, [&](char* p, std::size_t) {
      n = ::recv(c.fd, p + have, want, MSG_DONTWAIT);
      err = errno;
      return have + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    });
    if (n < 0) {
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
      return error("read " + c.peer + ": " + go_errno_text(err));
    }
    return n > 0;
  }
}

Result<void> send_until(const Conn& c, std::string_view data, const Deadline& bound) {
  while (!data.empty()) {
    ssize_t n = ::send(c.fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return error("write " + c.peer + ": " + go_errno_text(errno));
    }
    if (auto w = wait_io(c, POLLOUT, bound, "write"); !w) return w;
  }
  return {};
}

// The job with every exception caught and logged as `what`: exceptions never
// leave a thread.
Job guarded(Job job, std::string what, const Logger* log) {
  return [job = std::move(job), what = std::move(what), log]() mutable {
    const Logger& l = log ? *log : default_logger();
    try {
      job();
    } catch (const std::exception& e) {
      l.error(what, {{"error", e.what()}});
    } catch (...) {
      l.error(what, {{"error", "unknown"}});
    }
  };
}

Result<void> start_with(const ThreadStarter& start, Job job) {
  return start ? start(std::move(job)) : start_detached(std::move(job));
}

}  // namespace

Deadline deadline_of(const ContextPtr& ctx) {
  if (!ctx) return std::nullopt;
  auto d = ctx->deadline();
  if (!d) return std::nullopt;
  return *d;
}

Deadline deadline_after(std::chrono::nanoseconds d) {
  return steady_clock::now() + std::chrono::duration_cast<steady_clock::duration>(d);
}

Deadline earliest(Deadline a, Deadline b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

Result<std::string> read_line(const Conn& c, std::string& buf, std::size_t max) {
  std::size_t scanned = 0;
  for (;;) {
    auto lf = buf.find('\n', scanned);
    if (lf != std::string::npos) {
      if (max != 0 && lf + 1 > max) return error(kLineTooLong);
      // A long line that is all buf holds is handed over, not copied; a
      // short one is copied so that it does not keep buf's spare room.
      if (lf + 1 == buf.size() && lf >= 64 * 1024) return std::exchange(buf, std::string());
      std::string line = buf.substr(0, lf + 1);
      buf.erase(0, lf + 1);
      return line;
    }
    scanned = buf.size();
    if (max != 0 && buf.size() > max) return error(kLineTooLong);
    // At most 64 KiB past the limit, as when every read took 64 KiB.
    auto more = recv_into(
        c, buf, max != 0 ? std::max<std::size_t>(max + 1 - buf.size(), 64 * 1024) : SIZE_MAX);
    if (!more) return error(more.error());
    if (!*more) return error(buf.empty() ? kEOF : kUnexpectedEOF);
  }
}

namespace {

// Finds where a top-level object or array ends without decoding it, so a
// value that comes in many reads is decoded once and not once a read.
class ValueEnd {
 public:
  // Looks at the bytes of buf not seen yet. True once the value may be
  // whole: its container closed, or a line feed came (a malformed request
  // ends with one and gets its syntax error at once). A value that is no
  // container is decoded on every read.
  bool maybe_whole(std::string_view buf) {
    for (; pos_ < buf.size(); ++pos_) {
      const char ch = buf[pos_];
      if (!started_) {
        if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') continue;
        if (ch != '{' && ch != '[') return true;
        started_ = true;
        depth_ = 1;
        continue;
      }
      if (ch == '\n') newline_ = true;
      if (in_string_) {
        if (escape_) {
          escape_ = false;
        } else if (ch == '\\') {
          escape_ = true;
        } else if (ch == '"') {
          in_string_ = false;
        }
        continue;
      }
      if (ch == '"') {
        in_string_ = true;
      } else if (ch == '{' || ch == '[') {
        ++depth_;
      } else if ((ch == '}' || ch == ']') && --depth_ == 0) {
        return true;
      }
    }
    return !started_ ? false : std::exchange(newline_, false);
  }

 private:
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool started_ = false, in_string_ = false, escape_ = false, newline_ = false;
};

}  // namespace

Result<void> read_json_value(const Conn& c, std::string& buf, std::size_t limit) {
  std::size_t total = buf.size();
  ValueEnd end;
  for (;;) {
    if (!only_space(buf) && end.maybe_whole(buf)) {
      auto v = json::decode(buf);
      if (v) return {};
      if (!needs_more(v.error())) return error(v.error());
    }
    if (total >= limit) return error(kUnexpectedEOF);
    std::size_t before = buf.size();
    auto more = recv_into(c, buf, limit - total);
    if (!more) return error(more.error());
    if (!*more) {
      if (only_space(buf)) return error(kEOF);
      // What came last was not looked at as a whole yet.
      auto v = json::decode(buf);
      if (v) return {};
      return error(needs_more(v.error()) ? Error(std::string(kUnexpectedEOF)) : v.error());
    }
    total += buf.size() - before;
  }
}

Result<std::string> read_some(const Conn& c, std::string& buf, std::size_t max) {
  if (buf.empty()) {
    auto more = recv_into(c, buf, max);
    if (!more) return error(more.error());
    if (!*more) return error(kEOF);
  }
  std::string out = buf.substr(0, max);
  buf.erase(0, out.size());
  return out;
}

Result<void> write_all(const Conn& c, std::string_view data) {
  return send_until(c, data, std::nullopt);
}

Result<void> send_bounded(const Conn& c, std::string_view data, std::chrono::milliseconds bound) {
  return send_until(c, data, deadline_after(bound));
}

namespace {

// Finishes a non-blocking connect of fd to addr, bounded by ctx and timeout.
Result<UniqueFd> finish_connect(UniqueFd fd, const sockaddr* addr, socklen_t len,
                                const std::string& what, const ContextPtr& ctx,
                                std::optional<std::chrono::milliseconds> timeout) {
  if (::connect(fd.get(), addr, len) == 0) return fd;
  if (errno != EINPROGRESS && errno != EAGAIN) {
    return error(what + ": connect: " + go_errno_text(errno));
  }
  Deadline deadline = deadline_of(ctx);
  if (timeout) deadline = earliest(deadline, deadline_after(*timeout));
  auto ready = wait_fd(fd.get(), POLLOUT, deadline, ctx);
  if (!ready) {
    if (ctx && ctx->done()) return error(wrap(ctx->err(), what));
    return error(what + ": " + ready.error().message());
  }
  if (*ready == Ready::kTimeout) return error(what + ": " + kIoTimeout);
  int err = 0;
  socklen_t elen = sizeof(err);
  ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &elen);
  if (err != 0) return error(what + ": connect: " + go_errno_text(err));
  return fd;
}

}  // namespace

Result<UnixAddress> unix_address(const std::string& path) {
  UnixAddress out;
  out.addr.sun_family = AF_UNIX;
  auto put = [&](std::string_view p) {
    std::memcpy(out.addr.sun_path, p.data(), p.size());
    out.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size() + 1);
  };
  if (path.size() < sizeof(out.addr.sun_path)) {
    put(path);
    return out;
  }
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  UniqueFd d(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!d) return error("dial unix " + path + ": connect: " + go_errno_text(errno));
  const std::string via = "/proc/self/fd/" + std::to_string(d.get()) + "/" + name;
  if (via.size() >= sizeof(out.addr.sun_path)) return error("socket path is too long: " + path);
  put(via);
  out.dir = std::move(d);
  return out;
}

Result<UniqueFd> dial_unix(const std::string& path, const ContextPtr& ctx,
                           std::optional<std::chrono::milliseconds> timeout) {
  const std::string what = "dial unix " + path;
  auto addr = unix_address(path);
  if (!addr) return error(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return error(what + ": socket: " + go_errno_text(errno));
  return finish_connect(std::move(fd), reinterpret_cast<sockaddr*>(&addr->addr), addr->len, what,
                        ctx, timeout);
}

Result<UniqueFd> dial_tcp(const std::string& address, const ContextPtr& ctx,
                          std::optional<std::chrono::milliseconds> timeout) {
  const std::string what = "dial tcp " + address;
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return error(what + ": missing port in address");
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string port = address.substr(colon + 1);
  char* end = nullptr;
  const unsigned long p = std::strtoul(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p > 65535) return error(what + ": invalid port");
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(p));
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return error(what + ": socket: " + go_errno_text(errno));
    return finish_connect(std::move(fd), reinterpret_cast<sockaddr*>(&v4), sizeof(v4), what, ctx,
                          timeout);
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(p));
    UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return error(what + ": socket: " + go_errno_text(errno));
    return finish_connect(std::move(fd), reinterpret_cast<sockaddr*>(&v6), sizeof(v6), what, ctx,
                          timeout);
  }
  // Only literal addresses: the daemon's peers are on loopback.
  return error(what + ": not a numeric address");
}

Error accept_error(std::string_view context, int err) {
  bool passes = err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
  return Error(std::string(context) + ": " + go_errno_text(err),
               passes ? ErrorKind::kTemporary : ErrorKind::kNone);
}

Result<UniqueFd> accept_socket(int listen_fd, int flags) {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | flags);
    if (fd >= 0) return UniqueFd(fd);
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return error(accept_error("accept", errno));
  }
}

Result<void> start_detached(Job job) {
  try {
    std::thread(std::move(job)).detach();
    return {};
  } catch (const std::system_error& e) {
    return error(std::string("start thread: ") + go_errno_text(e.code().value()));
  }
}

namespace {

struct NearbyStart {
  Job job;
  cpu_set_t allowed;
};

void* run_nearby(void* arg) noexcept {
  Job job;
  {
    std::unique_ptr<NearbyStart> start(static_cast<NearbyStart*>(arg));
    if (::pthread_setaffinity_np(::pthread_self(), sizeof start->allowed, &start->allowed) != 0) {
      // The starter's set went stale (its CPUs were taken away meanwhile):
      // take the process's rather than stay on one CPU for good.
      cpu_set_t process;
      if (::sched_getaffinity(::getpid(), sizeof process, &process) == 0) {
        (void)::sched_setaffinity(0, sizeof process, &process);
      }
    }
    job = std::move(start->job);
  }
  job();
  return nullptr;
}

// start_detached(), but the thread begins on the caller's CPU and only then
// may run wherever the caller may. Left alone, the kernel puts a new thread
// on another CPU, where on a busy machine it waits for the running task's
// time slice to end (up to a few milliseconds, measured here); the caller,
// an accept loop, is about to wait for its next connection and leave its
// CPU free, with what the new thread reads first still in its cache.
Result<void> start_detached_nearby(Job job) {
  auto start = std::make_unique<NearbyStart>();
  int cpu = ::sched_getcpu();
  if (cpu < 0 || cpu >= CPU_SETSIZE ||
      ::pthread_getaffinity_np(::pthread_self(), sizeof start->allowed, &start->allowed) != 0 ||
      !CPU_ISSET(cpu, &start->allowed)) {
    return start_detached(std::move(job));
  }
  cpu_set_t here;
  CPU_ZERO(&here);
  CPU_SET(cpu, &here);
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return start_detached(std::move(job));
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = ::pthread_attr_setaffinity_np(&attr, sizeof here, &here);
  start->job = std::move(job);
  pthread_t thread;
  if (rc == 0) rc = ::pthread_create(&thread, &attr, &run_nearby, start.get());
  ::pthread_attr_destroy(&attr);
  if (rc == 0) {
    (void)start.release();  // the thread's now
    return {};
  }
  if (rc == EAGAIN) return error(std::string("start thread: ") + go_errno_text(rc));
  return start_detached(std::move(start->job));  // the placement was refused
}

}  // namespace

// Shared with the threads, which may outlive the ThreadReuse.
struct ThreadReuse::State {
  std::mutex mu;
  std::condition_variable cv;
  std::chrono::milliseconds idle;
  std::size_t max_waiting;
  std::size_t waiting = 0;  // guarded by mu
  std::deque<Job> queued;   // guarded by mu; never more than `waiting`
  bool closed = false;      // guarded by mu
};

void ThreadReuse::run(const std::shared_ptr<State>& st, Job first) {
  Job job = std::move(first);
  for (;;) {
    job();
    job = nullptr;  // what the job owned goes before the thread waits
    std::unique_lock lock(st->mu);
    if (st->closed || st->waiting >= st->max_waiting) return;
    ++st->waiting;
    bool got = st->cv.wait_for(lock, st->idle, [&] { return st->closed || !st->queued.empty(); });
    --st->waiting;
    if (!got || st->queued.empty()) return;
    job = std::move(st->queued.front());
    st->queued.pop_front();
  }
}

ThreadReuse::ThreadReuse(std::chrono::milliseconds idle, std::size_t max_waiting)
    : state_(std::make_shared<State>()) {
  state_->idle = idle;
  state_->max_waiting = max_waiting;
}

ThreadReuse::~ThreadReuse() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->cv.notify_all();
}

Result<void> ThreadReuse::start(Job job) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->waiting > state_->queued.size()) {
      state_->queued.push_back(std::move(job));
      state_->cv.notify_one();
      return {};
    }
  }
  return start_detached_nearby(
      [st = state_, job = std::move(job)]() mutable { run(st, std::move(job)); });
}

ThreadStarter ThreadReuse::starter() {
  return [this](Job job) { return start(std::move(job)); };
}

std::size_t ThreadReuse::waiting() {
  std::lock_guard lock(state_->mu);
  return state_->waiting;
}

Result<void> WaitGroup::go(Job job, std::string_view name, const Logger* log,
                           const ThreadStarter& start) {
  {
    std::lock_guard lock(mu_);
    ++count_;
  }
  auto body = [this, job = guarded(std::move(job), std::string(name) + " failed", log)]() mutable {
    job();
    done();
  };
  auto started = start_with(start, std::move(body));
  if (!started) done();
  return started;
}

void WaitGroup::done() {
  std::lock_guard lock(mu_);
  if (--count_ == 0) cv_.notify_all();
}

void WaitGroup::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

int WaitGroup::count() {
  std::lock_guard lock(mu_);
  return count_;
}

Error accept_loop(const AcceptFn& accept, const AcceptLoopOptions& o) {
  const Logger& log = o.log ? *o.log : default_logger();
  const std::string conn = o.name + " connection";
  auto pause = [&](std::chrono::milliseconds d) {
    if (o.pause)
      o.pause(d);
    else
      std::this_thread::sleep_for(d);
  };
  // Out of descriptors, accept fails at once until some are given back: each
  // wait is twice the one before, up to a second. The episode is logged
  // once: a connection served in between (one descriptor came free for a
  // moment) starts the waits again but not the episode, which ends only
  // after a quiet spell.
  constexpr std::chrono::milliseconds kLongestWait{1000};
  constexpr std::chrono::seconds kQuietSpell{10};
  auto now = [&] { return o.now ? o.now() : std::chrono::steady_clock::now(); };
  std::chrono::milliseconds backoff{0};
  std::optional<std::chrono::steady_clock::time_point> last_failure;
  for (;;) {
    auto job = accept();
    if (!job) {
      if (!job.error().is(ErrorKind::kTemporary)) return job.error();
      const auto t = now();
      if (!last_failure || t - *last_failure >= kQuietSpell) {
        log.warn(o.name + " accept failed, retrying", {{"error", job.error()}});
      }
      last_failure = t;
      if (backoff.count() == 0) {
        backoff = std::min(o.retry_delay, kLongestWait);
      } else {
        backoff = std::min(backoff * 2, std::max(o.retry_delay, kLongestWait));
      }
      pause(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    if (!*job) continue;
    Result<void> started =
        o.workers ? o.workers->go(std::move(**job), conn, &log, o.start)
                  : start_with(o.start, guarded(std::move(**job), conn + " failed", &log));
    if (!started) {
      log.error(o.name + " could not serve a connection", {{"error", started.error()}});
      pause(o.retry_delay);
    }
  }
}

}  // namespace tavrin::base::netio
