// Reads from a terminal or pipe end for the session benchmarks.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace tavrin::bench {

// Reads fd until `byte` arrives (true) or 5 s pass.
inline bool read_for(int fd, char byte) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    if (std::find(buf, buf + n, byte) != buf + n) return true;
  }
  return false;
}

// Reads and drops what fd holds until it stays quiet for `quiet`.
inline void drain(int fd, std::chrono::milliseconds quiet) {
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return;
    if (read(fd, buf, sizeof buf) <= 0) return;
  }
}

}  // namespace tavrin::bench
