/*
 * Reads JSON text in one forward pass and writes JSON values back out as text. Reader's methods
 * share the position index_: they peek at the next byte, consume what they accept and report
 * failures with a line and column. An object is read as begin_object, then next_key, colon and a
 * value until no key comes back, then end_object; arrays use has_element and end_array in the same
 * way. On top of this, read_into fills C++ variables, parse_value builds a tree and skip_value
 * only moves past a value. After the last value, end checks that nothing but whitespace remains.
 */
#include "internal/base/strict_json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/base/text.h"
#include "internal/base/text_escape.h"

namespace tavrin::base::strict {
using namespace std::string_view_literals;

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";

// Just the four whitespace bytes of JSON; std::isspace would also let vertical tab and form feed
// through.
bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A string as the found value of an invalid-type text: in double quotes
// with \" \\ \n \r \t \0 and \u{..} for other control characters.
std::string debug_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    // The sv suffix keeps the final \0 in the set of characters to escape; as a plain C string the
    // set would end before it.
    if (auto esc = short_escape(static_cast<char>(c), "\"\\\n\r\t\0"sv); !esc.empty()) {
      out += esc;
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(c), 16);
      out += "\\u{" + std::string(buf, r.ptr) + "}";
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string number_found(const Number& n) {
  switch (n.kind) {
    case Number::kUnsigned:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::kSigned:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::kFloat:
      return "floating point `" + format_float(n.f) + "`";
  }
  return {};
}

// Reads one integer and checks its range before the narrowing cast, so 300 for a u8 is an invalid
// value rather than 44. Something that is not a number goes to invalid_type, which names what was
// found. out is written only on success.
template <class T>
Result<void> read_integer(Reader& r, T& out, std::string_view expected) {
  auto c = r.peek_ws();
  if (!c) return std::unexpected(r.peek_error(kEofValue));
  if (*c != '-' && !(*c >= '0' && *c <= '9')) return std::unexpected(r.invalid_type(expected));
  auto n = r.parse_number();
  if (!n) return std::unexpected(n.error());
  auto invalid_value = [&] {
    return std::unexpected(
        r.error("invalid value: " + number_found(*n) + ", expected " + std::string(expected)));
  };
  switch (n->kind) {
    case Number::kUnsigned:
      if (n->u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return invalid_value();
      out = static_cast<T>(n->u);
      return {};
    case Number::kSigned:
      // parse_number gives kSigned only for numbers below zero, so no unsigned target can hold
      // one.
      if constexpr (std::is_unsigned_v<T>) {
        return invalid_value();
      } else {
        if (n->i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return invalid_value();
        out = static_cast<T>(n->i);
        return {};
      }
    // Reached by 1.0 and 1e2, and also by -0 and integers too big for 64 bits, because
    // parse_number turns those into floats.
    case Number::kFloat:
      return std::unexpected(
          r.error("invalid type: " + number_found(*n) + ", expected " + std::string(expected)));
  }
  return {};
}

template <class Json>
void encode_string(std::string& out, std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Owns the repaired text that raw points to after the reassignment, so it has to live until the
  // loop is done.
  std::string fixed;
  if (!is_valid_utf8(raw)) {
    fixed = to_valid_utf8_lossy(raw);
    raw = fixed;
  }
  out.push_back('"');
  for (unsigned char c : raw) {
    if (auto esc = short_escape(static_cast<char>(c), "\"\\\b\f\n\r\t"); !esc.empty()) {
      out += esc;
    } else if (c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

// Appends v to out, recursing once per nesting level. depth is the level of v itself: its elements
// are indented one level further and the closing bracket returns to depth. In pretty style the
// array [1] at depth 0 becomes a bracket, a line with two spaces and 1, then a bracket at column
// 0.
template <class Json>
void encode(std::string& out, const Json& v, bool pretty, int depth) {
  auto newline = [&](int d) {
    if (!pretty) return;
    out.push_back('\n');
    out.append(static_cast<std::size_t>(2 * d), ' ');
  };
  switch (v.type()) {
    case Json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return;
    case Json::value_t::number_float: {
      double x = v.template get<double>();
      // JSON has no spelling for infinity or NaN, and format_float needs a finite number, so these
      // become null.
      out += std::isfinite(x) ? format_float(x) : "null";
      return;
    }
    case Json::value_t::string:
      encode_string<Json>(out, v.template get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      // Handled apart so that an empty container stays on one line in pretty style too.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        encode(out, e, pretty, depth + 1);
      }
      newline(depth);
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        encode_string<Json>(out, it.key());
        out += pretty ? ": " : ":";
        encode(out, it.value(), pretty, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      return;
    }
    default:
      out += "null";
      return;
  }
}

}  // namespace

// Skips whitespace for good but leaves the byte it returns unread; nullopt means the text has
// ended. Callers must advance index_ themselves to consume that byte.
std::optional<unsigned char> Reader::peek_ws() {
  while (index_ < src_.size() && is_ws(static_cast<unsigned char>(src_[index_]))) ++index_;
  if (index_ >= src_.size()) return std::nullopt;
  return static_cast<unsigned char>(src_[index_]);
}

Error Reader::error_at(std::string_view msg, std::size_t i) const {
  std::string_view head = src_.substr(0, i);
  std::size_t nl = head.rfind('\n');
  std::size_t start_of_line = (nl == std::string_view::npos) ? 0 : nl + 1;
  std::size_t line = 1;
  for (std::size_t k = 0; k < start_of_line; ++k)
    if (src_[k] == '\n') ++line;
  return Error(std::string(msg) + " at line " + std::to_string(line) + " column " +
               std::to_string(i - start_of_line));
}

// Points at the last byte consumed, so callers first step over the byte they object to.
Error Reader::error(std::string_view msg) const { return error_at(msg, index_); }

// Points at the next byte, which has been looked at but not consumed. The minimum keeps the
// position within the text when there is no next byte.
Error Reader::peek_error(std::string_view msg) const {
  return error_at(msg, std::min(src_.size(), index_ + 1));
}

// Consumes a scalar to be able to quote it in the message, so the position is just after that
// value. For an array or object it stays on the opening bracket. If the scalar is itself
// malformed, that syntax error is returned instead.
Error Reader::invalid_type(std::string_view expected) {
  auto c = peek_ws();
  if (!c) return peek_error(kEofValue);
  std::string found;
  switch (*c) {
    case 'n':
      if (auto ok = parse_null(); !ok) return ok.error();
      found = "null";
      break;
    case 't':
    case 'f': {
      // parse_bool calls back into invalid_type only for a byte other than t or f, so the two
      // cannot recurse endlessly.
      auto b = parse_bool();
      if (!b) return b.error();
      found = *b ? "boolean `true`" : "boolean `false`";
      break;
    }
    case '"': {
      auto s = parse_string();
      if (!s) return s.error();
      found = "string " + debug_string(*s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (*c == '-' || (*c >= '0' && *c <= '9')) {
        auto n = parse_number();
        if (!n) return n.error();
        found = number_found(*n);
        break;
      }
      return peek_error("expected value");
  }
  return error("invalid type: " + found + ", expected " + std::string(expected));
}

// Takes one level from the nesting budget, and leave is its counterpart on the way out. The check
// comes after the decrement, so a budget of 3 allows two open containers and fails on the third.
Result<void> Reader::enter() {
  if (--remaining_depth_ == 0) return std::unexpected(peek_error("recursion limit exceeded"));
  return {};
}

// Matches the rest of a word whose first letter the caller has consumed. A wrong byte is consumed
// before the comparison, so for nulx the error names column 4. What follows the word is not
// examined here; the caller's next step rejects it.
Result<void> Reader::expect_literal(std::string_view rest) {
  for (char want : rest) {
    if (index_ >= src_.size()) return std::unexpected(error(kEofValue));
    char got = src_[index_++];
    if (got != want) return std::unexpected(error("expected ident"));
  }
  return {};
}

Result<void> Reader::parse_null() {
  ++index_;
  return expect_literal("ull");
}

Result<bool> Reader::parse_bool(std::string_view expected) {
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error(kEofValue));
  if (*c == 't') {
    ++index_;
    if (auto ok = expect_literal("rue"); !ok) return std::unexpected(ok.error());
    return true;
  }
  if (*c == 'f') {
    ++index_;
    if (auto ok = expect_literal("alse"); !ok) return std::unexpected(ok.error());
    return false;
  }
  return std::unexpected(invalid_type(expected));
}

// Returns the decoded text. The caller must have seen the opening quote, because the first byte is
// skipped unchecked. Bad bytes are stepped over before the error is built, so that its column
// points at them.
Result<std::string> Reader::parse_string() {
  ++index_;  // opening quote
  std::string out;
  auto hex4 = [&]() -> Result<std::uint32_t> {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (index_ >= src_.size()) return std::unexpected(error(kEofString));
      char h = src_[index_++];
      int d = (h >= '0' && h <= '9')   ? h - '0'
              : (h >= 'a' && h <= 'f') ? h - 'a' + 10
              : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                       : -1;
      if (d < 0) return std::unexpected(error("invalid escape"));
      // Each digit shifts in four bits, so 00e9 ends as 0xE9.
      v = v << 4 | static_cast<std::uint32_t>(d);
    }
    return v;
  };
  for (;;) {
    if (index_ >= src_.size()) return std::unexpected(error(kEofString));
    auto c = static_cast<unsigned char>(src_[index_]);
    if (c == '"') {
      ++index_;
      return out;
    }
    if (c < 0x20) {
      ++index_;
      return std::unexpected(
          error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c == '\\') {
      ++index_;
      if (index_ >= src_.size()) return std::unexpected(error(kEofString));
      char e = src_[index_++];
      // The result '\0' means that e is no short escape. That is unambiguous, since JSON has no
      // short escape for NUL.
      if (char plain = json_short_unescape(e); plain != '\0') {
        out.push_back(plain);
        continue;
      }
      switch (e) {
        case 'u': {
          auto hi = hex4();
          if (!hi) return std::unexpected(hi.error());
          std::uint32_t cp = *hi;
          if (cp >= 0xDC00 && cp <= 0xDFFF)
            return std::unexpected(error("lone leading surrogate in hex escape"));
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (index_ + 1 >= src_.size() || src_[index_] != '\\' || src_[index_ + 1] != 'u') {
              // Consumes one byte, if any is left, so that the column falls where the second half
              // of the pair should have begun.
              if (index_ < src_.size()) ++index_;
              return std::unexpected(error("unexpected end of hex escape"));
            }
            index_ += 2;
            auto lo = hex4();
            if (!lo) return std::unexpected(lo.error());
            if (*lo < 0xDC00 || *lo > 0xDFFF)
              return std::unexpected(error("lone leading surrogate in hex escape"));
            // Each half of the pair carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200,
            // which is 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          append_rune(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return std::unexpected(error("invalid escape"));
      }
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++index_;
      continue;
    }
    Rune r = decode_rune(src_.substr(index_));
    // The width tells a decoding failure from a real U+FFFD in the text, which takes three bytes
    // in UTF-8 and is accepted.
    if (r.value == 0xFFFD && r.width == 1) {
      ++index_;
      return std::unexpected(error("invalid unicode code point"));
    }
    out.append(src_.substr(index_, r.width));
    index_ += r.width;
  }
}

// Scans the JSON number grammar first and converts afterwards, because from_chars alone would
// accept forms such as 01. The caller must have peeked a minus sign or a digit, since the first
// byte is read without a bounds check.
Result<Number> Reader::parse_number() {
  std::size_t start = index_;
  bool negative = false;
  if (src_[index_] == '-') {
    negative = true;
    ++index_;
  }
  auto digit_at = [&](std::size_t i) {
    return i < src_.size() && src_[i] >= '0' && src_[i] <= '9';
  };
  auto need_digit = [&]() -> Result<void> {
    if (index_ >= src_.size()) return std::unexpected(error(kEofValue));
    if (!digit_at(index_)) return std::unexpected(peek_error("invalid number"));
    return {};
  };
  if (auto ok = need_digit(); !ok) return std::unexpected(ok.error());
  if (src_[index_] == '0') {
    ++index_;
    // A leading zero must stand alone: 01 fails at column 2, while 0 and 0.5 pass.
    if (digit_at(index_)) return std::unexpected(peek_error("invalid number"));
  } else {
    while (digit_at(index_)) ++index_;
  }
  // Decided by spelling, not by value: a fraction or an exponent makes the number a float, even in
  // 1.0.
  bool integral = true;
  if (index_ < src_.size() && src_[index_] == '.') {
    ++index_;
    integral = false;
    if (auto ok = need_digit(); !ok) return std::unexpected(ok.error());
    while (digit_at(index_)) ++index_;
  }
  if (index_ < src_.size() && (src_[index_] == 'e' || src_[index_] == 'E')) {
    ++index_;
    integral = false;
    if (index_ < src_.size() && (src_[index_] == '+' || src_[index_] == '-')) ++index_;
    if (auto ok = need_digit(); !ok) return std::unexpected(ok.error());
    while (digit_at(index_)) ++index_;
  }
  const char* b = src_.data() + start;
  const char* e = src_.data() + index_;
  Number n;
  if (integral) {
    std::uint64_t mag = 0;
    // The minus sign is skipped because from_chars takes none for an unsigned type. If the digits
    // overflow 64 bits, control falls through to the conversion to double below.
    auto res = std::from_chars(b + (negative ? 1 : 0), e, mag);
    if (res.ec == std::errc() && res.ptr == e) {
      if (!negative) {
        n.kind = Number::kUnsigned;
        n.u = mag;
        return n;
      }
      // -0 and magnitudes past the int64 range read as floats.
      if (mag != 0 && mag <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        n.kind = Number::kSigned;
        // The magnitude of INT64_MIN is one more than INT64_MAX, so it cannot be cast and negated
        // like the others.
        n.i = (mag == static_cast<std::uint64_t>(INT64_MAX) + 1) ? INT64_MIN
                                                                 : -static_cast<std::int64_t>(mag);
        return n;
      }
    }
  }
  double d = 0;
  auto res = std::from_chars(b, e, d);
  // Rejects numbers too large for a double, such as 1e400, instead of returning infinity.
  if (res.ec != std::errc() || res.ptr != e || !std::isfinite(d))
    return std::unexpected(error("number out of range"));
  n.kind = Number::kFloat;
  n.f = d;
  return n;
}

// Steps over the brace without checking it, so the caller must have peeked it.
Result<void> Reader::begin_object() {
  ++index_;
  return {};
}

// Returns the next key, or nullopt at the closing brace, which stays unread for the caller to
// consume. first must be true only on the first call for an object, since later keys need a comma
// before them. After a key, the caller has to call colon and read the value before asking again.
Result<std::optional<std::string>> Reader::next_key(bool first) {
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error(kEofObject));
  if (*c == '}') return std::nullopt;
  if (!first) {
    if (*c != ',') return std::unexpected(peek_error("expected `,` or `}`"));
    ++index_;
    c = peek_ws();
  }
  if (!c) return std::unexpected(peek_error(kEofValue));
  // A brace here can only follow a comma, as one without a comma has already returned above.
  if (*c == '}') return std::unexpected(peek_error("trailing comma"));
  if (*c != '"') return std::unexpected(peek_error("key must be a string"));
  auto key = parse_string();
  if (!key) return std::unexpected(key.error());
  return std::optional<std::string>(std::move(*key));
}

Result<void> Reader::colon() {
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error(kEofObject));
  if (*c != ':') return std::unexpected(peek_error("expected `:`"));
  ++index_;
  return {};
}

// Consumes the brace that next_key left unread. The later branches matter to a caller that stops
// before next_key has reported the end.
Result<void> Reader::end_object() {
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error(kEofObject));
  if (*c == '}') {
    ++index_;
    return {};
  }
  if (*c == ',') return std::unexpected(peek_error("trailing comma"));
  return std::unexpected(peek_error("trailing characters"));
}

Result<void> Reader::begin_array() {
  ++index_;
  return {};
}

// The array counterpart of next_key: it consumes the comma between elements but leaves both the
// element and the closing bracket unread.
Result<bool> Reader::has_element(bool first) {
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error(kEofList));
  if (*c == ']') return false;
  if (!first) {
    if (*c != ',') return std::unexpected(peek_error("expected `,` or `]`"));
    ++index_;
    c = peek_ws();
  }
  if (!c) return std::unexpected(peek_error(kEofValue));
  if (*c == ']') return std::unexpected(peek_error("trailing comma"));
  return true;
}

Result<void> Reader::end_array() {
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error(kEofList));
  if (*c == ']') {
    ++index_;
    return {};
  }
  // Reached when the caller took fewer elements than the array holds. After two elements have been
  // read, [1,2,] is reported as a trailing comma and [1,2,3] as trailing characters.
  if (*c == ',') {
    ++index_;
    auto next = peek_ws();
    if (next && *next == ']') return std::unexpected(peek_error("trailing comma"));
  }
  return std::unexpected(peek_error("trailing characters"));
}

// Skipped values still pass through the same scanners as read ones, so a bad escape or an
// out-of-range number in them is an error.
Result<void> Reader::skip_value() {
  // Iterative so that deep skipped values cannot exhaust the stack; they
  // are not held to the nesting limit because nothing is built from them.
  std::vector<char> open;  // '[' or '{' of each enclosing container
  // Runs in step with open: true until the first element or key of that container has been asked
  // for.
  std::vector<bool> first;
  for (;;) {
    auto c = peek_ws();
    if (!c) return std::unexpected(peek_error(kEofValue));
    switch (*c) {
      case '[':
      case '{':
        ++index_;
        open.push_back(static_cast<char>(*c));
        first.push_back(true);
        break;
      case 'n':
        if (auto ok = parse_null(); !ok) return ok;
        break;
      case 't':
      case 'f':
        if (auto ok = parse_bool(); !ok) return std::unexpected(ok.error());
        break;
      case '"':
        if (auto ok = parse_string(); !ok) return std::unexpected(ok.error());
        break;
      default:
        if (*c == '-' || (*c >= '0' && *c <= '9')) {
          if (auto ok = parse_number(); !ok) return std::unexpected(ok.error());
          break;
        }
        return std::unexpected(peek_error("expected value"));
    }
    // Move to the next value to read, closing finished containers.
    for (;;) {
      // With nothing open, the value just read was the whole value. For [1,{}] the loop reads 1,
      // passes the comma, opens and closes the object, then closes the array and returns here.
      if (open.empty()) return {};
      bool is_first = first.back();
      first.back() = false;
      if (open.back() == '[') {
        auto more = has_element(is_first);
        if (!more) return std::unexpected(more.error());
        if (*more) break;
        ++index_;
      } else {
        auto key = next_key(is_first);
        if (!key) return std::unexpected(key.error());
        if (*key) {
          if (auto ok = colon(); !ok) return ok;
          break;
        }
        ++index_;
      }
      open.pop_back();
      first.pop_back();
    }
  }
}

// Builds the tree by recursion, one call per nesting level, which is why enter bounds the depth
// here and not in skip_value.
Result<Value> Reader::parse_value() {
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error(kEofValue));
  switch (*c) {
    case 'n':
      if (auto ok = parse_null(); !ok) return std::unexpected(ok.error());
      return Value(nullptr);
    case 't':
    case 'f': {
      auto b = parse_bool();
      if (!b) return std::unexpected(b.error());
      return Value(*b);
    }
    case '"': {
      auto s = parse_string();
      if (!s) return std::unexpected(s.error());
      return Value(std::move(*s));
    }
    case '[': {
      if (auto ok = enter(); !ok) return std::unexpected(ok.error());
      ++index_;
      Value a = Value::array();
      for (bool first = true;; first = false) {
        auto more = has_element(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto e = parse_value();
        if (!e) return e;
        a.push_back(std::move(*e));
      }
      // Gives the level back once the elements are done, so siblings do not add up: [[],[]] needs
      // two levels, not three.
      leave();
      if (auto ok = end_array(); !ok) return std::unexpected(ok.error());
      return a;
    }
    case '{': {
      if (auto ok = enter(); !ok) return std::unexpected(ok.error());
      ++index_;
      Value o = Value::object();
      for (bool first = true;; first = false) {
        auto key = next_key(first);
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        if (auto ok = colon(); !ok) return std::unexpected(ok.error());
        auto e = parse_value();
        if (!e) return e;
        o[std::move(**key)] = std::move(*e);  // the last repeated key wins
      }
      leave();
      if (auto ok = end_object(); !ok) return std::unexpected(ok.error());
      return o;
    }
    default:
      if (*c == '-' || (*c >= '0' && *c <= '9')) {
        auto n = parse_number();
        if (!n) return std::unexpected(n.error());
        // The kind is carried into the tree, so a large unsigned value is not squeezed through a
        // signed integer or a double.
        switch (n->kind) {
          case Number::kUnsigned:
            return Value(n->u);
          case Number::kSigned:
            return Value(n->i);
          case Number::kFloat:
            return Value(n->f);
        }
      }
      return std::unexpected(peek_error("expected value"));
  }
}

// Call once after the outermost value; without it, text such as 1 2 would pass as 1.
Result<void> Reader::end() {
  if (peek_ws()) return std::unexpected(peek_error("trailing characters"));
  return {};
}

// got is the number of elements found and fields the number wanted, for a struct given as an
// array.
Error detail::invalid_length(const Reader& r, std::size_t got, std::string_view name,
                             std::size_t fields) {
  return r.error("invalid length " + std::to_string(got) + ", expected struct " +
                 std::string(name) + " with " + std::to_string(fields) + " elements");
}

// The overloads from here on assign out only after the whole value has been read, so a failed read
// leaves the old value in place.
Result<void> read_into(Reader& r, bool& out) {
  auto b = r.parse_bool();
  if (!b) return std::unexpected(b.error());
  out = *b;
  return {};
}

Result<void> read_into(Reader& r, std::string& out) {
  auto c = r.peek_ws();
  if (!c) return std::unexpected(r.peek_error(kEofValue));
  if (*c != '"') return std::unexpected(r.invalid_type("a string"));
  auto s = r.parse_string();
  if (!s) return std::unexpected(s.error());
  out = std::move(*s);
  return {};
}

Result<void> read_into(Reader& r, std::uint8_t& out) { return read_integer(r, out, "u8"); }
Result<void> read_into(Reader& r, std::uint16_t& out) { return read_integer(r, out, "u16"); }
Result<void> read_into(Reader& r, std::uint32_t& out) { return read_integer(r, out, "u32"); }
Result<void> read_into(Reader& r, std::uint64_t& out) { return read_integer(r, out, "u64"); }
Result<void> read_into(Reader& r, std::int32_t& out) { return read_integer(r, out, "i32"); }
Result<void> read_into(Reader& r, std::int64_t& out) { return read_integer(r, out, "i64"); }

Result<void> read_into(Reader& r, double& out) {
  auto c = r.peek_ws();
  if (!c) return std::unexpected(r.peek_error(kEofValue));
  if (*c != '-' && !(*c >= '0' && *c <= '9')) return std::unexpected(r.invalid_type("f64"));
  auto n = r.parse_number();
  if (!n) return std::unexpected(n.error());
  // Integers are accepted and widened. Above 2^53 this can round: 9007199254740993 becomes
  // 9007199254740992.
  out = n->kind == Number::kUnsigned ? static_cast<double>(n->u)
        : n->kind == Number::kSigned ? static_cast<double>(n->i)
                                     : n->f;
  return {};
}

Result<void> read_into(Reader& r, Value& out) {
  auto v = r.parse_value();
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}

// Copies the tree node by node, adding keys in the order in which v iterates them. Strings are
// copied as they are, even when they are not valid UTF-8.
OrderedValue to_value(const Value& v) {
  if (v.is_object()) {
    OrderedValue o = OrderedValue::object();
    for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = to_value(it.value());
    return o;
  }
  if (v.is_array()) {
    OrderedValue a = OrderedValue::array();
    for (const auto& e : v) a.push_back(to_value(e));
    return a;
  }
  switch (v.type()) {
    case Value::value_t::boolean:
      return v.get<bool>();
    case Value::value_t::string:
      return v.get<std::string>();
    case Value::value_t::number_unsigned:
      return v.get<std::uint64_t>();
    case Value::value_t::number_integer:
      return v.get<std::int64_t>();
    case Value::value_t::number_float:
      return v.get<double>();
    default:
      return nullptr;
  }
}

// Converts by way of text, unlike to_value: invalid UTF-8 is replaced instead of making dump
// throw, and floats that are not finite come back as null.
OrderedValue to_ordered(const Value& v) {
  return OrderedValue::parse(v.dump(-1, ' ', false, Value::error_handler_t::replace));
}

std::string write(const OrderedValue& v, Style style) {
  std::string out;
  encode(out, v, style == Style::kPretty, 0);
  return out;
}

std::string write(const Value& v, Style style) {
  std::string out;
  encode(out, v, style == Style::kPretty, 0);
  return out;
}

// Writes the shortest digits that read back as the same double, and keeps a .0 on whole numbers so
// they remain floats. x must be finite, because the code splits the text at its exponent.
std::string format_float(double x) {
  if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string sign;
  if (s.front() == '-') {
    sign = "-";
    s.remove_prefix(1);
  }
  std::size_t epos = s.find('e');
  std::string digits;
  for (char c : s.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  std::string_view es = s.substr(epos + 1);
  // from_chars rejects a leading plus, which to_chars writes for exponents of zero and up.
  if (es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp10);
  const int len = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point
  const int k = kk - len;    // power of ten of the last digit
  std::string out = sign;
  // Whole numbers of up to 16 digits: 1500 has digits 15, kk 4 and k 2, so two zeros are added to
  // give 1500.0. A larger one such as 1e16 has kk 17 and takes the exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12.5 has digits 125 and kk 2.
    out += digits.substr(0, static_cast<std::size_t>(kk)) + "." +
           digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small fractions get -kk zeros after the point: 0.00012 has kk -3. 1e-5 is still written out
    // as 0.00001, while 1e-6 has kk -5 and keeps its exponent.
    out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  } else if (len == 1) {
    out += digits + "e" + std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return out;
}

}  // namespace tavrin::base::strict
