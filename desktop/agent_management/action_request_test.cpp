/*
 * Checks how action requests are read, from raw text and from parsed JSON, and how the action
 * words and capability flags are judged. Raw text is used where the exact spelling matters, since
 * a parsed object cannot hold a repeated key. The tests share no state and can run in any order.
 */
#include "desktop/agent_management/action_request.h"

#include <gtest/gtest.h>

namespace tavrin::agent_management {
namespace {

using nlohmann::json;

TEST(ActionRequest, ReadsEveryFieldAndDefaults) {
  // The explicit string_view picks the text overload; a bare literal could also convert to a JSON
  // value, which would make the call ambiguous.
  auto r = read_action_request(std::string_view(
      R"({"agent":"a","action":"install","platformApiUrl":" ","accessToken":"t",)"
      R"("accountId":null,"removeUserData":true,"sessionName":"s","providers":[{"id":"p","baseUrl":"b","apiKey":"k"}],)"
      R"("forceDetect":true,"other":[1,2]})"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->agent, "a");
  EXPECT_EQ(r->action, AgentAction::kInstall);
  EXPECT_EQ(r->platformApiUrl, " ");  // blankness is the actions' to judge
  EXPECT_EQ(r->accessToken, "t");
  // For an optional field, null reads the same as leaving the key out.
  EXPECT_FALSE(r->accountId);
  EXPECT_TRUE(r->removeUserData);
  EXPECT_EQ(r->sessionName, "s");
  ASSERT_EQ(r->providers.size(), 1u);
  EXPECT_EQ(r->providers[0]["id"], "p");

  // Goes through the overload for parsed values, with just the three required keys; the rest must
  // fall back to defaults.
  auto minimal =
      read_action_request(json{{"agent", "a"}, {"action", "detect"}, {"platformApiUrl", "u"}});
  ASSERT_TRUE(minimal.has_value()) << minimal.error().message();
  EXPECT_FALSE(minimal->removeUserData);
  EXPECT_TRUE(minimal->providers.empty());
  EXPECT_FALSE(minimal->workingDirectory);
}

TEST(ActionRequest, ForceDetectChangesNothing) {
  json base = {{"agent", "a"}, {"action", "detect"}, {"platformApiUrl", "u"}, {"sessionName", "x"}};
  json with = base;
  with["forceDetect"] = true;
  auto a = read_action_request(base);
  auto b = read_action_request(with);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->sessionName, b->sessionName);
  EXPECT_EQ(a->action, b->action);
}

TEST(ActionRequest, RefusesBadRequests) {
  // Each text breaks one rule. removeUserData and providers may be left out but not be null, since
  // they are not optional types. The provider list [1] is a valid array and fails only in the
  // later check of each provider.
  const char* bad[] = {
      R"({"action":"detect","platformApiUrl":"u"})",
      R"({"agent":"a","platformApiUrl":"u"})",
      R"({"agent":"a","action":"detect"})",
      R"({"agent":"a","action":"detect","platformApiUrl":null})",
      R"({"agent":"a","action":"detect","platformApiUrl":"u","removeUserData":null})",
      R"({"agent":"a","action":"detect","platformApiUrl":"u","providers":null})",
      R"({"agent":"a","action":"detect","platformApiUrl":"u","providers":[1]})",
      R"({"agent":"a","action":"Start","platformApiUrl":"u"})",
      R"({"agent":"a","action":"detect","platformApiUrl":"u","agent":"b"})",
      R"({"agent":1,"action":"detect","platformApiUrl":"u"})",
      R"({"agent":"a","action":"detect","platformApiUrl":"u","sessionId":5})",
      R"([])",
  };
  for (const char* text : bad) {
    auto r = read_action_request(std::string_view(text));
    EXPECT_FALSE(r.has_value()) << text;
    if (!r) {
      EXPECT_FALSE(r.error().message().empty()) << text;
    }
  }
  auto dup = read_action_request(
      std::string_view(R"({"agent":"a","action":"detect","platformApiUrl":"u","agent":"b"})"));
  ASSERT_FALSE(dup);
  // The message must name the repeated key, so that the failure is known to come from the
  // duplicate and not from something else.
  EXPECT_NE(dup.error().message().find("duplicate field `agent`"), std::string::npos);
}

TEST(ActionRequest, EveryWordRoundTrips) {
  for (const char* w : {"detect", "install", "upgrade", "uninstall", "start", "stop", "restart"}) {
    auto a = parse_action_word(w);
    ASSERT_TRUE(a) << w;
    // Going from word to action and back catches a table entry whose two halves do not match.
    EXPECT_EQ(action_word(*a), w);
  }
  EXPECT_FALSE(parse_action_word("DETECT"));
  EXPECT_FALSE(parse_action_word(""));
}

TEST(CapabilityFlags, OnlyExactValuesCount) {
  EXPECT_TRUE(has_session_management(json{{"sessionManagement", true}}));
  EXPECT_FALSE(has_session_management(json{{"sessionManagement", "true"}}));
  EXPECT_FALSE(is_session_managed(json{{"sessionManagement", "true"}}));
  // Either condition is enough: the flag is false here, but the mode "cli" still makes the session
  // managed.
  EXPECT_TRUE(is_session_managed(json{{"sessionManagement", false}, {"runtimeMode", "cli"}}));
  EXPECT_FALSE(has_cli_runtime_mode(json{{"runtimeMode", "CLI"}}));
  EXPECT_TRUE(has_managed_service(json{{"managedService", true}}));
  EXPECT_FALSE(has_managed_service(json{{"managedService", 1}}));
  // Three values that are not objects and one empty object. They must give false rather than
  // throw, even the text "cli", which counts only under the runtimeMode key.
  for (const json& none : {json(nullptr), json::array({true}), json("cli"), json::object()}) {
    EXPECT_FALSE(is_session_managed(none) || has_managed_service(none)) << none.dump();
  }
}

}  // namespace
}  // namespace tavrin::agent_management
