#pragma once
// A benchmark that starts daemons runs in network and PID namespaces of its
// own, as the tests that do: at its start it executes itself again under
// testing/netns_run, once.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace tavrin::bench {

// Returns only inside the namespaces; exits when they cannot be made.
inline void run_in_own_netns() {
  if (getenv("TAVRIN_BENCH_IN_NETNS") != nullptr) return;
  setenv("TAVRIN_BENCH_IN_NETNS", "1", 1);
  const std::string runner = std::string(TAVRIN_SOURCE_DIR) + "/testing/netns_run";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  execl(runner.c_str(), runner.c_str(), self.c_str(), static_cast<char*>(nullptr));
  perror("netns_run");
  exit(1);
}

}  // namespace tavrin::bench
