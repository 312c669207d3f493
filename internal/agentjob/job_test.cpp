// The job driver against the fake platform API with real scripts: the
// install session in order, the reports after success, failure, reboot,
// cancellation and exceptions, the interrupted-attempt report, uninstall
// reports, and a workflow that downloads through the install proxy and the
// fake worker.

#include "internal/agentjob/job.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agentjob/plan_builder_test.h"
#include "internal/agentjob/script_runner.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/netio.h"
#include "testing/eventually.h"
#include "testing/fake_platform_api.h"
#include "testing/http_server.h"
#include "testing/install_worker_fixture.h"
#include "testing/lifecycle_plans.h"
#include "testing/scoped_env.h"
#include "testing/temp_home.h"

namespace tavrin::agentjob {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::attr;
using test::records_named;
using testing::FakePlatformApi;
using testing::Reply;
using Json = FakePlatformApi::Json;

// The fake is started with this as its accepted account token, and request() sends the same one,
// so the two have to agree.
constexpr const char* kToken = "account-token";

// Each test gets its own home, environment, fake API and log. publish() and seams_ set the scene,
// run() drives the job, and the fake's recorded requests, phases_ and capture_ show what it did.
class JobTest : public ::testing::Test {
 protected:
  // Some tests call this again by hand to start over. That replaces the fake, and with it the
  // recorded requests and overridden replies, but leaves the contents of capture_, seams_ and
  // phases_ as they are.
  void SetUp() override {
    home_.apply();
    fs::create_directories(home_.root() + "/tmp");
    env_.set("TMPDIR", home_.root() + "/tmp");
    // A proxy variable from the caller's shell could send requests meant for the loopback fake
    // elsewhere, and a catalog directory set there would be used for the catalog cache in place of
    // the default path.
    for (const char* v : {"LOCALAPPDATA", "TAVRIN_CATALOG_CACHE", "HTTP_PROXY", "http_proxy",
                          "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
      env_.unset(v);
    }
    auto api = FakePlatformApi::start({kToken});
    ASSERT_TRUE(api) << api.error().message();
    fake_ = std::move(*api);
    ASSERT_TRUE(fake_->load("platform"));
    fake_->set_catalog(Json::array({FakePlatformApi::sample_catalog_entry("demo")}));
    fake_->set_offerings("demo",
                         Json::array({FakePlatformApi::sample_offering("demo", "install"),
                                      FakePlatformApi::sample_offering("demo", "upgrade")}));
    publish("install", "exit 0\n");
  }

  // The Agent's published configuration: one workflow per operation, each
  // running a script of its own.
  void publish(std::vector<std::pair<std::string, std::string>> scripts, bool proxy = false) {
    // Supplies only the frame: its workflows and scripts are emptied below and refilled with one
    // pair per entry.
    Json config = testing::one_step_runtime_config("install", "", proxy);
    config["workflows"] = Json::array();
    config["scripts"] = Json::array();
    for (const auto& [op, content] : scripts) {
      Json wf = testing::one_step_runtime_config(op, content, proxy)["workflows"][0];
      // Method and script must carry the same id. With install and upgrade published these are
      // "s-install" and "s-upgrade", so each workflow finds its own content.
      wf["actions"][0]["methods"][0]["scriptId"] = "s-" + op;
      config["workflows"].push_back(wf);
      Json script = testing::lifecycle_script(content);
      script["scriptId"] = "s-" + op;
      config["scripts"].push_back(script);
      // Kept so that a test can compare an attempt's installerSha256 with the script it published.
      // Publishing an operation again replaces its digest.
      digests_[op] = base::sha256_hex(content);
    }
    fake_->set_runtime_config("demo", config, "");
  }
  // Replaces the whole configuration, so workflows published earlier are gone from it, the one
  // from SetUp included.
  void publish(const std::string& operation, const std::string& script, bool proxy = false) {
    publish({{operation, script}}, proxy);
  }

  // A complete request whose single fields tests change. deviceId stays empty: an install then
  // takes the identity's device id, and an uninstall reports nothing.
  JobRequest request(const std::string& operation = "install") {
    JobRequest r;
    r.apiUrl = fake_->base_url();
    r.agentId = "demo";
    r.operation = operation;
    r.traceId = "trace-1";
    r.accessToken = kToken;
    r.accountId = "acct-1";
    return r;
  }

  // Replaces any progress callback in the request with one that records "phase:message". phases_
  // is not cleared here, so a test with several runs clears it before a run whose phases it
  // compares.
  JobOutcome run(JobRequest r, base::ContextPtr ctx = base::Context::background()) {
    r.progress = [this](std::string_view phase, std::string_view message) {
      std::lock_guard lock(mu_);
      phases_.push_back(std::string(phase) + ":" + std::string(message));
    };
    return agentjob::Run(ctx, std::move(r), &log_, seams_);
  }

  // The index counts from 0 over all matching requests since the fake started, earlier runs
  // included. Too few requests give a null value, so an expectation on one of its fields fails
  // instead of reading past the end.
  Json body_of(std::string_view suffix, std::size_t index = 0) const {
    auto reqs = fake_->requests_ending(suffix);
    if (reqs.size() <= index) return Json();
    // With exceptions off, a body that is not JSON gives a discarded value here instead of
    // throwing.
    return Json::parse(reqs[index].body, nullptr, false);
  }

  testing::TempHome home_;
  testing::ScopedEnv env_;
  std::unique_ptr<FakePlatformApi> fake_;
  std::map<std::string, std::string> digests_;
  // Must stay declared before log_, which is built from it: members are initialised in the order
  // of their declaration.
  std::shared_ptr<base::CaptureHandler> capture_ = std::make_shared<base::CaptureHandler>();
  base::Logger log_{capture_};
  JobSeams seams_;
  // Guards phases_ and, in the proxy test, the flag that the proxy's callback sets.
  std::mutex mu_;
  std::vector<std::string> phases_;
};

TEST_F(JobTest, InstallRunsTheSessionInOrderAndReportsSuccess) {
  // Both workflows go out before the first run, because the upgrade at the end works from the
  // configuration that the install cached.
  publish({{"install", "exit 0\n"}, {"upgrade", "exit 0\n"}});
  int hook_calls = 0;
  JobRequest r = request();
  r.beforeInstall = [&](const base::ContextPtr&) -> base::Result<void> {
    ++hook_calls;
    return {};
  };
  JobOutcome out = run(std::move(r));
  ASSERT_TRUE(out.status) << out.status.error().message();
  // Compared as text to pin the order of the members, and that requiresReboot is left out while it
  // is false.
  EXPECT_EQ(base::json::marshal(encode(out.result)),
            R"({"agentId":"demo","operation":"install","status":"installed",)"
            R"("message":"demo 安装完成"})");
  EXPECT_EQ(hook_calls, 1);
  EXPECT_EQ(phases_, (std::vector<std::string>{
                         "preparing:正在准备任务", "authorizing:正在确认当前设备的安装权益",
                         "preparing:正在清理 Tavrin 保存的此 Agent API 配置",
                         "installing:正在安装 Agent", "verifying:正在验证安装结果"}));
  // The order is the contract: the attempt is reported before the session is completed, and the
  // account's state goes last.
  EXPECT_EQ(fake_->posted(),
            (std::vector<std::string>{"devices/register", "install-grants", "redeem", "attempts",
                                      "complete", "account/agents/state"}));
  auto grant = fake_->requests_ending("/v1/install-grants");
  ASSERT_EQ(grant.size(), 1u);
  EXPECT_EQ(grant[0].header("X-Tavrin-User-ID"), "acct-1");
  EXPECT_EQ(grant[0].header("Authorization"), std::string("Bearer ") + kToken);
  Json attempt = body_of("/attempts");
  EXPECT_EQ(attempt["exitCode"], 0);
  EXPECT_EQ(attempt["installerSha256"], digests_["install"]);
  EXPECT_EQ(attempt["traceId"], "trace-1");
  EXPECT_EQ(attempt["errorMessage"], "");
  EXPECT_EQ(body_of("/complete")["resultCode"], "install_completed");
  // Calls within the session carry the credential from the redeemed session, whereas the grant
  // above was asked for with the account token.
  EXPECT_EQ(fake_->requests_ending("/complete")[0].header("Authorization"),
            "Bearer session-credential");
  Json state = body_of("/account/agents/state");
  EXPECT_EQ(state["status"], "installed");
  // One report uses two vocabularies for the same machine: x86_64 within the platform word, amd64
  // for the architecture.
  EXPECT_EQ(state["platform"], "macos-x86_64");
  EXPECT_EQ(state["architecture"], "amd64");
  EXPECT_EQ(state["event"]["operation"], "install");
  EXPECT_EQ(state["event"]["eventId"].get<std::string>().size(), 32u);
  // On success the event has no errorMessage member at all, while the attempt above sends an empty
  // one.
  EXPECT_FALSE(state["event"].contains("errorMessage"));
  // The device id came from the identity file and went to the grant.
  EXPECT_EQ(body_of("/v1/install-grants")["deviceId"], state["deviceId"]);
  EXPECT_TRUE(state["deviceId"].get<std::string>().starts_with("device-"));
  auto started = records_named(*capture_, "agent job started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(attr(started[0], "component"), "agent-job");
  EXPECT_EQ(attr(started[0], "platform"), "macos-x86_64");
  EXPECT_EQ(records_named(*capture_, "install proxy not required by workflow; using direct network")
                .size(),
            1u);
  EXPECT_EQ(attr(records_named(*capture_, "install session ready")[0], "workerHost"),
            "worker.invalid");

  // An upgrade runs from the cached configuration and never calls the hook.
  const std::size_t mark = fake_->requests().size();
  // run() appends, so without this the upgrade's phases would follow the install's five.
  phases_.clear();
  JobRequest up = request("upgrade");
  up.beforeInstall = [&](const base::ContextPtr&) -> base::Result<void> {
    ++hook_calls;
    return {};
  };
  JobOutcome upgraded = run(std::move(up));
  ASSERT_TRUE(upgraded.status) << upgraded.status.error().message();
  EXPECT_EQ(upgraded.result.message, "demo 升级完成");
  // Still 1 from the install: the upgrade's hook would have made it 2. Its phases below likewise
  // lack the clean-up step.
  EXPECT_EQ(hook_calls, 1);
  EXPECT_EQ(phases_, (std::vector<std::string>{
                         "preparing:正在准备任务", "authorizing:正在确认当前设备的安装权益",
                         "installing:正在升级 Agent", "verifying:正在验证升级结果"}));
  // Counted from the mark, so the install's own six posts are not included.
  EXPECT_EQ(fake_->posted(mark).size(), 6u);
  // Index 1 is the upgrade's call; index 0 is the install's, as both runs used the same fake.
  EXPECT_EQ(body_of("/complete", 1)["resultCode"], "upgrade_completed");
  EXPECT_EQ(body_of("/attempts", 1)["installerSha256"], digests_["upgrade"]);
}

TEST_F(JobTest, FailuresBeforeTheSessionReportNothing) {
  // setup bends the fake or the request away from a working install, and error is the start of the
  // expected message.
  struct Case {
    const char* name;
    std::function<void(FakePlatformApi&, JobRequest&)> setup;
    std::string error;
  } cases[] = {
      {"operation in another case",
       [](FakePlatformApi&, JobRequest& r) { r.operation = "Install"; },
       "unsupported Agent operation"},
      {"operation with a blank", [](FakePlatformApi&, JobRequest& r) { r.operation = " install"; },
       "unsupported Agent operation"},
      {"Agent not in the catalog", [](FakePlatformApi&, JobRequest& r) { r.agentId = "other"; },
       "unsupported Agent"},
      {"no offering",
       [](FakePlatformApi& api, JobRequest&) { api.set_offerings("demo", Json::array()); },
       "no valid install offering for demo on macos-x86_64"},
      {"descriptor mismatch",
       [](FakePlatformApi& api, JobRequest&) {
         // Only the descriptor id differs from the sample session. The job must refuse it without
         // sending an attempt or a fail report.
         Json s = FakePlatformApi::sample_session();
         s["descriptorId"] = "descriptor-2";
         api.set_session(s);
       },
       "install authorization descriptor mismatch"},
      {"grant refused",
       [](FakePlatformApi& api, JobRequest&) {
         api.on("POST", "/v1/install-grants", Reply::json(403, R"({"error":"no"})"));
       },
       "create install authorization: platform API"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake for each case; otherwise one case's refused grant or empty offerings would
    // carry over, and the checks for absent requests would see older ones.
    SetUp();
    JobRequest r = request();
    c.setup(*fake_, r);
    // Read before the request is moved into run(). True for the two misspelt operations, which
    // must be turned down before anything is asked of the platform, the catalog included.
    const bool local = r.operation != "install";
    JobOutcome out = run(std::move(r));
    ASSERT_FALSE(out.status);
    // Only the start is compared, since a refusal by the platform goes on with details of the
    // reply.
    EXPECT_TRUE(out.status.error().message().starts_with(c.error)) << out.status.error().message();
    EXPECT_EQ(out.result.status, "failed");
    // The reason travels in the outcome's status; the result's message stays empty on failure.
    EXPECT_EQ(out.result.message, "");
    if (local) {
      EXPECT_TRUE(fake_->requests().empty());
    }
    EXPECT_TRUE(fake_->requests_ending("/attempts").empty());
    EXPECT_TRUE(fake_->requests_ending("/fail").empty());
  }
}

TEST_F(JobTest, FailedScriptIsReportedAsAFailedAttempt) {
  // The credential goes to stderr on purpose, to show that script output is withheld from the
  // reports.
  publish("install", "echo 'boom token=abc' >&2\nexit 3\n");
  JobOutcome out = run(request());
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.result.status, "failed");
  EXPECT_EQ(fake_->posted(),
            (std::vector<std::string>{"devices/register", "install-grants", "redeem", "attempts",
                                      "fail", "account/agents/state"}));
  Json attempt = body_of("/attempts");
  // The attempt carries 1 for a failed job, not the script's own 3, which shows up only in the
  // error message.
  EXPECT_EQ(attempt["exitCode"], 1);
  EXPECT_EQ(attempt["errorClass"], "runner_error");
  EXPECT_EQ(attempt["errorStage"], "installer");
  // The script printed a credential: its output is withheld.
  const std::string message = attempt["errorMessage"];
  EXPECT_TRUE(message.starts_with("workflow action demo.install failed: ")) << message;
  EXPECT_TRUE(message.ends_with("exit status 3: [redacted]")) << message;
  EXPECT_TRUE(attempt["diagnosticEvents"].is_array());
  EXPECT_EQ(body_of("/fail")["resultCode"], "install_failed");
  Json state = body_of("/account/agents/state");
  EXPECT_EQ(state["status"], "failed");
  // The same withheld text goes to the attempt, the state event and, below, the log, so none of
  // the three gives away more than the others.
  EXPECT_EQ(state["event"]["errorMessage"], message);
  auto failed = records_named(*capture_, "runtime workflow failed after action fallback");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(attr(failed[0], "error"), message);
}

TEST_F(JobTest, RebootRequestedByAScriptFailsTheJobWithTheRestartCondition) {
  // The script asks for the restart through the result file and still exits with 0, so only that
  // line can make the job fail.
  publish("install", "echo TAVRIN_REBOOT_REQUIRED=TRUE >> \"$TAVRIN_RESULT_FILE\"\nexit 0\n");
  JobOutcome out = run(request());
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(out.status.error().is(base::ErrorKind::kRestartRequired));
  EXPECT_NE(out.status.error().message().find(kRestartRequired), std::string::npos);
  // The result keeps its meaning beside the error: a caller reads the flag here although the job
  // failed.
  EXPECT_TRUE(out.result.requiresReboot);
  EXPECT_EQ(out.result.status, "failed");
  // Again the job's outcome rather than the script's exit status, which was 0.
  EXPECT_EQ(body_of("/attempts")["exitCode"], 1);
  EXPECT_EQ(body_of("/fail")["resultCode"], "install_failed");
  EXPECT_EQ(base::json::marshal(encode(out.result)),
            R"({"agentId":"demo","operation":"install","status":"failed","message":"",)"
            R"("requiresReboot":true})");
}

TEST_F(JobTest, FailedFinishIsFollowedByTheInterruptedReport) {
  // The workflow succeeds and only the finish call fails, so the session still lacks a successful
  // finish when Run returns.
  fake_->on("POST", "/v1/install-sessions/session-1/complete",
            Reply::json(500, R"({"error":"down"})"));
  JobOutcome out = run(request());
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.result.status, "failed");
  // The first six posts are those of a normal install. The last two are the interrupted report, an
  // attempt and a fail, sent because complete was refused.
  EXPECT_EQ(fake_->posted(),
            (std::vector<std::string>{"devices/register", "install-grants", "redeem", "attempts",
                                      "complete", "account/agents/state", "attempts", "fail"}));
  EXPECT_EQ(body_of("/fail")["resultCode"], "client_interrupted");
  // The second attempt belongs to the interrupted report: exit code 1, with the error of the
  // refused call as its message.
  Json second = body_of("/attempts", 1);
  EXPECT_EQ(second["exitCode"], 1);
  EXPECT_NE(second["errorMessage"].get<std::string>().find("HTTP 500"), std::string::npos);
}

TEST_F(JobTest, EmptyTokenSkipsRegistrationAndTheStateReport) {
  // Grants without an account: the fake answers them without a bearer.
  fake_->on("POST", "/v1/install-grants",
            Reply::json(200, R"({"grantId":"grant-1","expiresAt":"2030-01-01T00:00:00Z"})"));
  fake_->on("POST", "/v1/install-grants/grant-1/redeem",
            Reply::json(200, FakePlatformApi::sample_session().dump()));
  JobRequest r = request();
  // Blanks rather than an empty string, so the test also shows that a token of spaces counts as
  // none.
  r.accessToken = "  ";
  r.accountId = "  ";
  JobOutcome out = run(std::move(r));
  ASSERT_TRUE(out.status) << out.status.error().message();
  // Registration and the state report need an account and drop out; the session itself runs to its
  // end.
  EXPECT_EQ(fake_->posted(),
            (std::vector<std::string>{"install-grants", "redeem", "attempts", "complete"}));
  auto grant = fake_->requests_ending("/v1/install-grants")[0];
  // The header has to be missing altogether, not sent with an empty bearer.
  EXPECT_FALSE(grant.header("Authorization"));
  // A blank account id falls back to the identity's user id.
  EXPECT_TRUE(grant.header("X-Tavrin-User-ID").value_or("").starts_with("desktop-"));
}

TEST_F(JobTest, CancelledInstallStillReportsItsAttempt) {
  publish("install", "sleep 30\n");
  auto ctx = base::Context::with_cancel(base::Context::background());
  // Waits for the log record of the started method, so that the cancel hits a running script and
  // not the steps before it.
  std::thread canceller([&] {
    EXPECT_EVENTUALLY(!records_named(*capture_, "workflow action method started").empty());
    ctx->cancel();
  });
  const auto began = std::chrono::steady_clock::now();
  JobOutcome out = run(request(), ctx);
  canceller.join();
  // The script sleeps for 30 s, so staying below 20 s proves that the cancel cut it short.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  ASSERT_FALSE(out.status);
  EXPECT_NE(out.status.error().message().find("interrupted"), std::string::npos)
      << out.status.error().message();
  // These posts follow the cancel, so the closing reports must not depend on the cancelled
  // context.
  EXPECT_EQ(fake_->posted(),
            (std::vector<std::string>{"devices/register", "install-grants", "redeem", "attempts",
                                      "fail", "account/agents/state"}));
  // The regular failure report got through, so no client_interrupted report follows it; the list
  // above holds a single fail.
  EXPECT_EQ(body_of("/fail")["resultCode"], "install_failed");
}

TEST_F(JobTest, BeforeInstallHookFailureOrExceptionClosesTheSession) {
  JobRequest r = request();
  r.beforeInstall = [](const base::ContextPtr&) -> base::Result<void> {
    return base::error("plan pending");
  };
  JobOutcome out = run(std::move(r));
  ASSERT_FALSE(out.status);
  // The message names the step that failed and says that the installation had not begun, with the
  // hook's own error at the end.
  EXPECT_EQ(out.status.error().message(),
            "清理 Tavrin 中 demo 的 API 配置失败，尚未开始安装：plan pending");
  // Unlike after a failed script, no account state is sent: the workflow never ran, and only the
  // redeemed session has to be closed.
  EXPECT_EQ(fake_->posted(), (std::vector<std::string>{"devices/register", "install-grants",
                                                       "redeem", "attempts", "fail"}));
  EXPECT_EQ(body_of("/fail")["resultCode"], "client_interrupted");
  EXPECT_EQ(body_of("/attempts")["exitCode"], 1);

  // A hook that throws: the report still goes out as the exception passes.
  SetUp();
  JobRequest t = request();
  t.beforeInstall = [](const base::ContextPtr&) -> base::Result<void> {
    throw std::runtime_error("fault");
  };
  // Run sends its report while the exception unwinds and does not swallow it; the caller still
  // gets the hook's own type.
  EXPECT_THROW(run(std::move(t)), std::runtime_error);
  EXPECT_EQ(body_of("/fail")["resultCode"], "client_interrupted");
  // No error value exists on this path, so the attempt carries the fixed text.
  EXPECT_EQ(body_of("/attempts")["errorMessage"], kClientInterrupted);
}

TEST_F(JobTest, UninstallReportsItsStateOnlyWithADeviceId) {
  // An uninstall reads the cached configuration, which an install left.
  publish({{"install", "exit 0\n"}, {"uninstall", "exit 0\n"}});
  ASSERT_TRUE(run(request()).status);
  std::size_t mark = fake_->requests().size();
  phases_.clear();
  JobOutcome quiet = run(request("uninstall"));
  ASSERT_TRUE(quiet.status) << quiet.status.error().message();
  EXPECT_EQ(quiet.result.status, "uninstalled");
  EXPECT_EQ(quiet.result.message, "demo 卸载完成");
  // Without a device id in the request the uninstall posts nothing, although the access token is
  // set.
  EXPECT_TRUE(fake_->posted(mark).empty());
  EXPECT_EQ(phases_,
            (std::vector<std::string>{"preparing:正在卸载", "uninstalling:正在清理程序文件",
                                      "verifying:正在验证卸载结果"}));

  JobRequest r = request("uninstall");
  r.deviceId = "device-x";
  mark = fake_->requests().size();
  // Passed as a copy, so that the same request can be used again for the failing uninstall below.
  ASSERT_TRUE(run(r).status);
  EXPECT_EQ(fake_->posted(mark), (std::vector<std::string>{"account/agents/state"}));
  // The platform's word is "not-installed" where the job's result says "uninstalled". Index 1,
  // because the install before it sent the first state.
  EXPECT_EQ(body_of("/account/agents/state", 1)["status"], "not-installed");
  EXPECT_EQ(body_of("/account/agents/state", 1)["deviceId"], "device-x");

  // A changed uninstall script takes effect only after another install has refreshed the cached
  // configuration.
  publish({{"install", "exit 0\n"}, {"uninstall", "exit 4\n"}});
  ASSERT_TRUE(run(request()).status);
  mark = fake_->requests().size();
  JobOutcome failed = run(r);
  ASSERT_FALSE(failed.status);
  EXPECT_EQ(failed.result.status, "failed");
  // A failed uninstall has no install session to report to, so it registers the device and sends a
  // diagnostics event instead.
  EXPECT_EQ(
      fake_->posted(mark),
      (std::vector<std::string>{"account/agents/state", "devices/register", "diagnostics/events"}));
  // Index 3: the first install sent 0, the uninstall with a device id 1, the second install 2. The
  // uninstall without one sent none.
  EXPECT_EQ(body_of("/account/agents/state", 3)["status"], "failed");
  Json diag = body_of("/diagnostics/events");
  EXPECT_EQ(diag["operation"], "agent-uninstall");
  EXPECT_EQ(diag["errorStage"], "uninstall");
  EXPECT_EQ(diag["deviceId"], "device-x");
  EXPECT_EQ(diag["sessionId"], "");
  EXPECT_TRUE(diag["detail"].get<std::string>().starts_with("demo: ")) << diag["detail"];
  // The last registration is the uninstall's; the earlier ones came from the installs. The raw
  // body is searched because a parsed lookup would read a missing member as null too.
  auto registered = fake_->requests_ending("/v1/devices/register");
  EXPECT_NE(registered.back().body.find(R"("fingerprintHashes":null)"), std::string::npos);
}

TEST_F(JobTest, HeartbeatThatFailsForGoodEndsTheJob) {
  publish("install", "sleep 30\n");
  // A first heartbeat after 100 ms falls well within the 30 s script.
  seams_.heartbeat = {.interval = 100ms, .pause = 10ms, .call_limit = 2s};
  fake_->on("POST", "/v1/install-sessions/session-1/heartbeat",
            Reply::json(401, R"({"error":{"code":"session_inactive","message":"gone"}})"));
  const auto began = std::chrono::steady_clock::now();
  JobOutcome out = run(request());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  ASSERT_FALSE(out.status);
  const std::string& text = out.status.error().message();
  EXPECT_NE(text.find("install authorization heartbeat failed: platform API session_inactive"),
            std::string::npos)
      << text;
  // An inactive session is final: the job gives up after this one answer and does not try again.
  EXPECT_EQ(fake_->requests_ending("/heartbeat").size(), 1u);
  // Tells a lost authorization from a failing script, which is reported as runner_error.
  EXPECT_EQ(body_of("/attempts")["errorClass"], "authorization_failed");
  EXPECT_EQ(body_of("/fail")["resultCode"], "install_failed");
}

TEST_F(JobTest, HeartbeatThatCannotStartEndsTheJobBeforeTheWorkflow) {
  const std::string marker = home_.root() + "/workflow-ran";
  publish("install", "touch '" + marker + "'\n");
  // Refuses every task. This workflow does not ask for the proxy, so the heartbeat is the one that
  // fails to start.
  seams_.start_task = [](base::netio::Job) -> base::Result<void> {
    return base::error("Resource temporarily unavailable");
  };
  JobOutcome out = run(request());
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(),
            "start install authorization heartbeat: Resource temporarily unavailable");
  EXPECT_FALSE(fs::exists(marker)) << "the workflow must not run unwatched";
  // The session was already redeemed, so it is closed with the interrupted report, and no state is
  // sent for a workflow that never ran.
  EXPECT_EQ(fake_->posted(), (std::vector<std::string>{"devices/register", "install-grants",
                                                       "redeem", "attempts", "fail"}));
  EXPECT_EQ(body_of("/fail")["resultCode"], "client_interrupted");
}

// A workflow that asks for the proxy fetches its file through the loopback
// proxy, the worker tunnel and the fake worker, which relays to the origin.
TEST_F(JobTest, ProxiedWorkflowDownloadsThroughTheWorkerTunnel) {
  namespace ts = installproxy::testsupport;
  ts::WorkerFixture w;
  // Lets the TLS connection to the fake worker verify against the fixture's own certificate
  // authority.
  env_.set("SSL_CERT_FILE", w.ca.ca_file);
  auto origin = testing::HttpServer::start();
  ASSERT_TRUE(origin);
  (*origin)->route("GET", "/agent.tar", Reply::text(200, "agent bytes"));
  // Only the worker knows where this name leads, so a download that went around the tunnel would
  // not reach the origin.
  w.worker->map_target("downloads.example:80", "127.0.0.1:" + std::to_string((*origin)->port()));
  Json session = FakePlatformApi::sample_session();
  session["workerWebSocketUrl"] = ts::kWorkerUrl;
  session["credential"] = ts::kToken;
  fake_->set_session(session);
  const std::string saved = home_.root() + "/fetched";
  // The script takes the target path from its environment, which spares quoting the path inside
  // the script text.
  env_.set("FETCHED", saved);
  publish("install",
          "curl -sS --fail --max-time 20 -o \"$FETCHED\" http://downloads.example/agent.tar\n",
          true);
  seams_.proxy.dialer.network = w.network.get();
  seams_.proxy.dialer.history_dir = home_.root() + "/edges";
  // The proxy's connections outlive the job by a little; the test ends after
  // the last of them, so none is torn down while the process exits.
  std::condition_variable gone_cv;
  bool gone = false;
  // Called from outside the test's own flow, hence the lock. It refers to locals of this test,
  // which is why the test waits for it at the end.
  seams_.proxy.on_gone = [&] {
    std::lock_guard lock(mu_);
    gone = true;
    gone_cv.notify_all();
  };

  JobOutcome out = run(request());
  ASSERT_TRUE(out.status) << out.status.error().message();
  auto fetched = base::read_file_if_exists(saved, 1 << 16);
  ASSERT_TRUE(fetched && *fetched);
  EXPECT_EQ(**fetched, "agent bytes");
  auto tunnels = w.worker->tunnels();
  // One tunnel for one download shows that the bytes came through the worker.
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].target_host, "downloads.example");
  EXPECT_NE(tunnels[0].received.find("GET /agent.tar"), std::string::npos);
  // The tunnel is opened with the session's credential, not with the account token.
  EXPECT_EQ(tunnels[0].header("Authorization"), "Bearer " + ts::kToken);
  // Third, after the preparing and authorizing phases, which every install begins with.
  EXPECT_EQ(phases_[2], "network:正在准备");
  // The proxy ended with the job.
  auto ready = records_named(*capture_, "local install proxy ready");
  ASSERT_EQ(ready.size(), 1u);
  // Nothing may listen on the proxy's former address once Run has returned, so the dial has to
  // fail.
  EXPECT_FALSE(base::netio::dial_tcp(attr(ready[0], "address"), base::Context::background(), 2s));
  std::unique_lock lock(mu_);
  // The predicate covers a callback that came before the wait; 30 s only bounds a failing test.
  EXPECT_TRUE(gone_cv.wait_for(lock, 30s, [&] { return gone; }));
}

}  // namespace
}  // namespace tavrin::agentjob
