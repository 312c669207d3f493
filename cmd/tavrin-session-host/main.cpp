// tavrin-session-host: holds one terminal session (see
// internal/sessionhost/session_host.h).

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/process.h"
#include "internal/sessionhost/session_host.h"

extern char** environ;

namespace {

// The daemon hands the token over here rather than as `--token`: a command
// line is readable by every user of the machine, an environment only by
// the process's owner.
constexpr std::string_view kTokenVariable = "TAVRIN_SESSION_HOST_TOKEN";

// Moves the token from the environment to the arguments (unless --token is
// already given) and removes it, so the program never inherits it. The
// value's bytes are wiped in place first: /proc/<pid>/environ shows the
// block the process started with, whatever unsetenv does.
void take_token_from_environment(std::vector<std::string>& args) {
  std::optional<std::string> token;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.size() > kTokenVariable.size() && entry.starts_with(kTokenVariable) &&
        entry[kTokenVariable.size()] == '=') {
      char* value = *e + kTokenVariable.size() + 1;
      if (!token) token = std::string(value);
      std::memset(value, 0, std::strlen(value));
    }
  }
  if (!token) return;
  ::unsetenv(std::string(kTokenVariable).c_str());
  if (std::ranges::find(args, "--token") != args.end()) return;
  args.push_back("--token");
  args.push_back(std::move(*token));
}

}  // namespace

int main(int argc, char** argv) {
  (void)tavrin::base::raise_descriptor_limit();
  std::vector<std::string> args(argv, argv + argc);
  take_token_from_environment(args);
  // Which daemon's host this is; for the daemon to read, not the program.
  ::unsetenv("TAVRIN_SESSION_HOST_STATE");
  const auto end = tavrin::sessionhost::run_session_host(args);
  std::fflush(nullptr);
  if (end.signal != 0) tavrin::base::exit_by_signal(end.signal);
  // Detached connection threads may still run; leave without destructors.
  _exit(end.status);
}
