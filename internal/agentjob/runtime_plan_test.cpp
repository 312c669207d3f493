// Choosing the published workflow of an operation and the plan built on it.

#include "internal/agentjob/runtime_plan.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/platformclient/runtime_cache.h"
#include "testing/files.h"

namespace tavrin::agentjob {
namespace {

pc::RuntimeWorkflow workflow(std::string op, std::string platform, bool enabled = true,
                             std::vector<std::string> subs = {}) {
  pc::RuntimeWorkflow w;
  w.workflowId = op + "@" + platform;
  w.operation = std::move(op);
  w.platform = std::move(platform);
  w.enabled = enabled;
  w.subPlatforms = std::move(subs);
  return w;
}

// Every word, in both readings of a bare "stop" and "restart".
TEST(RuntimePlan, CanonicalOperationWords) {
  struct Case {
    const char* word;
    const char* session;  // BareLifecycle::kSession
    const char* app;      // BareLifecycle::kApp
  };
  const Case cases[] = {
      {"launch", "launchApp", "launchApp"},
      {"launchapp", "launchApp", "launchApp"},
      {"start", "startSession", "startSession"},
      {"startsession", "startSession", "startSession"},
      {"resume", "resumeSession", "resumeSession"},
      {"resumesession", "resumeSession", "resumeSession"},
      {"stop", "stopSession", "stopApp"},
      {"stopsession", "stopSession", "stopSession"},
      {"stopapp", "stopApp", "stopApp"},
      {"restart", "restartSession", "restartApp"},
      {"restartsession", "restartSession", "restartSession"},
      {"restartapp", "restartApp", "restartApp"},
      {"detect", "detect", "detect"},
      {"verify", "verify", "verify"},
      {"install", "install", "install"},
      {"upgrade", "upgrade", "upgrade"},
      {"uninstall", "uninstall", "uninstall"},
      {" Stop ", "stopSession", "stopApp"},
      {"RESTARTAPP", "restartApp", "restartApp"},
      {"stop app", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(CanonicalOperation(c.word), c.session);
    EXPECT_EQ(CanonicalOperation(c.word, BareLifecycle::kApp), c.app);
  }
}

TEST(RuntimePlan, WorkflowChoice) {
  pc::RuntimeConfig config;
  config.platform = "macos-x86_64";
  config.effectiveConfig = pc::Value{{"a", 1}};
  config.workflows = {
      workflow("launchApp", "macos", false),
      workflow("launchApp", "macos", true, {"arm64"}),
      workflow("launchApp", "MacOS", true, {"X64"}),
      workflow("stopSession", " macos-x86_64 "),
      workflow("detect", "windows"),
  };
  struct Case {
    const char* operation;
    const char* platform;
    const char* chosen;  // nullptr: none
  };
  const Case cases[] = {
      {"Launch", "macos-x86_64", "launchApp@MacOS"},
      {" launchapp ", "macos-x86_64", "launchApp@MacOS"},
      {"launch", "macos-arm64", "launchApp@macos"},
      {"stop", "macos-x86_64", "stopSession@ macos-x86_64 "},
      {"stopapp", "macos-x86_64", nullptr},
      {"detect", "macos-x86_64", nullptr},
      {"detect", "windows-x64", "detect@windows"},
      {"launchApp!", "macos-x86_64", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " on " + c.platform);
    auto plan = ExecutionPlanFromRuntimeWorkflow(c.operation, c.platform, config);
    ASSERT_EQ(plan.has_value(), c.chosen != nullptr);
    if (plan) {
      EXPECT_EQ(plan->workflow->workflowId, c.chosen);
    }
  }
}

TEST(RuntimePlan, PlanCarriesScriptsFilesAndConfig) {
  pc::RuntimeConfig config;
  config.platform = "macos-x86_64";
  config.effectiveConfig = pc::Value{{"a", 1}};
  config.workflows = {workflow("launchApp", "macos")};
  pc::RuntimeScript script;
  script.scriptId = "s1";
  config.scripts.push_back(script);
  auto plan = RuntimePlanFromWorkflow("launch", config);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  std::string text = base::json::marshal(encode(*plan));
  EXPECT_TRUE(
      text.starts_with(R"({"runnerKind":"workflow","config":{"a":1},"scripts":[{"scriptId":"s1",)"))
      << text;
  EXPECT_NE(text.find(R"("workflow":{"workflowId":"launchApp@macos")"), std::string::npos);
  EXPECT_EQ(text.find("configFiles"), std::string::npos);

  auto none = RuntimePlanFromWorkflow(" Stop ", config);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "published runtime profile has no workflow for  Stop ");
}

// Published numbers reach the printed plan as they were written, through
// the runtime cache and back: the preflight takes a size not written as an
// integer for its default, and an integer wider than 64 bits must not come
// out as a float.
TEST(RuntimePlan, PublishedNumbersPassThroughAsWritten) {
  const std::string effective =
      R"({"installer":{"minimumFreeBytes":5e9},"big":12345678901234567890123,)"
      R"("ratio":0.10,"count":3,"neg":-0.0})";
  const std::string capabilities = R"({"weight":1E2})";
  const std::string dir = testing::make_temp_dir("tavrin-plan").string();
  const std::string path = dir + "/config.json";
  testing::put_file(path, R"({"schemaVersion":1,"config":{"agentId":"demo",)"
                          R"("platform":"macos-x86_64","supported":true,"capabilities":)" +
                              capabilities + R"(,"effectiveConfig":)" + effective +
                              R"(,"workflows":[{"operation":"install","platform":"macos",)"
                              R"("enabled":true}]}})");
  auto config = pc::ReadRuntimeConfigCache(path, "demo", "macos-x86_64");
  ASSERT_TRUE(config.has_value()) << config.error().message();
  auto plan = RuntimePlanFromWorkflow("install", *config);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  const std::string text = base::json::marshal(encode(*plan));
  EXPECT_NE(text.find("\"config\":" + effective), std::string::npos) << text;
  EXPECT_NE(text.find("\"capabilities\":" + capabilities), std::string::npos) << text;

  const std::string again = dir + "/again.json";
  ASSERT_TRUE(pc::WriteRuntimeConfigCache(again, {*config, "", ""}).has_value());
  EXPECT_NE(testing::slurp(again).find("\"effectiveConfig\":" + effective), std::string::npos)
      << testing::slurp(again);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavrin::agentjob
