// The line editor replayed on what clients type: each case is the bytes a
// terminal sends and the lines the Agent's prompt would have held at Enter.

#include "internal/sessionhost/prompt_log.h"

#include <gtest/gtest.h>

#include <string>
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
