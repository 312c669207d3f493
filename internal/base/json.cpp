/*
 * Turns Value trees into JSON text and JSON text back into Value trees, keeping to the escapes,
 * number spellings and error texts of Go's encoder and scanner. Writing goes through one recursive
 * function that appends to a caller's string, either compact or indented. Reading goes through one
 * recursive-descent parser that moves a single cursor over the source and either builds a tree or,
 * given a null target, just checks the text. Numbers and whole values can also travel inside a
 * tree as their own text, held in binary values with a private subtype, and come out byte for
 * byte. Compacting and member splitting work on the source text itself, so both run the parser as
 * a check first and then rely on the text being well formed.
 */
#include "internal/base/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/base/text.h"
#include "internal/base/text_escape.h"

namespace tavrin::base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// A kept number is a binary value of this subtype holding the number's text;
// a raw text one of the other subtype holding a whole value's text.
constexpr std::uint8_t kNumberText = 0x4E;
constexpr std::uint8_t kRawText = 0x52;

bool is_raw_text(const Value& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kRawText;
}

// The view points into the binary held by v, so it lasts no longer than v stays alive and
// unchanged. v must be binary: get_binary throws on other types.
std::string_view kept_text(const Value& v) {
  const auto& bytes = v.get_binary();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void append_u_escape(std::string& out, unsigned v) {
  out += "\\u";
  for (int s = 12; s >= 0; s -= 4) out.push_back(kHex[(v >> s) & 0xF]);
}

// The bytes that Go's encoder writes as they are.
constexpr auto kPlainByte = [] {
  std::array<bool, 256> plain{};
  // Bytes from 0x80 up stay false, which sends them to append_quoted's rune decoding, where
  // invalid UTF-8 is found. 0x7F counts as plain.
  for (int c = 0x20; c < 0x80; ++c)
    plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return plain;
}();

// The bytes inside a string that compact_go copies as they are: all but
// the quote, the escape, the HTML escapes and the first byte of U+2028/9.
constexpr auto kKeptInString = [] {
  std::array<bool, 256> kept{};
  // Control bytes stay true here because the parser check at the start of compact_go has already
  // refused them inside strings.
  for (int c = 0; c < 256; ++c)
    kept[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&' && c != 0xE2;
  return kept;
}();

}  // namespace

// Go's encodeState.string with HTML escaping on.
void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    // A run of bytes written as they are, appended at once.
    std::size_t plain = 0;
    while (plain < s.size() && kPlainByte[static_cast<unsigned char>(s[plain])]) ++plain;
    // After a run the loop starts again, so the code below sees a byte that needs a decision, or
    // the loop ends with s empty.
    if (plain > 0) {
      out.append(s.substr(0, plain));
      s.remove_prefix(plain);
      continue;
    }
    auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      if (auto esc = short_escape(static_cast<char>(b), "\"\\\n\r\t\b\f"); !esc.empty())
        out += esc;
      else if (b < 0x20 || b == '<' || b == '>' || b == '&')
        append_u_escape(out, b);
      else
        out.push_back(static_cast<char>(b));
      s.remove_prefix(1);
      continue;
    }
    // Width 1 tells an invalid byte from a real U+FFFD in the input, which is three bytes wide and
    // copied as it is. The invalid byte is written as the six ASCII characters of the escape, not
    // as UTF-8.
    Rune r = decode_rune(s);
    if (r.value == 0xFFFD && r.width == 1)
      out += "\\ufffd";
    else if (r.value == 0x2028 || r.value == 0x2029)
      append_u_escape(out, r.value);
    else
      out.append(s.substr(0, r.width));
    s.remove_prefix(r.width);
  }
  out.push_back('"');
}

namespace {

void append_number(std::string& out, const Value& v) {
  char buf[32];
  // Unsigned must be tested first: is_number_integer is true for unsigned values too, and reading
  // one above INT64_MAX as int64 would turn it negative.
  if (v.is_number_unsigned()) {
    auto res = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
    out.append(buf, res.ptr);
  } else if (v.is_number_integer()) {
    auto res = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
    out.append(buf, res.ptr);
  } else {
    double x = v.get<double>();
    // JSON has no spelling for infinity or NaN, so both become null; format_float can therefore
    // count on a finite argument.
    out += std::isfinite(x) ? format_float(x) : "null";
  }
}

// Holds views, so the caller's prefix and unit strings must outlive the encode call.
struct Indent {
  std::string_view prefix, unit;
};

// A null ind means compact output and writes nothing. Otherwise the prefix follows the line break
// and the unit repeats per level: at depth 2 with a two-space unit the line starts with the prefix
// and four spaces.
void newline(std::string& out, const Indent* ind, int depth) {
  if (!ind) return;
  out.push_back('\n');
  out.append(ind->prefix);
  for (int i = 0; i < depth; ++i) out.append(ind->unit);
}

// depth counts the containers open around v and affects indentation alone; compact callers pass 0
// and a null ind.
void encode(std::string& out, const Value& v, const Indent* ind, int depth) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out += "null";
      return;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::string:
      append_quoted(out, v.get_ref<const std::string&>());
      return;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      append_number(out, v);
      return;
    case Value::value_t::binary:
      // Kept text is copied verbatim, neither checked nor laid out again, so a raw value keeps its
      // own white space even in indented output. A binary value with neither subtype has no JSON
      // form and becomes null.
      out += is_number_text(v) || is_raw_text(v) ? kept_text(v) : "null";
      return;
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(out, ind, depth + 1);
        encode(out, e, ind, depth + 1);
      }
      // Skipped for an empty container, so that it prints as [] on one line even when indenting.
      if (!v.empty()) newline(out, ind, depth);
      out.push_back(']');
      return;
    }
    case Value::value_t::object: {
      out.push_back('{');
      bool first = true;
      // Members go out in the object's own iteration order; a caller that needs them ordered by
      // key runs sorted() first.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        newline(out, ind, depth + 1);
        append_quoted(out, it.key());
        out += ind ? ": " : ":";
        encode(out, it.value(), ind, depth + 1);
      }
      if (!v.empty()) newline(out, ind, depth);
      out.push_back('}');
      return;
    }
  }
}

// ---- Parsing (Go's scanner rules) ----

// Go allows 10000 levels; the parser, encoder and tree walks here recurse, so
// the limit stays where every thread's stack (sanitizer builds included)
// holds it.
constexpr int kMaxDepth = 1000;

std::string quote_char(unsigned char c) {
  // The two quote characters are spelled out by hand because go_quote works for double quotes: it
  // would escape the one that needs no escape between single quotes and leave the other bare.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  // Go quotes the byte as the code point of the same value (0xC3 is 'Ã').
  std::string as_rune;
  append_rune(as_rune, c);
  std::string q = go_quote(as_rune);
  std::string out = "'";
  // Drops the double quotes that go_quote puts around the text and keeps the escapes between them.
  out.append(q, 1, q.size() - 2);
  out += '\'';
  return out;
}

// JSON's four white space bytes. std::isspace would also take vertical tab and form feed, which
// the format refuses.
bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The methods share pos_: each starts on the first byte of its own construct and on success leaves
// pos_ just past it. On a syntax error pos_ stays on the offending byte, since the error text
// quotes it. src and eof_text are held as views and must outlive the parser.
class Parser {
 public:
  Parser(std::string_view src, std::string_view eof_text, bool keep_number_text = false)
      : src_(src), eof_text_(eof_text), keep_number_text_(keep_number_text) {}

  std::size_t pos() const { return pos_; }
  // Checking (a null out) also refuses a number out of float64's range, as
  // decoding does.
  void check_range() { check_range_ = true; }

  void skip_ws() {
    while (pos_ < src_.size() && is_ws(static_cast<unsigned char>(src_[pos_]))) ++pos_;
  }
  bool at_end() const { return pos_ >= src_.size(); }
  // Needs !at_end(), which callers test first. The cast keeps bytes from 0x80 up positive in
  // comparisons.
  unsigned char cur() const { return static_cast<unsigned char>(src_[pos_]); }

  // Quotes the byte at pos_, so pos_ must be on the byte to blame and not at the end of the
  // source.
  Error invalid(std::string_view context) const {
    return Error("invalid character " + quote_char(cur()) + " " + std::string(context));
  }
  // The wording comes from the caller: the whole-text functions say "unexpected end of JSON
  // input", those that read a leading value say "unexpected EOF".
  Error eof() const { return Error(std::string(eof_text_)); }

  // Parses one value at pos_ (white space already skipped); out may be null
  // to only check the syntax.
  Result<void> value(Value* out, int depth) {
    if (at_end()) return std::unexpected(eof());
    unsigned char c = cur();
    switch (c) {
      case '{':
        // Only containers add a level. The outermost one has depth 1, so with kMaxDepth at 1000 a
        // nesting of 1000 is accepted and the next level is refused.
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        if (!out) return string_into(nullptr);
        std::string s;
        if (auto ok = string_into(&s); !ok) return ok;
        *out = std::move(s);
        return {};
      }
      case 't':
        return literal("true", out, Value(true));
      case 'f':
        return literal("false", out, Value(false));
      case 'n':
        return literal("null", out, Value(nullptr));
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return std::unexpected(invalid("looking for beginning of value"));
    }
  }

  // pos_ must be on the opening quote; string_into steps over that byte without looking at it.
  Result<std::string> string() {
    std::string out;
    if (auto ok = string_into(&out); !ok) return std::unexpected(ok.error());
    return out;
  }

  // The string literal at pos_ decoded into out; with out null only
  // checked, which fails exactly where decoding does.
  Result<void> string_into(std::string* out) {
    ++pos_;  // opening quote
    for (;;) {
      if (at_end()) return std::unexpected(eof());
      unsigned char c = cur();
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return std::unexpected(invalid("in string literal"));
      if (c == '\\') {
        ++pos_;
        if (at_end()) return std::unexpected(eof());
        unsigned char e = cur();
        ++pos_;
        if (char plain = json_short_unescape(e); plain != '\0') {
          if (out) out->push_back(plain);
          continue;
        }
        switch (e) {
          case 'u': {
            auto cp = hex4();
            if (!cp) return std::unexpected(cp.error());
            char32_t r = *cp;
            if (r >= 0xD800 && r < 0xDC00) {
              // A high surrogate pairs only with an escaped low one.
              if (pos_ + 1 < src_.size() && src_[pos_] == '\\' && src_[pos_ + 1] == 'u') {
                // Remembered in case the second escape turns out not to be a low surrogate.
                std::size_t save = pos_;
                pos_ += 2;
                auto lo = hex4();
                if (!lo) return std::unexpected(lo.error());
                if (*lo >= 0xDC00 && *lo < 0xE000) {
                  r = 0x10000 + ((r - 0xD800) << 10) + (*lo - 0xDC00);
                } else {
                  pos_ = save;
                  r = 0xFFFD;
                }
              } else {
                r = 0xFFFD;
              }
            } else if (r >= 0xDC00 && r < 0xE000) {
              // A low surrogate with no high one before it stands for no character, and UTF-8
              // cannot carry it.
              r = 0xFFFD;
            }
            if (out) append_rune(*out, r);
            break;
          }
          default:
            // pos_ is already past the escape letter; stepping back lets the error quote that
            // letter and not the byte after it.
            --pos_;
            return std::unexpected(invalid("in string escape code"));
        }
        continue;
      }
      if (!out) {
        ++pos_;  // any other byte, an invalid UTF-8 one too, is taken as it is
        continue;
      }
      if (c < 0x80) {
        // The run of bytes that need no decoding, appended at once.
        std::size_t end = pos_ + 1;
        // The byte at pos_ is already known to be plain, so the run holds at least one byte and
        // the outer loop moves on. The stopping byte is left for the outer loop to judge.
        while (end < src_.size()) {
          const auto d = static_cast<unsigned char>(src_[end]);
          if (d < 0x20 || d == '"' || d == '\\' || d >= 0x80) break;
          ++end;
        }
        out->append(src_.data() + pos_, end - pos_);
        pos_ = end;
        continue;
      }
      Rune r = decode_rune(src_.substr(pos_));
      // Each undecodable byte becomes one U+FFFD, written as its three UTF-8 bytes. A real U+FFFD
      // has width 3 and takes the copying branch.
      if (r.value == 0xFFFD && r.width == 1)
        *out += "\xEF\xBF\xBD";
      else
        out->append(src_.substr(pos_, r.width));
      pos_ += r.width;
    }
  }

 private:
  // Reads exactly four digits of either case, starting after the 'u'. On failure pos_ is on the
  // byte that is not a digit, so it is the one quoted.
  Result<char32_t> hex4() {
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return std::unexpected(eof());
      unsigned char h = cur();
      int d = (h >= '0' && h <= '9')   ? h - '0'
              : (h >= 'a' && h <= 'f') ? h - 'a' + 10
              : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                       : -1;
      if (d < 0) return std::unexpected(invalid("in \\u hexadecimal character escape"));
      v = v << 4 | static_cast<char32_t>(d);
      ++pos_;
    }
    return v;
  }

  // Matches byte by byte, so the first wrong byte is the one reported: "trux" gives 'x' in literal
  // true (expecting 'e'). What follows the word is left to the caller, and *out is set only on a
  // full match.
  Result<void> literal(std::string_view word, Value* out, Value v) {
    for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (at_end()) return std::unexpected(eof());
      if (cur() != static_cast<unsigned char>(word[i])) {
        return std::unexpected(invalid("in literal " + std::string(word) + " (expecting " +
                                       quote_char(static_cast<unsigned char>(word[i])) + ")"));
      }
    }
    if (out) *out = std::move(v);
    return {};
  }

  // One or more digits; `context` names the place in Go's error text.
  Result<void> digits(std::string_view context) {
    std::size_t start = pos_;
    while (!at_end() && cur() >= '0' && cur() <= '9') ++pos_;
    if (pos_ == start) {
      // The end is tested before the error is built, because invalid() reads the byte at pos_.
      if (at_end()) return std::unexpected(eof());
      return std::unexpected(invalid(context));
    }
    return {};
  }

  // Walks the JSON number grammar first and converts exactly that span afterwards, so spellings
  // that from_chars takes but JSON does not are refused. Whole numbers that fit become 64-bit
  // integers and the rest float64.
  Result<void> number(Value* out) {
    std::size_t start = pos_;
    // Goes by spelling, not by value: 1.0 and 1e2 are both stored as doubles.
    bool integral = true;
    if (cur() == '-') {
      ++pos_;
      if (at_end()) return std::unexpected(eof());
    }
    // Nothing but a point or an exponent may follow a leading zero. For "01" the number ends after
    // the 0, and the caller refuses the 1 as a stray character.
    if (cur() == '0') {
      ++pos_;
    } else if (auto ok = digits("in numeric literal"); !ok) {
      return ok;
    }
    if (!at_end() && cur() == '.') {
      ++pos_;
      integral = false;
      if (auto ok = digits("after decimal point in numeric literal"); !ok) return ok;
    }
    if (!at_end() && (cur() == 'e' || cur() == 'E')) {
      ++pos_;
      integral = false;
      if (!at_end() && (cur() == '+' || cur() == '-')) ++pos_;
      if (auto ok = digits("in exponent of numeric literal"); !ok) return ok;
    }
    // Only checked: the spelling is enough, unless the range must be too.
    Value unused;
    // With a range check wanted, the conversion below still has to run, so its result goes into a
    // local that is thrown away.
    if (!out) {
      if (!check_range_) return {};
      out = &unused;
    }
    std::string_view text = src_.substr(start, pos_ - start);
    const char* b = text.data();
    const char* e = b + text.size();
    // An integer too large for its 64-bit type falls through to the double conversion:
    // 18446744073709551615 stays exact as uint64, while 18446744073709551616 becomes a float64.
    if (integral) {
      if (text[0] == '-') {
        std::int64_t i = 0;
        if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e) {
          *out = i;
          return {};
        }
      } else {
        std::uint64_t u = 0;
        if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) {
          // Signed is the usual form; unsigned is kept for values above INT64_MAX, so 5 has the
          // same type whether or not negative numbers stand beside it.
          if (u <= static_cast<std::uint64_t>(INT64_MAX))
            *out = static_cast<std::int64_t>(u);
          else
            *out = u;
          return {};
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(b, e, d);
    // The grammar has already been checked, so what fails here is a value float64 cannot hold:
    // 1e400 is reported as "json: cannot unmarshal number 1e400 into Go value of type float64".
    if (r.ec != std::errc() || r.ptr != e)
      return std::unexpected(unmarshal_error("number " + std::string(text), "float64"));
    // Reached only by numbers not stored as integers, so 1.50 can be written again as 1.50. The
    // conversion above has already succeeded, which lets number_value convert the text later
    // without testing for errors.
    if (keep_number_text_) {
      *out = Value::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kNumberText);
      return {};
    }
    *out = d;
    return {};
  }

  Result<void> object(Value* out, int depth) {
    if (depth > kMaxDepth) return error("exceeded max depth");
    ++pos_;
    if (out) *out = Value::object();
    skip_ws();
    // The empty object is settled before the loop, so the loop can insist on a key each time
    // round; a '}' after a comma, as in {"a":1,}, is thereby refused.
    if (!at_end() && cur() == '}') {
      ++pos_;
      return {};
    }
    // The members gather on members_ above `first` and go into the object
    // once it closes, so the object is built at its final size with no
    // search for each key in it.
    const std::size_t first = members_.size();
    // Removes this object's entries on every return, errors included, so that the enclosing object
    // finds only its own members on the shared vector.
    struct Unwind {
      std::vector<std::pair<std::string, Value>>& members;
      std::size_t first;
      ~Unwind() { members.resize(first); }
    } unwind{members_, first};
    for (;;) {
      skip_ws();
      if (at_end()) return std::unexpected(eof());
      if (cur() != '"')
        return std::unexpected(invalid("looking for beginning of object key string"));
      std::string key;
      if (auto ok = string_into(out ? &key : nullptr); !ok) return ok;
      skip_ws();
      if (at_end()) return std::unexpected(eof());
      if (cur() != ':') return std::unexpected(invalid("after object key"));
      ++pos_;
      skip_ws();
      Value member;
      // A nested object puts its entries above this object's and takes them off before it returns.
      // The vector may move its storage meanwhile, so entries are reached by index and no
      // reference is held across this call.
      if (auto ok = value(out ? &member : nullptr, depth); !ok) return ok;
      if (out) {
        // The last duplicate wins and takes the later place, so document
        // order of the surviving members follows their last occurrence.
        for (std::size_t i = first; i < members_.size(); ++i) {
          // The search starts at `first`, so equal keys in enclosing objects do not count.
          // {"a":1,"b":2,"a":3} ends as b:2, a:3.
          if (members_[i].first == key) {
            members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(i));
            break;
          }
        }
        members_.emplace_back(std::move(key), std::move(member));
      }
      skip_ws();
      if (at_end()) return std::unexpected(eof());
      if (cur() == ',') {
        ++pos_;
        continue;
      }
      if (cur() == '}') {
        ++pos_;
        // Entries are moved out here, and Unwind then drops the emptied pairs on return.
        if (out) {
          auto& obj = out->get_ref<Value::object_t&>();
          obj.reserve(members_.size() - first);
          // Keys are unique already: append without ordered_map's search.
          for (std::size_t i = first; i < members_.size(); ++i) {
            obj.Container::emplace_back(std::move(members_[i].first),
                                        std::move(members_[i].second));
          }
        }
        return {};
      }
      return std::unexpected(invalid("after object key:value pair"));
    }
  }

  Result<void> array(Value* out, int depth) {
    if (depth > kMaxDepth) return error("exceeded max depth");
    ++pos_;
    if (out) *out = Value::array();
    skip_ws();
    // As with objects, the empty form is handled before the loop; after a comma an element must
    // follow, so [1,] fails at the ']' while looking for a value.
    if (!at_end() && cur() == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      skip_ws();
      Value element;
      if (auto ok = value(out ? &element : nullptr, depth); !ok) return ok;
      if (out) out->push_back(std::move(element));
      skip_ws();
      if (at_end()) return std::unexpected(eof());
      if (cur() == ',') {
        ++pos_;
        continue;
      }
      if (cur() == ']') {
        ++pos_;
        return {};
      }
      return std::unexpected(invalid("after array element"));
    }
  }

  std::string_view src_;
  std::string_view eof_text_;
  std::vector<std::pair<std::string, Value>> members_;  // of the objects open now
  bool keep_number_text_ = false;
  bool check_range_ = false;
  // Index of the next unread byte.
  std::size_t pos_ = 0;
};

// Gives the `what` part of an unmarshal error, such as "number 12", in the same spelling the
// encoder uses.
std::string number_text(const Value& v) {
  std::string s;
  append_number(s, v);
  return "number " + s;
}

}  // namespace

// Expects a finite x. Magnitudes from 1e-6 up to but not including 1e21 are laid out in plain
// decimal and others in scientific form; zero is sent to the decimal branch.
std::string format_float(double x) {
  char buf[64];
  double a = std::fabs(x);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // Go's encoder writes e-07 as e-7.
    std::size_t n = s.size();
    // to_chars writes at least two exponent digits. Only small negative exponents need trimming,
    // since positive ones start at 21 in this branch.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  // Shortest round-trip digits laid out in plain decimal, as Go's 'f' with
  // precision -1: 12345678901234567168.0 prints as 12345678901234567000.
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // Takes the scientific form apart into its digits and exponent, then places the point by hand:
  // 1234.5 is 1.2345e+03, so digits is "12345" and exp is 3.
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (exp >= 0) {
    std::size_t int_len = static_cast<std::size_t>(exp) + 1;
    // Too few digits for the integer part are made up with zeros: 1500 has digits "15" and int_len
    // 4, so two zeros follow. With 1234.5 the first four digits come before the point and the 5
    // after it.
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  } else {
    out += "0.";
    // For 0.00025 the digits are "25" and exp is -4, so three zeros go between the point and the
    // digits.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
  if (out == "-0") return "-0";
  return out;
}

std::string marshal(const Value& v) {
  std::string out;
  encode(out, v, nullptr, 0);
  return out;
}

// The closing line break matches Go's Encoder.Encode, which ends each value with one.
std::string marshal_line(const Value& v) { return marshal(v) + "\n"; }

// Writes the separating comma, the name and the colon, so exactly one value must be appended after
// each call. The other member functions do that themselves. first_ records that no comma is due
// yet; repeated names are not detected.
void ObjectWriter::key(std::string_view k) {
  if (!first_) out_.push_back(',');
  first_ = false;
  append_quoted(out_, k);
  out_.push_back(':');
}

void ObjectWriter::string(std::string_view k, std::string_view value) {
  key(k);
  append_quoted(out_, value);
}

void ObjectWriter::boolean(std::string_view k, bool value) {
  key(k);
  out_ += value ? "true" : "false";
}

void ObjectWriter::integer(std::string_view k, std::int64_t value) {
  key(k);
  // The longest int64 takes 20 characters with its sign, so the conversion cannot run out of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
}

// An empty vector is written as [], not as null.
void ObjectWriter::strings(std::string_view k, const std::vector<std::string>& values) {
  key(k);
  out_.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out_.push_back(',');
    append_quoted(out_, values[i]);
  }
  out_.push_back(']');
}

void ObjectWriter::value(std::string_view k, const Value& v) {
  key(k);
  encode(out_, v, nullptr, 0);
}

// As with Go's MarshalIndent, the first line gets no prefix; whatever precedes it is up to the
// caller.
std::string marshal_indent(const Value& v, std::string_view prefix, std::string_view indent) {
  std::string out;
  Indent ind{prefix, indent};
  encode(out, v, &ind, 0);
  return out;
}

std::string quote(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

// Orders object members by key at every level and leaves array elements in place. Raw text is a
// single binary value here, so any objects inside it keep their order.
Value sorted(Value v) {
  if (v.is_array()) {
    for (auto& e : v) e = sorted(std::move(e));
    return v;
  }
  if (!v.is_object()) return v;
  std::vector<std::pair<std::string, Value>> items;
  items.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(it.key(), sorted(it.value()));
  // std::string compares by unsigned byte, so "Z" comes before "a" and non-ASCII keys come last.
  // Keys within an object are unique, so an unstable sort gives one possible result.
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Value out = Value::object();
  // The object keeps insertion order, so inserting in sorted order is what makes the result
  // sorted.
  for (auto& [k, e] : items) out[k] = std::move(e);
  return out;
}

// The values that Go's omitempty leaves out: null, false, zero, and empty strings, arrays and
// objects.
bool is_empty(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return true;
    case Value::value_t::boolean:
      return !v.get<bool>();
    case Value::value_t::string:
      return v.get_ref<const std::string&>().empty();
    case Value::value_t::number_integer:
      return v.get<std::int64_t>() == 0;
    case Value::value_t::number_unsigned:
      return v.get<std::uint64_t>() == 0;
    case Value::value_t::number_float:
      return v.get<double>() == 0;
    case Value::value_t::binary:
      // A number kept as text is judged by its value, so 0.0 and 0e5 count as empty. Raw text does
      // not, even when it spells null or "".
      return is_number_text(v) && number_value(v).get<double>() == 0;
    case Value::value_t::array:
    case Value::value_t::object:
      return v.empty();
    default:
      return false;
  }
}

void set_omitempty(Value& obj, std::string_view key, Value v) {
  // Leaves obj untouched, so a member already stored under this key keeps its old value.
  if (is_empty(v)) return;
  obj[std::string(key)] = std::move(v);
}

// Validates the text and then edits it in place of decoding and encoding, so number spellings, key
// order and duplicate keys survive. White space outside strings is dropped, and the HTML
// characters and U+2028/9 inside them are escaped.
Result<std::string> compact_go(std::string_view raw) {
  {
    // What decode_all accepts, checked without building the value: stored
    // documents run to megabytes.
    Parser p(raw, "unexpected end of JSON input");
    // Without this the check would let 1e400 through, as a null target normally skips the
    // conversion.
    p.check_range();
    p.skip_ws();
    if (auto ok = p.value(nullptr, 0); !ok) return std::unexpected(ok.error());
    p.skip_ws();
    if (!p.at_end()) return std::unexpected(p.invalid("after top-level value"));
  }
  // The text as far as compacting leaves it alone, copied at once: a
  // document written compact (most stored ones) is copied whole.
  bool in_string = false;
  // Counts the leading bytes that need no change. If the scan stops inside a string, in_string
  // stays true and the second loop carries on from that state.
  std::size_t same = 0;
  for (; same < raw.size(); ++same) {
    const auto c = static_cast<unsigned char>(raw[same]);
    if (!in_string) {
      if (is_ws(c)) break;
      in_string = c == '"';
    } else if (c == '\\') {
      // Steps over the pair together so that an escaped quote does not end the string. Valid text
      // has a byte after each backslash, so the index stays in range.
      ++same;  // the escaped byte is kept too
    } else if (c == '"') {
      in_string = false;
    } else if (!kKeptInString[c]) {
      // 0xE2 also starts many characters that need no escape; the scan stops for any of them and
      // the loop below decides.
      break;
    }
  }
  std::string out;
  // A first estimate: dropped white space shrinks the text, while each escaped '<' grows from one
  // byte to six.
  out.reserve(raw.size());
  out.assign(raw.substr(0, same));
  for (std::size_t i = same; i < raw.size(); ++i) {
    auto c = static_cast<unsigned char>(raw[i]);
    if (!in_string) {
      if (is_ws(c)) continue;
      if (c == '"') in_string = true;
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (kKeptInString[c]) {
      // A run of bytes kept as they are, appended at once.
      std::size_t end = i + 1;
      while (end < raw.size() && kKeptInString[static_cast<unsigned char>(raw[end])]) ++end;
      out.append(raw.substr(i, end - i));
      i = end - 1;
    } else if (c == '\\') {
      out.push_back('\\');
      // The escaped byte is copied along with its backslash, so a \" is not taken for the closing
      // quote.
      out.push_back(raw[++i]);
    } else if (c == '"') {
      in_string = false;
      out.push_back('"');
    } else if (c == '<' || c == '>' || c == '&') {
      append_u_escape(out, c);
    } else if (c == 0xE2 && i + 2 < raw.size() && static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(raw[i + 2]) & 0xFE) == 0xA8) {
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9; the mask accepts both last bytes, and their
      // distance from A8 picks the code point.
      append_u_escape(out, 0x2028 + (static_cast<unsigned char>(raw[i + 2]) - 0xA8));
      i += 2;
    } else {
      // The first byte of some other character, such as E2 82 AC; its remaining bytes are kept by
      // the table on the next round.
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The text is not checked here, and encode copies it out unchanged, so it must be one complete
// JSON value for the surrounding output to stay valid.
Value raw_text(std::string_view text) {
  return Value::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kRawText);
}

bool is_number_text(const Value& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kNumberText;
}

// Turns a kept number into a double and hands back any other value as a copy. The conversion
// result is not tested because Parser::number already converted the same text before keeping it.
Value number_value(const Value& v) {
  if (!is_number_text(v)) return v;
  std::string_view text = kept_text(v);
  double d = 0;
  std::from_chars(text.data(), text.data() + text.size(), d);
  return d;
}

Result<Decoded> decode(std::string_view src) { return decode(src, {}); }

// Reads one leading value and leaves the rest of src alone. end is the offset just past that
// value, counting leading white space but not trailing, so a caller can go on from there.
Result<Decoded> decode(std::string_view src, DecodeOptions options) {
  Parser p(src, "unexpected EOF", options.keep_number_text);
  p.skip_ws();
  // Input with nothing but white space reports "EOF", apart from "unexpected EOF" for a value cut
  // short, so callers can tell a finished stream from a broken one.
  if (p.at_end()) return error("EOF");
  Decoded d;
  if (auto ok = p.value(&d.value, 0); !ok) return std::unexpected(ok.error());
  d.end = p.pos();
  return d;
}

// The result is a view into src that starts at its first byte, so it includes any leading white
// space and must not outlive the source.
Result<std::string_view> first_value(std::string_view src) {
  auto decoded = decode(src);
  if (!decoded) return std::unexpected(decoded.error());
  return src.substr(0, decoded->end);
}

Result<Value> decode_all(std::string_view src) { return decode_all(src, {}); }

// Unlike decode, this takes the whole text as one value: anything but white space after it is an
// error, and empty input is reported as an unexpected end.
Result<Value> decode_all(std::string_view src, DecodeOptions options) {
  Parser p(src, "unexpected end of JSON input", options.keep_number_text);
  p.skip_ws();
  Value v;
  if (auto ok = p.value(&v, 0); !ok) return std::unexpected(ok.error());
  p.skip_ws();
  if (!p.at_end()) return std::unexpected(p.invalid("after top-level value"));
  return v;
}

// Splits an object into decoded keys and the untouched source text of each value. The values are
// views into src, so src must outlive the result. Duplicate keys are all returned, in document
// order.
Result<std::vector<RawMember>> raw_members(std::string_view src, std::string_view type_name) {
  Parser p(src, "unexpected EOF");
  p.skip_ws();
  if (p.at_end()) return error("EOF");
  // A null counts as an object without members; any other kind gives a type error, but only after
  // the value itself has parsed, so a syntax error takes precedence.
  if (p.cur() != '{') {
    Value v;
    if (auto ok = p.value(&v, 0); !ok) return std::unexpected(ok.error());
    std::string what(kind_name(v));
    if (v.is_number()) what = number_text(v);
    if (v.is_null()) return std::vector<RawMember>{};
    return std::unexpected(unmarshal_error(what, type_name));
  }
  std::vector<RawMember> out;
  // Check the whole object first so that members come from valid text only.
  {
    // This check is what lets the loop below index body and step over ':' and ',' without testing
    // bounds or bytes. It ends at the closing brace; text after the object is not examined.
    Parser check(src, "unexpected EOF");
    check.skip_ws();
    if (auto ok = check.value(nullptr, 0); !ok) return std::unexpected(ok.error());
  }
  std::string_view body = src;
  std::size_t i = p.pos() + 1;
  auto skip = [&] {
    while (i < body.size() && is_ws(static_cast<unsigned char>(body[i]))) ++i;
  };
  skip();
  if (body[i] == '}') return out;
  for (;;) {
    skip();
    // Each key and value gets a new parser over the remaining text, so its pos() is relative to i
    // and is added to it.
    Parser kp(body.substr(i), "unexpected EOF");
    auto key = kp.string();
    if (!key) return std::unexpected(key.error());
    i += kp.pos();
    skip();
    ++i;  // ':'
    skip();
    Parser vp(body.substr(i), "unexpected EOF");
    if (auto ok = vp.value(nullptr, 0); !ok) return std::unexpected(ok.error());
    // The span runs from the value's first byte to its last, without the white space around it.
    out.push_back({std::move(*key), body.substr(i, vp.pos())});
    i += vp.pos();
    skip();
    if (body[i] == '}') return out;
    ++i;  // ','
  }
}

// Gives the kind words used in Go's unmarshal errors. A kept number counts as a number; other
// binary values are reported as null, the same way as the default case.
std::string_view kind_name(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      return "string";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    case Value::value_t::binary:
      return is_number_text(v) ? "number" : "null";
    default:
      return "null";
  }
}

// An empty `what` leaves the kind word out: "json: cannot unmarshal into Go
// value of type <go_type>", the text a peer writes without naming the kind.
Error unmarshal_error(std::string_view what, std::string_view go_type) {
  std::string text = "json: cannot unmarshal ";
  if (!what.empty()) text.append(what).append(" ");
  return Error(text.append("into Go value of type ").append(go_type));
}

// Names the struct field as well as the type. Here `what` is expected to be non-empty: an empty
// one would leave two spaces in the message.
Error unmarshal_error(std::string_view what, std::string_view field, std::string_view go_type) {
  return Error("json: cannot unmarshal " + std::string(what) + " into Go struct field " +
               std::string(field) + " of type " + std::string(go_type));
}

}  // namespace tavrin::base::json
