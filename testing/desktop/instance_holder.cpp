// Test helper: takes the single-instance lock of a data directory the way a
// starting desktop does, then waits to be signalled.
//   instance_holder <data-dir> [--ignore-term]
// Prints "locked" once it holds the lock, or the guard's message and exits
// with status 101 when it is refused.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "desktop/desktop_shell/instance_guard.h"

int main(int argc, char** argv) {
  using namespace tavrin::desktop_shell;
  if (argc < 2) return 2;
  if (argc > 2 && std::strcmp(argv[2], "--ignore-term") == 0) ::signal(SIGTERM, SIG_IGN);
  AppDirs dirs;
  dirs.data = std::filesystem::path(argv[1]);
  App app(std::move(dirs));
  auto guard = acquire_desktop_instance(app);
  if (!guard) {
    std::printf("%s\n", guard.error().message().c_str());
    return 101;
  }
  std::printf("locked\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
