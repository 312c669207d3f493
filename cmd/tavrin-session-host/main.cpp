// tavrin-session-host: holds one terminal session (see
// internal/sessionhost/session_host.h).

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/sessionhost/session_host.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  int status = tavrin::sessionhost::run_session_host(args);
  std::fflush(nullptr);
  // Detached connection threads may still run; leave without destructors.
  _exit(status);
}
