#include "desktop/desktop_shell/terminate.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

namespace tavrin::desktop_shell {
namespace {

int terminate_pipe[2] = {-1, -1};

void on_terminate(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(terminate_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void end_on_terminate(std::function<void()> at_exit) {
  static std::once_flag once;
  std::call_once(once, [&at_exit] {
    if (::pipe2(terminate_pipe, O_CLOEXEC) != 0) return;
    try {
      std::thread([hook = std::move(at_exit)] {
        char byte = 0;
        while (::read(terminate_pipe[0], &byte, 1) < 0 && errno == EINTR) {
        }
        hook();
        ::signal(SIGTERM, SIG_DFL);
        ::raise(SIGTERM);
      }).detach();
    } catch (const std::system_error&) {
      return;
    }
    struct sigaction sa {};
    sa.sa_handler = on_terminate;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
  });
}

}  // namespace tavrin::desktop_shell
