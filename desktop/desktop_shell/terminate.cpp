#include "desktop/desktop_shell/terminate.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

namespace tavrin::desktop_shell {
namespace {

int signal_pipe[2] = {-1, -1};

// Tells the hook's thread which signal came. The write end does not block:
// a flood of signals fills the pipe and the rest are dropped, as only the
// first one counts.
void on_signal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  (void)!::write(signal_pipe[1], &byte, 1);
  errno = saved;
}

// Ends the program by `sig`, with its default action, from this thread.
[[noreturn]] void end_by(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

}  // namespace

void end_on_terminate(std::function<void()> at_exit) {
  static std::once_flag once;
  std::call_once(once, [&at_exit] {
    if (::pipe2(signal_pipe, O_CLOEXEC) != 0) return;
    const int flags = ::fcntl(signal_pipe[1], F_GETFL);
    if (flags < 0 || ::fcntl(signal_pipe[1], F_SETFL, flags | O_NONBLOCK) != 0) return;
    try {
      std::thread([hook = std::move(at_exit)] {
        unsigned char byte = 0;
        ssize_t n;
        while ((n = ::read(signal_pipe[0], &byte, 1)) < 0 && errno == EINTR) {
        }
        if (n != 1) {
          // Nothing can tell this thread of a signal: they end the program
          // as they would have.
          for (int sig : kEndingSignals) {
            struct sigaction now {};
            if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == on_signal)
              ::signal(sig, SIG_DFL);
          }
          return;
        }
        hook();
        end_by(byte);
      }).detach();
    } catch (const std::system_error&) {
      return;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : kEndingSignals) sigaddset(&sa.sa_mask, sig);
    sa.sa_flags = SA_RESTART;
    for (int sig : kEndingSignals) {
      // One ignored from the start stays so (a program started under
      // nohup outlives its terminal, one started in the background of a
      // script ignores its Ctrl-C).
      struct sigaction was {};
      if (::sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
      ::sigaction(sig, &sa, nullptr);
    }
  });
}

}  // namespace tavrin::desktop_shell
