// Native identity on the real Agents: a Codex that fails at start ends
// without a native id though its output carries an id, a link to nothing in
// Gemini CLI's store hides no conversation, and a running Claude Code or
// Gemini CLI session reads resumable once its conversation is in the
// Agent's store, before any stop.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "testing/real_agents.h"

namespace {

namespace json = tavrin::base::json;
using tavrin::testing::FakeModelApi;
using tavrin::testing::RealAgent;
using tavrin::testing::RealAgentHome;

std::string text_of(const json::Value& v, const char* key) {
  return v.is_object() && v.contains(key) && v[key].is_string() ? v[key].get<std::string>() : "";
}

// Codex whose shared server cannot start (a file where its control socket's
// directory belongs) prints the server's paths and log and exits. Its home
// lies in a folder named by an id, as app containers are, so the output
// carries an id that names no conversation.
TEST(RealAgentIdentity, ACodexThatFailsAtStartEndsWithoutANativeId) {
  RealAgentHome home(RealAgent::kCodex);
  const std::string dir = home.folder("project");
  const std::string container = tavrin::testing::random_native_id();
  const std::string codex_home = home.home().home() + "/containers/" + container + "/codex";
  std::filesystem::create_directories(codex_home);
  std::filesystem::copy_file(home.home().home() + "/.codex/config.toml",
                             codex_home + "/config.toml");
  tavrin::testing::put_file(codex_home + "/app-server-control", "");
  ASSERT_TRUE(home.start_daemon());

  json::Value spec = home.spec("broken", dir, "", false);
  spec["env"]["CODEX_HOME"] = codex_home;
  ASSERT_TRUE(home.send_start(spec));
  ASSERT_TRUE(home.wait_record("broken", "the failed start to end", [](const json::Value& r) {
    return text_of(r, "status") != "running";
  }));
  // The end's refresh has run once the next start's has.
  ASSERT_TRUE(home.start_idle_session("probe", dir));
  ASSERT_TRUE(home.wait_record("probe", "the refresh after the end", [](const json::Value& r) {
    return text_of(r, "resumabilityState") == "not-resumable";
  }));
  const json::Value r = home.record("broken");
  EXPECT_EQ(text_of(r, "candidateNativeSessionId"), container) << json::marshal(r);
  EXPECT_EQ(text_of(r, "nativeSessionId"), "") << json::marshal(r);
  EXPECT_EQ(text_of(r, "nativeSessionState"), "unavailable");
  EXPECT_EQ(text_of(r, "resumabilityState"), "not-resumable");
  ASSERT_TRUE(home.stop_session("probe"));
}

// A chat link to nothing in Gemini CLI's store (here in a project of its
// own) hides none of the conversations the real Gemini CLI writes: one
// that the user has in a terminal of their own is offered for recovery.
TEST(RealAgentIdentity, AGeminiChatLinkToNothingHidesNoConversation) {
  RealAgentHome home(RealAgent::kGemini);
  const std::string dir = home.folder("project"), elsewhere = home.folder("elsewhere");
  const std::string old = home.home().home() + "/.gemini/tmp/old-project";
  tavrin::testing::put_file(old + "/.project_root", "/srv/old-project");
  std::filesystem::create_directories(old + "/chats");
  std::filesystem::create_symlink(old + "/gone.jsonl",
                                  old + "/chats/session-2026-01-05T10-00-5b0c1d2e.jsonl");
  ASSERT_TRUE(home.start_daemon());

  auto outside = home.start_outside(elsewhere, {"--approval-mode", "auto_edit"});
  ASSERT_TRUE(outside);
  ASSERT_TRUE(home.wait_screen(outside->terminal, "Type your message"));
  ASSERT_TRUE(home.prompt(outside->terminal, "A question from my own terminal"));
  ASSERT_TRUE(home.wait_screen(outside->terminal, std::string(FakeModelApi::kAnswerText)));
  ASSERT_TRUE(home.type(outside->terminal, "\x03"));
  ASSERT_TRUE(home.type(outside->terminal, "\x03"));
  auto quit = outside->host.child.wait_for(tavrin::testing::kWaitLimit);
  ASSERT_TRUE(quit && *quit) << home.screen(outside->terminal);

  // A session's start makes the daemon read the stores again.
  ASSERT_TRUE(home.start_idle_session("idle", dir));
  ASSERT_TRUE(tavrin::testing::eventually("the recovery index to offer the conversation",
                                          [&] {
                                            for (const auto& c : home.recovery_index())
                                              if (text_of(c, "workingDirectory") == elsewhere &&
                                                  !text_of(c, "nativeSessionId").empty())
                                                return true;
                                            return false;
                                          }))
      << json::marshal(home.recovery_index()) << "\n"
      << home.diagnostics("idle", "");
  ASSERT_TRUE(home.stop_session("idle"));
}

class RealAgentResumable : public ::testing::TestWithParam<RealAgent> {};

TEST_P(RealAgentResumable, ARunningSessionIsResumableOnceItsConversationIsStored) {
  const RealAgent agent = GetParam();
  RealAgentHome home(agent);
  const std::string dir = home.folder("project");
  ASSERT_TRUE(home.start_daemon());
  ASSERT_TRUE(home.start_session("s", dir));
  ASSERT_TRUE(
      home.wait_screen("s", agent == RealAgent::kClaude ? "Claude Code v" : "Type your message"));
  ASSERT_TRUE(home.prompt("s", "Just say something"));
  ASSERT_TRUE(home.wait_screen("s", std::string(FakeModelApi::kAnswerText)));
  ASSERT_TRUE(home.wait_record("s", "running and resumable", [](const json::Value& r) {
    return text_of(r, "status") == "running" && text_of(r, "resumabilityState") == "resumable" &&
           text_of(r, "nativeSessionState") == "confirmed";
  }));
  ASSERT_TRUE(home.type("s", "\x03"));
  ASSERT_TRUE(home.type("s", "\x03"));
  ASSERT_TRUE(home.wait_record("s", "status exited", [](const json::Value& r) {
    return text_of(r, "status") == "exited" && text_of(r, "resumabilityState") == "resumable";
  }));
}

INSTANTIATE_TEST_SUITE_P(Agents, RealAgentResumable,
                         ::testing::Values(RealAgent::kClaude, RealAgent::kGemini),
                         [](const auto& info) {
                           std::string name = tavrin::testing::real_agent_id(info.param);
                           return name.substr(0, name.find('-'));
                         });

}  // namespace
