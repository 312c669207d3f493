// The choice of each session's conversation as a table of events: the
// Enters the sessions' hosts told (their time, the line the editor kept,
// whether it followed the keys) and the messages the Agents stored (their
// conversation, time and words), for every way a user types.

#include "internal/agentsession/conversation_choice.h"

#include <gtest/gtest.h>

namespace tavrin::agentsession {
namespace {

// Both helpers below default to this folder, so a row that names none has its session and its
// messages in the same place. The row about another folder passes its own list to stored().
constexpr const char* kFolder = "/work/app";

// One Enter as a row writes it, without a number, since session() gives the numbers. {1000,
// "hello"} is an Enter at 1000 ms whose line followed the keys.
struct E {
  std::int64_t at;
  std::string text;
  // The rows set it to false where Esc, Tab or a recalled line changed the text behind the keys.
  // Part of the words can then be enough for a match, and so can an empty text, while "zzz"
  // against "hello" still does not match.
  bool followed = true;
};

// An empty current means that the session has no conversation yet, which is how the rows about a
// first prompt start.
ChoiceSession session(std::string id, std::string current, std::vector<E> enters,
                      std::string folder = kFolder) {
  ChoiceSession s{std::move(id), std::move(folder), std::move(current), {}};
  std::uint64_t n = 0;
  // Numbers start at 1 and follow the order of the list, whatever the times say. The expected
  // explained sets use them: with "/clear" and then "second topic", the clear is 1 and the topic
  // 2, so {"s", {2}} says that the prompt alone was explained. An Enter put in front of others in
  // a row shifts the numbers that the row must expect.
  for (auto& e : enters) s.enters.push_back({++n, e.at, std::move(e.text), e.followed});
  return s;
}

// Takes the folders last, unlike the order of ChoiceMessage itself, so that they can be left out.
ChoiceMessage stored(std::string conversation, std::int64_t at, std::string text,
                     std::vector<std::string> folders = {kFolder}) {
  return {std::move(conversation), std::move(folders), at, std::move(text)};
}

using Moves = std::vector<std::pair<std::string, std::string>>;
using K = ChoiceNote::Kind;

// Each row is one call with no state carried to the next. The rows go from one session with one
// message, through lines the editor could not follow and words that must not match, to sessions
// that compete for the same words, and end with conversations held elsewhere and repeated moves.
TEST(ChooseConversations, Cases) {
  struct Case {
    const char* name;
    // Where two sessions typed "hi" at 1000 and 2000, the times decide. Messages at 3000 and 4000
    // are both 2000 ms behind their Enters when paired in order, and both sessions bind. At 4000
    // and 4200 the gaps are 3000 and 2200 in order but 3200 and 2000 crossed, and neither binds.
    std::vector<ChoiceSession> sessions;
    // Not sorted by time: the row about several moves lists the message of 5100 before that of
    // 1100, and the later one must still win.
    std::vector<ChoiceMessage> messages;
    // Which records hold each conversation at the start. A holder need not be among the row's
    // sessions: "stopped" holds "theirs" without being one, and that is enough to keep session s
    // from moving there.
    Owners owners;
    // Session and new conversation, compared as a list, so the order counts. In the row where the
    // first Enter is lost, rb is stored before ra, yet the move of a is expected ahead of that of
    // b.
    Moves moves;
    // The Enters of each session that a message accounted for. This is not tied to a move: a
    // message in the session's current conversation explains its Enter and moves nothing. Where
    // two moves follow each other, both Enters count, as {1, 2} does although only b-conv is left
    // in moves.
    std::map<std::string, std::set<std::uint64_t>> explained;
    // Each note gives its kind, then conversations, then sessions. In the rows kShared goes with
    // one conversation that two sessions could have made, kTorn with two conversations for one
    // Enter, and kHeld with a conversation that another record or session has.
    std::vector<ChoiceNote> notes;
  } cases[] = {
      {"a message in its own conversation explains its Enter and moves nothing",
       {session("s", "c", {{1000, "fix the tests"}})},
       {stored("c", 1100, "fix  the\ntests")}, {{"c", {"s"}}}, {}, {{"s", {1}}}, {}},
      {"its first conversation binds at its first prompt",
       {session("s", "", {{1000, "hello"}})},
       {stored("mine", 1300, "hello")}, {}, Moves{{"s", "mine"}}, {{"s", {1}}}, {}},
      {"after /clear the prompt in the new conversation moves it",
       {session("s", "old", {{1000, "/clear"}, {5000, "second topic"}})},
       {stored("new", 5100, "second topic")}, {{"old", {"s"}}}, Moves{{"s", "new"}},
       {{"s", {2}}}, {}},
      {"Esc ate a key: the line lies within the message",
       {session("s", "old", {{5000, "ontinue please", false}})},
       {stored("new", 5100, "continue please")}, {{"old", {"s"}}}, Moves{{"s", "new"}},
       {{"s", {1}}}, {}},
      {"a Tab-completed mention",
       {session("s", "old", {{5000, "look at @README-re now", false}})},
       {stored("new", 5100, "look at @README-real7.md now")}, {{"old", {"s"}}},
       Moves{{"s", "new"}}, {{"s", {1}}}, {}},
      {"a Tab-completed mention that lost its \"@\"",
       {session("s", "old", {{5000, "look at @READ now", false}})},
       {stored("new", 5100, "look at README-real7.md  now")}, {{"old", {"s"}}},
       Moves{{"s", "new"}}, {{"s", {1}}}, {}},
      {"a recalled line: keys not followed and no text",
       {session("s", "old", {{5000, "", false}})},
       {stored("new", 5100, "an earlier prompt")}, {{"old", {"s"}}}, Moves{{"s", "new"}},
       {{"s", {1}}}, {}},
      {"a \\ and Enter carry the line on into the next",
       {session("s", "old", {{4000, "first line \\"}, {5000, "second line"}})},
       {stored("new", 5100, "first line\nsecond line")}, {{"old", {"s"}}}, Moves{{"s", "new"}},
       {{"s", {2}}}, {}},
      {"a pasted text with its line breaks",
       {session("s", "old", {{5000, "line one line two"}})},
       {stored("new", 5100, "line one\nline two")}, {{"old", {"s"}}}, Moves{{"s", "new"}},
       {{"s", {1}}}, {}},
      {"the Agent may store more after the words typed",
       {session("s", "old", {{5000, "read @notes.md"}})},
       {stored("new", 5100, "read @notes.md\n(the file's text)")}, {{"old", {"s"}}},
       Moves{{"s", "new"}}, {{"s", {1}}}, {}},
      {"a bare Enter makes no message",
       {session("s", "old", {{5000, ""}})},
       {stored("users", 5100, "something")}, {{"old", {"s"}}}, {}, {}, {}},
      {"a slash command is not what the user's own Agent stored meanwhile",
       {session("s", "old", {{5000, "/model"}, {6000, ""}})},
       {stored("users", 5200, "a prompt of my own"), stored("users", 6100, "and another")},
       {{"old", {"s"}}}, {}, {}, {}},
      {"other words are not the session's, even with keys not followed",
       {session("s", "old", {{5000, "zzz", false}})},
       {stored("users", 5100, "hello")}, {{"old", {"s"}}}, {}, {}, {}},
      {"a message stored before the Enter is not its",
       {session("s", "old", {{5000, "hello"}})},
       {stored("users", 4000, "hello")}, {{"old", {"s"}}}, {}, {}, {}},
      {"an Enter long before is not the message's",
       {session("s", "old", {{1000, "hello"}})},
       {stored("users", 1000 + kEnterReachMs + 1, "hello")}, {{"old", {"s"}}}, {}, {}, {}},
      {"a message of another folder is not the session's",
       {session("s", "old", {{5000, "hello"}})},
       {stored("there", 5100, "hello", {"/work/other"})}, {{"old", {"s"}}}, {}, {}, {}},
      {"the same words in two sessions: each one's own conversation explains its Enter",
       {session("s1", "c1", {{1000, "/clear"}, {3000, "continue"}}),
        session("s2", "c2", {{2000, "continue"}})},
       {stored("new", 3100, "continue"), stored("c2", 2100, "continue")},
       {{"c1", {"s1"}}, {"c2", {"s2"}}}, Moves{{"s1", "new"}}, {{"s1", {2}}, {"s2", {1}}}, {}},
      {"the same words at once, its own conversation written after the other's",
       {session("s1", "c1", {{1000, "continue"}}), session("s2", "c2", {{1050, "continue"}})},
       {stored("new", 1100, "continue"), stored("c2", 1150, "continue")},
       {{"c1", {"s1"}}, {"c2", {"s2"}}}, Moves{{"s1", "new"}}, {{"s1", {1}}, {"s2", {1}}}, {}},
      {"two new sessions a second apart, the same words each: both bind",
       {session("a", "", {{1000, "hi"}}), session("b", "", {{2000, "hi"}})},
       {stored("r1", 1300, "hi"), stored("r2", 2300, "hi")}, {},
       Moves{{"a", "r1"}, {"b", "r2"}}, {{"a", {1}}, {"b", {1}}}, {}},
      {"two new sessions, the same words at the same moment: neither binds",
       {session("a", "", {{1000, "hi"}}), session("b", "", {{1100, "hi"}})},
       {stored("r1", 1200, "hi"), stored("r2", 1300, "hi")}, {}, {}, {},
       {{K::kShared, {"r1"}, {"a", "b"}}, {K::kShared, {"r2"}, {"a", "b"}}}},
      {"two new sessions a second apart, both Agents slow to store: they pair in order",
       {session("a", "", {{1000, "hi"}}), session("b", "", {{2000, "hi"}})},
       {stored("r1", 3000, "hi"), stored("r2", 4000, "hi")}, {},
       Moves{{"a", "r1"}, {"b", "r2"}}, {{"a", {1}}, {"b", {1}}}, {}},
      {"the first Enter lost while the Agent started, the next sends the line",
       {session("a", "", {{1000, "hi"}, {11000, ""}}), session("b", "", {{2000, "hi"}})},
       {stored("rb", 2050, "hi"), stored("ra", 11050, "hi")}, {},
       Moves{{"a", "ra"}, {"b", "rb"}}, {{"a", {2}}, {"b", {1}}}, {}},
      {"two ways of pairing as likely: neither binds",
       {session("a", "", {{1000, "hi"}}), session("b", "", {{2000, "hi"}})},
       {stored("r1", 4000, "hi"), stored("r2", 4200, "hi")}, {}, {}, {},
       {{K::kShared, {"r1"}, {"a", "b"}}, {K::kShared, {"r2"}, {"a", "b"}}}},
      {"two sessions' words, one message so far: it waits",
       {session("a", "", {{1000, "hi"}}), session("b", "", {{2000, "hi"}})},
       {stored("r1", 4000, "hi")}, {}, {}, {}, {{K::kShared, {"r1"}, {"a", "b"}}}},
      {"the words typed exactly win over a line of keys not followed",
       {session("a", "", {{1000, "", false}}), session("b", "", {{1000, "hello"}})},
       {stored("new", 1100, "hello")}, {}, Moves{{"b", "new"}}, {{"b", {1}}}, {}},
      {"a whole line within the words wins over half of one",
       {session("a", "", {{1000, "look @READ", false}}), session("b", "", {{1000, "look", false}})},
       {stored("new", 1100, "look README.md")}, {}, Moves{{"b", "new"}}, {{"b", {1}}}, {}},
      {"one Enter, its words in two new conversations: neither",
       {session("s", "old", {{1000, "same"}})},
       {stored("x", 1100, "same"), stored("y", 1150, "same")}, {{"old", {"s"}}}, {}, {},
       {{K::kTorn, {"x", "y"}, {"s"}}}},
      {"an older conversation reopened, held by no record, is followed",
       {session("s", "now", {{1000, "/resume"}, {3000, ""}, {9000, "go on"}})},
       {stored("older", 9100, "go on")}, {{"now", {"s"}}}, Moves{{"s", "older"}},
       {{"s", {3}}}, {}},
      {"a conversation another record holds is not taken, and a note says so",
       {session("s", "now", {{9000, "go on"}})},
       {stored("theirs", 9100, "go on")}, {{"now", {"s"}}, {"theirs", {"stopped"}}}, {},
       {{"s", {1}}}, {{K::kHeld, {"theirs"}, {"s"}}}},
      {"another session's conversation takes the message: the note says so",
       {session("s1", "c1", {}), session("s2", "c2", {{1000, "x"}})},
       {stored("c1", 1100, "x")}, {{"c1", {"s1"}}, {"c2", {"s2"}}}, {}, {},
       {{K::kHeld, {"c1"}, {"s2"}}}},
      {"of several moves the latest stands",
       {session("s", "", {{1000, "a"}, {5000, "b"}})},
       {stored("b-conv", 5100, "b"), stored("a-conv", 1100, "a")}, {},
       Moves{{"s", "b-conv"}}, {{"s", {1, 2}}}, {}},
      {"an Enter explained once makes no later message",
       {session("s", "old", {{1000, "again"}})},
       {stored("old", 1100, "again"), stored("users", 1200, "again")}, {{"old", {"s"}}}, {},
       {{"s", {1}}}, {}},
  };
  for (const auto& c : cases) {
    // Puts the row's name into the text of a failed check, since all rows fail at the same source
    // lines.
    SCOPED_TRACE(c.name);
    const ConversationChoice got = choose_conversations(c.sessions, c.messages, c.owners);
    // EXPECT and not ASSERT, so after a wrong move the explained Enters and the notes are still
    // compared and the later rows still run.
    EXPECT_EQ(got.moves, c.moves);
    EXPECT_EQ(got.explained, c.explained);
    EXPECT_EQ(got.notes, c.notes);
  }
}

// The same two sessions are judged twice. With one "hi" stored, either could have written it and
// it stays undecided; with two, at 3000 and 4000, both pair in order. The second call gets the
// full list of messages, because nothing from the first answer is handed on.
TEST(ChooseConversations, AMessageTwoSessionsCouldHaveMadeWaitsForALaterOne) {
  const std::vector<ChoiceSession> sessions{session("a", "", {{1000, "hi"}}),
                                            session("b", "", {{2000, "hi"}})};
  const auto first = choose_conversations(sessions, {stored("r1", 4000, "hi")}, {});
  // 0 is the place of r1, the only message passed in. The braces build a list with the one value
  // 0, not an empty vector.
  EXPECT_EQ(first.undecided, std::vector<std::size_t>{0});
  const auto both =
      choose_conversations(sessions, {stored("r1", 3000, "hi"), stored("r2", 4000, "hi")}, {});
  EXPECT_TRUE(both.undecided.empty());
  // The extra parentheses keep the preprocessor from splitting the macro's argument at the commas
  // inside the braces.
  EXPECT_EQ(both.moves, (Moves{{"a", "r1"}, {"b", "r2"}}));
}

}  // namespace
}  // namespace tavrin::agentsession
