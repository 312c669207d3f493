// The workflow engine over real scripts: candidate order, retries, the two
// kinds of time limit, passing over failed steps, recovery through the fake
// platform, and the profile entry's detection result.

#include "internal/agentjob/workflow.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/agentjob/plan_builder_test.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "testing/fake_platform_api.h"
#include "testing/scoped_env.h"
#include "testing/temp_home.h"

namespace tavrin::agentjob {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace test;
using testing::FakePlatformApi;
using testing::Reply;

// Gives each test a home directory, an order file and a captured log of its own. Scripts made by
// noting() leave a trace in the order file, so a test reads what ran, how often and in which order
// from order(), while run() sends the plan through runWorkflowPlan with the request_ and digest_
// the fixture keeps.
class WorkflowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_.root() + "/tmp");
    env_.set("TMPDIR", home_.root() + "/tmp");
    order_ = home_.root() + "/order";
    env_.set("ORDER", order_);
  }
  // A script that notes its id in the order file and exits with `code`.
  pc::RuntimeScript noting(const std::string& id, int code, const std::string& extra = "") {
    // The id is noted before extra runs, so a script stopped in the middle of extra still counts
    // as started. noting("slow", 0, "sleep 30\n") notes slow, sleeps and would then exit 0.
    return shell_script(
        id, "echo " + id + " >> \"$ORDER\"\n" + extra + "exit " + std::to_string(code) + "\n");
  }
  std::string order() {
    // A file that does not exist gives an empty text, which the tests read as no noting script
    // having run.
    auto r = base::read_file_if_exists(order_, 1 << 16);
    return r && *r ? **r : "";
  }
  base::Result<void> run(const RuntimeExecutionPlan& plan, std::string proxy = "") {
    return runWorkflowPlan(base::Context::background(), proxy, &log_, request_, plan, &digest_);
  }

  testing::TempHome home_;
  testing::ScopedEnv env_;
  std::string order_;
  std::shared_ptr<base::CaptureHandler> capture_ = std::make_shared<base::CaptureHandler>();
  base::Logger log_{capture_};
  RunRequest request_{.agentId = "demo", .operation = "install"};
  std::string digest_;
};

// Five methods are listed but three can run: the one with a blank script id and the one whose
// script is not in the plan drop out without an error, although their index 0 would put them
// first.
TEST_F(WorkflowTest, CandidatesRunByMethodIndexKeepingListOrder) {
  auto a = noting("a", 1), b = noting("b", 1), c = noting("c", 0);
  auto plan =
      workflow_plan("install",
                    {action("act", "demo.install",
                            {method("m5", 5, "c"), method("m1a", 1, "a"), method("m1b", 1, "b"),
                             method("blank", 0, " "), method("unpublished", 0, "zzz")})},
                    {step("act")}, {a, b, c});
  ASSERT_TRUE(run(plan));
  // a and b share index 1 and keep their list order; c has index 5 and comes last although it is
  // listed first.
  EXPECT_EQ(order(), "a\nb\nc\n");
  EXPECT_EQ(digest_, c.sha256);
  auto started = records_named(*capture_, "workflow action method started");
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(attr(started[0], "methodNumber"), "1");
  EXPECT_EQ(attr(started[0], "methodCount"), "3");
  EXPECT_EQ(attr(started[0], "operation"), "install");
}

// A retry count of 2 means two attempts after the first, so the script runs three times before its
// method counts as failed.
TEST_F(WorkflowTest, RetriesThenTheNextCandidate) {
  auto a = noting("a", 1);
  auto plan = workflow_plan("install", {action("act", "demo.install", {method("m", 0, "a", 2)})},
                            {step("act")}, {a});
  auto r = run(plan);
  ASSERT_FALSE(r);
  EXPECT_EQ(order(), "a\na\na\n");
  EXPECT_EQ(records_named(*capture_, "workflow action method retrying").size(), 2u);
  auto failed = records_named(*capture_, "workflow action method failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(attr(failed[0], "willTryNext"), "false");
  EXPECT_EQ(r.error().message(),
            "workflow action demo.install failed: Agent 脚本 a 执行失败: exit status 1");
}

// A count of -1 rejects the method before its script starts, but the next method still gets its
// turn. As b fails too, both errors appear, one per line in candidate order.
TEST_F(WorkflowTest, ANegativeRetryCountIsAFailedCandidateWithAnError) {
  auto a = noting("a", 0), b = noting("b", 1);
  auto plan = workflow_plan(
      "install", {action("act", "demo.install", {method("neg", 0, "a", -1), method("m", 1, "b")})},
      {step("act")}, {a, b});
  auto r = run(plan);
  ASSERT_FALSE(r);
  EXPECT_EQ(order(), "b\n");  // the negative one never ran
  EXPECT_EQ(r.error().message(),
            "workflow action demo.install failed: workflow action method \"neg\" has an invalid "
            "retry count -1\nAgent 脚本 b 执行失败: exit status 1");
}

// The first plan gives the method one retry and a limit of 1 second: each attempt is ended during
// the sleep of 30, so slow is noted twice and the step fails in the ordinary way. The second moves
// the limit to the step, where running out interrupts the run.
TEST_F(WorkflowTest, MethodTimeoutIsRetriedAndStepTimeoutEndsTheRun) {
  auto slow = noting("slow", 0, "sleep 30\n");
  auto plan =
      workflow_plan("install", {action("act", "demo.install", {method("m", 0, "slow", 1, 1)})},
                    {step("act")}, {slow});
  auto r = run(plan);
  ASSERT_FALSE(r);
  EXPECT_EQ(order(), "slow\nslow\n");
  EXPECT_EQ(r.error().message(),
            "workflow action demo.install failed: Agent 脚本 slow 执行失败: signal: terminated\n"
            "context deadline exceeded");
  auto retry = records_named(*capture_, "workflow action method retrying");
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(attr(retry[0], "timedOut"), "true");

  // A step limit ends the run even when the step may be passed over.
  fs::remove(order_);
  auto after = noting("after", 0);
  // The step may be passed over and a second step waits behind it; neither lets the run go on once
  // the step limit of 1 second is reached.
  auto plan2 =
      workflow_plan("install",
                    {action("act", "demo.install", {method("m", 0, "slow")}),
                     action("next", "demo.verify", {method("n", 0, "after")})},
                    {step("act", /*continue_on_failure=*/true, false, /*timeout=*/1), step("next")},
                    {slow, after});
  auto r2 = run(plan2);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(),
            "workflow action demo.install interrupted: context deadline exceeded");
  EXPECT_TRUE(r2.error().is(base::ErrorKind::kDeadline));
  EXPECT_EQ(order(), "slow\n");
  EXPECT_EQ(records_named(*capture_, "workflow action method interrupted").size(), 1u);
}

// Published limits too long for the clock are as good as none.
TEST_F(WorkflowTest, HugeTimeLimitsNeverPass) {
  auto a = noting("a", 0);
  // In nanoseconds 9223372036 s still fits a signed 64-bit count, whose largest value is
  // 9223372036854775807; one second more does not, and INT64_MAX is far beyond. The first value
  // fits by itself yet leaves less than a second for a current time to be added.
  for (std::int64_t seconds : {std::int64_t{9223372036}, std::int64_t{9223372037}, INT64_MAX}) {
    SCOPED_TRACE(seconds);
    fs::remove(order_);
    auto plan =
        workflow_plan("install", {action("act", "demo.install", {method("m", 0, "a", 0, seconds)})},
                      {step("act", false, false, seconds)}, {a});
    auto r = run(plan);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(order(), "a\n");
  }
}

TEST_F(WorkflowTest, PassedOverStepsStillFailTheRun) {
  auto bad = noting("bad", 1), good = noting("good", 0);
  // No action is called good, so if this disabled step were looked up the error would gain a line
  // about it; its absence shows that disabled steps are skipped beforehand.
  auto disabled = step("good");
  disabled.enabled = false;
  auto off_action = action("off", "demo.off", {method("o", 0, "good")});
  off_action.enabled = false;
  auto plan =
      workflow_plan("install",
                    {action("first", "demo.install", {method("m", 0, "bad")}),
                     action("second", "demo.verify", {method("n", 0, "good")}),
                     action("empty", "demo.empty", {method("e", 0, "missing")}), off_action},
                    {step("first", true), disabled, step("second"), step("empty", true),
                     step("off", true), step("nosuch", true)},
                    {bad, good});
  auto r = run(plan);
  ASSERT_FALSE(r);
  EXPECT_EQ(order(), "bad\ngood\n");
  // The four errors keep step order. An action that cannot be used is named by its id, as in off,
  // while one that was tried or had no method is named by its key, as in demo.empty.
  EXPECT_EQ(r.error().message(),
            "workflow action demo.install failed: Agent 脚本 bad 执行失败: exit status 1\n"
            "workflow action demo.empty has no method for platform macos-x86_64\n"
            "workflow action off is unavailable\n"
            "workflow action nosuch is unavailable");
}

// The method asks for the proxy in both runs, the workflow only in the second. Each run appends
// its value and a bar, so the first leaves an empty field and the second the address, with the
// blanks around it trimmed.
TEST_F(WorkflowTest, ProxyOnlyWhenWorkflowAndMethodAskForIt) {
  const std::string out = home_.root() + "/proxy";
  auto s = shell_script("p", "printf '%s|' \"$TAVRIN_PROXY_URL\" >> '" + out + "'\n");
  auto m = method("m", 0, "p");
  m.useProxy = true;
  auto plan = workflow_plan("install", {action("act", "demo.install", {m})}, {step("act")}, {s});
  ASSERT_TRUE(run(plan, " http://127.0.0.1:9 "));
  plan.workflow->requiresProxy = true;
  ASSERT_TRUE(run(plan, " http://127.0.0.1:9 "));
  EXPECT_EQ(*base::read_file(out, 100), "|http://127.0.0.1:9|");
}

// The suffix prepare-node is a known operation and replaces install for the first script in both
// variables. custom is not known, so the second script falls back to install; it also receives the
// first script's STATUS as TAVRIN_RESULT_STATUS.
TEST_F(WorkflowTest, ActionOperationsAndResultsAcrossSteps) {
  const std::string out = home_.root() + "/ops";
  auto first = shell_script("one",
                            "echo STATUS=installed > \"$TAVRIN_RESULT_FILE\"\n"
                            "echo \"$TAVRIN_ACTION_OPERATION $TAVRIN_OPERATION\" >> '" +
                                out + "'\n");
  auto second = shell_script(
      "two", "echo \"$TAVRIN_ACTION_OPERATION $TAVRIN_RESULT_STATUS\" >> '" + out + "'\n");
  auto plan = workflow_plan("install",
                            {action("a", "demo.prepare-node", {method("m", 0, "one")}),
                             action("b", "demo.custom", {method("n", 0, "two")})},
                            {step("a"), step("b")}, {first, second});
  ASSERT_TRUE(run(plan));
  EXPECT_EQ(*base::read_file(out, 100), "prepare-node prepare-node\ninstall installed\n");
  EXPECT_EQ(ActionOperation("x.start-session", "op"), "start-session");
  // Without a dot there is no suffix to look at, and the match is case-sensitive, so both this
  // call and the next give the fallback.
  EXPECT_EQ(ActionOperation("start-session", "op"), "op");
  EXPECT_EQ(ActionOperation("x.Detect", "op"), "op");
}

TEST_F(WorkflowTest, ARestartRequestEndsTheRunAtOnce) {
  // The script itself exits 0; the line in its result file is what turns the end of the step into
  // a restart request.
  auto reboot = shell_script("r", "echo TAVRIN_REBOOT_REQUIRED=true > \"$TAVRIN_RESULT_FILE\"\n");
  auto after = noting("after", 0);
  auto plan = workflow_plan("install",
                            {action("a", "demo.install", {method("m", 0, "r")}),
                             action("b", "demo.verify", {method("n", 0, "after")})},
                            {step("a", true), step("b")}, {reboot, after});
  auto r = run(plan);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrorKind::kRestartRequired));
  EXPECT_EQ(order(), "");
}

// A session's Agent that the user ended with Ctrl-C has ended as asked:
// the run stops there, without a retry or another method.
TEST_F(WorkflowTest, ASessionScriptEndedOnTheInterruptEndsTheRun) {
  request_.operation = "start";
  struct Case {
    const char* name;
    std::string end;
    bool interrupted;
    std::string order;
  } cases[] = {
      {"the interrupt signal", "kill -INT $$\n", true, "a\n"},
      {"a shell's 130", "exit 130\n", true, "a\n"},
      {"another failure", "exit 3\n", false, "a\na\nb\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(order_);
    auto a = shell_script("a", "echo a >> \"$ORDER\"\n" + c.end);
    auto b = noting("b", 0);
    // The method m may be retried once and n stands behind it, so an ordinary failure gives a, a,
    // b, and a missing second a shows that an interrupt cuts both off.
    auto plan = workflow_plan(
        "start",
        {action("act", "demo.start-session", {method("m", 0, "a", 1), method("n", 1, "b")})},
        {step("act")}, {a, b});
    auto r = run(plan);
    EXPECT_EQ(order(), c.order);
    // In the third case b succeeds and r holds no error, so !r has to be tested before error() is
    // called.
    EXPECT_EQ(!r && isInterruptedSessionScript(r.error()), c.interrupted);
  }
}

TEST_F(WorkflowTest, DetectionResult) {
  struct Case {
    const char* name;
    std::string results;
    std::string want_out, want_error;
  };
  // STATUS is trimmed but compared with its case, unlike the operation name; a path or version the
  // script did not give is left out of the JSON rather than written empty.
  const Case cases[] = {
      {"blanks around", "STATUS= installed \nCOMMAND_PATH=/bin/demo\nVERSION=1.0\n",
       R"({"status":"installed","path":"/bin/demo","version":"1.0"})"
       "\n",
       ""},
      {"not installed", "STATUS=not_installed\n",
       R"({"status":"not_installed"})"
       "\n",
       ""},
      {"capital", "STATUS=Installed\n", "", "检测工作流没有返回有效的 STATUS 结果"},
      {"none", "", "", "检测工作流没有返回有效的 STATUS 结果"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = shell_script("d", "printf '" + c.results + "' > \"$TAVRIN_RESULT_FILE\"\n");
    auto plan = workflow_plan("detect", {action("a", "demo.detect", {method("m", 0, "d")})},
                              {step("a")}, {s});
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto r = RunRuntimePlan(base::Context::background(), "demo", " Detect ", "", &log_, plan,
                            nullptr, fds[1]);
    ::close(fds[1]);
    // The write end has to be closed by now, or read_all would wait for an end of file that never
    // comes.
    auto out = base::read_all(fds[0], 4096);
    ::close(fds[0]);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*out, c.want_out);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want_error);
      EXPECT_EQ(*out, "");
    }
  }
  RuntimeExecutionPlan not_workflow;
  not_workflow.runnerKind = "script";
  EXPECT_EQ(RunRuntimePlan(base::Context::background(), "demo", "detect", "", &log_, not_workflow)
                .error()
                .message(),
            "lifecycle execution requires a published workflow");
  // The plan is wrong here too, so the text shows that a blank Agent id is refused before the plan
  // is looked at.
  EXPECT_EQ(RunRuntimePlan(base::Context::background(), " ", "detect", "", &log_, not_workflow)
                .error()
                .message(),
            "Agent ID and operation are required");
  auto empty = workflow_plan("install", {}, {}, {});
  EXPECT_EQ(run(empty).error().message(), "published workflow install has no executable steps");
}

TEST_F(WorkflowTest, PlanDecodingIgnoresExtraKeys) {
  auto s = shell_script("d", "true\n");
  auto plan = workflow_plan("detect", {action("a", "demo.detect", {method("m", 0, "d")})},
                            {step("a")}, {s});
  json::Value v = encode(plan);
  v["agentId"] = "demo";
  v["cachePath"] = "/x";
  v["RUNNERKIND"] = "workflow";
  auto back = DecodeExecutionPlan(v);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(json::marshal(encode(*back)), json::marshal(encode(plan)));
}

// The plan's form member by member, and Go's texts for a plan that does not
// read.
TEST(ExecutionPlanJson, FormAndDecodeErrors) {
  EXPECT_EQ(json::marshal(encode(RuntimeExecutionPlan{})), R"({"runnerKind":"","config":null})");
  const std::string full =
      R"({"runnerKind":"workflow","capabilities":{"c":1},"config":{"k":"v"},"permissions":[],)"
      R"("configFiles":[{"logicalPath":"l","format":"json","operation":"merge","content":"",)"
      R"("mode":384}],"scripts":[{"scriptId":"s","platforms":[],"interpreter":"sh",)"
      R"("content":"true","sha256":"h","signature":""}],"workflow":{"workflowId":"w",)"
      R"("workflowKey":"k","operation":"detect","platform":"macos","priority":0,)"
      R"("isDefault":false,"enabled":true,"revision":1,"actions":[],"steps":[],)"
      R"("requiresProxy":false}})";
  auto back = DecodeExecutionPlan(json::Value::parse(full));
  ASSERT_TRUE(back) << back.error().message();
  // Byte for byte the same text, so the order of members counts, and so do values such as an empty
  // signature or a false isDefault, which must not be dropped.
  EXPECT_EQ(json::marshal(encode(*back)), full);

  struct Case {
    const char* name;
    const char* doc;
    const char* want;
  };
  // A member of the wrong kind is reported with its struct and field, and the innermost struct is
  // the one named, as in RuntimeConfigFile.mode. A whole script or workflow of the wrong kind is
  // reported by its type only.
  const Case cases[] = {
      {"not an object", "1",
       "json: cannot unmarshal number into Go value of type platform.RuntimeExecutionPlan"},
      {"runner kind", R"({"runnerKind":[]})",
       "json: cannot unmarshal array into Go struct field RuntimeExecutionPlan.runnerKind of "
       "type string"},
      {"files not a list", R"({"configFiles":{}})",
       "json: cannot unmarshal object into Go struct field RuntimeExecutionPlan.configFiles of "
       "type []platformclient.RuntimeConfigFile"},
      {"inside a file", R"({"configFiles":[{"mode":"x"}]})",
       "json: cannot unmarshal string into Go struct field RuntimeConfigFile.mode of type int"},
      {"a script not an object", R"({"scripts":[5]})",
       "json: cannot unmarshal number into Go value of type platformclient.RuntimeScript"},
      {"workflow not an object", R"({"workflow":"w"})",
       "json: cannot unmarshal string into Go value of type platformclient.RuntimeWorkflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeExecutionPlan(json::Value::parse(c.doc));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// Recovery conversations with the fake platform.
class RecoveryTest : public WorkflowTest {
 protected:
  void SetUp() override {
    WorkflowTest::SetUp();
    auto f = FakePlatformApi::start({.token = "tok"});
    ASSERT_TRUE(f);
    fake_ = std::move(*f);
    ASSERT_TRUE(fake_->load("platform"));
    request_.apiUrl = fake_->base_url();
    request_.accessToken = " tok ";
    request_.deviceId = "device-1";
  }
  static Reply answer(const std::string& turn, json::Value plan) {
    // The slash in the run id lets the tests see whether it is escaped when it becomes part of a
    // request path.
    return Reply::json(200, json::marshal(json::Value{
                                {"runId", "run/1"}, {"turn", std::stoi(turn)}, {"result", plan}}));
  }
  static json::Value script_plan(const std::vector<std::string>& scripts) {
    json::Value steps = json::Value::array();
    for (const auto& s : scripts) steps.push_back({{"interpreter", "shell"}, {"script", s}});
    return {{"schemaVersion", 1},
            {"status", "running"},
            {"execution", {{"runner", "script-v1"}, {"steps", steps}}}};
  }
  // The only method exits 1, so the run's outcome depends on recovery. The two flags are the
  // step's and the action's permission, set apart so that a test can withhold one.
  RuntimeExecutionPlan failing_plan(bool step_ai, bool action_ai) {
    auto bad = noting("bad", 1);
    auto act = action("act", "demo.install", {method("m", 0, "bad")});
    act.aiEnabled = action_ai;
    act.aiPromptTemplate = "fix it";
    return workflow_plan("install", {act}, {step("act", false, step_ai)}, {bad});
  }
  json::Value body(const testing::RecordedRequest& r) { return *json::decode_all(r.body); }

  std::unique_ptr<FakePlatformApi> fake_;
};

// The failed step posts a start, runs the script of turn 1, submits its result and is told
// completed, which counts as the step's success.
TEST_F(RecoveryTest, ACompletedTurnRecoversTheStep) {
  fake_->set_ai_answers({answer("1", script_plan({"echo fixing >> \"$ORDER\""})),
                         answer("2", {{"schemaVersion", 1}, {"status", "completed"}})});
  ASSERT_TRUE(run(failing_plan(true, true)));
  EXPECT_EQ(order(), "bad\nfixing\n");
  auto start = fake_->requests_ending("/v1/agent-actions/ai/start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].header("Authorization"), "Bearer tok");
  json::Value sent = body(start[0]);
  EXPECT_EQ(sent["deviceId"], "device-1");
  EXPECT_EQ(sent["actionId"], "act");
  EXPECT_EQ(sent["environment"]["platform"], "macos-x86_64");
  EXPECT_EQ(sent["environment"]["actionPrompt"], "fix it");
  EXPECT_EQ(sent["environment"]["staticError"],
            "workflow action demo.install failed: Agent 脚本 bad 执行失败: exit status 1");
  // run/1 appears as run%2F1, a single path segment.
  auto submit = fake_->requests_ending("/v1/agent-actions/ai/run%2F1/result");
  ASSERT_EQ(submit.size(), 1u);
  json::Value result = body(submit[0]);
  EXPECT_EQ(result["turn"], 1);
  EXPECT_EQ(result["result"]["ok"], true);
  EXPECT_EQ(result["result"]["steps"][0]["ok"], true);
  EXPECT_EQ(result["execution"]["runner"], "script-v1");
}

TEST_F(RecoveryTest, FailedTurnsAccumulateIntoTheStepsError) {
  json::Value thirteen = script_plan(std::vector<std::string>(13, "true"));
  // Three answers, three ways to fail: a script that exits 4 after printing one, a plan of 13
  // steps that is refused, and a final status of failed. Each adds a line below the step's own
  // error, in the order of turns.
  fake_->set_ai_answers({answer("1", script_plan({"echo one; exit 4"})), answer("2", thirteen),
                         answer("3", {{"schemaVersion", 1},
                                      {"status", "failed"},
                                      {"diagnosis", {{"code", "x"}, {"summary", "gave up"}}}})});
  auto r = run(failing_plan(true, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "workflow action demo.install failed: Agent 脚本 bad 执行失败: exit status 1\n"
            "AI script failed: exit status 4: one\n"
            "AI 安装方案执行器不受支持\n"
            "gave up");
  auto submits = fake_->requests_ending("/result");
  ASSERT_EQ(submits.size(), 2u);
  EXPECT_EQ(body(submits[0])["result"]["steps"][0]["error"],
            "AI script failed: exit status 4: one");
  // The 13 steps are refused as a whole: none ran, so no step is listed and the error stands on
  // the result itself.
  EXPECT_EQ(body(submits[1])["result"]["steps"].size(), 0u);
  EXPECT_EQ(body(submits[1])["result"]["error"], "AI 安装方案执行器不受支持");
}

TEST_F(RecoveryTest, NotAttemptedWithoutPermissionOrToken) {
  fake_->set_ai_answer(answer("1", {{"schemaVersion", 1}, {"status", "completed"}}));
  EXPECT_FALSE(run(failing_plan(true, false)));  // the action does not allow it
  request_.accessToken = " ";
  EXPECT_FALSE(run(failing_plan(true, true)));  // no token
  EXPECT_TRUE(fake_->requests_ending("/start").empty());
}

TEST_F(RecoveryTest, RecoveryIsStickyWithinARun) {
  fake_->set_ai_answer(answer("1", {{"schemaVersion", 1}, {"status", "completed"}}));
  auto bad = noting("bad", 1);
  auto first = action("one", "demo.install", {method("m", 0, "bad")});
  auto second = action("two", "demo.verify", {method("n", 0, "bad")});
  first.aiEnabled = second.aiEnabled = true;
  // Only step one allows recovery. Step two gets it because step one went there before, so the run
  // succeeds and two conversations are started; without that it would fail with bad's exit 1.
  auto plan =
      workflow_plan("install", {first, second}, {step("one", false, true), step("two")}, {bad});
  ASSERT_TRUE(run(plan));
  EXPECT_EQ(fake_->requests_ending("/start").size(), 2u);
}

TEST_F(RecoveryTest, StartFailures) {
  // The status is 200, but the run id and the plan are missing, which counts as a failed start;
  // its text is added below the step's error.
  fake_->set_ai_answer(Reply::json(200, R"({"turn":1})"));
  auto r = run(failing_plan(true, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "workflow action demo.install failed: Agent 脚本 bad 执行失败: exit status 1\n"
            "AI action fallback start failed: platform API returned an incomplete AI action plan");
}

}  // namespace
}  // namespace tavrin::agentjob
