#include "desktop/desktop_base/child_process.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "desktop/desktop_base/failure_text.h"
#include "internal/base/files.h"
#include "internal/base/read_buffer.h"

namespace tavrin::desktop_base {
namespace {

using namespace std::chrono_literals;

constexpr auto kPollStep = 25ms;

// The readers of one bounded wait: each reads its pipe to the end, or until
// stop() is called, and counts itself done.
class Readers {
 public:
  explicit Readers(std::size_t keep) : keep_(keep), stop_(::eventfd(0, EFD_CLOEXEC)) {}

  bool usable() const { return stop_.valid(); }

  // Starts a reader of `fd` into `into`. Throws std::system_error when the
  // thread cannot start.
  std::thread start(const char* name, base::UniqueFd fd, std::string& into, bool& truncated) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    try {
      return std::thread([this, name, fd = std::move(fd), &into, &truncated]() mutable {
        pthread_setname_np(pthread_self(), name);
        try {
          drain(std::move(fd), into, truncated);
        } catch (...) {
          into.clear();  // an abnormal end yields nothing
        }
        std::lock_guard lock(mu_);
        --running_;
        done_.notify_all();
      });
    } catch (...) {
      std::lock_guard lock(mu_);
      --running_;
      throw;
    }
  }

  // True when every reader reached its end before `until`.
  bool wait_until(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mu_);
    return done_.wait_until(lock, until, [&] { return running_ == 0; });
  }

  // Readers still blocked on a pipe that someone else holds open give up.
  void stop() {
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
  }

 private:
  // Reads fd to its end into `into`, keeping the first keep_ bytes; a read
  // error or stop() ends the read, keeping what came before. Closes fd.
  void drain(base::UniqueFd fd, std::string& into, bool& truncated) {
    if (!fd.valid()) return;
    char buf[65536];
    for (;;) {
      pollfd fds[2] = {{fd.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (fds[1].revents & POLLIN)) break;
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const std::size_t room = keep_ - into.size();
      const std::size_t got = static_cast<std::size_t>(n);
      base::reserve_for_read(into, std::min(got, room));
      into.append(buf, std::min(got, room));
      if (got > room) truncated = true;
    }
  }

  const std::size_t keep_;
  base::UniqueFd stop_;
  std::mutex mu_;
  std::condition_variable done_;
  int running_ = 0;  // guarded by mu_
};

std::string with_output(std::string message, const std::string& out, const std::string& err) {
  const std::string detail =
      desktop_base::compact_error_detail(desktop_base::combined_detail(out, err));
  if (!detail.empty()) message += "; output: " + detail;
  return message;
}

}  // namespace

void isolate_process_group(base::SpawnOptions& command) {
  command.group = base::SpawnOptions::Group::kNewSession;
}

void terminate_child(base::Child& child) {
  if (child.reaped()) return;
  auto send = [&](int sig) {
    if (child.own_group()) (void)child.signal_group(sig);
    (void)child.signal(sig);
  };
  send(SIGTERM);
  std::this_thread::sleep_for(150ms);
  send(SIGKILL);
  (void)child.wait();
}

base::Result<ChildOutput> wait_child_output_timeout(base::Child child, std::uint64_t seconds,
                                                    std::size_t keep) {
  ChildOutput result;
  Readers readers(keep);
  if (!readers.usable()) {
    terminate_child(child);
    return base::error(base::errno_error("start output readers"));
  }
  std::thread out_reader, err_reader;
  base::UniqueFd out_fd = std::move(child.stdout_pipe());
  base::UniqueFd err_fd = std::move(child.stderr_pipe());
  try {
    out_reader =
        readers.start("tavrin-stdout-reader", std::move(out_fd), result.out, result.out_truncated);
  } catch (const std::system_error& e) {
    terminate_child(child);
    return base::error(e.what());
  }
  try {
    err_reader =
        readers.start("tavrin-stderr-reader", std::move(err_fd), result.err, result.err_truncated);
  } catch (const std::system_error& e) {
    terminate_child(child);
    readers.stop();
    out_reader.join();
    return base::error(e.what());
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::optional<base::Error> query_failed;
  bool timed_out = false;
  for (;;) {
    // Looked at without reaping: while the exited leader stays unreaped its
    // group id cannot be reused, so the group can still be ended below.
    auto st = child.peek_exit();
    if (!st) {
      terminate_child(child);
      query_failed = st.error();
      break;
    }
    if (*st) {
      result.status = **st;
      break;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= 0ns) {
      terminate_child(child);
      timed_out = true;
      break;
    }
    // Exit wakes the wait at once (the child's pidfd); the bound per round
    // keeps the deadline checked at least every 25 ms.
    const auto step = std::chrono::ceil<std::chrono::milliseconds>(
        std::min<std::chrono::nanoseconds>(left, kPollStep));
    if (child.exit_fd() >= 0) {
      pollfd exited{child.exit_fd(), POLLIN, 0};
      (void)::poll(&exited, 1, static_cast<int>(step.count()));
    } else {
      std::this_thread::sleep_for(step);
    }
  }
  // Whatever still holds the pipes (a background job of the child, a
  // process that left its group) has a short grace, then the pipes are
  // closed and what was read stands. Only an exited leader is still
  // unreaped here; its group is ended as at a time-out.
  if (!readers.wait_until(std::chrono::steady_clock::now() + kOutputGrace)) {
    terminate_child(child);
    readers.stop();
  }
  out_reader.join();
  err_reader.join();
  if (!child.reaped()) (void)child.wait();

  if (query_failed) {
    return base::error(with_output(std::string(kProbeWaitFailed) + query_failed->message(),
                                   result.out, result.err),
                       query_failed->kind());
  }
  if (timed_out) {
    return base::error(with_output(std::string(kProbeTimedOut), result.out, result.err),
                       base::ErrorKind::kDeadline);
  }
  return result;
}

base::Result<ChildOutput> command_output_timeout(base::SpawnOptions command, std::uint64_t seconds,
                                                 std::size_t keep) {
  isolate_process_group(command);
  command.in = base::Stdio::null();
  command.out = base::Stdio::pipe();
  command.err = base::Stdio::pipe();
  auto child = base::spawn(command);
  if (!child) return std::unexpected(child.error());
  return wait_child_output_timeout(std::move(*child), seconds, keep);
}

base::Result<void> spawn_and_reap(const base::SpawnOptions& command, std::string_view context) {
  const std::string prefix = std::string(context) + "：";
  auto child = base::spawn(command);
  if (!child) return base::error(prefix + child.error().message());
  if (auto reaped = base::reap_in_background(std::move(*child)); !reaped) {
    return base::error(prefix + "无法回收子进程：" + reaped.error().message());
  }
  return {};
}

ChildCleanup::~ChildCleanup() {
  if (child_) terminate_child(*child_);
}

base::Child ChildCleanup::release() {
  base::Child c = std::move(*child_);
  child_.reset();
  return c;
}

}  // namespace tavrin::desktop_base
