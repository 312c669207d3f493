// The two UTF-8 helpers of internal/base/text.h that the screen model uses,
// for the fuzz build only: clang 14 cannot compile the rest of text.cpp
// (std::expected with a non-trivial error type needs a newer compiler), so
// this build links these instead. Same contract as the header.

#include "internal/base/text.h"

namespace tavrin::base {

Rune decode_rune(std::string_view s) {
  if (s.empty()) return {0xfffd, 0};
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  int need = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    need = 1;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 2;
    cp = c & 0x0f;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return {0xfffd, 1};
  }
  if (s.size() < static_cast<std::size_t>(need) + 1) return {0xfffd, 1};
  for (int i = 1; i <= need; ++i) {
    unsigned char x = b(static_cast<std::size_t>(i));
    if (x < lo || x > hi) return {0xfffd, 1};
    lo = 0x80;
    hi = 0xbf;
    cp = (cp << 6) | (x & 0x3f);
  }
  return {cp, static_cast<std::size_t>(need) + 1};
}

void append_rune(std::string& out, char32_t cp) {
  if ((cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) cp = 0xfffd;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

}  // namespace tavrin::base
