#pragma once
#include <cstdio>
#include <string>

namespace tavrin::sessionadapter::internal {

template <class Fn>
bool each_line(const std::string& path, std::size_t max_line, Fn&& fn) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return false;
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
