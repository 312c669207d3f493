/*
 * Switches the terminal to raw mode and reports its size changes, each through a function that
 * hands back its own undo. A SIGWINCH does no work in the handler beyond writing a byte to a pipe;
 * a watcher thread wakes on it, asks for the size and calls back. The pipe's write end sits in a
 * process-wide variable, so one watch at a time is supported.
 */
#include "cmd/tavrin-agent/terminal_raw.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

namespace tavrin::agent {

namespace {

// Written by the SIGWINCH handler, read by the watcher; set once.
std::atomic<int> g_winch_fd{-1};

// Keeps to an atomic load and write(), which a signal handler may use, and puts errno back for the
// code it interrupted.
void on_winch(int) {
  const int saved = errno;
  const int fd = g_winch_fd.load();
  if (fd >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);  // a full pipe still wakes
  }
  errno = saved;
}

bool size_of_stdout(std::uint16_t& cols, std::uint16_t& rows) {
  winsize ws{};
  // A terminal that reports 0 columns or rows counts as having no known size.
  if (::ioctl(1, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return false;
  cols = ws.ws_col;
  rows = ws.ws_row;
  return true;
}

}  // namespace

std::function<void()> enter_terminal_raw() {
  termios saved{};
  if (::tcgetattr(0, &saved) != 0) return [] {};
  termios raw = saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IMAXBEL);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  // Without ISIG, Ctrl-C is read as byte 3 and reaches the session instead of interrupting this
  // process.
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(0, TCSANOW, &raw) != 0) return [] {};
  return [saved] { ::tcsetattr(0, TCSANOW, &saved); };
}

std::function<void()> watch_terminal_size(SizeCallback on_size) {
  std::uint16_t cols = 0, rows = 0;
  if (!::isatty(1)) return [] {};
  if (size_of_stdout(cols, rows)) on_size(cols, rows);

  int winch[2];
  // Non-blocking on both ends: the handler cannot hang on a full pipe, and the watcher's draining
  // read returns once it is empty.
  if (::pipe2(winch, O_CLOEXEC | O_NONBLOCK) != 0) return [] {};
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) {
    ::close(winch[0]);
    ::close(winch[1]);
    return [] {};
  }
  // Set before the handler is installed, so its first run finds the pipe.
  g_winch_fd.store(winch[1]);
  struct sigaction sa {};
  sa.sa_handler = on_winch;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  struct sigaction old {};
  ::sigaction(SIGWINCH, &sa, &old);

  auto watcher =
      std::make_shared<std::thread>([on_size = std::move(on_size), r = winch[0], s = stop[0]] {
        for (;;) {
          pollfd fds[2] = {{r, POLLIN, 0}, {s, POLLIN, 0}};
          if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
          }
          if (fds[1].revents != 0) return;
          char buf[64];
          // Drained before the size is read: a change after the drain leaves a new byte and brings
          // another round.
          while (::read(r, buf, sizeof buf) > 0) {
          }
          std::uint16_t c = 0, w = 0;
          if (size_of_stdout(c, w)) on_size(c, w);
        }
      });
  return [watcher, winch0 = winch[0], winch1 = winch[1], stop0 = stop[0], stop1 = stop[1], old] {
    ::sigaction(SIGWINCH, &old, nullptr);
    g_winch_fd.store(-1);
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(stop1, &b, 1);
    if (watcher->joinable()) watcher->join();
    // Closed after the join, when the watcher no longer polls them.
    for (int fd : {winch0, winch1, stop0, stop1}) ::close(fd);
  };
}

}  // namespace tavrin::agent
