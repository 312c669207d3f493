#pragma once
// What a test sees of a process through /proc: whether it still runs and
// who its parent is. Header-only.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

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

}  // namespace tavrin::testing
