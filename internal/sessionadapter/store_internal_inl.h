/*
 * Splits what a descriptor yields into lines and hands them to a callback one by one, so a large
 * file need not sit in memory whole. The path version opens through open_regular and lends its
 * descriptor to the other, which carries a line cut by the buffer's end over to the next read.
 */
#pragma once
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tavrin::sessionadapter::internal {

template <class Fn>
void each_line_of(int fd, std::size_t max_line, Fn&& fn) {
  std::string pending;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end, or a read error: what was read counts
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, nl);
      // With max_line 100, 40 pending bytes and a 60-byte piece end the reading, and the pending
      // part is dropped.
      if (pending.size() + piece.size() >= max_line) return;
      if (nl == std::string_view::npos) {
        pending.append(piece);
        break;
      }
      if (pending.empty()) {
        if (!fn(piece)) return;
      } else {
        pending.append(piece);
        if (!fn(std::string_view(pending))) return;
        pending.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!pending.empty()) fn(std::string_view(pending));
}

template <class Fn>
bool each_line(const std::string& path, std::size_t max_line, Fn&& fn) {
  auto fd = open_regular(path);
  if (!fd || !*fd) return false;
  each_line_of((*fd)->get(), max_line, fn);
  return true;
}

}  // namespace tavrin::sessionadapter::internal
