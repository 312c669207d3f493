#pragma once
// The lines the user submits to the program. Every byte typed into the
// terminal passes the host, so it replays them on a small line editor (the
// keys the Agents' prompts share: text, pastes, backspace, the arrows,
// Home and End, Delete, the Ctrl line keys) and keeps each line as it stood
// when Enter was pressed. The daemon tells a session's own conversation
// from another program's by the session's latest prompt, which is why the
// host keeps them; they stay in memory and go only to the token's holder.
//
// A key the editor cannot follow (a history recall, a completion) leaves a
// line that matches nothing: the daemon then binds nothing rather than the
// wrong conversation.
//
// Nothing typed while the terminal's echo is off is kept (see
// feed_unechoed).
//
// Not thread-safe: State's mutex guards it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::sessionhost {

struct SubmittedPrompt {
  std::string text;     // base::collapse_space of the line
  std::int64_t at = 0;  // Unix milliseconds of the Enter
  // The last Enter pressed on nothing right after it: a program that was
  // busy may have taken the line only then (Unix milliseconds; `at` when
  // there was none).
  std::int64_t last = 0;
};

// One press of Enter, blank or not, as the editor saw it.
struct EnterPress {
  std::string text;     // as a kept line is (base::collapse_space); "" for a blank one
  std::int64_t at = 0;  // Unix milliseconds
  // Every key since the previous Enter was one the editor follows; when
  // false the program's line may hold more or other text than `text`.
  bool followed = true;
};

class PromptLog {
 public:
  // The latest lines kept, and the bytes kept of one line.
  static constexpr std::size_t kKept = 16;
  static constexpr std::size_t kMaxLine = 64 * 1024;

  // How long after an Esc that ended one write the next write may still
  // continue its sequence: a terminal sends a key's bytes at once, so only
  // a sequence cut on its way comes apart, and never by this much.
  static constexpr std::int64_t kEscapeGapMs = 50;
  // Two Esc keys this close clear the line, as Claude Code and Gemini CLI
  // take them (Claude Code within about 0.8 s, Gemini CLI 0.5 s; Codex
  // keeps the line).
  static constexpr std::int64_t kDoubleEscapeMs = 500;

  // Input as the terminal receives it, one write at a time; now_ms stamps
  // the lines it submits and tells an Esc key from the start of a sequence
  // (Alt with a key, an arrow) by what follows it at once.
  void feed(std::string_view bytes, std::int64_t now_ms);

  // Input written while the terminal does not echo it (a password read
  // with the echo off): none of it is kept, and the line being edited
  // goes with it, so that nothing of a secret reaches a later line.
  void feed_unechoed(std::string_view bytes);

  // Oldest first; blank lines are not kept.
  const std::deque<SubmittedPrompt>& prompts() const { return prompts_; }
  // Lines submitted so far, the ones no longer kept included.
  std::uint64_t count() const { return count_; }
  // The Enters pressed since the last call, oldest first (at most
  // kKept of them wait).
  std::vector<EnterPress> take_enters();

 private:
  enum class Mode { kText, kEscape, kCsi, kSs3, kString, kStringEscape };

  void take(unsigned char byte, std::int64_t now_ms);
  void escape_key(std::int64_t at);
  void key(char32_t c, std::int64_t now_ms);
  void csi(char final, std::int64_t now_ms);
  void insert(char32_t c);
  void submit(std::int64_t now_ms);
  void erase(std::size_t from, std::size_t to);
  std::size_t word_start() const;
  std::size_t word_end() const;

  std::u32string line_;
  std::size_t cursor_ = 0;
  bool pasting_ = false;
  bool typed_ = false;  // a key since the last Enter
  bool followed_ = true;  // no key since the last Enter that the editor does not follow
  Mode mode_ = Mode::kText;
  std::int64_t escape_at_ = 0;                 // when the Esc being read was written
  std::optional<std::int64_t> escape_key_at_;  // the last key, when it was Esc
  std::string params_;   // of the CSI being read
  std::string pending_;  // an unfinished UTF-8 sequence
  std::deque<SubmittedPrompt> prompts_;
  std::deque<EnterPress> enters_;
  std::uint64_t count_ = 0;
};

}  // namespace tavrin::sessionhost
