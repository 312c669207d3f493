// The install preflight: its selection rules as tables, and whole runs
// against the recording fake tavrin-agent (catalog, runtime profile and the
// detect run), with PATH pointed at a private directory of fake tools.

#include "desktop/agent_environment/preflight.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/agent_environment/environment_check.h"
#include "testing/desktop/fake_agent_fixture.h"
#include "testing/desktop/diagnostics_log.h"
#include "testing/files.h"
#include "testing/scoped_env.h"

namespace tavrin::agent_environment {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;

// Reduces conflicts to their codes in list order, so the ElementsAre checks below pin both which
// conflicts remain and their sequence.
std::vector<std::string> codes(const std::vector<EnvironmentConflict>& conflicts) {
  std::vector<std::string> out;
  for (const auto& c : conflicts) out.push_back(c.code);
  return out;
}

TEST(PreflightRules, RequiredIds) {
  // An empty object and a null config both mean that nothing is required, not an error.
  EXPECT_TRUE(required_tool_ids(json::object()).empty());
  EXPECT_TRUE(required_tool_ids(nullptr).empty());
  // Ids are trimmed and lower-cased before duplicates are dropped, so " node " and "node" give one
  // entry; the number 7 and the empty string are skipped. An id without a known tool, "docker",
  // still passes this stage.
  EXPECT_THAT(
      required_tool_ids({{"requirements", {"Python3", " node ", "node", "rg", "docker", 7, ""}}}),
      ElementsAre("python3", "node", "rg", "docker"));
  // The mere presence of a "node" key, even a null one, adds node and npm after the listed ids.
  EXPECT_THAT(required_tool_ids({{"requirements", {"git"}}, {"node", nullptr}}),
              ElementsAre("git", "node", "npm"));
  // "requirements" given as a plain string is not read as a one-item list, so only the "node" key
  // contributes here.
  EXPECT_THAT(required_tool_ids({{"requirements", "git"}, {"node", {{"version", "20"}}}}),
              ElementsAre("node", "npm"));
}

TEST(PreflightRules, TargetVersionAndSpace) {
  // An agent object without a usable version gives no target at all; the node version beside it is
  // not taken as a substitute.
  EXPECT_EQ(target_version({{"agent", {{"version", nullptr}}}, {"node", {{"version", "20"}}}}),
            std::nullopt);
  // With no agent entry the node version is the target, and it comes back with its surrounding
  // blanks.
  EXPECT_EQ(target_version({{"node", {{"version", " 20.1 "}}}}), " 20.1 ");
  // A blank string and a number both count as no version.
  EXPECT_EQ(target_version({{"agent", {{"version", "  "}}}}), std::nullopt);
  EXPECT_EQ(target_version({{"agent", {{"version", 3}}}}), std::nullopt);
  EXPECT_EQ(target_version({{"agent", {{"version", "1.2.3"}}}}), "1.2.3");
  // Only a non-negative integer is accepted. "5e9" parses as a floating-point value and so falls
  // back to the default, as do a negative number and a numeric string, while 0 is a real answer;
  // the last row needs more than 32 bits.
  struct Case {
    json value;
    std::uint64_t want;
  } cases[] = {{json::parse("5e9"), kDefaultInstallBytes},
               {-1, kDefaultInstallBytes},
               {"123", kDefaultInstallBytes},
               {0, 0},
               {10'000'000'000ull, 10'000'000'000ull}};
  for (const auto& c : cases)
    EXPECT_EQ(estimated_space_bytes({{"installer", {{"minimumFreeBytes", c.value}}}}), c.want)
        << c.value;
  EXPECT_EQ(estimated_space_bytes(json::object()), kDefaultInstallBytes);
}

TEST(PreflightRules, ToolsAndConflictsForTheIds) {
  EnvironmentReport r;
  r.python.found = true;
  r.ripgrep.version = "ripgrep 14";
  // "docker" has no counterpart in the report, so four ids give three tools, in the order of the
  // ids.
  auto tools = required_environment_tools({"python3", "node", "rg", "docker"}, r);
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].id, "python3");
  EXPECT_EQ(tools[0].label, "Python");
  EXPECT_TRUE(tools[0].tool.found);
  EXPECT_EQ(tools[1].label, "Node.js");
  EXPECT_EQ(tools[2].label, "ripgrep");
  EXPECT_EQ(tools[2].tool.version, "ripgrep 14");

  // One conflict for each code under test; "path_duplicates" and "multiple_node_installations" are
  // there to show that none of the filters below lets them through.
  std::vector<EnvironmentConflict> all;
  for (const char* code :
       {"node_missing", "npm_missing", "node_npm_path_mismatch", "multiple_node_installations",
        "multiple_python_installations", "python_version_incompatible", "npm_prefix_not_on_path",
        "path_duplicates", "uv_broken"})
    all.push_back(environment_conflict(code, "warning", {}, "m"));
  EXPECT_TRUE(filter_environment_conflicts(all, {}).empty());
  // npm depends on node, so asking for npm alone also keeps the node conflicts;
  // "npm_prefix_not_on_path" is kept for npm but not for node.
  EXPECT_THAT(codes(filter_environment_conflicts(all, {"npm"})),
              ElementsAre("node_missing", "npm_missing", "node_npm_path_mismatch",
                          "npm_prefix_not_on_path"));
  EXPECT_THAT(codes(filter_environment_conflicts(all, {"node"})),
              ElementsAre("node_missing", "npm_missing", "node_npm_path_mismatch"));
  // The result follows the order of the input conflicts, not that of the ids.
  EXPECT_THAT(
      codes(filter_environment_conflicts(all, {"python", "uv"})),
      ElementsAre("multiple_python_installations", "python_version_incompatible", "uv_broken"));
}

// Fixture for whole preflight runs: a test scripts the fake agent with answers(), calls
// preflight(), then inspects the result, the recorded diagnostics and the calls made.
class Preflight : public agent_management::FakeAgentTest {
 protected:
  void SetUp() override {
    FakeAgentTest::SetUp();
    fs::create_directories(tools_);
    // PATH holds nothing but the private directory, so tools installed on the test machine cannot
    // change the results. HOME names a directory that the fixture does not create.
    env_.set("PATH", tools_.string()).set("HOME", (t_.root() / "nohome").string());
  }

  // The catalog with one entry, its runtime profile, and a detect run.
  void answers(const json& config, const std::string& detect_out, int exit = 0,
               std::string runner = "workflow") {
    // `runner` becomes the profile's runnerKind, which lets a test ask for a kind that the
    // preflight does not support.
    json profile = {{"runnerKind", runner}, {"config", config}, {"workflow", json::object()}};
    // The catalog offers only "codex", so any other agent id tests the missing-agent path. `exit`
    // applies to the detect run alone.
    set_rules({FakeAgent::rule({"catalog"}, R"([{"agentId":"codex"}])"),
               FakeAgent::rule({"runtime-profile"}, profile.dump()),
               FakeAgent::rule({"profile", "detect"}, detect_out, exit)});
  }
  base::Result<AgentPreflight> preflight(const std::string& agent = "codex") {
    return agent_preflight_blocking(t_.app(), agent, "http://127.0.0.1:1", "tok");
  }
  // Events add up over the runs of one test, which is why a later run is checked at a later index
  // or through back().
  std::vector<json> contexts() { return testing::diagnostic_events(t_); }

  // Initialised from the base fixture's t_, which is constructed earlier, so the path is ready
  // when SetUp creates the directory.
  fs::path tools_ = t_.root() / "tools";
  testing::ScopedEnv env_;
};

TEST_F(Preflight, InstalledAgentWithItsRequiredTools) {
  // The script must be executable to be run from PATH, and what it prints becomes ripgrep's
  // version. No node, npm or python is placed beside it.
  testing::put_file((tools_ / "rg").string(), "#!/bin/sh\necho ripgrep 14.1.0\n");
  fs::permissions(tools_ / "rg", fs::perms::owner_all);
  // The detect answer sits between unrelated lines and the run exits with 3; the verdict must
  // still be read from the JSON line.
  answers({{"requirements", {"Python3", " node ", "node", "rg", "docker", 7, ""}},
           {"agent", {{"version", "2.0.0"}}},
           {"installer", {{"minimumFreeBytes", 0}}}},
          "progress\n{\"status\":\"installed\",\"version\":\"1.5.0\"}\nstill working\n", 3);
  auto got = preflight();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->installed);
  EXPECT_EQ(got->currentVersion, "1.5.0");
  EXPECT_EQ(got->targetVersion, "2.0.0");
  EXPECT_EQ(got->runnerKind, "workflow");
  EXPECT_EQ(got->estimatedSpaceBytes, 0u);
  // With 0 bytes required, any known amount of free space is enough, so compatibility depends only
  // on whether the free space could be determined.
  EXPECT_EQ(got->diskCompatible, got->availableSpaceBytes.has_value());
  ASSERT_EQ(got->requiredTools.size(), 3u);
  EXPECT_EQ(got->requiredTools[2].tool.version, "ripgrep 14.1.0");
  // npm was not listed, yet requiring node brings its conflict along; the absent python adds none.
  EXPECT_THAT(codes(got->conflicts), ElementsAre("node_missing", "npm_missing"));
  EXPECT_THAT(codes(got->environment.conflicts), ElementsAre("node_missing", "npm_missing"));
  EXPECT_EQ(got->environment.requiredTools.size(), 3u);
  // A successful detection leaves no diagnostic event, even with conflicts and a non-zero exit.
  EXPECT_TRUE(contexts().empty());

  auto detect = calls_of("profile");
  ASSERT_EQ(detect.size(), 1u);
  EXPECT_EQ(detect[0]["argv"],
            json({fake_->path().string(), "profile", "--agent", "codex", "--operation", "detect"}));

  // Pins the field order of the serialised result, and that an unset nodeMinimumMajor is written
  // as null instead of being left out.
  const std::string text = base::strict::write(base::strict::to_value(*got));
  EXPECT_TRUE(text.starts_with(R"({"agentId":"codex","runnerKind":"workflow","installed":true,)"
                               R"("currentVersion":"1.5.0","targetVersion":"2.0.0",)"
                               R"("nodeMinimumMajor":null,"estimatedSpaceBytes":0,)"))
      << text;
}

TEST_F(Preflight, VerdictsThatRecordAContext) {
  // A broken agent is not installed, but its version is still reported. The preflight itself
  // succeeds and the problem goes to the diagnostics.
  answers(json::object(), "{\"status\":\"broken\",\"version\":\"0.9\",\"command\":\"codex\"}\n");
  auto broken = preflight();
  ASSERT_TRUE(broken) << broken.error().message();
  EXPECT_FALSE(broken->installed);
  EXPECT_EQ(broken->currentVersion, "0.9");
  // node is absent from PATH here too, but the empty config requires nothing, so its conflicts are
  // filtered out.
  EXPECT_TRUE(broken->conflicts.empty() && broken->environment.conflicts.empty());
  EXPECT_TRUE(broken->requiredTools.empty());
  ASSERT_EQ(contexts().size(), 1u);
  EXPECT_EQ(contexts()[0]["errorStage"], "probe");
  EXPECT_EQ(contexts()[0]["errorMessage"], "Agent 已找到，但版本探测失败");
  EXPECT_EQ(contexts()[0]["operation"], "preflight");

  // A blank version leaves the agent installed with no current version, and records no event: the
  // count below reaches 2 only through the next run.
  answers(json::object(), "{\"status\":\"installed\",\"version\":\"  \"}\n");
  auto blank = preflight();
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->installed);
  EXPECT_FALSE(blank->currentVersion);

  // Output without a verdict also succeeds, as "not installed", but under its own stage, and the
  // event's detail begins with the raw output.
  answers(json::object(), "nothing useful\n");
  auto none = preflight();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->installed || none->currentVersion);
  ASSERT_EQ(contexts().size(), 2u);
  EXPECT_EQ(contexts()[1]["errorStage"], "probe_response");
  EXPECT_TRUE(contexts()[1]["detail"].get<std::string>().starts_with(
      "nothing useful; runnerKind=workflow"));
}

TEST_F(Preflight, StepsThatStopThePreflight) {
  // An unsupported runner kind ends the preflight with an error, unlike the verdicts above.
  answers(json::object(), "", 0, "node");
  auto runner = preflight();
  ASSERT_FALSE(runner);
  EXPECT_EQ(runner.error().message(), "不支持的 Agent 运行能力：node");
  EXPECT_EQ(contexts().back()["errorStage"], "helper_prepare");

  // The rules set above still apply; the id is looked up in the catalog, which lacks it.
  auto missing = preflight("absent");
  EXPECT_EQ(missing.error().message(), "当前 Agent 不在服务目录中");
  EXPECT_EQ(contexts().back()["errorClass"], "profile_unavailable");
  EXPECT_EQ(contexts().back()["agentId"], "absent");
  // Both failures come before detection, so no detect run was started.
  EXPECT_TRUE(calls_of("profile").empty());
}

}  // namespace
}  // namespace tavrin::agent_environment
