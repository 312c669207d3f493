/*
 * Collects standard input until end of file, a read error or the limit, and returns the bytes
 * gathered so far; an interrupted read is retried.
 */
#include "cmd/tavrin-agent/stdin_input.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tavrin::agent {

std::string read_stdin_limited(std::size_t limit) {
  std::string out;
  char buf[64 * 1024];
  while (out.size() < limit) {
    ssize_t n = ::read(0, buf, std::min(sizeof(buf), limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace tavrin::agent
