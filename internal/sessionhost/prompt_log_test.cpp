// The line editor replayed on what clients type: each case is the bytes a
// terminal sends and the lines the Agent's prompt would have held at Enter.

#include "internal/sessionhost/prompt_log.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tavrin::sessionhost {
namespace {

std::vector<std::string> lines(const PromptLog& log) {
  std::vector<std::string> out;
  for (const auto& p : log.prompts()) out.push_back(p.text);
  return out;
}

TEST(PromptLog, ReplaysTheKeysOfALine) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> want;
  } cases[] = {
      {"typed then Enter", {"hello there", "\r"}, {"hello there"}},
      {"one burst", {"a\rb\r"}, {"a", "b"}},
      {"blank lines are not prompts", {"\r  \r"}, {}},
      {"backspace", {"hepp\x7f\x7fllo\r"}, {"hello"}},
      {"left arrow and insert", {"wrld\x1b[D\x1b[D\x1b[Do\r"}, {"world"}},
      {"application cursor keys", {"ab\x1bOD\x1bODx\r"}, {"xab"}},
      {"home, end and delete", {"bc\x1b[Ha\x1b[F\x1b[D\x1b[3~\r"}, {"ab"}},
      {"ctrl-u and ctrl-w", {"drop this\x15keep one word\x17\r"}, {"keep one"}},
      {"ctrl-c clears the line", {"never sent\x03sent\r"}, {"sent"}},
      {"word left", {"one two\x1b[1;5Dnew \r"}, {"one new two"}},
      {"a paste keeps its line breaks as text", {"\x1b[200~line one\rline two\x1b[201~\r"},
       {"line one line two"}},
      {"escape sequences split across pieces", {"ab\x1b", "[", "D", "X\r"}, {"aXb"}},
      {"utf-8 split across pieces", {"caf\xc3", "\xa9 \xe4\xbd", "\xa0\xe5\xa5\xbd\r"},
       {"caf\xc3\xa9 \xe4\xbd\xa0\xe5\xa5\xbd"}},
      {"answers and reports are no text", {"a\x1b[?1;2c\x1b]11;rgb:0/0/0\x07\x1b[<0;3;4Mb\x1b[I\r"},
       {"ab"}},
      {"tab completes, it types nothing we know", {"ab\tc\r"}, {"abc"}},
      {"extended keyboard keys", {"h\x1b[105u\x1b[13u"}, {"hi"}},
      {"white space runs made one blank", {"  a  b \x1b[200~\t\r\r\x1b[201~ c \r"}, {"a b c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PromptLog log;
    for (const auto& p : c.pieces) log.feed(p, 1000);
    EXPECT_EQ(lines(log), c.want);
    EXPECT_EQ(log.count(), c.want.size());
  }
}

// Escape keys as the terminal sends them: Esc alone, Alt with a key
// (Esc and the key in one read), a sequence (Esc [ or Esc O), each piece
// with the time it was written. Esc in one read and what follows in a later
// one is a key of its own unless the two come within a short gap, as one
// sequence cut by the way the bytes travel. Esc leaves a draft as it is;
// Esc twice in quick succession clears it (as Claude Code and Gemini CLI
// do).
TEST(PromptLog, EscapeIsDecidedByWhatFollowsIt) {
  struct Piece {
    std::string bytes;
    std::int64_t at;
  };
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    std::vector<std::string> want;
  } cases[] = {
      {"esc, then a prompt", {{"\x1b", 1000}, {"continue please\r", 1500}}, {"continue please"}},
      {"esc, then one key at a time",
       {{"\x1b", 1000}, {"c", 1200}, {"o", 1300}, {"\r", 1400}},
       {"co"}},
      {"esc twice, then a prompt", {{"\x1b", 1000}, {"\x1b", 1300}, {"go on\r", 1600}}, {"go on"}},
      {"esc in a draft keeps it",
       {{"half", 1000}, {"\x1b", 1200}, {" done\r", 1500}},
       {"half done"}},
      {"esc twice at once clears a draft",
       {{"draft", 900}, {"\x1b", 1000}, {"\x1b", 1300}, {"new\r", 2000}},
       {"new"}},
      {"esc twice in one read clears a draft",
       {{"draft", 900}, {"\x1b\x1b", 1000}, {"new\r", 2000}},
       {"new"}},
      {"esc twice, slowly, keeps a draft",
       {{"draft", 900}, {"\x1b", 1000}, {"\x1b", 1800}, {" on\r", 2500}},
       {"draft on"}},
      {"a key between two escs keeps a draft",
       {{"draft", 900}, {"\x1b", 1000}, {"s", 1100}, {"\x1b", 1200}, {"\r", 2000}},
       {"drafts"}},
      {"an arrow between two escs keeps a draft",
       {{"draft", 900}, {"\x1b", 1000}, {"\x1b[D", 1100}, {"\x1b", 1200}, {"\r", 2000}},
       {"draft"}},
      {"one more esc after a double press keeps the line",
       {{"ab", 900}, {"\x1b", 1000}, {"\x1b", 1100}, {"c", 1300}, {"\x1b", 1400}, {"\r", 2000}},
       {"c"}},
      {"esc at the end of a prompt's read", {{"abc\x1b", 1000}, {"d\r", 2000}}, {"abcd"}},
      {"esc, then an arrow",
       {{"ab", 900}, {"\x1b", 1000}, {"\x1b[D", 1500}, {"X\r", 1600}},
       {"aXb"}},
      {"alt with a key types nothing", {{"ab\x1bxc\r", 1000}}, {"abc"}},
      {"a sequence cut across two reads", {{"ab\x1b", 1000}, {"[D", 1001}, {"X\r", 1002}}, {"aXb"}},
      {"an ss3 key cut across two reads", {{"ab\x1b", 1000}, {"OD", 1003}, {"X\r", 1004}}, {"aXb"}},
      {"esc, then a bracket much later is text", {{"\x1b", 1000}, {"[x]\r", 2000}}, {"[x]"}},
      {"alt+enter makes a second line",
       {{"line one\x1b\rline two\r", 1000}},
       {"line one line two"}},
      {"alt+enter cut across two reads", {{"one\x1b", 1000}, {"\rtwo\r", 1002}}, {"one two"}},
      {"esc, then enter much later submits", {{"sent\x1b", 1000}, {"\r", 2000}}, {"sent"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PromptLog log;
    for (const auto& p : c.pieces) log.feed(p.bytes, p.at);
    EXPECT_EQ(lines(log), c.want);
  }
}

// The Esc key is decided here by the time between writes, but an Agent
// that reads late takes the Esc and the key after it in one read, as Alt
// with that key (Claude Code then stores "fter an escape"): the Enter that
// ends such a line says the editor may not have followed it. Text written
// with the echo off and left without its Enter stays in the program's line
// when the echo comes back, so the next Enter there is not followed either;
// one that ended its hidden line starts afresh.
TEST(PromptLog, EntersAfterAnEscKeyOrHiddenTextAreNotFollowed) {
  struct Piece {
    std::string bytes;
    std::int64_t at;  // -1: written with the echo off
  };
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    std::vector<std::pair<std::string, bool>> want;  // text, followed
  } cases[] = {
      {"after the esc key",
       {{"\x1b", 1000}, {"after an escape\r", 1500}, {"plain again\r", 2000}},
       {{"after an escape", false}, {"plain again", true}}},
      {"after hidden text left in the line",
       {{"hidden", -1}, {"shown\r", 1000}, {"pass\r", -1}, {"clean\r", 2000}},
       {{"shown", false}, {"clean", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PromptLog log;
    for (const auto& p : c.pieces) {
      if (p.at < 0) {
        log.feed_unechoed(p.bytes);
      } else {
        log.feed(p.bytes, p.at);
      }
    }
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& e : log.take_enters()) got.emplace_back(e.text, e.followed);
    EXPECT_EQ(got, c.want);
  }
}

// An Alt+Enter line is one prompt, not two: Enter submits it once.
TEST(PromptLog, AltEnterKeepsOneLine) {
  PromptLog log;
  log.feed("first\x1b\r", 1000);
  EXPECT_EQ(log.count(), 0u);
  log.feed("second\r", 1500);
  ASSERT_EQ(log.count(), 1u);
  EXPECT_EQ(log.prompts().back().text, "first second");
}

// What the terminal takes without echoing it (a password) is no line, and
// takes with it what was being typed; an Enter after it is no second Enter
// of the line before.
TEST(PromptLog, NothingTypedWithTheEchoOffIsKept) {
  PromptLog log;
  log.feed("sudo ls\r", 1000);
  log.feed_unechoed("hunt");
  log.feed_unechoed("er2\r");
  log.feed("\r", 3000);
  log.feed("typed ahead", 3100);
  log.feed_unechoed("\x1b[200~pasted secret\x1b[201~\r");
  log.feed("next\r", 3200);
  EXPECT_EQ(lines(log), (std::vector<std::string>{"sudo ls", "next"}));
  EXPECT_EQ(log.prompts().front().last, 1000);
  EXPECT_EQ(log.count(), 2u);
}

// An Enter on nothing right after a line may be the one a busy program
// took it with; after any other key it is nothing.
TEST(PromptLog, AnEnterOnNothingRightAfterALineIsItsLastEnter) {
  PromptLog log;
  log.feed("question\r", 1000);
  log.feed("\r", 2000);
  log.feed("\r", 3000);
  ASSERT_EQ(log.prompts().size(), 1u);
  EXPECT_EQ(log.prompts().back().at, 1000);
  EXPECT_EQ(log.prompts().back().last, 3000);
  log.feed("x\x7f\r", 4000);
  EXPECT_EQ(log.prompts().back().last, 3000);
  EXPECT_EQ(log.count(), 1u);
}

TEST(PromptLog, KeepsTheLatestLinesWithTheirTimes) {
  PromptLog log;
  for (int i = 0; i < 20; ++i) log.feed("prompt " + std::to_string(i) + "\r", 1000 + i);
  EXPECT_EQ(log.count(), 20u);
  ASSERT_EQ(log.prompts().size(), PromptLog::kKept);
  EXPECT_EQ(log.prompts().front().text, "prompt 4");
  EXPECT_EQ(log.prompts().front().at, 1004);
  EXPECT_EQ(log.prompts().back().text, "prompt 19");

  // A line longer than the cap keeps its start.
  log.feed(std::string(PromptLog::kMaxLine + 10, 'x') + "\r", 2000);
  EXPECT_EQ(log.prompts().back().text.size(), PromptLog::kMaxLine);
}

// Every Enter is told, blank ones too, and says whether the editor followed
// each key since the one before: a completion, a history key or a search
// leaves the program's line other than the one kept here.
TEST(PromptLog, EachEnterSaysWhetherTheEditorFollowedItsKeys) {
  using Presses = std::vector<std::pair<std::string, bool>>;
  struct Case {
    const char* name;
    std::string bytes;
    Presses want;
  } cases[] = {
      {"typed keys", "fix it\x1b[D\x7f\r", {{"fix t", true}}},
      {"a blank Enter", "\r", {{"", true}}},
      {"tab completion", "look at @READ\t now\r", {{"look at @READ now", false}}},
      {"history recall", "\x1b[A\r", {{"", false}}},
      {"history in application mode", "\x1bOA\r", {{"", false}}},
      {"reverse search", "\x12tests\r", {{"tests", false}}},
      {"alt with a key", "word\x1b" "b\r", {{"word", false}}},
      {"alt+enter breaks the line and is followed", "one\x1b\rtwo\r", {{"one two", true}}},
      {"shift-enter in the extended keyboard form", "one\x1b[13;2utwo\r", {{"onetwo", false}}},
      {"a paste is followed", "\x1b[200~a\rb\x1b[201~\r", {{"a b", true}}},
      {"answers, reports and a repaint are nothing", "a\x1b[I\x1b[<0;3;4M\x0c\r", {{"a", true}}},
      {"each Enter starts afresh", "x\t\ry\r", {{"x", false}, {"y", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PromptLog log;
    log.feed(c.bytes, 1000);
    Presses got;
    for (const auto& p : log.take_enters()) {
      got.emplace_back(p.text, p.followed);
      EXPECT_EQ(p.at, 1000);
    }
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(log.take_enters().empty());
  }
}

}  // namespace
}  // namespace tavrin::sessionhost
