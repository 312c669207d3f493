#pragma once
// What a test sees of a process through /proc: whether it still runs and
// who its parent is; and a wait for processes to end that the kernel tells
// of (their pidfds), for tests whose processes are not their children.
// Header-only.

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "testing/eventually.h"

namespace tavrin::testing {

// The fields of /proc/PID/stat after the command's closing parenthesis
// (state first); "" when the process is gone.
inline std::string stat_after_command(std::int64_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ? "" : text.substr(paren + 2);
}

// Alive and not a zombie (a process left by a killed parent may be a child
// of whatever reaps orphans here).
inline bool process_running(std::int64_t pid) {
  const std::string rest = stat_after_command(pid);
  return !rest.empty() && rest[0] != 'Z';
}

// Its parent's pid; 0 when it is gone.
inline std::int64_t process_parent(std::int64_t pid) {
  std::istringstream rest(stat_after_command(pid));
  std::string state;
  std::int64_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// Success once `scan()` (a list of pids: the processes of some piece of
// work, found through /proc) answers none. Whatever it finds is waited for
// through pidfds, so the kernel tells when those end instead of the table
// being read again on a timer; then it scans once more, for what they
// started meanwhile. Failure "waited 60 s for <what> to end" at `limit`.
template <class Scan>
::testing::AssertionResult processes_end(std::string_view what, Scan&& scan,
                                         std::chrono::milliseconds limit = kWaitLimit) {
  using clock = std::chrono::steady_clock;
  const auto until = clock::now() + limit;
  for (;;) {
    const std::vector<pid_t> pids = scan();
    if (pids.empty()) return ::testing::AssertionSuccess();
    std::vector<base::ProcessHandle> held;
    for (pid_t pid : pids) {
      if (auto h = base::ProcessHandle::open(pid)) held.push_back(std::move(*h));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now());
    if (left.count() <= 0) break;
    if (held.empty()) {
      // Gone between the scan and the handle, or no pidfds here.
      std::this_thread::sleep_for(std::min(left, kPollPause));
      continue;
    }
    for (;;) {
      std::erase_if(held, [](const base::ProcessHandle& h) { return !h.alive(); });
      if (held.empty() || clock::now() >= until) break;
      base::wait_for_an_exit(held, until);
    }
    if (!held.empty()) break;
  }
  return ::testing::AssertionFailure()
         << "waited " << span_text(limit) << " for " << what << " to end";
}

}  // namespace tavrin::testing
