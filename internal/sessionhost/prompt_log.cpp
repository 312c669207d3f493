#include "internal/sessionhost/prompt_log.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "internal/base/text.h"

namespace tavrin::sessionhost {
namespace {

constexpr std::size_t kMaxParams = 32;

bool blank(char32_t c) { return c == ' ' || c == '\t' || c == '\n'; }

// The expected length of a UTF-8 sequence from its first byte; 0 for a
// byte that cannot start one.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

void PromptLog::feed(std::string_view bytes, std::int64_t now_ms) {
  // An Esc that ended an earlier write and was not followed at once was
  // the Esc key itself: what comes now is a key of its own.
  if (mode_ == Mode::kEscape && now_ms - escape_at_ > kEscapeGapMs) {
    mode_ = Mode::kText;
    escape_key(escape_at_);
  }
  for (char b : bytes) take(static_cast<unsigned char>(b), now_ms);
}

std::vector<EnterPress> PromptLog::take_enters() {
  std::vector<EnterPress> out(std::make_move_iterator(enters_.begin()),
                              std::make_move_iterator(enters_.end()));
  enters_.clear();
  return out;
}

void PromptLog::escape_key(std::int64_t at) {
  // The program may have read this Esc with the key after it, as Alt with
  // that key, however far apart they were written; and Codex keeps a line
  // that two Esc keys clear here.
  followed_ = false;
  if (escape_key_at_ && at - *escape_key_at_ <= kDoubleEscapeMs) {
    erase(0, line_.size());
    escape_key_at_.reset();
  } else {
    escape_key_at_ = at;
  }
}

void PromptLog::feed_unechoed(std::string_view bytes) {
  if (bytes.empty()) return;
  line_.clear();
  cursor_ = 0;
  pasting_ = false;
  mode_ = Mode::kText;
  params_.clear();
  pending_.clear();
  escape_key_at_.reset();
  // An Enter on nothing after it is no second Enter of the last line.
  typed_ = true;
  // Hidden text left without its Enter stays in the program's line.
  followed_ = bytes.back() == '\r' || bytes.back() == '\n';
}

void PromptLog::take(unsigned char byte, std::int64_t now_ms) {
  // Any key but another Esc ends a double press.
  if (byte != 0x1b || (mode_ != Mode::kText && mode_ != Mode::kEscape)) escape_key_at_.reset();
  switch (mode_) {
    case Mode::kEscape:
      if (byte == '[') {
        params_.clear();
        mode_ = Mode::kCsi;
      } else if (byte == 'O') {
        mode_ = Mode::kSs3;
      } else if (byte == ']' || byte == 'P' || byte == '_' || byte == '^' || byte == 'X') {
        mode_ = Mode::kString;
      } else if (byte == 0x1b) {
        // The first was the Esc key; this one starts anew.
        escape_key(escape_at_);
        escape_at_ = now_ms;
        return;
      } else {
        mode_ = Mode::kText;
        // Alt+Enter breaks the line; Alt with any other key does what
        // the editor does not follow.
        if (byte == '\r') {
          typed_ = true;
          insert('\n');
        } else {
          followed_ = false;
        }
      }
      return;
    case Mode::kCsi:
      if (byte >= 0x20 && byte <= 0x3f) {
        if (params_.size() < kMaxParams) params_.push_back(static_cast<char>(byte));
        return;
      }
      mode_ = Mode::kText;
      if (byte >= 0x40 && byte <= 0x7e) csi(static_cast<char>(byte), now_ms);
      return;
    case Mode::kSs3:
      mode_ = Mode::kText;
      params_.clear();
      if (byte == 'M') {
        key('\r', now_ms);
      } else if (byte >= 0x40 && byte <= 0x7e) {
        csi(static_cast<char>(byte), now_ms);
      }
      return;
    case Mode::kString:
      if (byte == 0x07) mode_ = Mode::kText;
      if (byte == 0x1b) mode_ = Mode::kStringEscape;
      return;
    case Mode::kStringEscape:
      mode_ = byte == '\\' ? Mode::kText : Mode::kString;
      return;
    case Mode::kText:
      break;
  }
  if (!pending_.empty()) {
    if ((byte & 0xC0) == 0x80) {
      pending_.push_back(static_cast<char>(byte));
      if (pending_.size() == sequence_length(static_cast<unsigned char>(pending_[0]))) {
        const base::Rune r = base::decode_rune(pending_);
        if (r.width == pending_.size()) key(r.value, now_ms);
        pending_.clear();
      }
      return;
    }
    pending_.clear();  // a broken sequence; the byte stands on its own
  }
  if (byte == 0x1b) {
    mode_ = Mode::kEscape;
    escape_at_ = now_ms;
  } else if (byte >= 0x80) {
    if (sequence_length(byte) != 0) pending_.push_back(static_cast<char>(byte));
  } else {
    key(byte, now_ms);
  }
}

void PromptLog::key(char32_t c, std::int64_t now_ms) {
  if (pasting_ || c != '\r') typed_ = true;
  if (pasting_) {
    // A paste is text, line breaks and all, whatever the terminal sends
    // for them.
    if (c == '\r' || c == '\n' || c == '\t') {
      insert('\n');
    } else if (c >= 0x20 && c != 0x7f) {
      insert(c);
    }
    return;
  }
  switch (c) {
    case '\r':
      submit(now_ms);
      return;
    case '\n':
      insert('\n');
      return;
    case 0x7f:
    case 0x08:
      if (cursor_ > 0) erase(cursor_ - 1, cursor_);
      return;
    case 0x04:
      if (cursor_ < line_.size()) erase(cursor_, cursor_ + 1);
      return;
    case 0x03:
      erase(0, line_.size());
      return;
    case 0x15:
      erase(0, cursor_);
      return;
    case 0x0b:
      erase(cursor_, line_.size());
      return;
    case 0x17:
      erase(word_start(), cursor_);
      return;
    case 0x01:
      cursor_ = 0;
      return;
    case 0x05:
      cursor_ = line_.size();
      return;
    case 0x02:
      if (cursor_ > 0) --cursor_;
      return;
    case 0x06:
      if (cursor_ < line_.size()) ++cursor_;
      return;
    case 0x0c:  // a repaint
      return;
    default:
      if (c >= 0x20) {
        insert(c);
      } else {
        // Tab's completion, a history search, a yank: the program's line
        // changes in a way that is not replayed here.
        followed_ = false;
      }
      return;
  }
}

void PromptLog::csi(char final, std::int64_t now_ms) {
  // "1;5D": the first number and the modifier (1 when none).
  int first = 0, modifier = 1;
  std::string_view p(params_);
  if (!p.empty() && (p[0] < '0' || p[0] > '9') && p[0] != ';') return;  // private forms
  const auto semi = p.find(';');
  std::string_view a = p.substr(0, semi);
  std::from_chars(a.data(), a.data() + a.size(), first);
  if (semi != std::string_view::npos) {
    std::string_view m = p.substr(semi + 1);
    m = m.substr(0, m.find_first_of(";:"));
    std::from_chars(m.data(), m.data() + m.size(), modifier);
  }
  const bool word = modifier == 3 || modifier == 5;  // Alt or Ctrl
  switch (final) {
    case 'D':
      cursor_ = word ? word_start() : cursor_ - (cursor_ > 0);
      return;
    case 'C':
      cursor_ = word ? word_end() : cursor_ + (cursor_ < line_.size());
      return;
    case 'H':
      cursor_ = 0;
      return;
    case 'F':
      cursor_ = line_.size();
      return;
    case '~':
      if (first == 200) pasting_ = true;
      if (first == 201) pasting_ = false;
      if (pasting_) return;
      if (first == 3 && cursor_ < line_.size()) erase(cursor_, cursor_ + 1);
      if (first == 1 || first == 7) cursor_ = 0;
      if (first == 4 || first == 8) cursor_ = line_.size();
      if (first == 5 || first == 6) followed_ = false;  // page keys page history too
      return;
    case 'u':
      // A key in the terminal's extended keyboard form: a code point,
      // unmodified, is what it types.
      if (modifier == 1 && first > 0 && first <= 0x10FFFF) {
        key(static_cast<char32_t>(first), now_ms);
      } else {
        followed_ = false;
      }
      return;
    case 'A':  // history
    case 'B':
    case 'Z':  // Shift-Tab
      followed_ = false;
      return;
    default:
      return;
  }
}

void PromptLog::insert(char32_t c) {
  if (line_.size() >= kMaxLine) return;
  line_.insert(line_.begin() + static_cast<std::ptrdiff_t>(cursor_), c);
  ++cursor_;
}

void PromptLog::erase(std::size_t from, std::size_t to) {
  to = std::min(to, line_.size());
  if (from >= to) return;
  line_.erase(from, to - from);
  if (cursor_ > to) {
    cursor_ -= to - from;
  } else if (cursor_ > from) {
    cursor_ = from;
  }
}

std::size_t PromptLog::word_start() const {
  std::size_t i = cursor_;
  while (i > 0 && blank(line_[i - 1])) --i;
  while (i > 0 && !blank(line_[i - 1])) --i;
  return i;
}

std::size_t PromptLog::word_end() const {
  std::size_t i = cursor_;
  while (i < line_.size() && blank(line_[i])) ++i;
  while (i < line_.size() && !blank(line_[i])) ++i;
  return i;
}

void PromptLog::submit(std::int64_t now_ms) {
  std::string text;
  text.reserve(line_.size());
  for (char32_t c : line_) base::append_rune(text, c);
  line_.clear();
  cursor_ = 0;
  const bool typed = std::exchange(typed_, false);
  text = base::collapse_space(text);
  enters_.push_back({text, now_ms, std::exchange(followed_, true)});
  while (enters_.size() > kKept) enters_.pop_front();
  if (text.empty()) {
    if (!typed && !prompts_.empty()) prompts_.back().last = now_ms;
    return;
  }
  ++count_;
  prompts_.push_back({std::move(text), now_ms, now_ms});
  while (prompts_.size() > kKept) prompts_.pop_front();
}

}  // namespace tavrin::sessionhost
