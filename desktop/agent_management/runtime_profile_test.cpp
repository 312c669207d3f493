// Runtime profiles and profile runs: the reader and the merge as tables,
// the runtime-profile and profile children against the recording fake
// tavrin-agent (which also stands in for the task daemon's state reads).

#include "desktop/agent_management/runtime_profile.h"

#include <gtest/gtest.h>

#include "testing/desktop/fake_agent_fixture.h"
#include "desktop/desktop_shell/app_config.h"
#include "testing/scoped_env.h"
#include "testing/stand_in.h"

namespace tavrin::agent_management {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeAgent;

// The reader takes one JSON object and nothing after it, though blanks around it are fine. Null is
// accepted for workflow and cachePath but refused for configured, runnerKind, configFiles and
// scripts. A key the reader knows may appear once only, while a repeat of one it does not know,
// here permissions, passes.
TEST(RuntimeProfileReader, Cases) {
  struct Case {
    const char* name;
    const char* in;
    bool ok;
  } cases[] = {
      {"empty object", " {} \n", true},
      {"all keys",
       R"({"configured":true,"runnerKind":"workflow","capabilities":{"a":1},)"
       R"("config":{},"permissions":[1],"configFiles":[{}],"scripts":[1,"x"],)"
       R"("workflow":{"steps":[]},"cachePath":"/c"})",
       true},
      {"null workflow and cache path", R"({"workflow":null,"cachePath":null})", true},
      {"null configured", R"({"configured":null})", false},
      {"null runner kind", R"({"runnerKind":null})", false},
      {"null config files", R"({"configFiles":null})", false},
      {"null scripts", R"({"scripts":null})", false},
      {"repeated key", R"({"config":{},"config":{}})", false},
      {"repeated unknown key", R"({"permissions":1,"permissions":2})", true},
      {"an array", "[]", false},
      {"trailing text", "{} x", false},
      {"nothing", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_runtime_profile(c.in);
    EXPECT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message());
  }
  // An answer without configured counts as configured, so only an explicit false turns an Agent
  // off. Absent JSON fields stay null and absent optionals stay empty, which lets the later checks
  // tell them from an empty object.
  auto absent = read_runtime_profile("{}");
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->configured);
  EXPECT_TRUE(absent->capabilities.is_null() && absent->config.is_null());
  EXPECT_FALSE(absent->workflow || absent->cachePath);
}

// The base sets capabilities, workflow and cachePath, and the answer leaves all three out, so old
// values that shine through the merge would fail here. The fields the answer cannot carry, such as
// iconKey and apiCheck, must come out as the base had them. The blanks in " workflow " survive
// both the reader and the merge; trimming is left to the checks that compare it.
TEST(RuntimeProfileMerge, AnswerReplacesItsSevenFieldsEvenWhenAbsent) {
  CatalogAgentProfile base = empty_runtime_profile_base("a");
  base.configAdapterId = "cfg";
  base.iconKey = "ic";
  base.apiCheck = json{{"u", 1}};
  base.configAdapter = json{2};
  base.capabilities = json{{"managedService", true}};
  base.workflow = json::object();
  base.cachePath = "/old";
  auto answer = read_runtime_profile(R"({"runnerKind":" workflow ","config":{"k":1}})");
  ASSERT_TRUE(answer);
  auto merged = merge_runtime_profile(base, *answer);
  EXPECT_EQ(merged.runnerKind, " workflow ");
  EXPECT_TRUE(merged.capabilities.is_null());
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the comma
  // inside the braces.
  EXPECT_EQ(merged.config, (json{{"k", 1}}));
  EXPECT_FALSE(merged.workflow || merged.cachePath);
  EXPECT_EQ(merged.agentId, "a");
  EXPECT_EQ(merged.platform, "macos-x86_64");
  EXPECT_EQ(merged.configAdapterId, "cfg");
  EXPECT_EQ(merged.iconKey, "ic");
  EXPECT_EQ(merged.apiCheck, base.apiCheck);
  EXPECT_EQ(merged.configAdapter, base.configAdapter);
}

// Agent and token go in with their blanks, since the request is a plain carrier. Everything else
// must keep its default, or a fetch would carry an account, session or permission profile nobody
// asked for.
TEST(RuntimeProfileRequest, OnlyTheThreeFieldsAreSet) {
  auto r = runtime_profile_request(" a ", "http://x", " t ");
  EXPECT_EQ(r.agent, " a ");
  EXPECT_EQ(r.platformApiUrl, "http://x");
  EXPECT_EQ(r.accessToken, " t ");
  EXPECT_EQ(r.action, AgentAction::kDetect);
  EXPECT_FALSE(r.removeUserData);
  EXPECT_TRUE(r.providers.empty());
  EXPECT_FALSE(r.accountId || r.deviceId || r.workingDirectory || r.sessionName || r.sessionId ||
               r.nativeSessionId || r.permissionProfile);
}

// Scripts the fake program's answers and reads back how it was called. Each test sets rules,
// fetches, then looks at the recorded argv, stdin and environment.
class ProfileChildren : public FakeAgentTest {
 protected:
  std::vector<json> profile_calls() { return calls_of("runtime-profile"); }

  // The profile goes out as one line of JSON, the way the child prints its answer.
  static json answer(const json& profile) {
    return FakeAgent::rule({"runtime-profile"}, profile.dump() + "\n");
  }

  // Agent and URL are fixed, so tests vary the operation and the token alone. The URL has blanks
  // on purpose, to show that it reaches the child as given.
  base::Result<CatalogAgentProfile> fetch(std::string_view op,
                                          std::optional<std::string> token = std::nullopt) {
    return server_runtime_profile(t_.app(), runtime_profile_request("a", " http://p ", token),
                                  empty_runtime_profile_base("a"), op);
  }
};

// Passes the completeness check, which wants a runner kind that is not blank and a config that is
// not null. The cachePath is there so that a test can see a value of the answer arrive.
const json kComplete = {
    {"runnerKind", "workflow"}, {"config", json::object()}, {"cachePath", "/c"}};

// The whole argv is compared, so an added, dropped or reordered argument fails. Other tests in
// this fixture index into this order: 11 is the installed version and 15 the operation.
TEST_F(ProfileChildren, RuntimeProfileChildGetsExactlyItsArguments) {
  set_rules({answer(kComplete)});
  auto got = fetch("detect");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->runnerKind, "workflow");
  EXPECT_EQ(got->cachePath, "/c");
  EXPECT_TRUE(got->capabilities.is_null());

  auto calls = profile_calls();
  ASSERT_EQ(calls.size(), 1u);
  // No recorded installation: an empty version, the flag still there.
  EXPECT_EQ(calls[0]["argv"],
            json({fake_->path().string(), "runtime-profile", "--api", " http://p ", "--agent", "a",
                  "--platform", "macos-x86_64", "--os-version", "14.1", "--agent-version", "",
                  "--arch", "x86_64", "--operation", "detect", "--refresh-if-missing"}));
  EXPECT_TRUE(calls[0]["stdin"].is_null());
  // A process whose pid equals its session id leads its own session, so the child is detached from
  // the session of the desktop.
  EXPECT_EQ(calls[0]["pid"], calls[0]["sid"]);
}

// The operation is matched exactly: "Install" and "install " with a trailing blank both fall back
// to the milder flag, yet are still passed on unchanged as the operation.
TEST_F(ProfileChildren, RefreshOnlyForExactInstallAndUpgrade) {
  set_rules({answer(kComplete)});
  const std::pair<const char*, const char*> cases[] = {{"install", "--refresh"},
                                                       {"upgrade", "--refresh"},
                                                       {"Install", "--refresh-if-missing"},
                                                       {"install ", "--refresh-if-missing"},
                                                       {"launchApp", "--refresh-if-missing"}};
  for (const auto& [op, flag] : cases) {
    SCOPED_TRACE(op);
    // The fake keeps adding to its record, so without this the second case would find two calls.
    fake_->clear_calls();
    ASSERT_TRUE(fetch(op));
    auto calls = profile_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["argv"].back(), flag);
    EXPECT_EQ(calls[0]["argv"][15], op);
  }
}

TEST_F(ProfileChildren, TokenOnlyInTheEnvironmentAndOnlyWhenNotBlank) {
  set_rules({answer(kComplete)});
  testing::ScopedEnv env;
  // A value set in the shell that runs the tests would otherwise be inherited by the child and
  // break the two checks that the variable is absent.
  env.unset("TAVRIN_ACCESS_TOKEN");
  ASSERT_TRUE(fetch("detect", " secret-token "));
  ASSERT_TRUE(fetch("detect", "   "));
  ASSERT_TRUE(fetch("detect"));
  auto calls = profile_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["env"]["TAVRIN_ACCESS_TOKEN"], " secret-token ");
  // Searched without the surrounding blanks, so a trimmed copy of the token in argv is caught too.
  EXPECT_EQ(calls[0]["argv"].dump().find("secret-token"), std::string::npos);
  EXPECT_FALSE(calls[1]["env"].contains("TAVRIN_ACCESS_TOKEN"));
  EXPECT_FALSE(calls[2]["env"].contains("TAVRIN_ACCESS_TOKEN"));

  // One of the desktop's own environment still reaches the child.
  env.set("TAVRIN_ACCESS_TOKEN", "inherited");
  fake_->clear_calls();
  // A blank token means that nothing is set, not that the variable is cleared, so the inherited
  // value stays.
  ASSERT_TRUE(fetch("detect", "  "));
  EXPECT_EQ(profile_calls()[0]["env"]["TAVRIN_ACCESS_TOKEN"], "inherited");
}

TEST_F(ProfileChildren, RecordedInstalledVersionIsPassed) {
  // The second argument is the stored snapshot value the fake hands out for the daemon's state.
  // Agent b is there to show that the version is picked by id.
  set_rules({answer(kComplete)}, {{"items",
                                   {{{"id", "a"}, {"status", "installed"}, {"version", "1.2.3"}},
                                    {{"id", "b"}, {"status", "installed"}, {"version", "9"}}}},
                                  {"updatedAt", 1}});
  ASSERT_TRUE(fetch("detect"));
  EXPECT_EQ(profile_calls()[0]["argv"][11], "1.2.3");
}

// The cases follow the order of the checks: exit code, JSON shape, configured, then completeness.
// A failed child yields a fixed summary, and the exact comparison proves that its stderr text is
// left out. For null config files the dump sorts its keys, so the text starts {"configFiles":null
// and the last letter of null is column 19, the place the message names.
TEST_F(ProfileChildren, FailuresOfTheRuntimeProfileChild) {
  struct Case {
    const char* name;
    json rule;
    std::string want;  // exact, or a prefix when it ends with "："
  } cases[] = {
      {"exit 1: the summary only",
       FakeAgent::rule({"runtime-profile"}, "", 1, "load published runtime profile: secret detail"),
       "获取 Agent 运行配置失败：安装程序返回错误"},
      {"not json", FakeAgent::rule({"runtime-profile"}, "nope"), "Agent 运行配置格式无效："},
      {"null config files", answer({{"runnerKind", "workflow"}, {"configFiles", nullptr}}),
       "Agent 运行配置格式无效：invalid type: null, expected a sequence at line 1 column 19"},
      {"not configured", answer({{"configured", false}}), "当前 Agent 没有配置 launchApp 方法"},
      {"blank runner kind", answer({{"runnerKind", " "}, {"config", json::object()}}),
       std::string(kRuntimeProfileIncomplete)},
      {"null config", answer({{"runnerKind", "workflow"}, {"config", nullptr}}),
       std::string(kRuntimeProfileIncomplete)},
      {"no config", answer({{"runnerKind", "workflow"}}), std::string(kRuntimeProfileIncomplete)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_rules({c.rule});
    // The operation shows up in the message for an Agent that is not configured, so it has to
    // match the table.
    auto got = fetch("launchApp");
    ASSERT_FALSE(got);
    const std::string& msg = got.error().message();
    // Wording after the full-width colon comes from the JSON parser, so a case ending there
    // compares the prefix only.
    if (c.want.ends_with("：")) {
      EXPECT_TRUE(msg.starts_with(c.want)) << msg;
    } else {
      EXPECT_EQ(msg, c.want);
    }
  }
}

// Both faults must be found before a child runs. A blank version is refused with no call recorded,
// so the child never sees an empty --os-version.
TEST_F(ProfileChildren, OsVersionAndProgramFailuresComeFirst) {
  set_rules({answer(kComplete)});
  t_.app().services().os_version = [] { return base::Result<std::string>("  "); };
  auto blank = fetch("detect");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "macOS 版本为空");
  EXPECT_TRUE(profile_calls().empty());

  // A usable version is put back first, so that the removed program is the only fault left to
  // report.
  t_.app().services().os_version = [] { return base::Result<std::string>("14"); };
  fs::remove(fake_->path());
  auto missing = fetch("detect");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "应用运行组件不可用，请重新下载 Tavrin。");
}

// The least that profile_command accepts when the id matches: a known runner kind and an object as
// config.
CatalogAgentProfile workflow_profile(std::string id, std::string runner = "workflow") {
  CatalogAgentProfile p = empty_runtime_profile_base(id);
  p.runnerKind = std::move(runner);
  p.config = json::object();
  return p;
}

// Ids and runner kinds are compared without their surrounding blanks but with their case: " a"
// matches "a ", while " Workflow" is refused. What is passed on stays untrimmed, so argv holds "
// a" and the error text shows the runner as it was given.
TEST_F(ProfileChildren, ProfileCommandChecksTheProfile) {
  struct Case {
    const char* name;
    std::string agent;
    CatalogAgentProfile profile;
    std::string want;  // empty: prepared
  } cases[] = {
      {"spaces around both", " a", workflow_profile("a ", " workflow\t"), ""},
      {"another Agent", "a", workflow_profile("b"), std::string(kProfileAgentMismatch)},
      {"capitalised runner", "a", workflow_profile("a", " Workflow"),
       "不支持的 Agent 运行能力： Workflow"},
      {"empty runner", "a", workflow_profile("a", ""), "不支持的 Agent 运行能力："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = profile_command(t_.app(), c.agent, "detect", c.profile);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->command.argv,
                (std::vector<std::string>{fake_->path().string(), "profile", "--agent", c.agent,
                                          "--operation", "detect"}));
      EXPECT_EQ(got->document, write_profile(c.profile));
      // Environment and working directory are left for the caller to fill in before the run.
      EXPECT_TRUE(got->command.set_env.empty());
      EXPECT_FALSE(got->command.cwd);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
  fs::remove(fake_->path());
  auto missing = profile_command(t_.app(), "a", "detect", workflow_profile("a"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "应用运行组件不可用，请重新下载 Tavrin。");
}

// A child that ran to its end is a result whatever its exit code, so code 1 comes back as a value
// with both streams. Callers must look at the status themselves.
TEST_F(ProfileChildren, ProfileRunFeedsTheDocumentAndReturnsAnyExit) {
  fake_->set_rules(json::array({FakeAgent::rule({"profile"}, "out\n", 1, "err\n")}));
  auto run = profile_command(t_.app(), "a", "detect", workflow_profile("a"));
  ASSERT_TRUE(run);
  run->command.cwd = t_.root().string();
  run->command.set_env.emplace_back("TAVRIN_SESSION_NAME", "n");
  // Only the command member is moved from; the document is a separate member and is still read
  // below.
  auto out = profile_command_output_with_timeout(std::move(run->command), run->document, 15);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->status.exited);
  EXPECT_EQ(out->status.code, 1);
  EXPECT_EQ(out->out, "out\n");
  EXPECT_EQ(out->err, "err\n");
  auto calls = fake_->calls();
  ASSERT_EQ(calls.size(), 1u);
  // The run adds one newline after the document, so the child can read it as a line.
  EXPECT_EQ(calls[0]["stdin"], run->document + "\n");
  EXPECT_EQ(calls[0]["pid"], calls[0]["sid"]);
  EXPECT_EQ(calls[0]["env"]["TAVRIN_SESSION_NAME"], "n");
}

// Three ways to fail, before the start, at the input and at the limit, each ending in the same
// description of the command. The PATH has an empty piece in the middle, which counts, hence
// pathEntries=3.
TEST_F(ProfileChildren, ProfileRunFailuresEndWithTheRunContext) {
  testing::ScopedEnv env;
  env.set("PATH", "/usr/bin::/bin");
  json slow = FakeAgent::rule({"profile"}, "");
  // Sleeps far beyond the one-second limit given below, so the timeout is certain.
  slow["sleepMs"] = 30000;
  fake_->set_rules(json::array({slow}));
  auto run = profile_command(t_.app(), "a b", "detect", workflow_profile("a b"));
  ASSERT_TRUE(run);
  // Arguments are joined by single spaces without quotes, so the Agent "a b" reads like two words.
  // An unset cwd is shown as inherited.
  const std::string context = "program=" + fake_->path().string() +
                              "; args=profile --agent a b --operation detect; cwd=<inherited>; "
                              "appVersion=" +
                              std::string(desktop_shell::kAppVersion) + "; pathEntries=3";
  EXPECT_EQ(profile_run_context(run->command), context);

  // The command is not moved here, because the two cases below start from it again.
  auto timed_out = profile_command_output_with_timeout(run->command, run->document, 1);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(
      timed_out.error().message().starts_with("等待 Agent 运行组件失败：Agent probe timed out"))
      << timed_out.error().message();
  EXPECT_TRUE(timed_out.error().message().ends_with("; " + context));

  // Without a pipe there is nowhere to write the document, which is reported as its own error and
  // not as a timeout.
  base::SpawnOptions no_pipe = run->command;
  no_pipe.in = base::Stdio::null();
  auto no_input = profile_command_output_with_timeout(no_pipe, run->document, 5);
  ASSERT_FALSE(no_input);
  EXPECT_EQ(no_input.error().message(), std::string(kProfileInputUnavailable) + "; " + context);

  // The context names the program, which differs now, so only its tail is compared.
  base::SpawnOptions absent = run->command;
  absent.argv[0] = (t_.root() / "no-such-program").string();
  auto not_started = profile_command_output_with_timeout(absent, run->document, 5);
  ASSERT_FALSE(not_started);
  EXPECT_TRUE(not_started.error().message().starts_with("启动 Agent 运行组件失败："))
      << not_started.error().message();
  EXPECT_TRUE(not_started.error().message().ends_with("pathEntries=3"));
}

// The child never reads, so a plain blocking write of 300 KiB would stall once the pipe is full
// and never reach the wait. The one-second limit therefore has to cover the writing as well.
TEST_F(ProfileChildren, ProfileRunToAChildThatNeverReadsEndsAtItsLimit) {
  // The document is more than a pipe holds.
  testing::StandIn child(t_.root() / "stand-in", "exec sleep 60");
  base::SpawnOptions command;
  command.argv = {child.path().string()};
  command.in = base::Stdio::pipe();
  // The second function ends the child, which would free a call stuck on the full pipe.
  auto out = testing::returned(
      [&] {
        return profile_command_output_with_timeout(command, std::string(300 * 1024, 'd'), 1);
      },
      [&] { child.end(); });
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with("等待 Agent 运行组件失败：Agent probe timed out"))
      << out.error().message();
}

// The count is the number of colons plus one: an empty PATH gives 1 and ":a:" gives 3. Only an
// unset PATH gives 0, which keeps the two apart in an error text.
TEST(ProfileRunContext, PathEntriesCountEmptyPieces) {
  testing::ScopedEnv env;
  env.set("PATH", "");
  EXPECT_EQ(path_entry_count(), 1u);
  env.set("PATH", ":a:");
  EXPECT_EQ(path_entry_count(), 3u);
  env.unset("PATH");
  EXPECT_EQ(path_entry_count(), 0u);
}

}  // namespace
}  // namespace tavrin::agent_management
