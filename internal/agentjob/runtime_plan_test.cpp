// Choosing the published workflow of an operation and the plan built on it.

#include "internal/agentjob/runtime_plan.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"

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

}  // namespace
}  // namespace tavrin::agentjob
