/*
 * Handles UTF-8 text, quoting, base64, hex and ASCII case on plain byte strings. The Unicode
 * functions walk their input with decode_rune and advance by the width it returns; a malformed
 * byte comes back as U+FFFD with width 1, whereas a real U+FFFD in the text has width 3, and
 * callers rely on that difference. The base64 variants share one encoder and one decoder, and
 * decoding failures name a byte offset. Functions that return string_view give a part of the
 * caller's text, which has to outlive the result. There is no mutable shared state.
 */
#include "internal/base/text.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <iterator>

#include "internal/base/text_escape.h"
#include "internal/base/text_printable.h"

namespace tavrin::base {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Bounds of the second byte of a sequence with this lead byte; the later
// bytes are always 0x80..0xBF. Zero length means an invalid lead byte.
struct Lead {
  std::size_t len;
  unsigned char lo, hi;
};

// The tests run in ascending order, and each relies on the earlier ones having returned. C0 and C1
// are refused because they could only start overlong forms of ASCII.
Lead lead_of(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b < 0xC2) return {0, 0, 0};
  if (b < 0xE0) return {2, 0x80, 0xBF};
  // The narrowed second byte keeps out overlong forms: below A0 the value would be under U+0800
  // and fit in two bytes. F0 with 90 does the same for U+10000.
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  // Stopping at 9F excludes the surrogates U+D800 to U+DFFF. In the same way F4 stops at 8F, so
  // nothing above U+10FFFF decodes.
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// ASCII is answered directly; the rest is a binary search that needs kPrintable sorted by lo with
// ranges that do not overlap.
bool is_go_print(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const auto* end = std::end(detail::kPrintable);
  const auto* it =
      std::upper_bound(std::begin(detail::kPrintable), end, r,
                       [](char32_t v, const detail::CodeRange& c) { return v < c.lo; });
  // The range before it is the last one starting at or below r, so only its upper end is left to
  // check. With ranges 10-20 and 30-40, 25 lands on the first and fails because 25 > 20. The begin
  // test covers an r below the first range.
  return it != std::begin(detail::kPrintable) && r <= (it - 1)->hi;
}

// Unicode's White_Space property, a set fixed since Unicode 6.
bool is_white_space(char32_t r) {
  switch (r) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Writes the highest digit first, padded with zeros to the given count; bits above that count are
// dropped. 0x1F600 with 8 digits gives 0001f600.
void append_hex(std::string& out, std::uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHexDigits[(v >> (4 * i)) & 0xF]);
}

// Turns each three bytes into four characters of six bits. The alphabet must have 64 characters,
// and pad decides whether a short last group is filled up with '='.
std::string b64_encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Goes through unsigned char because a negative char would be sign-extended and spoil the higher
  // bits of the group.
  auto at = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k]));
  };
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
  }
  std::size_t rest = in.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits. A lone "M" (0x4D) gives the indexes 19 and 16, so "TQ",
    // plus "==" when padding.
    std::uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.append(rest == 2 ? "=" : "==");
  }
  return out;
}

// With pad the length must be a multiple of four; without it '=' is an illegal character like any
// other. Empty text decodes to an empty string.
Result<std::string> b64_decode(std::string_view text, bool url, bool pad) {
  auto value = [url](unsigned char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (url ? '-' : '+')) return 62;
    if (c == (url ? '_' : '/')) return 63;
    return -1;
  };
  auto bad = [](std::size_t at) {
    return error("illegal base64 data at input byte " + std::to_string(at));
  };
  std::size_t n = text.size();
  if (pad) {
    if (n % 4 != 0) {
      // Point at the first byte that cannot be part of a valid text.
      for (std::size_t k = 0; k < n; ++k)
        if (value(static_cast<unsigned char>(text[k])) < 0 && text[k] != '=') return bad(k);
      // Every character is acceptable by itself, so the error names the start of the incomplete
      // group: byte 4 for a text of 6.
      return bad(n / 4 * 4);
    }
    std::size_t padding = 0;
    // At most two '=' are taken off the end. Any others stay in the text and fail in the loop
    // below, so "A===" is an error at byte 1.
    if (n >= 1 && text[n - 1] == '=') padding = (n >= 2 && text[n - 2] == '=') ? 2 : 1;
    n -= padding;
  } else if (n % 4 == 1) {
    // A single leftover character carries six bits, too few for a byte.
    return bad(n - 1);
  }
  std::string out;
  out.reserve(n * 3 / 4);
  // acc collects six bits per character, and bits counts those not yet written out. For "TQ" acc
  // becomes 0x4D0 with 12 bits: 0x4D is written and four zero bits remain. "TR" leaves 0001 there
  // and is refused. Older bits may shift out of the top of acc, as they have been written by then.
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t k = 0; k < n; ++k) {
    int v = value(static_cast<unsigned char>(text[k]));
    if (v < 0) return bad(k);
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Bits left over must be zero: each text decodes from one encoding only.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return bad(n - 1);
  return out;
}

}  // namespace

// Decodes the first code point only. Every malformed or cut-off sequence yields width 1, so a
// caller that advances by the width makes progress and sees the following bytes again.
Rune decode_rune(std::string_view s) {
  // The only result with width 0; loops that advance by the width must therefore stop at empty
  // text themselves.
  if (s.empty()) return {0xFFFD, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  Lead l = lead_of(b0);
  if (l.len == 1) return {b0, 1};
  if (l.len == 0 || s.size() < l.len) return {0xFFFD, 1};
  auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < l.lo || b1 > l.hi) return {0xFFFD, 1};
  // Keeps the payload bits of the lead byte: five, four or three for lengths 2, 3 and 4. C3 A9
  // gives 3, then 3 << 6 | 0x29 = U+00E9.
  char32_t cp = (l.len == 2) ? (b0 & 0x1F) : (l.len == 3) ? (b0 & 0x0F) : (b0 & 0x07);
  cp = cp << 6 | (b1 & 0x3F);
  for (std::size_t k = 2; k < l.len; ++k) {
    auto b = static_cast<unsigned char>(s[k]);
    if (b < 0x80 || b > 0xBF) return {0xFFFD, 1};
    cp = cp << 6 | (b & 0x3F);
  }
  return {cp, l.len};
}

// Surrogates and values above U+10FFFF are replaced first, so what is appended is valid UTF-8.
// U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_rune(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Takes the character after the backslash. '\0' means there is no short form, which is unambiguous
// because none of the accepted escapes stands for NUL. 'u' ends up there too and needs its own
// handling by the caller.
char json_short_unescape(char e) {
  switch (e) {
    case '"':
    case '\\':
    case '/':
      return e;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return '\0';
  }
}

// Only characters listed in set are escaped, so each caller picks its own selection. An empty
// result tells the caller to write the character some other way. The views refer to string
// literals and stay valid.
std::string_view short_escape(char c, std::string_view set) {
  if (set.find(c) == std::string_view::npos) return {};
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\0':
      return "\\0";
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return {};
  }
}

std::string go_quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    Rune r = decode_rune(s);
    // The range check must come before the cast: U+0122 cut down to a char would be 0x22 and pass
    // for a quote. NUL is not in this set, so it comes out as \x00 further down.
    const std::string_view esc =
        r.value < 0x80 ? short_escape(static_cast<char>(r.value), "\"\\\a\b\f\n\r\t\v") : "";
    // Tested ahead of the other forms so that the original byte is kept as \xNN; a U+FFFD really
    // present in the text has width 3 and goes on.
    if (r.value == 0xFFFD && r.width == 1) {
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (!esc.empty()) {
      out += esc;
    } else if (is_go_print(r.value)) {
      out.append(s.substr(0, r.width));
    } else if (r.value < ' ' || r.value == 0x7F) {
      out += "\\x";
      append_hex(out, r.value, 2);
    } else if (r.value < 0x10000) {
      out += "\\u";
      append_hex(out, r.value, 4);
    } else {
      out += "\\U";
      append_hex(out, r.value, 8);
    }
    s.remove_prefix(r.width);
  }
  out.push_back('"');
  return out;
}

std::string_view trim_space(std::string_view s) {
  while (!s.empty()) {
    Rune r = decode_rune(s);
    if (r.width == 1 && r.value == 0xFFFD) break;
    if (!is_white_space(r.value)) break;
    s.remove_prefix(r.width);
  }
  while (!s.empty()) {
    // Step back to the start of the last code point.
    std::size_t start = s.size() - 1;
    // Walks back over at most three continuation bytes, the most a code point can have. For U+2003
    // (E2 80 83) start moves from 83 to E2, and the decoded width 3 matches the bytes left.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    Rune r = decode_rune(s.substr(start));
    if (r.width != s.size() - start) break;  // last byte is not a whole code point
    if (!is_white_space(r.value)) break;
    s.remove_suffix(r.width);
  }
  return s;
}

// True for empty text as well.
bool is_blank(std::string_view s) { return trim_space(s).empty(); }

// A run of white space is only remembered, and one plain space is written when the next other
// character arrives: "a \t b" becomes "a b". Trimming first is what prevents a leading space.
// Malformed bytes are copied unchanged.
std::string collapse_space(std::string_view s) {
  s = trim_space(s);
  std::string out;
  out.reserve(s.size());
  bool space = false;
  while (!s.empty()) {
    const Rune r = decode_rune(s);
    const bool white = !(r.width == 1 && r.value == 0xFFFD) && is_white_space(r.value);
    if (white) {
      space = true;
    } else {
      if (space) out.push_back(' ');
      space = false;
      out.append(s.substr(0, r.width));
    }
    s.remove_prefix(r.width);
  }
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern would match at the same place again and again, so the loop would not advance.
  assert(!from.empty());
  std::string out;
  std::size_t done = 0;
  for (std::size_t at = s.find(from); at != std::string_view::npos; at = s.find(from, done)) {
    out.append(s, done, at - done).append(to);
    // The search goes on after the match in the source, so inserted text is not searched again:
    // replacing "aa" by "a" in "aaa" gives "aa".
    done = at + from.size();
  }
  return out.append(s, done);
}

// A malformed byte counts as one, in step with cut_runes.
std::size_t count_runes(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(decode_rune(s).width);
    ++n;
  }
  return n;
}

std::string_view cut_runes(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t k = 0; k < n && pos < s.size(); ++k) pos += decode_rune(s.substr(pos)).width;
  return s.substr(0, pos);
}

// The limit is in bytes, but a code point is kept whole or dropped: "aé" cut to 2 bytes gives "a",
// as é would end at byte 3.
std::string_view cut_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t w = decode_rune(s.substr(pos)).width;
    if (pos + w > max_bytes) break;
    pos += w;
  }
  return s.substr(0, pos);
}

bool is_valid_utf8(std::string_view s) {
  while (!s.empty()) {
    Rune r = decode_rune(s);
    if (r.value == 0xFFFD && r.width == 1) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

// One U+FFFD for each malformed byte, so the cut-off sequence E2 82 turns into two.
// to_valid_utf8_lossy makes one of it.
std::string to_valid_utf8_per_byte(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Rune r = decode_rune(s);
    if (r.value == 0xFFFD && r.width == 1)
      out += "\xEF\xBF\xBD";
    else
      out.append(s.substr(0, r.width));
    s.remove_prefix(r.width);
  }
  return out;
}

std::string to_valid_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Rune r = decode_rune(s);
    if (!(r.value == 0xFFFD && r.width == 1)) {
      out.append(s.substr(0, r.width));
      s.remove_prefix(r.width);
      continue;
    }
    // Swallow the longest prefix of a valid sequence as one replacement.
    Lead l = lead_of(static_cast<unsigned char>(s[0]));
    // Counts the bytes covered by one replacement. The second byte has to be in the range for this
    // lead, later ones need only be continuation bytes. E2 82 before "x" is swallowed as a pair,
    // but ED A0 80 gives three replacements, since A0 is out of range after ED and neither A0 nor
    // 80 can lead.
    std::size_t used = 1;
    if (l.len > 1 && s.size() > 1) {
      auto b1 = static_cast<unsigned char>(s[1]);
      if (b1 >= l.lo && b1 <= l.hi) {
        used = 2;
        while (used < l.len && used < s.size() &&
               (static_cast<unsigned char>(s[used]) & 0xC0) == 0x80)
          ++used;
      }
    }
    out += "\xEF\xBF\xBD";
    s.remove_prefix(used);
  }
  return out;
}

namespace {
// Makes no copy; the view is good only as long as the bytes are.
std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Differs from kStd in the last two characters only. Those must agree with the values 62 and 63
// that b64_decode assigns when url is set.
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return b64_encode(as_chars(bytes), kStd, true);
}
std::string base64_encode(std::string_view bytes) { return b64_encode(bytes, kStd, true); }
Result<std::string> base64_decode(std::string_view text) { return b64_decode(text, false, true); }
// The URL form is written without '=', and base64url_decode refuses texts that carry it.
std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return b64_encode(as_chars(bytes), kUrl, false);
}
std::string base64url_encode(std::string_view bytes) { return b64_encode(bytes, kUrl, false); }
Result<std::string> base64url_decode(std::string_view text) {
  return b64_decode(text, true, false);
}

std::string hex_encode(std::span<const std::uint8_t> bytes) { return hex_encode(as_chars(bytes)); }
std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) append_hex(out, b, 2);
  return out;
}

// Accepts both letter cases. The length is checked first, which makes reading text[k + 1] valid in
// the loop.
Result<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return error("odd length hex string");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t k = 0; k < text.size(); k += 2) {
    // The high digit is reported first if both are bad; "4x" is an error at byte 1.
    int hi = nibble(text[k]), lo = nibble(text[k + 1]);
    if (hi < 0 || lo < 0)
      return error("invalid hex digit at byte " + std::to_string(hi < 0 ? k : k + 1));
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

// Bytes outside A-Z are left alone, whatever the locale, so multi-byte UTF-8 passes through
// intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Only ASCII letters fold; other bytes must be equal, so "É" and "é" differ. Comparing sizes first
// is valid because ASCII folding does not change the length.
bool equal_fold_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A newline ends a line and does not start another, so "a\r\n\nb\n" gives "a", "" and "b", and
// empty text gives no lines. A last line without a newline is taken as it stands, including any
// '\r'.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = nl;
    // The end > start test keeps the look back inside the current line, which matters when the
    // line is empty.
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace tavrin::base
