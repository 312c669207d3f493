#pragma once
#include <stdio.h>

#include <cstdio>
#include <string>

namespace tavrin::sessionadapter::internal {

template <class Fn>
bool each_line(const std::string& path, std::size_t max_line, Fn&& fn) {
  auto fd = open_regular(path);
  if (!fd || !*fd) return false;
  std::FILE* f = ::fdopen((*fd)->get(), "rb");
  if (!f) return false;
  (void)(*fd)->release();
  std::string line;
  int c;
  bool go = true;
  while (go) {
    line.clear();
    bool eof = false;
    while ((c = getc_unlocked(f)) != EOF && c != '\n') {
      line.push_back(static_cast<char>(c));
      if (line.size() >= max_line) {
        std::fclose(f);
        return true;
      }
    }
    eof = (c == EOF);
    if (eof && line.empty()) break;
    go = fn(std::string_view(line));
    if (eof) break;
  }
  std::fclose(f);
  return true;
}

}  // namespace tavrin::sessionadapter::internal
