// The conversation follower the whole way through a daemon, real session
// hosts and Claude Code histories written by the test: the hosts tell each
// Enter, the store watch each message written, and the record follows its
// Agent (conversation_choice_test.cpp has the choice itself as a table).

#include "internal/agentsession/identity_follow.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/base/time.h"
#include "internal/sessionadapter/readers.h"
#include "testing/files.h"
#include "testing/session_daemon_fixture.h"

namespace tavrin::agentsession {
namespace {

namespace sa = sessionadapter;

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
  // A user message `prompt` of the test folder's Claude Code conversation
  // `native`, appended now.
  void history(const std::string& native, const std::string& prompt) {
    const std::string now = base::format_rfc3339_utc(base::system_clock().now());
    const std::string dir = home_.home() + "/.claude/projects/" +
                            sa::claudeProjectSlug(base::resolved_path(root_));
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/" + native + ".jsonl", std::ios::app)
        << (R"({"type":"user","message":{"role":"user","content":")" + prompt +
            R"("},"timestamp":")" + now + "\"}\n")
        << std::flush;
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

TEST_F(FollowTest, TheBindingFollowsEachSessionsEntersAndAMessageOfTwoBindsNone) {
  const std::string a0 = "0a000000-0000-4000-8000-000000000000";
  const std::string b0 = "0b000000-0000-4000-8000-000000000000";
  const std::string next = "0c000000-0000-4000-8000-000000000000";
  const std::string both = "0d000000-0000-4000-8000-000000000000";
  const std::string theirs = "0e000000-0000-4000-8000-000000000000";
  const std::string mention = "0f000000-0000-4000-8000-000000000000";
  start(claude_spec("a", a0));
  start(claude_spec("b", b0));
  history(a0, "a first prompt");
  history(b0, "b first prompt");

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

  // A mention completed with Tab: the line the host kept is not the words
  // stored, and still the record follows.
  type("a", "look at @REA\t now\r");
  history(mention, "look at README.md  now");
  ASSERT_TRUE(testing::eventually("a to follow into the conversation of its mention", [&] {
    return find("a").nativeSessionId == mention;
  })) << find("a").nativeSessionId;

  // A slash command in "b" while the user's own Agent in the folder takes
  // a prompt: "b" stays (the end shows it, after the later message).
  type("b", "/model\r");
  history(theirs, "a prompt of the user's own");

  // The same words typed into both at once: the conversation that holds
  // them is neither's, and the log says why.
  type("a", "same words\r");
  type("b", "same words\r");
  history(both, "same words");
  ASSERT_TRUE(testing::eventually("the log to say why", [&] {
    return logged("a stored message may be more than one session's and binds none",
                  "nativeSessionId", both);
  }));
  EXPECT_TRUE(logged("a stored message may be more than one session's and binds none",
                     "sessionIds", "a,b"));
  EXPECT_EQ(find("a").nativeSessionId, mention);
  EXPECT_EQ(find("b").nativeSessionId, b0);
}

}  // namespace
}  // namespace tavrin::agentsession
