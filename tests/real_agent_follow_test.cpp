// A session follows the conversation its real Agent is in now: after the
// Agent's own new-conversation command (Claude Code and Gemini CLI
// "/clear", Codex "/new") and a prompt, the record names the new
// conversation, a resume by that id reopens it, and the one left behind is
// offered for recovery. A folder reached through a link binds as well:
// Codex and Gemini CLI record its resolved path.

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
using tavrin::testing::real_agent_conversations_with;
using tavrin::testing::real_agent_ready_text;
using tavrin::testing::record_text;

// The one conversation that holds `text`; "" while there is none or more.
std::string conversation_with(const RealAgentHome& home, std::string_view text) {
  const auto found = real_agent_conversations_with(home.agent(), home.home(), text);
  return found.size() == 1 ? *found.begin() : "";
}

// Every store file with its text, for a failure.
std::string stored_text(const RealAgentHome& home) {
  std::string out;
  for (const auto& f : tavrin::testing::real_agent_store_files(home.agent(), home.home()))
    out += "== " + f + "\n" + tavrin::testing::slurp(f) + "\n";
  return out;
}

// Bound to the conversation that holds `prompt`, and resumable.
auto bound_to(const RealAgentHome& home, const std::string& prompt) {
  return [&home, prompt](const json::Value& r) {
    const std::string native = conversation_with(home, prompt);
    return !native.empty() && record_text(r, "nativeSessionId") == native &&
           record_text(r, "nativeSessionState") == "confirmed" &&
           record_text(r, "resumabilityState") == "resumable";
  };
}

std::string name_of(const testing::TestParamInfo<RealAgent>& info) {
  std::string name = tavrin::testing::real_agent_id(info.param);
  return name.substr(0, name.find('-'));
}

class RealAgentNewConversation : public ::testing::TestWithParam<RealAgent> {};

TEST_P(RealAgentNewConversation, TheRecordFollowsTheAgentIntoItsNewConversation) {
  const RealAgent agent = GetParam();
  RealAgentHome home(agent);
  const std::string dir = home.folder("project");
  ASSERT_TRUE(home.start_daemon());
  ASSERT_TRUE(home.start_session("s", dir));
  ASSERT_TRUE(home.wait_screen("s", real_agent_ready_text(agent)));

  const std::string first_prompt = "Tell me about the first topic";
  ASSERT_TRUE(home.prompt("s", first_prompt));
  ASSERT_TRUE(home.wait_screen("s", std::string(FakeModelApi::kAnswerText)));
  ASSERT_TRUE(home.wait_record("s", "bound to the first conversation", bound_to(home, first_prompt)));
  const std::string first = record_text(home.record("s"), "nativeSessionId");

  ASSERT_TRUE(home.new_conversation("s"));
  const std::string second_prompt = "Now on to a second topic";
  ASSERT_TRUE(home.prompt("s", second_prompt));
  ASSERT_TRUE(home.wait_record("s", "bound to the second conversation while running",
                               [&](const json::Value& r) {
                                 return record_text(r, "status") == "running" &&
                                        bound_to(home, second_prompt)(r);
                               }));
  const std::string second = record_text(home.record("s"), "nativeSessionId");
  ASSERT_NE(second, first);

  // Stopped, the record keeps the new conversation (Codex names each after
  // its first prompt, so the title follows too), and the old one is the
  // user's to recover.
  ASSERT_TRUE(home.wait_screen("s", std::string(FakeModelApi::kAnswerText)));
  ASSERT_TRUE(home.stop_session("s"));
  ASSERT_TRUE(home.wait_record("s", "stopped in the second conversation", [&](const json::Value& r) {
    return record_text(r, "status") == "stopped" && record_text(r, "nativeSessionId") == second &&
           record_text(r, "resumabilityState") == "resumable" &&
           (agent != RealAgent::kCodex || record_text(r, "name") == second_prompt);
  }));
  ASSERT_TRUE(tavrin::testing::eventually("the recovery index to offer the first conversation", [&] {
    bool old = false;
    for (const auto& c : home.recovery_index()) {
      if (record_text(c, "nativeSessionId") == second) return false;
      old = old || record_text(c, "nativeSessionId") == first;
    }
    return old;
  })) << json::marshal(home.recovery_index());

  // A resume reopens the new conversation.
  ASSERT_TRUE(home.resume_session("s", dir, second));
  ASSERT_TRUE(home.wait_screen("s", real_agent_ready_text(agent)));
  const std::string third_prompt = "One more about the second topic";
  ASSERT_TRUE(home.prompt("s", third_prompt));
  ASSERT_TRUE(tavrin::testing::eventually("the resumed turn in the second conversation", [&] {
    return conversation_with(home, third_prompt) == second;
  })) << home.diagnostics("s", home.screen("s")) << stored_text(home);
  EXPECT_EQ(real_agent_conversations_with(agent, home.home(), first_prompt),
            std::set<std::string>{first});
  ASSERT_TRUE(home.wait_record("s", "still the second conversation", [&](const json::Value& r) {
    return record_text(r, "nativeSessionId") == second;
  }));
}

INSTANTIATE_TEST_SUITE_P(Agents, RealAgentNewConversation,
                         ::testing::Values(RealAgent::kClaude, RealAgent::kCodex, RealAgent::kGemini),
                         name_of);

class RealAgentLinkedFolder : public ::testing::TestWithParam<RealAgent> {};

TEST_P(RealAgentLinkedFolder, ASessionInAFolderReachedThroughALinkBindsWhileRunning) {
  const RealAgent agent = GetParam();
  RealAgentHome home(agent);
  const std::string linked = home.linked_folder("workspace", home.folder("project"));
  ASSERT_TRUE(home.start_daemon());
  ASSERT_TRUE(home.start_session("s", linked));
  ASSERT_TRUE(home.wait_screen("s", real_agent_ready_text(agent)));
  const std::string prompt = "A question in a linked folder";
  ASSERT_TRUE(home.prompt("s", prompt));
  ASSERT_TRUE(home.wait_screen("s", std::string(FakeModelApi::kAnswerText)));
  ASSERT_TRUE(home.wait_record("s", "bound and resumable while running", [&](const json::Value& r) {
    return record_text(r, "status") == "running" && bound_to(home, prompt)(r);
  }));
}

INSTANTIATE_TEST_SUITE_P(Agents, RealAgentLinkedFolder,
                         ::testing::Values(RealAgent::kCodex, RealAgent::kGemini), name_of);

}  // namespace
