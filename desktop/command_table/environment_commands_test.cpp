// The environment and configuration commands through the table: how their
// arguments are read and what they answer.

#include "desktop/command_table/environment_commands.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/agent_environment/api_config_transaction.h"
#include "testing/desktop/diagnostics_log.h"
#include "testing/desktop/fake_agent_fixture.h"
#include "testing/desktop/temp_app.h"
#include "testing/scoped_env.h"

namespace tavrin::command_table {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs a command by its table name, as the interface would. The lookup result is dereferenced
// directly, so the name must be one the table lists.
CommandResult call_named(App& app, std::string_view name, json args) {
  return run_command(app, *find_command(name), {std::move(args), false, 1});
}

// A script request may come as an object with named fields or as an array by position. Both open a
// transaction whose id the finish command then takes.
TEST(EnvironmentCommands, ScriptRequestInBothFormsAndFinish) {
  testing::TempApp t;
  // Must come before the first command, or the transaction directories would land outside the
  // temporary home.
  t.home().apply();  // the transactions live in the user's own data directory
  const fs::path tmp = t.root() / "tmp";
  fs::create_directories(tmp);
  testing::ScopedEnv env("TMPDIR", tmp.c_str());

  // The object form leaves one of the three fields out and carries an unknown key "x", and both
  // are accepted. The array form gives all three places, the last one an object.
  for (json request : {json{{"script", "true"}, {"interpreter", "sh"}, {"x", 1}},
                       json::array({"true", "shell", {{"k", "v"}}})}) {
    SCOPED_TRACE(request.dump());
    auto got = call_named(t.app(), "execute_api_config_script", {{"request", request}});
    ASSERT_TRUE(got) << got.error().message();
    const std::string id = (*got)["transactionId"];
    // The directory exists between the two commands and is gone after the commit, so its presence
    // marks an open transaction.
    EXPECT_TRUE(fs::exists(*agent_environment::api_config_transaction::directory(id)));
    auto done =
        call_named(t.app(), "finish_api_config_script", {{"transactionId", id}, {"commit", true}});
    ASSERT_TRUE(done);
    // A successful finish has no value to report and answers JSON null.
    EXPECT_TRUE(done->is_null());
    EXPECT_FALSE(fs::exists(*agent_environment::api_config_transaction::directory(id)));
  }

  // The columns count into the request's compact dump, whose object keys are sorted.
  // {"script":"true"} is 17 characters long, so a missing field is reported at its closing brace.
  // In {"interpreter":"sh","script":5} the 5 is character 30, and ["true"] ends at character 8.
  // Changing a request here therefore moves its expected column.
  struct Bad {
    json request;
    std::string cause;
  } bad[] = {
      {json{{"script", "true"}}, "missing field `interpreter` at line 1 column 17"},
      {json{{"script", 5}, {"interpreter", "sh"}},
       "invalid type: integer `5`, expected a string at line 1 column 30"},
      {json::array({"true"}),
       "invalid length 1, expected struct ApiConfigScriptRequest with 3 elements at line 1 column "
       "8"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.request.dump());
    auto got = call_named(t.app(), "execute_api_config_script", {{"request", b.request}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "invalid args `request` for command `execute_api_config_script`: " + b.cause);
  }
  // An id containing a dot is refused in the transaction's own words, without the "invalid args"
  // wrapper, because the argument itself was read as valid text.
  EXPECT_EQ(call_named(t.app(), "finish_api_config_script", {{"transactionId", "a.b"}, {"commit", false}})
                .error()
                .message(),
            "Invalid configuration transaction");
}

// A refusal of the real `tavrin-agent check-api` is recorded twice: by the
// check ("probe") and by the command with its own words.
TEST(EnvironmentCommands, ReachabilityRefusalIsRecordedWithTheCommandsWords) {
  testing::TempApp t;
  // The link puts the built agent binary in the app's root, so the refusal comes from the real
  // program and not from a scripted one.
  fs::create_symlink(fs::path(TAVRIN_BIN_DIR) / "tavrin-agent", t.root() / "tavrin-agent");
  auto refused = call_named(t.app(), "api_reachability_check",
                      {{"request", {{"url", "http://h"}, {"proxyUrl", "ws://p"}}}});
  ASSERT_FALSE(refused);
  // The user sees the command's prefix followed by the check's detail, while the first event keeps
  // the bare detail and the second has a summary of its own.
  EXPECT_EQ(refused.error().message(), "网络检测失败：invalid API check proxy");
  auto events = testing::diagnostic_events(t);
  // The count is asserted before indexing. The order matters too: the probe's event is written
  // before the command's.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["errorClass"], "api_check_failed");
  EXPECT_EQ(events[0]["errorStage"], "probe");
  EXPECT_EQ(events[0]["detail"], "invalid API check proxy");
  EXPECT_EQ(events[1]["errorClass"], "command_failed");
  EXPECT_EQ(events[1]["errorStage"], "dispatch");
  EXPECT_EQ(events[1]["errorMessage"], "API 网络检测任务失败");
}

class PreflightCommand : public agent_management::FakeAgentTest {};

// The command answers the preflight's own failure for an Agent the catalog
// does not list.
TEST_F(PreflightCommand, AnAgentOutsideTheCatalog) {
  // The scripted catalog lists codex alone, so a preflight for "absent" finds no entry. A null
  // accessToken is accepted as no token, which lets the call get as far as the catalog.
  set_rules({FakeAgent::rule({"catalog"}, R"([{"agentId":"codex"}])")});
  auto cmd = call_named(
      t_.app(), "agent_preflight",
      {{"agent", "absent"}, {"platformApiUrl", "http://127.0.0.1:1"}, {"accessToken", nullptr}});
  ASSERT_FALSE(cmd);
  EXPECT_EQ(cmd.error().message(), "当前 Agent 不在服务目录中");
}

class RoutingStepFailure : public agent_management::FakeAgentTest {};

// The daemon's refusal of a configuration step reaches the user as the
// configuration's failure, with the daemon's own text, not as an
// installer's.
TEST_F(RoutingStepFailure, SaysItIsTheConfigurations) {
  // Applied before the commands run, because routing_prepare first settles dead configuration
  // runs, whose transactions live in the user's data directory.
  t_.home().apply();
  const std::string refusal = "此 Agent 正在应用配置，请稍后重试";
  // Both steps fail with the same daemon text, so the loop can expect one message for the two
  // actions.
  set_rules({FakeAgent::rule({"task", "routing_prepare"}, "", 1,
                             "task daemon request: " + refusal + "\n"),
             FakeAgent::rule({"task", "routing_commit"}, "", 1,
                             "task daemon request: " + refusal + "\n")});
  for (const char* action : {"routing_prepare", "routing_commit"}) {
    SCOPED_TRACE(action);
    auto got = call_named(t_.app(), "routing_command", {{"action", action}, {"value", json::object()}});
    ASSERT_FALSE(got);
    // The installer's summary in front has been swapped for the configuration's, and everything
    // from "task daemon request" on is kept word for word.
    EXPECT_EQ(got.error().message(), "应用配置失败: task daemon request: " + refusal);
  }
}

}  // namespace
}  // namespace tavrin::command_table
