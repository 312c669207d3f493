/*
 * Starts a child and sees it through to its end in one poll loop on the caller's thread. The
 * constructors only record a stop mode and a process group; Run reads them to decide whom to
 * signal when the context ends. Each round takes one clock reading, acts on whatever is due (stop,
 * late kill, exit, output deadline, tick), then sleeps until the nearest pending time or a ready
 * descriptor. The exit is first only peeked at, and the child is reaped by wait() after the loop
 * or on an error path.
 */
#include "internal/processrun/command.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace tavrin::processrun {

namespace {

using Clock = std::chrono::steady_clock;
using Fn = std::function<void(std::string_view)>;

Cmd make(base::ContextPtr ctx, std::string program, std::vector<std::string> args, Cmd::Stop stop,
         base::SpawnOptions::Group group) {
  Cmd c;
  c.spawn.argv.reserve(args.size() + 1);
  c.spawn.argv.push_back(std::move(program));
  c.spawn.argv.insert(c.spawn.argv.end(), args.begin(), args.end());
  c.spawn.group = group;
  c.ctx = std::move(ctx);
  c.stop = stop;
  return c;
}

// Reads what is there; false at end of stream or on an error.
bool drain(base::UniqueFd& fd, const Fn& sink) {
  char buf[65536];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  // An interrupted read, or one with nothing to deliver, leaves the stream open for the next
  // round.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) {
    fd.reset();
    return false;
  }
  sink(std::string_view(buf, static_cast<std::size_t>(n)));
  return true;
}

int millis_until(Clock::time_point now, Clock::time_point t) {
  // Rounds up: with 0.4 ms left the answer is 1, not 0, so poll does not spin until the time
  // comes. A time already past gives 0.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 1 << 30));
}

}  // namespace

Cmd Command(std::string program, std::vector<std::string> args) {
  return make(nullptr, std::move(program), std::move(args), Cmd::Stop::kNone,
              base::SpawnOptions::Group::kNewGroup);
}

Cmd CommandContext(base::ContextPtr ctx, std::string program, std::vector<std::string> args) {
  return make(std::move(ctx), std::move(program), std::move(args), Cmd::Stop::kGroupTermThenKill,
              base::SpawnOptions::Group::kNewGroup);
}

Cmd PTYCommandContext(base::ContextPtr ctx, std::string program, std::vector<std::string> args) {
  return make(std::move(ctx), std::move(program), std::move(args), Cmd::Stop::kKillChild,
              base::SpawnOptions::Group::kInherit);
}

base::Result<base::ExitStatus> Run(const Cmd& cmd, const Output& output) {
  // A copy, because cmd is const and a callback replaces that stream with a pipe.
  base::SpawnOptions opts = cmd.spawn;
  if (output.out) opts.out = base::Stdio::pipe();
  if (output.err) opts.err = base::Stdio::pipe();
  auto child = base::spawn(opts);
  if (!child) return base::error(child.error());
  base::UniqueFd out = std::move(child->stdout_pipe());
  base::UniqueFd err = std::move(child->stderr_pipe());

  const auto start = Clock::now();
  auto next_tick = start + std::chrono::seconds(1);
  std::optional<Clock::time_point> stop_at, kill_at, exited_at;
  bool kill_sent = false;
  auto kill_now = [&] {
    if (child->own_group())
      (void)child->signal_group(SIGKILL);
    else
      (void)child->signal(SIGKILL);
  };

  for (;;) {
    auto now = Clock::now();
    if (!stop_at && cmd.ctx && cmd.stop != Cmd::Stop::kNone && cmd.ctx->done()) {
      // Set once, so the stop signal goes out once and both later deadlines count from here.
      stop_at = now;
      if (cmd.stop == Cmd::Stop::kGroupTermThenKill) {
        (void)child->signal_group(SIGTERM);
        kill_at = now + kKillDelay;
      } else {
        (void)child->signal(SIGKILL);
      }
    }
    // The leader is still unreaped here, so its group id is still ours.
    if (kill_at && !kill_sent && now >= *kill_at) {
      (void)child->signal_group(SIGKILL);
      kill_sent = true;
    }
    if (!exited_at) {
      auto peek = child->peek_exit();
      if (!peek) {
        kill_now();
        (void)child->wait();
        return base::error(peek.error());
      }
      if (*peek) exited_at = now;
    }
    std::optional<Clock::time_point> out_deadline;
    if (exited_at || stop_at) {
      // The earlier event counts: a stop at 10.0 s and an exit at 10.4 s give a deadline of 12.0
      // s, not 12.4 s.
      auto from = exited_at && stop_at ? std::min(*exited_at, *stop_at)
                                       : (exited_at ? *exited_at : *stop_at);
      out_deadline = from + kOutputWait;
    }
    bool streams_open = out.valid() || err.valid();
    if (streams_open && out_deadline && now >= *out_deadline) {
      out.reset();
      err.reset();
      streams_open = false;
      if (!exited_at) kill_now();
    }
    // A leader that exits 10 ms after SIGTERM still keeps the loop going until the group kill at
    // 500 ms.
    const bool kill_pending = kill_at && !kill_sent;
    if (exited_at && !streams_open && !kill_pending) break;
    if (output.tick && now >= next_tick) {
      output.tick();
      // Advancing from the planned time, not from now, keeps late rounds from shifting the
      // schedule.
      next_tick += std::chrono::seconds(1);
    }

    int timeout = -1;
    auto bound = [&](Clock::time_point t) {
      int ms = millis_until(now, t);
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    };
    if (output.tick) bound(next_tick);
    if (kill_pending) bound(*kill_at);
    if (streams_open && out_deadline) bound(*out_deadline);
    // Room for both pipes, the context and the exit descriptor.
    pollfd fds[4];
    int n = 0, io = -1, ie = -1;
    if (out.valid()) io = n, fds[n++] = {out.get(), POLLIN, 0};
    if (err.valid()) ie = n, fds[n++] = {err.get(), POLLIN, 0};
    if (cmd.ctx && !stop_at && cmd.stop != Cmd::Stop::kNone) {
      fds[n++] = {cmd.ctx->fd(), POLLIN, 0};
      int ctx_ms = cmd.ctx->poll_timeout_ms();
      if (ctx_ms >= 0) timeout = timeout < 0 ? ctx_ms : std::min(timeout, ctx_ms);
    }
    if (!exited_at) {
      // Without an exit descriptor, the loop wakes at least every 10 ms to peek again.
      if (child->exit_fd() >= 0)
        fds[n++] = {child->exit_fd(), POLLIN, 0};
      else
        timeout = timeout < 0 ? 10 : std::min(timeout, 10);
    }
    int r = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (r < 0 && errno != EINTR) {
      kill_now();
      (void)child->wait();
      return base::error(base::errno_error("wait for " + opts.argv[0] + ": poll"));
    }
    if (r <= 0) continue;
    // Any event leads to a read, hang-up included, since the read is what finds the end of the
    // stream. The context and exit entries only wake the loop; its top examines them.
    if (io >= 0 && fds[io].revents) drain(out, output.out);
    if (ie >= 0 && fds[ie].revents) drain(err, output.err);
  }
  return child->wait();
}

}  // namespace tavrin::processrun
