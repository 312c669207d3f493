// The Agent configuration commands: the whole path (catalog child, then
// config child) against the recording fake tavrin-agent, which shows the
// exact request each command sends.

#include <gtest/gtest.h>

#include "desktop/agent_environment/agent_config.h"
#include "desktop/command_table/command_table.h"
#include "testing/desktop/diagnostics_log.h"
#include "testing/desktop/temp_app.h"
#include "testing/fake_agent/fake_agent.h"

namespace tavrin::agent_environment {
namespace {

using nlohmann::json;
using testing::FakeAgent;

// Runs commands through the real table against a fake agent program kept in the temporary app's
// root. A test sets the catalog with catalog(), runs a command with call() and reads with sent()
// what the config child was given.
class AgentConfig : public ::testing::Test {
 protected:
  AgentConfig() : fake_(t_.root(), TAVRIN_FAKE_AGENT) {}

  // Two rules, one for each child that a successful command starts: the catalog answers with a
  // single entry, codex, and the config child with a fixed object.
  void catalog(const json& runtime_settings) {
    json entry = {{"agentId", "codex"}, {"runtimeSettings", runtime_settings}};
    fake_.set_rules(
        json::array({FakeAgent::rule({"catalog"}, json::array({entry}).dump()),
                     FakeAgent::rule({"config", "--stdin"}, R"({"path":"/p","b":1})")}));
  }
  // The name must be in the table, as the lookup is dereferenced unchecked. The arguments are no
  // bytes payload and belong to page load 1.
  command_table::CommandResult call(std::string_view name, json args) {
    return command_table::run_command(t_.app(), *command_table::find_command(name),
                                      {std::move(args), false, 1});
  }
  // The request the config child got.
  json sent() {
    // The config child runs after the catalog child, so its call is the last one. At least one
    // call must have been recorded.
    auto calls = fake_.calls();
    EXPECT_EQ(calls.back()["argv"], json::array({fake_.path().string(), "config", "--stdin"}));
    return calls.back()["stdin"];
  }

  // Must stay ahead of fake_, whose constructor needs the root of this app.
  testing::TempApp t_;
  FakeAgent fake_;
};

TEST_F(AgentConfig, EachCommandSendsItsRequest) {
  // The spaces around the adapter id are trimmed before it is sent, while the agent's spaces are
  // ignored for the catalog match but sent as given.
  catalog({{"configAdapterId", " codex.toml.v1 "}, {"configAdapter", {{"kind", "toml"}}}});
  const json base = {{"agent", " codex "}, {"platformApiUrl", "http://127.0.0.1:1"}};
  const std::string common =
      R"({"adapter":{"kind":"toml"},"adapterId":"codex.toml.v1","agent":" codex ",)";

  auto read = call("agent_config_read", base);
  ASSERT_TRUE(read) << read.error().message();
  // The child printed path before b; the sorted keys show that its output was parsed and written
  // anew.
  EXPECT_EQ(read->dump(), R"({"b":1,"path":"/p"})");
  EXPECT_EQ(sent(), common + R"("operation":"read"})");

  json write = base;
  // A null input is still an input and must reach the child as null. The trailing space in the
  // caller's adapter id does not make it a mismatch.
  write["input"] = nullptr;
  write["configAdapterId"] = "codex.toml.v1 ";
  ASSERT_TRUE(call("agent_config_write", write));
  EXPECT_EQ(sent(), common + R"("input":null,"operation":"write"})");

  json raw = base;
  // Empty content is sent as an empty rawInput, not dropped, and a null adapter id counts as none
  // given.
  raw["content"] = "";
  raw["configAdapterId"] = nullptr;
  ASSERT_TRUE(call("agent_config_write_raw", raw));
  EXPECT_EQ(sent(), common + R"("operation":"write","rawInput":""})");
  EXPECT_TRUE(testing::diagnostic_events(t_).empty());
}

TEST_F(AgentConfig, FailuresAreRecordedWithTheCommandsWords) {
  // An adapter id that is no text means no config capability, even though the caller names an
  // adapter.
  catalog({{"configAdapterId", 5}, {"configAdapter", nullptr}});
  auto none = call("agent_config_write_raw", {{"agent", "codex"},
                                              {"platformApiUrl", "http://127.0.0.1:1"},
                                              {"configAdapterId", "x"},
                                              {"content", "a"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), kNoConfigCapability);

  catalog({{"configAdapterId", "c"}});
  auto other = call(
      "agent_config_read",
      {{"agent", "codex"}, {"platformApiUrl", "http://127.0.0.1:1"}, {"configAdapterId", "d"}});
  EXPECT_EQ(other.error().message(), kAdapterMismatch);
  auto missing = call("agent_config_read", {{"agent", "nobody"}, {"platformApiUrl", "http://h"}});
  EXPECT_EQ(missing.error().message(), "当前 Agent 不在服务目录中");
  // One call per failing command: each was refused after the catalog, before a config child
  // started.
  EXPECT_EQ(fake_.calls().size(), 3u);  // catalog children only

  auto events = testing::diagnostic_events(t_);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["operation"], "config-write-raw");
  EXPECT_EQ(events[0]["errorStage"], "write");
  EXPECT_EQ(events[0]["errorMessage"], "写入 Agent 原始配置失败");
  EXPECT_EQ(events[1]["operation"], "config-read");
  EXPECT_EQ(events[1]["errorMessage"], "读取 Agent 配置失败");
  EXPECT_EQ(events[2]["agentId"], "nobody");
  for (const auto& e : events) EXPECT_EQ(e["errorClass"], "command_failed");

  // Now the config child itself fails with status 1, and its error text must reach the caller
  // unchanged.
  fake_.set_rules(json::array(
      {FakeAgent::rule({"catalog"},
                       R"([{"agentId":"codex","runtimeSettings":{"configAdapterId":"c"}}])"),
       FakeAgent::rule({"config"}, "", 1, "Error: no config file for adapter c")}));
  auto child = call("agent_config_read", {{"agent", "codex"}, {"platformApiUrl", "http://h"}});
  EXPECT_EQ(child.error().message(), "Error: no config file for adapter c");
}

}  // namespace
}  // namespace tavrin::agent_environment
