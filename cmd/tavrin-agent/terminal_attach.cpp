// `tavrin-agent terminal-attach`: the desktop's in-app terminal through the
// daemon, or (direct mode) a terminal spoken to a session host itself.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <fmt/format.h>
#include <thread>

#include "cmd/tavrin-agent/attach_session.h"
#include "cmd/tavrin-agent/subcommands.h"
#include "cmd/tavrin-agent/terminal_raw.h"
#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/netio.h"
#include "internal/base/text.h"
#include "internal/sessionhost/wire.h"

namespace tavrin::agent {

namespace netio = base::netio;
namespace wire = sessionhost::wire;
using namespace std::chrono_literals;

namespace {

// Copies from `from` to `to` (plain descriptors: a terminal, a pipe or a
// socket) until the end of input, a failure on either side, or `stop`.
void copy_until_end(int from, int to, const base::ContextPtr& stop) {
  // Used for both directions at once, each on its own thread with its own buffer; `stop` is the
  // only thing the two calls share.
  char buf[32 * 1024];
  for (;;) {
    // The second entry lets a cancel of `stop` wake a poll that has no timeout, so a copy parked
    // on a silent terminal can still be ended.
    pollfd fds[2] = {{from, POLLIN, 0}, {stop->fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the input: once `stop` is set, bytes still waiting in `from` are left
    // unread.
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    if (!base::write_all(to, std::string_view(buf, static_cast<std::size_t>(n)))) return;
  }
}

// The request line goes out first, then the same connection carries plain terminal bytes both
// ways, one direction per thread.
base::Result<void> run_direct(const std::string& endpoint, const std::string& token) {
  auto conn = netio::dial_tcp(endpoint, nullptr, 3s);
  if (!conn) return failure("connect terminal session: {}", conn.error().message());
  netio::Conn c{.fd = conn->get(), .peer = "tcp " + endpoint};
  c.deadline = netio::deadline_after(3s);
  if (auto w = netio::write_all(c, wire::request_line(token, "")); !w) {
    return failure("authenticate terminal session: {}", w.error().message());
  }
  c.deadline.reset();

  // Raw mode starts after the last early return, so a failed connect or authentication leaves the
  // terminal as it was.
  auto restore = enter_terminal_raw();
  // The main connection now carries raw bytes, so each size travels on a short connection of its
  // own, as "120 40" for 120 columns and 40 rows. A failure loses that one update and leaves the
  // session running.
  auto stop_watching = watch_terminal_size([&](std::uint16_t cols, std::uint16_t rows) {
    auto r = netio::dial_tcp(endpoint, nullptr, 1s);
    if (!r) return;
    netio::Conn rc{
        .fd = r->get(), .peer = "tcp " + endpoint, .deadline = netio::deadline_after(1s)};
    (void)netio::write_all(
        rc, wire::request_line(token, wire::kResize, fmt::format("{} {}", cols, rows)));
  });

  // Whichever direction ends first cancels this and so ends the other.
  const base::ContextPtr ended = base::Context::with_cancel(base::Context::background());
  std::thread to_host([&] {
    copy_until_end(0, conn->get(), ended);
    ended->cancel();
  });
  copy_until_end(conn->get(), 1, ended);
  // Must come before the join: the thread may be waiting for a key that is never pressed.
  ended->cancel();
  to_host.join();
  // Waits for the watcher, whose callback holds `endpoint` and `token` by reference, before this
  // function returns.
  stop_watching();
  restore();
  return {};
}

}  // namespace

base::Result<void> run_terminal_attach(const Args& args) {
  base::FlagSet flags("terminal-attach");
  auto& endpoint = flags.add_string("endpoint", "", "loopback session attach endpoint");
  auto& token = flags.add_string("token", "", "one-session attach token");
  auto& daemon = flags.add_string("daemon-endpoint", "", "Tavrin daemon IPC endpoint");
  auto& session_id = flags.add_string("session-id", "", "Tavrin session ID");
  auto& kind = flags.add_string("attachment-kind", "terminal", "attachment kind: app or terminal");
  if (auto parsed = flags.parse_args(args); !parsed) return parsed;

  // Either daemon flag selects the daemon mode, so `--session-id` alone fails even beside a valid
  // `--endpoint` and `--token`.
  if (!base::is_blank(daemon) || !base::is_blank(session_id)) {
    if (base::is_blank(daemon) || base::is_blank(session_id)) {
      return failure("daemon endpoint and session ID are both required");
    }
    return run_daemon_terminal_attach(daemon, session_id, kind);
  }
  if (base::is_blank(endpoint) || base::is_blank(token)) {
    return failure("terminal attach endpoint and token are required");
  }
  return run_direct(endpoint, token);
}

}  // namespace tavrin::agent
