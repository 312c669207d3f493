#include "internal/sessionhost/unicode_width.h"

#include <locale.h>
#include <wchar.h>

namespace tavrin::sessionhost {
namespace {

// wcwidth answers from LC_CTYPE; use a UTF-8 locale on this thread only for
// the call instead of changing the whole process's locale.
locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!l) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

int char_width(std::uint32_t cp) {
  if (cp >= 0x20 && cp < 0x7f) return 1;
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return 1;
  locale_t loc = utf8_locale();
  if (!loc) return 1;
  locale_t old = uselocale(loc);
  int w = wcwidth(static_cast<wchar_t>(cp));
  uselocale(old);
  return w < 0 ? 1 : (w > 2 ? 2 : w);
}

}  // namespace tavrin::sessionhost

// libvterm's own width hooks, linked in place of the library's older table.
extern "C" int vterm_unicode_width(uint32_t codepoint) {
  return tavrin::sessionhost::char_width(codepoint);
}

extern "C" int vterm_unicode_is_combining(uint32_t codepoint) {
  return codepoint >= 0x300 && tavrin::sessionhost::char_width(codepoint) == 0;
}
