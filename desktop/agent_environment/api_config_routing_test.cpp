// How a dead run's routing transaction is settled: the daemon's routing
// snapshot, answered by the recording fake tavrin-agent, says whether its
// plan is the Agent's active one, and the daemon's entry for the token goes
// the same way.

#include <gtest/gtest.h>

#include "desktop/agent_environment/api_config_script.h"
#include "testing/desktop/fake_agent_fixture.h"

namespace tavrin::agent_environment {
namespace {

namespace tx = api_config_transaction;
using nlohmann::json;
using AskDaemon = agent_management::FakeAgentTest;

TEST_F(AskDaemon, SettlesByTheAgentsActivePlan) {
  const json plans = json::array({{{"agentId", "codex"}, {"modelType", "fast"}, {"revision", "rev1"}},
                                  {{"agentId", "claude-code"}, {"modelType", "fast"}, {"revision", "rev9"}}});
  struct Case {
    const char* name;
    json answer;         // the daemon's answer to the snapshot
    tx::Settled want;
    const char* follow;  // the action sent for the token afterwards, or ""
  } cases[] = {
      {"its plan is active", {{"ok", true}, {"value", {{"active", {{"codex", "fast"}}}, {"plans", plans}}}},
       tx::Settled::kCommitted, "routing_finish"},
      {"another category is active",
       {{"ok", true}, {"value", {{"active", {{"codex", "slow"}}}, {"plans", plans}}}},
       tx::Settled::kNotCommitted, "routing_rollback"},
      {"another revision is stored",
       {{"ok", true},
        {"value",
         {{"active", {{"codex", "fast"}}},
          {"plans", json::array({{{"agentId", "codex"}, {"modelType", "fast"}, {"revision", "rev2"}}})}}}},
       tx::Settled::kNotCommitted, "routing_rollback"},
      // Signed out, the daemon holds no token for anyone: settled once,
      // never asked about again.
      {"signed out", {{"ok", false}, {"error", "请先登录 Tavrin 账号"}}, tx::Settled::kNotCommitted,
       ""},
      {"no answer", {{"ok", false}, {"error", "task daemon request: connection refused"}},
       tx::Settled::kUnknown, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_rules({FakeAgent::rule({"task", "routing_snapshot"}, c.answer.dump())});
    const std::size_t before = calls_of("task").size();
    EXPECT_EQ(ask_daemon(t_.app())({"tok1", "codex", "rev1"}), c.want);
    std::vector<std::string> sent;
    const auto calls = calls_of("task");
    for (std::size_t i = before; i < calls.size(); ++i) {
      const auto& argv = calls[i]["argv"];
      for (std::size_t k = 0; k + 1 < argv.size(); ++k) {
        // The routing actions only, not the client's own start-up reads.
        if (argv[k] != "--action" || !argv[k + 1].get<std::string>().starts_with("routing_"))
          continue;
        sent.push_back(argv[k + 1].get<std::string>());
        if (argv[k + 1] != "routing_snapshot") {
          EXPECT_NE(calls[i]["stdin"].dump().find("tok1"), std::string::npos) << calls[i].dump();
        }
      }
    }
    std::vector<std::string> want = {"routing_snapshot"};
    if (*c.follow) want.push_back(c.follow);
    EXPECT_EQ(sent, want);
  }
}

}  // namespace
}  // namespace tavrin::agent_environment
