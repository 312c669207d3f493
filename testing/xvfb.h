#pragma once
// A private Xvfb server for one test binary. The server picks a free
// display itself (-displayfd), so parallel tests never collide. While it
// lives, DISPLAY points at it (and GTK and the webview are told to use X11);
// when it ends the server is killed and the environment put back.
// Header-only; tests only.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "testing/scoped_env.h"

namespace tavrin::testing {

class Xvfb {
 public:
  // Starts Xvfb with one screen of the given size and sets DISPLAY.
  explicit Xvfb(const char* screen = "1920x1080x24") {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(fds[1], 9);
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) {
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
      execlp("Xvfb", "Xvfb", "-displayfd", "9", "-screen", "0", screen, "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) {
      display_ = ":" + number;
      env_.set("DISPLAY", display_).unset("WAYLAND_DISPLAY").set("GDK_BACKEND", "x11");
      if (!getenv("WEBKIT_DISABLE_DMABUF_RENDERER"))
        env_.set("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    }
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  ScopedEnv env_;
};

}  // namespace tavrin::testing
