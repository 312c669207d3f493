/*
 * Runs child processes, bounds the wait for them and collects their output. command_output_timeout
 * prepares the streams, spawns and hands over to wait_child_output_timeout, where one thread per
 * output stream reads while the caller's thread watches for exit or the deadline. The readers
 * append to strings inside the result without a lock, so a started reader is joined before its
 * string is used or goes away. spawn_and_reap is the way to start a child without waiting for its
 * end.
 */
#include "desktop/daemon_client/child_process.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "desktop/agent_management/failure_text.h"
#include "internal/base/files.h"

namespace tavrin::daemon_client {
namespace {

using namespace std::chrono_literals;

// Reads fd to its end into `into`; a read error ends the read, keeping what
// came before. Closes fd.
void drain(base::UniqueFd fd, std::string& into) {
  // A stream that was not piped has no descriptor and simply yields empty text.
  if (!fd.valid()) return;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    into.append(buf, static_cast<std::size_t>(n));
  }
}

// The thread keeps a reference to `into`, so the string must outlive it and must not be touched
// until the join.
std::thread start_reader(const char* name, base::UniqueFd fd, std::string& into) {
  return std::thread([name, fd = std::move(fd), &into]() mutable {
    pthread_setname_np(pthread_self(), name);
    // An exception leaving a thread's function would end the whole program, and append can throw
    // when memory runs out.
    try {
      drain(std::move(fd), into);
    } catch (...) {
      into.clear();  // an abnormal end yields nothing
    }
  });
}

std::string with_output(std::string message, const std::string& out, const std::string& err) {
  const std::string detail =
      agent_management::compact_error_detail(agent_management::combined_detail(out, err));
  if (!detail.empty()) message += "; output: " + detail;
  return message;
}

}  // namespace

void isolate_process_group(base::SpawnOptions& command) {
  command.group = base::SpawnOptions::Group::kNewSession;
}

void terminate_child(base::Child& child) {
  // Once a child is reaped its pid may belong to another process, so nothing may be signalled.
  if (child.reaped()) return;
  auto send = [&](int sig) {
    // The group signal also reaches processes the child started. It is sent only when the child
    // has a group of its own.
    if (child.own_group()) (void)child.signal_group(sig);
    (void)child.signal(sig);
  };
  send(SIGTERM);
  std::this_thread::sleep_for(150ms);
  // Sent even if the child ended during the pause: until it is reaped its pid cannot be reused,
  // and others in its group may have outlasted SIGTERM.
  send(SIGKILL);
  (void)child.wait();
}

base::Result<ChildOutput> wait_child_output_timeout(base::Child child, std::uint64_t seconds) {
  ChildOutput result;
  std::thread out_reader, err_reader;
  base::UniqueFd out_fd = std::move(child.stdout_pipe());
  base::UniqueFd err_fd = std::move(child.stderr_pipe());
  try {
    out_reader = start_reader("tavrin-stdout-reader", std::move(out_fd), result.out);
  } catch (const std::system_error& e) {
    terminate_child(child);
    return base::error(e.what());
  }
  try {
    err_reader = start_reader("tavrin-stderr-reader", std::move(err_fd), result.err);
  } catch (const std::system_error& e) {
    terminate_child(child);
    // The first reader is already running and uses result.out, so it must end before this function
    // returns.
    out_reader.join();
    return base::error(e.what());
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::optional<base::Error> query_failed;
  bool timed_out = false;
  for (;;) {
    // Exit wakes the wait at once (the child's pidfd); the bound per round
    // keeps the deadline checked at least every 25 ms.
    auto left = deadline - std::chrono::steady_clock::now();
    // With 2 s left the step is 25 ms, with 10 ms left it is 10 ms. Past the deadline it is 0,
    // which still gives the child one last look.
    auto step = std::clamp<std::chrono::nanoseconds>(left, 0ns, 25ms);
    auto st = child.wait_for(step);
    if (!st) {
      terminate_child(child);
      query_failed = st.error();
      break;
    }
    // An empty value means the child is still running. Exit is tested before the deadline, so a
    // child found ended at the last moment is no timeout.
    if (*st) {
      result.status = **st;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      terminate_child(child);
      timed_out = true;
      break;
    }
  }
  // Both joins come before the strings are used, in the error texts as well as in the result.
  out_reader.join();
  err_reader.join();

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

base::Result<ChildOutput> command_output_timeout(base::SpawnOptions command,
                                                 std::uint64_t seconds) {
  isolate_process_group(command);
  // These settings replace whatever streams the caller chose. A child that reads its stdin meets
  // end of file at once.
  command.in = base::Stdio::null();
  command.out = base::Stdio::pipe();
  command.err = base::Stdio::pipe();
  auto child = base::spawn(command);
  if (!child) return std::unexpected(child.error());
  return wait_child_output_timeout(std::move(*child), seconds);
}

base::Result<void> spawn_and_reap(const base::SpawnOptions& command, std::string_view context) {
  const std::string prefix = std::string(context) + "：";
  auto child = base::spawn(command);
  if (!child) return base::error(prefix + child.error().message());
  // Success means the child was started and handed over for reaping; its exit status is not
  // reported.
  if (auto reaped = base::reap_in_background(std::move(*child)); !reaped) {
    return base::error(prefix + "无法回收子进程：" + reaped.error().message());
  }
  return {};
}

ChildCleanup::~ChildCleanup() {
  if (child_) terminate_child(*child_);
}

// REQUIRES: a child is held, since it is taken without a test.
base::Child ChildCleanup::release() {
  base::Child c = std::move(*child_);
  // A moved-from optional still counts as holding a value, so without the reset the destructor
  // would try to end the released child.
  child_.reset();
  return c;
}

}  // namespace tavrin::daemon_client
