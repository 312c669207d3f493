// libFuzzer target: the session host's request line and what follows it on
// the connection. The input is everything a client sends; the host serves
// it from a terminal state with some output and a screen, but no terminal
// device behind it. Every command (snapshot, poll, stream, input, resize,
// stop, live attach) is reachable once the line carries the token, which
// the seeds do.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/sessionhost/protocol.h"
#include "internal/sessionhost/screen_model.h"
#include "internal/sessionhost/terminal_state.h"

namespace {

namespace sh = tavrin::sessionhost;

constexpr std::size_t kMaxInput = 16 * 1024;
constexpr std::string_view kOutput =
    "$ ls\r\n\x1b[1;34mbin\x1b[0m  notes.txt\r\n\x1b[?2004h$ \xe4\xbd\xa0\xe5\xa5\xbd";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  sh::State st;
  st.token = "fuzz-token";
  st.rows = 24;
  st.cols = 80;
  st.screen = sh::make_screen_model(st.rows, st.cols);
  (void)sh::record_output(st, kOutput);
  auto shared = std::make_shared<sh::SharedState>(std::move(st));

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  ssize_t n = size ? ::write(fds[1], data, size) : 0;
  ::shutdown(fds[1], SHUT_WR);
  if (n == static_cast<ssize_t>(size))
    sh::handle_client(shared, tavrin::base::UniqueFd(fds[0]));
  else
    ::close(fds[0]);
  // Subscribers hold copies of the connection; without them the answer ends.
  if (auto locked = shared->lock()) (*locked)->subscribers.clear();
  // Whatever was answered, taken so the next case starts clean.
  char buf[4096];
  while (::read(fds[1], buf, sizeof buf) > 0) {
  }
  ::close(fds[1]);

  // A later output after the request must still be recorded and repainted.
  if (auto locked = shared->lock()) {
    (void)sh::record_output(**locked, "\r\nnext\x1b[K");
    (void)sh::terminal_bootstrap_safe(**locked);
  }
  return 0;
}
