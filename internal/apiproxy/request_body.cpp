/*
 * Finds the top-level "model" values of a JSON object by their byte offsets, without building a
 * tree. Scanner checks the whole text and records a span for each such value; body_model reads the
 * last span, and replace_body_model copies the body with new text in place of all of them. Spans
 * are used only after the scan has accepted the entire body, so a syntax error behind the model
 * still rejects it.
 */
#include "internal/apiproxy/request_body.h"

#include <vector>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace tavrin::apiproxy {

namespace {

// Go's decoder nests at most this deep.
constexpr std::size_t kMaxDepth = 10000;

// Byte offsets of a value in the body, with `end` one past its last byte. A text's quotes are
// included.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// A single pass over `s_`, where `i_` is the next unread byte. A method that returns false may
// leave `i_` partway through a token, so a failure has to end the scan, and a Scanner is good for
// one scan.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // Scans one object that must make up the whole text; records the spans
  // of top-level "model" values. False when the text is not that.
  bool scan(std::vector<Span>& models) {
    space();
    if (!eat('{')) return false;
    space();
    // The empty object is settled here because the loop insists on a key. That is also what
    // refuses `{"a":1,}`: after the comma it finds "}" and no quote.
    if (eat('}')) return end_of_text();
    for (;;) {
      space();
      std::size_t key_begin = i_;
      bool escaped = false;
      if (!string(escaped)) return false;
      // `i_` is now past the closing quote, so two bytes come off the length: the 7 bytes of a
      // quoted "model" give 5.
      std::string_view raw_key = s_.substr(key_begin + 1, i_ - key_begin - 2);
      bool is_model = escaped ? decoded_key(s_.substr(key_begin, i_ - key_begin)) == "model"
                              : raw_key == "model";
      space();
      if (!eat(':')) return false;
      space();
      // The space before the value is already skipped, so the span begins on its first byte;
      // body_model tells a text by finding a quote there.
      Span span{i_, 0};
      if (!value()) return false;
      span.end = i_;
      if (is_model) models.push_back(span);
      space();
      if (eat(',')) continue;
      if (eat('}')) return end_of_text();
      return false;
    }
  }

 private:
  static std::string decoded_key(std::string_view quoted) {
    auto v = base::json::decode(quoted);
    // A key that cannot be decoded becomes the empty string, which is not "model", so it is
    // treated like any other member.
    if (!v || !v->value.is_string()) return {};
    return v->value.get<std::string>();
  }

  bool end_of_text() {
    space();
    return i_ == s_.size();
  }

  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }

  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  static bool hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  // Moves past one quoted text, checking its escapes without decoding them. `escaped` is set when
  // there is a backslash but is not cleared here, so callers start it at false.
  bool string(bool& escaped) {
    if (!eat('"')) return false;
    while (i_ < s_.size()) {
      // Unsigned, since bytes of 0x80 and up would be negative as signed char and be taken for
      // control characters below.
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        if (i_ + 1 >= s_.size()) return false;
        char e = s_[i_ + 1];
        if (e == 'u') {
          if (i_ + 6 > s_.size()) return false;
          for (std::size_t k = 2; k < 6; ++k) {
            if (!hex(s_[i_ + k])) return false;
          }
          i_ += 6;
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return false;
        i_ += 2;
        continue;
      }
      ++i_;
    }
    return false;
  }

  bool digits() {
    std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }

  bool number() {
    eat('-');
    // A leading zero stands alone: in "01" the 1 stays unread, and the caller refuses it for being
    // neither a comma nor a closing bracket.
    if (eat('0')) {
    } else if (!digits()) {
      return false;
    }
    if (eat('.') && !digits()) return false;
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // One value of any kind; containers are walked with an explicit stack so
  // that deep nesting cannot exhaust the thread's stack.
  bool value() {
    // The containers still open, innermost last. The object that scan() walks itself is not among
    // them.
    std::vector<char> stack;  // '{' or '['
    for (;;) {
      space();
      if (i_ >= s_.size()) return false;
      char c = s_[i_];
      bool opened = false;
      if (c == '{' || c == '[') {
        ++i_;
        stack.push_back(c);
        // Checked after the push, so 10000 open containers pass and one more is refused.
        if (stack.size() > kMaxDepth) return false;
        space();
        // An empty container is closed at once and handled below as a finished value. For the
        // others the next round must find an element, so "[1,]" fails on its "]".
        if (eat(c == '{' ? '}' : ']')) {
          stack.pop_back();
        } else {
          opened = true;
        }
      } else if (c == '"') {
        bool escaped = false;
        if (!string(escaped)) return false;
      } else if (c == 't') {
        if (!literal("true")) return false;
      } else if (c == 'f') {
        if (!literal("false")) return false;
      } else if (c == 'n') {
        if (!literal("null")) return false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!number()) return false;
      } else {
        return false;
      }
      if (opened && stack.back() == '{') {
        // The first member's key and colon are read here and those of later members after their
        // comma, so that the loop always starts at a value.
        if (!member_key()) return false;
        continue;
      }
      if (opened) continue;
      // A value ended: close containers or move to the next element.
      for (;;) {
        // Returns before skipping space, which keeps blanks after the value out of the recorded
        // span.
        if (stack.empty()) return true;
        space();
        if (eat(',')) {
          if (stack.back() == '{' && !member_key()) return false;
          break;
        }
        if (eat(stack.back() == '{' ? '}' : ']')) {
          stack.pop_back();
          continue;
        }
        return false;
      }
    }
  }

  bool member_key() {
    space();
    bool escaped = false;
    if (!string(escaped)) return false;
    space();
    return eat(':');
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<std::string> body_model(std::string_view body) {
  std::vector<Span> spans;
  if (!Scanner(body).scan(spans) || spans.empty()) return std::nullopt;
  // The last of repeated keys counts.
  std::string_view raw = body.substr(spans.back().begin, spans.back().end - spans.back().begin);
  if (raw.empty() || raw[0] != '"') return std::nullopt;
  // Without a backslash the bytes between the quotes are the text itself, and decoding can be
  // skipped.
  if (raw.find('\\') == std::string_view::npos) {
    return std::string(base::trim_space(raw.substr(1, raw.size() - 2)));
  }
  auto v = base::json::decode(raw);
  if (!v || !v->value.is_string()) return std::nullopt;
  return std::string(base::trim_space(v->value.get<std::string>()));
}

base::Result<std::string> replace_body_model(std::string_view body, std::string_view model) {
  if (body.empty()) return std::string();
  std::vector<Span> spans;
  if (!Scanner(body).scan(spans)) return base::error("request body is not a JSON object");
  if (spans.empty()) return std::string(body);
  std::string quoted = base::json::quote(model);
  std::string out;
  out.reserve(body.size() + quoted.size());
  std::size_t at = 0;
  // The spans are in ascending order and do not overlap, so one pass does it. In `{"model":"a"}`
  // the span is 9 to 12: bytes 0 to 8 are copied, then the new text, then the rest from 12. A
  // value that is no text, such as 7, is replaced as well.
  for (const auto& s : spans) {
    out.append(body.substr(at, s.begin - at));
    out.append(quoted);
    at = s.end;
  }
  out.append(body.substr(at));
  return out;
}

}  // namespace tavrin::apiproxy
