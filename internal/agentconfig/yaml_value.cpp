/*
 * Reads YAML text into YamlValue trees and writes such trees back as text. Reading answers blank
 * text at once, turns every line end into LF and then calls through a function table from a module
 * loaded on demand, which types plain scalars with resolve_plain from here. Writing needs no
 * module: emit_yaml descends through emit_map and emit_seq, which hand the indentation down and
 * leave single values to scalar_text. Both directions share resolve_plain, because needs_quotes
 * asks it how a string would read back, so a change to its rules also changes what gets quoted.
 */
#include "internal/agentconfig/yaml_value.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "internal/agentconfig/yaml_module_table.h"
#include "internal/base/text.h"
#include "internal/base/text_escape.h"

namespace tavrin::agentconfig {
using namespace std::string_view_literals;

namespace {

using Type = YamlValue::Type;

// Empty text fails, so a sign or a prefix with no digits after it ("+", "0x") is not an integer.
bool all_of(std::string_view s, std::string_view allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

// The sign goes first, then a prefix picks the digit set: "-0x1F" is checked as "1F". Leading
// zeros are fine ("007" is decimal), while "1_000" fails on the underscore.
bool is_int_text(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.starts_with("0x")) return all_of(s.substr(2), "0123456789abcdefABCDEF");
  if (s.starts_with("0o")) return all_of(s.substr(2), "01234567");
  if (s.starts_with("0b")) return all_of(s.substr(2), "01");
  return all_of(s, "0123456789");
}

// Scans from left to right: sign, digits, point, digits, exponent. It also accepts plain digits
// such as "12", so callers have to ask is_int_text first.
bool is_float_text(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  size_t i = 0;
  // Counts the digits on both sides of the point together, so "1." and ".5" are numbers and "." is
  // not.
  size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
    // An exponent needs a digit of its own: "1e" and "1e+" stay text.
    if (exp == 0) return false;
  }
  // Leftover characters make it text: for "1.2.3" the scan stops at the second point with i = 3 of
  // 5.
  return i == s.size();
}

bool is_null_text(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> bool_text(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

}  // namespace

namespace detail {

// How a plain scalar resolves.
YamlValue resolve_plain(const std::string& s) {
  // The order matters: integers are tried before floats, since the float test takes them too. Null
  // and bool spellings are normalised ("True" is stored as "true"), but numbers keep their text,
  // so 0x1F is written back as 0x1F.
  if (is_null_text(s)) return YamlValue(YamlValue::Type::kNull, "");
  if (auto b = bool_text(s)) return YamlValue(YamlValue::Type::kBool, *b ? "true" : "false");
  if (is_int_text(s)) return YamlValue(YamlValue::Type::kInt, s);
  if (is_float_text(s)) return YamlValue(YamlValue::Type::kFloat, s);
  return YamlValue::string(s);
}

}  // namespace detail

namespace {

using detail::resolve_plain;

// The code point of a character at s[i] that is written escaped, 0 for
// others: C1 controls, and the line and paragraph separators and the byte
// order mark, which readers take as a line break or drop (so a string
// holding one would not read back the same, plain or quoted).
char32_t escaped_char(std::string_view s, size_t i) {
  // Gives 0 past the end, so a sequence cut short at the end of the text matches none of the
  // patterns below.
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  // U+0080 to U+009F are encoded as C2 80 to C2 9F, so the second byte is itself the code point:
  // C2 85 is U+0085.
  if (at(0) == 0xc2 && at(1) >= 0x80 && at(1) <= 0x9f) return at(1);
  if (at(0) == 0xe2 && at(1) == 0x80 && (at(2) == 0xa8 || at(2) == 0xa9))
    return at(2) == 0xa8 ? 0x2028 : 0x2029;
  if (at(0) == 0xef && at(1) == 0xbb && at(2) == 0xbf) return 0xfeff;
  return 0;
}

bool needs_quotes(std::string_view s) {
  // Blank text (Unicode spaces included) reads as an empty document.
  if (base::is_blank(s)) return true;
  // A string such as "1", "true" or "~" would come back with another type. Empty text resolves to
  // null and so leaves here at the latest, which the front() and back() calls below rely on.
  if (resolve_plain(std::string(s)).type != Type::kString) return true;
  // Words that older YAML readers take as booleans.
  for (std::string_view w : {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "on", "On",
                             "ON", "off", "Off", "OFF"}) {
    if (s == w) return true;
  }
  // Older readers also take forms like 1_000, 1:30 and 2024-01-02 for
  // numbers and dates; anything that starts like a number is quoted.
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // Catches "1:30", "+1a" and ".5x", but leaves ".env" and "v1.2" plain.
  if (is_digit(s.front()) ||
      (s.size() > 1 && std::string_view("+-.").find(s.front()) != std::string_view::npos &&
       is_digit(s[1]))) {
    return true;
  }
  // These characters can open other YAML syntax. The test is wider than YAML demands, as "-x"
  // would be a valid plain scalar, and costs only a pair of quotes.
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) {
    return true;
  }
  // A plain scalar loses the spaces at its ends, and a colon at the end would make it a mapping
  // key.
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return true;
  // Inside the text ": " would start a mapping value and " #" a comment. Without the space both
  // are harmless, so "a:b" and "a#b" stay plain.
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) {
    return true;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f || escaped_char(s, i) != 0) return true;
  }
  // Invalid UTF-8 is sent to quote(), which replaces the bad bytes.
  return !base::is_valid_utf8(s);
}

std::string quote(std::string_view raw) {
  std::string s = base::to_valid_utf8_lossy(raw);
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Comes before the single-byte cases because it consumes a whole character. The index moves on
    // by the character's length less one and the loop adds the last step: U+2028 is three bytes,
    // so i grows by 2 here and by 1 there.
    if (char32_t cp = escaped_char(s, i); cp != 0) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
      i += cp < 0x800 ? 1 : 2;
    } else if (auto esc = base::short_escape(static_cast<char>(c), "\"\\\n\t\r\0"sv);
               !esc.empty()) {
      // The set of characters is an sv literal so that its last member, NUL, counts as part of it.
      out += esc;
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A collection must be empty when it gets here, since its members would be dropped; callers test
// for that first. Numbers and bools are written from their text unchecked and unquoted.
std::string scalar_text(const YamlValue& v) {
  switch (v.type) {
    case Type::kNull:
      return "null";
    case Type::kString:
      return needs_quotes(v.text) ? quote(v.text) : v.text;
    case Type::kMap:
      return "{}";
    case Type::kSeq:
      return "[]";
    default:
      return v.text;
  }
}

// Block style has no form for an empty collection, so an empty one counts as a scalar and is
// written as {} or [] on the line of its key or dash.
bool is_block(const YamlValue& v) {
  return (v.is_map() && !v.map.empty()) || (v.is_seq() && !v.seq.empty());
}

void emit_seq(const YamlValue& v, int indent, std::string& out);

// Bytes, so never more characters than the readers' limit of 1024.
constexpr size_t kMaxImplicitKey = 1000;

// With inline_first the caller has already written "- ", so the first key gets no indentation and
// the others are indented to line up under it.
void emit_map(const YamlValue& v, int indent, bool inline_first, std::string& out) {
  // Sorting pointers leaves v.map in document order and copies no values. Keys compare as unsigned
  // bytes, so non-ASCII keys come after ASCII ones.
  std::vector<const std::pair<std::string, YamlValue>*> members;
  for (const auto& m : v.map) members.push_back(&m);
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  bool first = true;
  for (const auto* m : members) {
    if (!(first && inline_first)) out.append(indent, ' ');
    first = false;
    std::string key = needs_quotes(m->first) ? quote(m->first) : m->first;
    // Measured after quoting, so the quotes and escapes count towards the limit.
    if (key.size() > kMaxImplicitKey) {
      // Readers take a plain "key:" only up to 1024 characters; a longer
      // key goes on its own "? " line.
      out += "? " + key + '\n';
      // The ":" has to stand in the same column as the "?". That column is indent in both cases,
      // also after a "- ".
      out.append(indent, ' ');
    } else {
      out += key;
    }
    out += ':';
    if (!is_block(m->second)) {
      out += ' ' + scalar_text(m->second) + '\n';
    } else if (m->second.is_map()) {
      out += '\n';
      emit_map(m->second, indent + 4, false, out);
    } else {
      out += '\n';
      emit_seq(m->second, indent + 4, out);
    }
  }
}

// YAML ends a line at CR LF, LF or a CR alone, and reads every line end in
// a scalar as LF; the parser takes only the first two, so a lone CR
// (notably a file's last one) would end up inside the value.
std::string with_line_feeds(std::string_view text) {
  // A CR before an LF is dropped and the LF is copied on the next turn, so "\r\r\n" gives two line
  // ends. An escape written as a backslash and an r is two ordinary characters and passes through.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
    } else if (i + 1 >= text.size() || text[i + 1] != '\n') {
      out += '\n';
    }
  }
  return out;
}

void emit_seq(const YamlValue& v, int indent, std::string& out) {
  for (const auto& item : v.seq) {
    out.append(indent, ' ');
    out += '-';
    if (!is_block(item)) {
      out += ' ' + scalar_text(item) + '\n';
    } else if (item.is_map()) {
      out += ' ';
      // Two is the width of "- ": with the dash at column 8 every key of the item starts at column
      // 10.
      emit_map(item, indent + 2, true, out);
    } else {
      out += '\n';
      emit_seq(item, indent + 4, out);
    }
  }
}

}  // namespace

YamlValue::YamlValue() = default;
YamlValue::YamlValue(Type t, std::string s) : type(t), text(std::move(s)) {}
YamlValue::YamlValue(const YamlValue&) = default;
YamlValue::YamlValue(YamlValue&&) noexcept = default;
YamlValue& YamlValue::operator=(const YamlValue&) = default;
YamlValue& YamlValue::operator=(YamlValue&&) noexcept = default;
YamlValue::~YamlValue() = default;

YamlValue YamlValue::mapping() { return YamlValue(Type::kMap, ""); }
YamlValue YamlValue::sequence() { return YamlValue(Type::kSeq, ""); }

YamlValue YamlValue::string(std::string s) { return YamlValue(Type::kString, std::move(s)); }

YamlValue YamlValue::integer(std::int64_t v) { return YamlValue(Type::kInt, std::to_string(v)); }

// A linear search, as the members are kept in document order. The pointer leads into the vector,
// so adding a member can invalidate it.
const YamlValue* YamlValue::find(std::string_view key) const {
  if (!is_map()) return nullptr;
  for (const auto& [k, v] : map) {
    if (k == key) return &v;
  }
  return nullptr;
}

YamlValue* YamlValue::find(std::string_view key) {
  // The cast only takes off the const that std::as_const put on.
  return const_cast<YamlValue*>(std::as_const(*this).find(key));
}

// Replacing a member keeps its position, so a key set twice appears once, at its first place and
// with its last value.
void YamlValue::set(std::string_view key, YamlValue value) {
  if (YamlValue* v = find(key)) {
    *v = std::move(value);
    return;
  }
  map.emplace_back(std::string(key), std::move(value));
}

std::optional<std::int64_t> YamlValue::as_int() const {
  if (type != Type::kInt) return std::nullopt;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The base is always given explicitly, so "007" is decimal 7 and not octal.
  int base = 10;
  if (s.starts_with("0x")) base = 16;
  if (s.starts_with("0o")) base = 8;
  if (s.starts_with("0b")) base = 2;
  // strtoull gets the digits alone, since not every prefix used here is one it knows ("0o" is
  // not).
  if (base != 10) s.remove_prefix(2);
  std::string digits(s);
  // strtoull sets errno on overflow but does not clear it, so an old value would look like a
  // failure.
  errno = 0;
  char* end = nullptr;
  unsigned long long u = std::strtoull(digits.c_str(), &end, base);
  if (errno != 0 || end != digits.c_str() + digits.size()) return std::nullopt;
  if (neg) {
    // The magnitude is read unsigned because the lowest int64 is one further from zero than the
    // highest: -9223372036854775808 fits, the same digits without the sign do not.
    if (u > 9223372036854775808ull) return std::nullopt;
    return static_cast<std::int64_t>(0 - u);
  }
  if (u > 9223372036854775807ull) return std::nullopt;
  return static_cast<std::int64_t>(u);
}

base::Result<YamlValue> parse_yaml(std::string_view text) {
  if (base::is_blank(text)) return YamlValue{};
  const auto& m = base::module_table<detail::YamlModuleTable>(
      detail::kYamlModuleFile, detail::kYamlModuleEntry, detail::kYamlModuleBuild, "YAML layer");
  if (!m) return base::error(m.error());
  // The converted text is a temporary that lives until the call returns; the result owns its
  // strings.
  return (*m)->parse(with_line_feeds(text));
}

base::Result<std::vector<YamlValue>> parse_yaml_documents(std::string_view text) {
  // No documents at all, where parse_yaml gives a null value for the same text.
  if (base::is_blank(text)) return std::vector<YamlValue>{};
  const auto& m = base::module_table<detail::YamlModuleTable>(
      detail::kYamlModuleFile, detail::kYamlModuleEntry, detail::kYamlModuleBuild, "YAML layer");
  if (!m) return base::error(m.error());
  return (*m)->parse_all(with_line_feeds(text));
}

std::string emit_yaml_documents(const std::vector<YamlValue>& documents) {
  std::string out;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    if (i > 0) out += "---\n";
    // For a later null the marker alone is enough to read back as an empty document. A null in
    // first place has no marker and is written as "null".
    if (i > 0 && documents[i].type == YamlValue::Type::kNull) continue;
    out += emit_yaml(documents[i]);
  }
  return out;
}

std::string emit_yaml(const YamlValue& value) {
  std::string out;
  if (value.is_map() && !value.map.empty()) {
    emit_map(value, 0, false, out);
  } else if (value.is_seq() && !value.seq.empty()) {
    emit_seq(value, 0, out);
  } else {
    out = scalar_text(value) + "\n";
  }
  return out;
}

std::string yaml_string(const YamlValue* value) {
  if (!value) return "";
  switch (value->type) {
    case Type::kNull:
    case Type::kMap:
    case Type::kSeq:
      return "";
    case Type::kInt:
      // Brings every notation to decimal: "0x1F" gives "31" and "007" gives "7". An integer
      // outside int64 keeps its written text.
      if (auto i = value->as_int()) return std::to_string(*i);
      return std::string(base::trim_space(value->text));
    default:
      return std::string(base::trim_space(value->text));
  }
}

}  // namespace tavrin::agentconfig
