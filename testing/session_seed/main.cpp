// tavrin-test-session-seed --state-dir D --count N
// Writes N ended sessions into D/state.db (D made 0700 when missing), before
// a daemon of that state directory starts: a long-time user's list for
// browser tests, in well under a second.

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "internal/base/flags.h"
#include "testing/ended_sessions.h"

int main(int argc, char** argv) {
  using namespace tavrin;
  base::FlagSet flags("tavrin-test-session-seed");
  auto& state_dir = flags.add_string("state-dir", "", "the daemon's state directory");
  auto& count = flags.add_uint("count", 0, "ended sessions to write");
  if (!flags.parse_args(std::vector<std::string>(argv + 1, argv + argc))) return 2;
  if (state_dir.empty()) {
    std::fprintf(stderr, "--state-dir is required\n");
    return 2;
  }
  std::error_code ec;
  std::filesystem::create_directories(state_dir, ec);
  if (ec || ::chmod(state_dir.c_str(), 0700) != 0) {
    std::fprintf(stderr, "state dir: %s\n", ec ? ec.message().c_str() : std::strerror(errno));
    return 1;
  }
  std::size_t bytes = 0;
  if (!testing::fill_ended_sessions(state_dir + "/state.db", static_cast<int>(count), bytes))
    return 1;
  std::printf("{\"sessions\":%llu,\"payloadBytes\":%zu}\n", static_cast<unsigned long long>(count),
              bytes);
  return 0;
}
