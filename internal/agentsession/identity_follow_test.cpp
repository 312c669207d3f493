// The conversation follower: the choice over a folder's conversations as a
// table of cases, then the whole way through a daemon, real session hosts
// and Claude Code histories written by the test.

#include "internal/agentsession/identity_follow.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/base/time.h"
#include "internal/sessionadapter/readers.h"
#include "testing/files.h"
#include "testing/session_daemon_fixture.h"

namespace tavrin::agentsession {
namespace {

namespace sa = sessionadapter;

constexpr std::int64_t kT = 1'800'000'000'000;  // the sessions start here (Unix ms)

base::SysTime at(std::int64_t ms_after) { return base::from_unix_millis(kT + ms_after); }

FollowedSession session(std::string id, std::string current,
                        std::vector<std::pair<std::string, std::int64_t>> prompts) {
  FollowedSession s{std::move(id), std::move(current), at(0), {}};
  for (auto& [text, t] : prompts) s.prompts.push_back({text, kT + t, kT + t});
  return s;
}

sa::ConversationPrompt conversation(std::string id, std::int64_t began, std::string prompt,
                                    std::int64_t stored) {
  return {std::move(id), at(began), std::move(prompt), at(stored)};
}

TEST(ChooseConversations, Cases) {
  using Moves = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::vector<FollowedSession> sessions;
    sa::ConversationPrompts conversations;
    Owners owners;
    Moves moves;
    std::set<std::string> settled;
    std::map<std::string, std::vector<std::string>> shared, torn;
  } cases[] = {
      {"its own conversation binds; another program's never",
       {session("s", "", {{"fix the tests", 5000}})},
       {conversation("mine", 1000, "fix  the\ntests", 5200),
        conversation("users", 3000, "something else", 5100)},
       {}, Moves{{"s", "mine"}}, {"s"}, {}, {}},
      {"after /clear the binding moves at the first prompt of the new conversation",
       {session("s", "old", {{"first", 5000}, {"/clear", 9000}, {"second", 12000}})},
       {conversation("old", -60000, "first", 5100), conversation("new", 9100, "second", 12100)},
       {{"old", {"s"}}}, Moves{{"s", "new"}}, {"s"}, {}, {}},
      {"until the new conversation holds the prompt, it stays",
       {session("s", "old", {{"first", 5000}, {"/clear", 9000}, {"second", 12000}})},
       {conversation("old", -60000, "first", 5100), conversation("new", 9100, "", 0)},
       {{"old", {"s"}}}, {}, {}, {}, {}},
      {"a conversation begun before the session started is not its own",
       {session("s", "", {{"hello", 5000}})},
       {conversation("earlier", -5000, "hello", 5100)}, {}, {}, {}, {}, {}},
      {"a message stored before the prompt was entered is not the prompt's",
       {session("s", "", {{"hello", 9000}})},
       {conversation("users", 1000, "hello", 6000)}, {}, {}, {}, {}, {}},
      {"the Agent may begin the conversation as it takes the first prompt",
       {session("s", "", {{"hello", 5000}})},
       {conversation("mine", 12000, "hello", 12500)}, {}, Moves{{"s", "mine"}}, {"s"}, {}, {}},
      {"a conversation another record holds is never taken",
       {session("s", "", {{"hello", 5000}})},
       {conversation("theirs", 1000, "hello", 5100)}, {{"theirs", {"stopped"}}}, {}, {}, {}, {}},
      {"the same prompt in two sessions at once binds neither",
       {session("a", "", {{"same words", 5000}}), session("b", "", {{"same words", 5300}})},
       {conversation("c1", 1000, "same words", 5100), conversation("c2", 1000, "same words", 5400)},
       {}, {}, {},
       {{"c1", {"a", "b"}}, {"c2", {"a", "b"}}},
       {{"a", {"c1", "c2"}}, {"b", {"c1", "c2"}}}},
      {"each session's own prompt then tells them apart",
       {session("a", "", {{"same words", 5000}, {"only a", 9000}}),
        session("b", "", {{"same words", 5300}, {"only b", 9500}})},
       {conversation("c1", 1000, "only a", 9100), conversation("c2", 1000, "only b", 9600)},
       {}, Moves{{"a", "c1"}, {"b", "c2"}}, {"a", "b"}, {}, {}},
      {"a prompt the store does not hold yet leaves a session on its last match",
       {session("s", "c1", {{"one", 5000}, {"two", 9000}})},
       {conversation("c1", 1000, "one", 5100)}, {{"c1", {"s"}}}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FollowChoice got = choose_conversations(c.sessions, c.conversations, c.owners);
    EXPECT_EQ(got.moves, c.moves);
    EXPECT_EQ(got.settled, c.settled);
    EXPECT_EQ(got.shared, c.shared);
    EXPECT_EQ(got.torn, c.torn);
  }
}

class FollowTest : public SessionsTest {
 protected:
  void SetUp() override {
    SessionsTest::SetUp();
    // The daemon again, with a log the test reads.
    shut();
    log_ = &logger_;
    serve(kVersion);
  }

  json::Value claude_spec(const std::string& id, const std::string& native) {
    json::Value s = spec(id);
    s["agentId"] = "claude-code";
    s["args"] = {"profile", "--agent", "claude-code", "--operation", "start", "--cache-file", cache_};
    s["candidateNativeSessionId"] = native;
    return s;
  }
  // Types into the session's terminal as a client of its host does.
  void type(const std::string& id, std::string_view bytes) {
    const Session s = find(id);
    auto fd = host_input({s.endpoint, s.token});
    ASSERT_TRUE(fd) << fd.error().message();
    ASSERT_EQ(::send(fd->get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // A Claude Code history of the test's folder whose latest message the
  // user typed is `prompt`, stored now.
  void history(const std::string& native, const std::string& prompt) {
    const std::string now = base::format_rfc3339_utc(base::system_clock().now());
    testing::put_file(home_.home() + "/.claude/projects/" +
                          sa::claudeProjectSlug(base::resolved_path(root_)) + "/" + native + ".jsonl",
                      R"({"type":"user","message":{"role":"user","content":")" + prompt +
                          R"("},"timestamp":")" + now + "\"}\n");
  }
  bool logged(std::string_view message, std::string_view key, std::string_view value) {
    for (const auto& r : capture_->records()) {
      if (r.message != message) continue;
      for (const auto& a : r.attrs) {
        const auto* text = std::get_if<std::string>(&a.value);
        if (a.key == key && text && *text == value) return true;
      }
    }
    return false;
  }

  std::shared_ptr<base::CaptureHandler> capture_ = std::make_shared<base::CaptureHandler>();
  base::Logger logger_{capture_};
};

TEST_F(FollowTest, TheBindingFollowsEachSessionsPromptsAndAConversationOfTwoBindsNone) {
  const std::string a0 = "0a000000-0000-4000-8000-000000000000";
  const std::string b0 = "0b000000-0000-4000-8000-000000000000";
  const std::string next = "0c000000-0000-4000-8000-000000000000";
  const std::string both = "0d000000-0000-4000-8000-000000000000";
  start(claude_spec("a", a0));
  start(claude_spec("b", b0));

  // The Agent of "a" went on in a new conversation: the record follows.
  type("a", "the next topic\r");
  history(next, "the next topic");
  ASSERT_TRUE(testing::eventually("a to follow its Agent", [&] {
    const Session s = find("a");
    return s.nativeSessionId == next && s.nativeSessionState == "confirmed" &&
           s.resumabilityState == "resumable";
  })) << find("a").nativeSessionId;
  EXPECT_TRUE(logged("session follows its Agent into another conversation", "to", next));
  EXPECT_EQ(find("b").nativeSessionId, b0);

  // The same words typed into both: the conversation that holds them is
  // neither's, and the log says why.
  type("a", "same words\r");
  type("b", "same words\r");
  history(both, "same words");
  ASSERT_TRUE(testing::eventually("the log to say why", [&] {
    return logged("a conversation matches more than one session and is bound to none",
                  "nativeSessionId", both);
  }));
  EXPECT_TRUE(logged("a conversation matches more than one session and is bound to none",
                     "sessionIds", "a,b"));
  EXPECT_EQ(find("a").nativeSessionId, next);
  EXPECT_EQ(find("b").nativeSessionId, b0);
}

}  // namespace
}  // namespace tavrin::agentsession
