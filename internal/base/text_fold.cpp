// Unicode case mapping, the one part of text.h on ICU: apart from it, so
// that a program that never folds case (the session host) links no ICU.

#include <unicode/uchar.h>

#include "internal/base/text.h"

namespace tavrin::base {

namespace {

unsigned char fold_ascii(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Each code point through ICU's simple mapping `map`.
std::string map_runes(std::string_view s, UChar32 (*map)(UChar32)) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Rune r = decode_rune(s);
    append_rune(out, static_cast<char32_t>(map(static_cast<UChar32>(r.value))));
    s.remove_prefix(r.width);
  }
  return out;
}

}  // namespace

std::string unicode_lower(std::string_view s) { return map_runes(s, u_tolower); }
std::string unicode_upper(std::string_view s) { return map_runes(s, u_toupper); }

bool equal_fold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    // Two ASCII bytes fold as ASCII does; ICU (and its tables, paged in on
    // first use) only for the rest. Most keys compared are ASCII.
    auto ca = static_cast<unsigned char>(a.front()), cb = static_cast<unsigned char>(b.front());
    if (ca < 0x80 && cb < 0x80) {
      if (fold_ascii(ca) != fold_ascii(cb)) return false;
      a.remove_prefix(1);
      b.remove_prefix(1);
      continue;
    }
    Rune ra = decode_rune(a), rb = decode_rune(b);
    if (ra.value != rb.value && u_foldCase(static_cast<UChar32>(ra.value), U_FOLD_CASE_DEFAULT) !=
                                    u_foldCase(static_cast<UChar32>(rb.value), U_FOLD_CASE_DEFAULT))
      return false;
    a.remove_prefix(ra.width);
    b.remove_prefix(rb.width);
  }
  return a.empty() && b.empty();
}

}  // namespace tavrin::base
