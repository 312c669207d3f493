#include "internal/sessionadapter/gemini_chat.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "internal/base/text.h"
#include "internal/base/text_escape.h"
#include "internal/sessionadapter/store_internal.h"

namespace tavrin::sessionadapter::internal {
namespace {

constexpr std::size_t kPiece = 64 << 10;
constexpr std::size_t kMaxKept = 64 << 10;
constexpr std::size_t kMaxKey = 64;
constexpr int kMaxDepth = 1000;  // nested arrays and objects, as the decoder allows

// A file's bytes a piece at a time, with a few bytes of look-ahead. A read
// error ends the input; the error is kept.
class Input {
 public:
  explicit Input(int fd) : fd_(fd), buf_(kPiece + 16) {}

  // The next byte; -1 at the end.
  int peek() {
    if (pos_ == end_ && !fill(1)) return -1;
    return static_cast<unsigned char>(buf_[pos_]);
  }
  void skip() { ++pos_; }
  // Brings up to n bytes into view (n at most 16); answers how many are.
  std::size_t ensure(std::size_t n) {
    if (end_ - pos_ < n) fill(n);
    return end_ - pos_;
  }
  const char* at() const { return buf_.data() + pos_; }
  std::size_t in_view() const { return end_ - pos_; }
  void take(std::size_t n) { pos_ += n; }
  int error() const { return error_; }

 private:
  bool fill(std::size_t want) {
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    while (!ended_ && end_ < want) {
      const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error_ = errno;
      if (n <= 0) {
        ended_ = true;
        break;
      }
      end_ += static_cast<std::size_t>(n);
    }
    return end_ >= want;
  }

  int fd_;
  std::vector<char> buf_;
  std::size_t pos_ = 0, end_ = 0;
  bool ended_ = false;
  int error_ = 0;
};

bool json_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool value_start(int c) {
  return c == '{' || c == '[' || c == '"' || c == 't' || c == 'f' || c == 'n' || c == '-' ||
         (c >= '0' && c <= '9');
}
int hex_digit(int h) {
  if (h >= '0' && h <= '9') return h - '0';
  if (h >= 'a' && h <= 'f') return h - 'a' + 10;
  if (h >= 'A' && h <= 'F') return h - 'A' + 10;
  return -1;
}

// A pull reader of JSON over Input. Any fault (syntax, an escape, a number
// out of float64's range, depth, the end of the input inside a value) makes
// the call fail and the reader stay failed.
class Scanner {
 public:
  explicit Scanner(int fd) : in_(fd) {}
  int read_error() const { return in_.error(); }

  // The next byte after JSON white space; -1 at the end.
  int next() {
    for (;;) {
      const int c = in_.peek();
      if (!json_space(c)) return c;
      in_.skip();
    }
  }

  // At the start of what follows a top-level value (JSON white space
  // skipped) when that is no value: true when only Unicode white space is
  // left, which ends the stream as the decoder's loop ends it.
  bool only_blank_left() {
    for (;;) {
      const std::size_t have = in_.ensure(4);
      if (have == 0) return in_.error() == 0;
      const auto r = base::decode_rune(std::string_view(in_.at(), std::min<std::size_t>(have, 4)));
      if (!base::is_blank(std::string_view(in_.at(), r.width))) return false;
      in_.take(r.width);
    }
  }

  // Passes over the value at the next byte, checking it.
  bool skip_value() {
    switch (next()) {
      case '{': {
        if (!enter()) return false;
        for (std::string key; member(key, nullptr);) {
          if (!skip_value()) return false;
        }
        return ok_;
      }
      case '[':
        if (!enter()) return false;
        while (element()) {
          if (!skip_value()) return false;
        }
        return ok_;
      case '"':
        return string(nullptr, 0);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  // The string at the next byte decoded into out, cut after cap bytes (cut
  // tells whether it was); only checked when out is null.
  bool string(std::string* out, std::size_t cap, bool* cut = nullptr) {
    if (next() != '"') return fail();
    in_.skip();
    bool full = false;
    auto keep = [&](std::string_view bytes) {
      if (!out || full) return;
      if (out->size() + bytes.size() > cap) {
        full = true;
        return;
      }
      out->append(bytes);
    };
    for (;;) {
      if (!out) {
        // Plain bytes need no look: run over them.
        const char* p = in_.at();
        std::size_t i = 0;
        for (const std::size_t n = in_.in_view(); i < n; ++i) {
          const auto b = static_cast<unsigned char>(p[i]);
          if (b == '"' || b == '\\' || b < 0x20) break;
        }
        in_.take(i);
      }
      const int c = in_.peek();
      if (c < 0 || (c < 0x20)) return fail();
      if (c == '"') {
        in_.skip();
        if (cut) *cut = full;
        return true;
      }
      if (c == '\\') {
        if (!escape(out ? &keep : nullptr)) return false;
        continue;
      }
      if (!out || c < 0x80) {
        keep(std::string_view(in_.at(), 1));
        in_.skip();
        continue;
      }
      const std::size_t have = in_.ensure(4);
      const auto r = base::decode_rune(std::string_view(in_.at(), std::min<std::size_t>(have, 4)));
      keep(r.value == 0xFFFD && r.width == 1 ? std::string_view("\xEF\xBF\xBD")
                                             : std::string_view(in_.at(), r.width));
      in_.take(r.width);
    }
  }

  // At '{' or '[': one level deeper.
  bool enter() {
    if (++depth_ > kMaxDepth) return fail();
    in_.skip();
    first_.push_back(true);
    return true;
  }
  // The next member's key (decoded, cut after 64 bytes; cut tells) with the
  // reader at its value; false after the closing '}' or on a fault.
  bool member(std::string& key, bool* cut) {
    if (!ok_) return false;
    int c = next();
    if (first_.back()) {
      first_.back() = false;
      if (c == '}') return leave();
    } else if (c == ',') {
      in_.skip();
      c = next();
    } else if (c == '}') {
      return leave();
    } else {
      return fail();
    }
    if (c != '"') return fail();
    key.clear();
    if (!string(&key, kMaxKey, cut)) return false;
    if (next() != ':') return fail();
    in_.skip();
    next();
    return true;
  }
  // True with the reader at the next element; false after the closing ']'
  // or on a fault.
  bool element() {
    if (!ok_) return false;
    const int c = next();
    if (first_.back()) {
      first_.back() = false;
      if (c == ']') return leave();
      return true;
    }
    if (c == ',') {
      in_.skip();
      return true;
    }
    if (c == ']') return leave();
    return fail();
  }

  bool literal(std::string_view word) {
    for (char w : word) {
      if (in_.peek() != static_cast<unsigned char>(w)) return fail();
      in_.skip();
    }
    return true;
  }

  bool ok() const { return ok_; }
  bool fail() {
    ok_ = false;
    return false;
  }

 private:
  bool leave() {
    in_.skip();
    first_.pop_back();
    --depth_;
    return false;
  }

  // After the backslash of an escape; keep (when set) takes the bytes.
  template <class Keep>
  bool escape(Keep* keep) {
    in_.skip();
    const int e = in_.peek();
    if (e < 0) return fail();
    in_.skip();
    if (const char plain = base::json_short_unescape(static_cast<char>(e)); plain != '\0') {
      if (keep) (*keep)(std::string_view(&plain, 1));
      return true;
    }
    if (e != 'u') return fail();
    char32_t r = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(in_.peek());
      if (d < 0) return fail();
      in_.skip();
      r = r << 4 | static_cast<char32_t>(d);
    }
    if (r >= 0xD800 && r < 0xDC00) {
      // A high surrogate pairs only with an escaped low one; anything else
      // after it is read on its own.
      const std::size_t have = in_.ensure(6);
      const char* p = in_.at();
      if (have >= 2 && p[0] == '\\' && p[1] == 'u') {
        if (have < 6) return fail();
        char32_t lo = 0;
        for (int i = 2; i < 6; ++i) {
          const int d = hex_digit(static_cast<unsigned char>(p[i]));
          if (d < 0) return fail();
          lo = lo << 4 | static_cast<char32_t>(d);
        }
        if (lo >= 0xDC00 && lo < 0xE000) {
          r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
          in_.take(6);
        } else {
          r = 0xFFFD;
        }
      } else {
        r = 0xFFFD;
      }
    } else if (r >= 0xDC00 && r < 0xE000) {
      r = 0xFFFD;
    }
    if (keep) {
      std::string bytes;
      base::append_rune(bytes, r);
      (*keep)(bytes);
    }
    return true;
  }

  // A number, refused where the decoder refuses it: its spelling, or a
  // value that neither 64-bit integers nor float64 hold.
  bool number() {
    number_.clear();
    auto take = [&] {
      number_.push_back(static_cast<char>(in_.peek()));
      in_.skip();
    };
    auto digit = [&] {
      const int c = in_.peek();
      return c >= '0' && c <= '9';
    };
    auto digits = [&] {
      if (!digit()) return false;
      while (digit()) take();
      return true;
    };
    bool integral = true;
    if (in_.peek() == '-') take();
    if (in_.peek() == '0') {
      take();
    } else if (!digits()) {
      return fail();
    }
    if (in_.peek() == '.') {
      take();
      integral = false;
      if (!digits()) return fail();
    }
    if (const int c = in_.peek(); c == 'e' || c == 'E') {
      take();
      integral = false;
      if (const int s = in_.peek(); s == '+' || s == '-') take();
      if (!digits()) return fail();
    }
    const char* b = number_.data();
    const char* e = b + number_.size();
    if (integral) {
      std::int64_t i = 0;
      std::uint64_t u = 0;
      if (number_[0] == '-') {
        if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e) return true;
      } else if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) {
        return true;
      }
    }
    double d = 0;
    if (auto r = std::from_chars(b, e, d); r.ec == std::errc() && r.ptr == e) return true;
    return fail();
  }

  Input in_;
  bool ok_ = true;
  int depth_ = 0;
  std::vector<bool> first_;  // per open level: no member or element read yet
  std::string number_;
};

// The members a chat record, its `$set` and its messages are read for.
enum Key {
  kSessionId,
  kTitle,
  kName,
  kSummary,
  kType,
  kRole,
  kId,
  kRewindTo,
  kContent,
  kMessages,
  kHistory,
  kTurns,
  kSet,
  kKeys
};
constexpr std::array<std::string_view, kKeys> kKeyNames = {
    "sessionId", "title",   "name",     "summary", "type",  "role", "id",
    "$rewindTo", "content", "messages", "history", "turns", "$set"};
constexpr int kTexts = kContent;  // the keys before it are read as texts

int key_of(std::string_view key, bool cut) {
  if (cut) return -1;
  for (int k = 0; k < kKeys; ++k)
    if (base::equal_fold(key, kKeyNames[k])) return k;
  return -1;
}

// A member as the decoder's find_member sees it: the last key of the name
// (under case folding) counts.
struct Text {
  bool present = false;
  std::string text;  // trimmed; "" for a value that is no string
};

struct Message {
  std::string id;
  bool turn = false;
};

// A record, the object of its `$set`, or a message: what each holds of the
// keys above.
struct Body {
  std::array<Text, kTexts> texts;
  bool content = false;
  std::array<std::optional<std::vector<Message>>, 3> lists;  // messages, history, turns
  bool set_present = false;
  std::unique_ptr<Body> set;  // null when the last `$set` is no object

  const std::string& text(Key k) const { return texts[k].text; }
  bool has(Key k) const { return texts[k].present; }
  Message message(bool default_turn) const {
    std::string kind = text(kType);
    if (kind.empty()) kind = text(kRole);
    return {text(kId), kind == "user" || kind == "gemini" || kind == "assistant" ||
                           (kind.empty() && default_turn)};
  }
};

enum class Level { kRecord, kSet, kMessage };

bool read_body(Scanner& s, Body& b, Level level);

bool read_text(Scanner& s, Text& t) {
  t.present = true;
  t.text.clear();
  if (s.next() != '"') return s.skip_value();
  if (!s.string(&t.text, kMaxKept)) return false;
  const auto trimmed = base::trim_space(t.text);
  if (trimmed.size() != t.text.size()) t.text = std::string(trimmed);
  return true;
}

bool read_list(Scanner& s, std::optional<std::vector<Message>>& list) {
  list.reset();
  if (s.next() != '[') return s.skip_value();
  if (!s.enter()) return false;
  std::vector<Message> out;
  while (s.element()) {
    if (s.next() != '{') {
      if (!s.skip_value()) return false;
      continue;
    }
    Body m;
    if (!read_body(s, m, Level::kMessage)) return false;
    out.push_back(m.message(true));
  }
  if (!s.ok()) return false;
  list = std::move(out);
  return true;
}

bool read_body(Scanner& s, Body& b, Level level) {
  if (!s.enter()) return false;
  std::string key;
  bool cut = false;
  while (s.member(key, &cut)) {
    const int k = key_of(key, cut);
    bool read = true;
    if (k >= 0 && k < kTexts && (k != kRewindTo || level == Level::kRecord) &&
        (level != Level::kMessage || k == kType || k == kRole || k == kId)) {
      read = read_text(s, b.texts[k]);
    } else if (level == Level::kMessage || k < 0) {
      read = s.skip_value();
    } else if (k == kContent) {
      b.content = true;
      read = s.skip_value();
    } else if (k >= kMessages && k <= kTurns) {
      read = read_list(s, b.lists[k - kMessages]);
    } else if (k == kSet && level == Level::kRecord) {
      b.set_present = true;
      b.set.reset();
      if (s.next() == '{') {
        b.set = std::make_unique<Body>();
        read = read_body(s, *b.set, Level::kSet);
      } else {
        read = s.skip_value();
      }
    } else {
      read = s.skip_value();
    }
    if (!read) return false;
  }
  return s.ok();
}

class MessageList {
 public:
  void add(Message m) {
    if (!m.id.empty()) {
      auto [it, fresh] = index_.try_emplace(m.id, turns_.size());
      if (!fresh) {
        turns_[it->second] = m.turn;
        return;
      }
    }
    turns_.push_back(m.turn);
    ids_.push_back(std::move(m.id));
  }
  void rewind_to(const std::string& id) {
    auto it = index_.find(id);
    const std::size_t pos = it == index_.end() ? 0 : it->second;
    for (std::size_t i = pos; i < ids_.size(); ++i)
      if (!ids_[i].empty()) index_.erase(ids_[i]);
    turns_.resize(pos);
    ids_.resize(pos);
  }
  void replace(std::vector<Message> list) {
    *this = MessageList();
    for (auto& m : list) add(std::move(m));
  }
  bool any_turn() const {
    for (bool t : turns_)
      if (t) return true;
    return false;
  }

 private:
  std::vector<bool> turns_;
  std::vector<std::string> ids_;
  std::unordered_map<std::string, std::size_t> index_;
};

base::Result<ChatMetadata> read_error(const Scanner& s, const std::string& path) {
  return base::error(base::errno_error("read " + path, s.read_error()));
}

}  // namespace

base::Result<ChatMetadata> read_chat_metadata(int fd, const std::string& path) {
  Scanner s(fd);
  std::string id, title, name, summary;
  MessageList messages;
  for (;;) {
    const int c = s.next();
    if (c < 0 || !value_start(c)) {
      if (s.read_error() != 0) return read_error(s, path);
      if (c < 0 || s.only_blank_left()) break;
      return ChatMetadata{};
    }
    if (c == 'n') {
      if (!s.literal("null")) break;
      continue;
    }
    if (c != '{') return ChatMetadata{};  // a record must be an object
    Body rec;
    if (!read_body(s, rec, Level::kRecord)) {
      if (s.read_error() != 0) return read_error(s, path);
      return ChatMetadata{};
    }
    if (rec.has(kRewindTo)) {
      messages.rewind_to(rec.text(kRewindTo));
      continue;
    }
    const Body* b = &rec;
    if (rec.set_present) {
      if (!rec.set) continue;
      b = rec.set.get();
    }
    if (matches_native_id(b->text(kSessionId))) id = b->text(kSessionId);
    if (b->has(kTitle)) title = b->text(kTitle);
    if (b->has(kName)) name = b->text(kName);
    if (b->has(kSummary)) summary = b->text(kSummary);
    for (const auto& list : b->lists)
      if (list) messages.replace(*list);
    if (!b->text(kType).empty() && b->content) messages.add(b->message(false));
  }
  if (!s.ok()) return ChatMetadata{};
  ChatMetadata out;
  out.id = std::move(id);
  out.name = !title.empty() ? title : !name.empty() ? name : summary;
  out.resumable = messages.any_turn();
  return out;
}

std::string read_chat_id(int fd) {
  Scanner s(fd);
  // The id of a record or its `$set`, ending the read as soon as it is seen.
  auto id_in = [&s](auto& self, bool record, std::string& found) -> bool {
    if (!s.enter()) return false;
    std::string key;
    bool cut = false;
    while (s.member(key, &cut)) {
      const int k = key_of(key, cut);
      if (k == kSessionId && s.next() == '"') {
        Text t;
        if (!read_text(s, t)) return false;
        if (matches_native_id(t.text)) {
          found = std::move(t.text);
          return true;
        }
      } else if (k == kSet && record && s.next() == '{') {
        if (!self(self, false, found)) return false;
        if (!found.empty()) return true;
      } else if (!s.skip_value()) {
        return false;
      }
    }
    return s.ok();
  };
  for (;;) {
    const int c = s.next();
    if (c == 'n') {
      if (!s.literal("null")) return "";
      continue;
    }
    if (c != '{') return "";
    std::string found;
    if (!id_in(id_in, true, found)) return "";
    if (!found.empty()) return found;
  }
}

}  // namespace tavrin::sessionadapter::internal
