// Install jobs end to end against the fake platform API: `tavrin-agent
// job` in the foreground (its result, its log, what the platform sees, a
// terminate signal while a script runs), and the same install submitted to
// a real daemon as a background task. Runs in its own network namespace
// with a private HOME.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "testing/agent_run.h"
#include "testing/eventually.h"
#include "testing/fake_platform_api.h"
#include "testing/files.h"
#include "testing/lifecycle_plans.h"
#include "testing/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrin::base::Context;
using tavrin::base::RunOutput;
using tavrin::base::SpawnOptions;
using tavrin::base::Stdio;
using tavrin::testing::FakePlatformApi;
using tavrin::testing::slurp;
using Json = FakePlatformApi::Json;

// Runs one install by two routes: a foreground job process, and a task handed to a daemon over a
// socket. For each test the fixture starts a fake platform, publishes a one-step script for the
// demo agent and builds the environment of its child processes in one place, so a test swaps the
// script or a stream and then runs. Results are judged by exit status, written text and the
// requests the fake recorded. Whatever goes through task needs start_daemon first, which spawns
// the process that answers on that endpoint.
constexpr const char* kToken = "account-token";

class JobCli : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body but still call TearDown, which therefore
  // touches only daemon_ and not fake_.
  void SetUp() override {
    auto api = FakePlatformApi::start({kToken});
    ASSERT_TRUE(api) << api.error().message();
    fake_ = std::move(*api);
    ASSERT_TRUE(fake_->load("platform"));
    fake_->set_catalog(Json::array({FakePlatformApi::sample_catalog_entry("demo")}));
    fake_->set_offerings("demo",
                         Json::array({FakePlatformApi::sample_offering("demo", "install")}));
    // The default script succeeds at once; a test that needs another outcome publishes its own
    // before it starts the install.
    publish("exit 0\n");
  }
  // Foreground tests leave daemon_ empty, and a test that has waited for its daemon leaves it
  // reaped, so both are checked. A test body left early by an ASSERT also gets its daemon ended
  // here.
  void TearDown() override {
    if (daemon_ && !daemon_->reaped()) (void)daemon_->terminate(5s);
  }
  void publish(const std::string& script) {
    fake_->set_runtime_config("demo", tavrin::testing::one_step_runtime_config("install", script),
                              "");
  }

  SpawnOptions agent(std::vector<std::string> args) {
    SpawnOptions o = tavrin::testing::agent_command(args, home_);
    // TMPDIR has to exist before the child uses it. The call is harmless when the directory is
    // already there, as it is from the second command of a test on.
    fs::create_directories(home_.root() + "/tmp");
    o.set_env.emplace_back("TMPDIR", home_.root() + "/tmp");
    // Proxy settings of the calling shell could divert requests meant for the fake, and an
    // inherited token or cache path could stand in for the values the test passes.
    o.unset_env = {"HTTP_PROXY",   "http_proxy",          "HTTPS_PROXY",         "https_proxy",
                   "LOCALAPPDATA", "TAVRIN_ACCESS_TOKEN", "TAVRIN_CATALOG_CACHE"};
    return o;
  }
  // A daemon of this HOME, started once, answering on its socket.
  void start_daemon() {
    SpawnOptions d = agent({"daemon", "--endpoint", endpoint(), "--state-dir", daemon_dir()});
    d.in = Stdio::null();
    // Both streams append to one file, so neither overwrites the other, and a failed start can
    // print everything the daemon said.
    d.out = Stdio::append(home_.root() + "/daemon.log");
    d.err = Stdio::append(home_.root() + "/daemon.log");
    auto daemon = tavrin::base::spawn(d);
    ASSERT_TRUE(daemon) << daemon.error().message();
    daemon_ = std::move(*daemon);
    // A successful spawn does not mean the socket answers yet, hence the polling. A failed ASSERT
    // leaves only this helper, not the test; the test then stops at its own check for an empty
    // task id.
    ASSERT_EVENTUALLY(task({"--action", "ping"}).status.code == 0)
        << slurp(home_.root() + "/daemon.log");
  }
  std::string daemon_dir() { return home_.root() + "/task-daemon"; }
  std::string endpoint() { return daemon_dir() + "/tasks.sock"; }
  RunOutput task(std::vector<std::string> args, std::string input = "") {
    std::vector<std::string> full = {"task", "--endpoint", endpoint()};
    full.insert(full.end(), args.begin(), args.end());
    return tavrin::testing::run_to_end(agent(full), input);
  }
  // The id of a submitted install, empty (with a failure) when it was refused.
  std::string submit_install() {
    // The token is spelled out inside the raw string, so it has to change together with kToken,
    // the one the fake was started with.
    RunOutput submitted =
        task({"--action", "submit"}, R"({"apiUrl":")" + fake_->base_url() +
                                         R"(","agentId":"demo","operation":"install",)"
                                         R"("accessToken":"account-token","accountId":"acct-1"})");
    EXPECT_EQ(submitted.status.code, 0) << submitted.err;
    if (submitted.status.code != 0) return "";
    // The searched key with its opening quote is 10 characters long. In {"taskId":"ab"} it is
    // found at 1, the id starts at 11, the closing quote is at 13, and 2 characters are taken.
    auto at = submitted.out.find("\"taskId\":\"") + 10;
    return submitted.out.substr(at, submitted.out.find('"', at) - at);
  }
  // The task's status answer once it no longer runs.
  std::string ended_status(const std::string& id) {
    // Each poll overwrites status, so the caller gets the last answer even when the wait runs out.
    // EXPECT is used because ASSERT cannot stand in a function that returns a value.
    std::string status;
    EXPECT_TRUE(tavrin::testing::eventually("the task to end", [&] {
      status = task({"--action", "status", "--task-id", id}).out;
      return status.find("\"status\":\"running\"") == std::string::npos;
    }));
    return status;
  }

  std::vector<std::string> job_args() {
    return {"job",         "--api",        fake_->base_url(), "--agent", "demo",
            "--operation", "install",      "--trace-id",      "trace-7", "--access-token",
            kToken,        "--account-id", "acct-1"};
  }

  // Declared first and so destroyed last: the directory outlives the fake and the daemon handle
  // below.
  tavrin::testing::TempHome home_;
  std::unique_ptr<FakePlatformApi> fake_;
  std::optional<tavrin::base::Child> daemon_;
};

TEST_F(JobCli, InstallPrintsItsResultAndTheSessionGoesInOrder) {
  RunOutput r = tavrin::testing::run_to_end(agent(job_args()));
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"agentId":"demo","operation":"install","status":"installed",)"
                   R"("message":"demo 安装完成"})"
                   "\n");
  // The whole list is compared, so an extra, missing or reordered post fails as well.
  EXPECT_EQ(fake_->posted(),
            (std::vector<std::string>{"devices/register", "install-grants", "redeem", "attempts",
                                      "complete", "account/agents/state"}));
  EXPECT_EQ(fake_->requests_ending("/v1/install-grants")[0].header("X-Tavrin-User-ID"), "acct-1");
  // JSON lines on standard error, each with the run's attributes.
  EXPECT_NE(r.err.find(R"("msg":"agent job started","traceId":"trace-7","agent":"demo",)"
                       R"("operation":"install","component":"agent-job")"),
            std::string::npos)
      << r.err;
  // Neither the token given on the command line nor the text session-credential may show up in the
  // log.
  EXPECT_EQ(r.err.find(kToken), std::string::npos);
  EXPECT_EQ(r.err.find("session-credential"), std::string::npos);

  RunOutput usage = tavrin::testing::run_to_end(agent({"job", "--api", fake_->base_url()}));
  EXPECT_EQ(usage.status.code, 1);
  EXPECT_EQ(usage.err,
            "usage: tavrin-agent job --api <url> --agent <id> --operation <install|upgrade>\n");
}

// An install whose result cannot be written still completes, but the run
// says that the result was lost.
TEST_F(JobCli, AResultThatCannotBeWrittenFailsTheRun) {
  SpawnOptions o = agent(job_args());
  // The shell takes the last "sh" as its $0 and the agent's own command line as "$@". Because exec
  // replaces the shell, the status seen is the agent's, and a write to /dev/full fails with "no
  // space left".
  o.argv.insert(o.argv.begin(), {"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh"});
  RunOutput r = tavrin::testing::run_to_end(o);
  EXPECT_EQ(r.status.code, 1) << r.err;
  EXPECT_TRUE(r.err.ends_with("encode Agent job result: write: No space left on device\n"))
      << r.err;
  // The completion was posted once, so the failed write came on top of an install the platform
  // counts as done.
  EXPECT_EQ(fake_->requests_ending("/complete").size(), 1u);
}

TEST_F(JobCli, TerminateSignalEndsTheJobAndTheAttemptIsReported) {
  publish("sleep 30\n");
  SpawnOptions o = agent(job_args());
  // Files instead of pipes let the test read the log while the child is still running.
  o.out = Stdio::file(home_.root() + "/out");
  o.err = Stdio::file(home_.root() + "/err");
  auto child = tavrin::base::spawn(o);
  ASSERT_TRUE(child) << child.error().message();
  // The signal must arrive while the script sleeps; sent earlier, it could end the job before an
  // attempt exists to report.
  ASSERT_EVENTUALLY(slurp(home_.root() + "/err").find("workflow action method started") !=
                    std::string::npos)
      << slurp(home_.root() + "/err");
  ASSERT_TRUE(child->signal(SIGTERM));
  auto status = child->wait_for(tavrin::testing::kWaitLimit);
  ASSERT_TRUE(status && *status);
  // A normal exit with code 1 shows that the process handled SIGTERM itself and was not killed by
  // it.
  EXPECT_TRUE((*status)->exited);
  EXPECT_EQ((*status)->code, 1);
  EXPECT_EQ(slurp(home_.root() + "/out"), "");
  const std::string err = slurp(home_.root() + "/err");
  EXPECT_NE(err.find(R"("level":"ERROR","msg":"authorized Agent job failed")"), std::string::npos)
      << err;
  EXPECT_EQ(fake_->posted(),
            (std::vector<std::string>{"devices/register", "install-grants", "redeem", "attempts",
                                      "fail", "account/agents/state"}));
  auto fail = fake_->requests_ending("/fail");
  ASSERT_EQ(fail.size(), 1u);
  EXPECT_NE(fail[0].body.find(R"("resultCode":"install_failed")"), std::string::npos);
}

// The same install as a background task of a real daemon.
TEST_F(JobCli, SubmittedInstallCompletesThroughTheDaemon) {
  start_daemon();
  const std::string id = submit_install();
  ASSERT_FALSE(id.empty());
  const std::string status = ended_status(id);
  EXPECT_NE(status.find(R"("status":"completed","message":"demo 安装完成","phase":"completed",)"
                        R"("progress":100)"),
            std::string::npos)
      << status;
  RunOutput log = task({"--action", "log", "--task-id", id});
  // The log answer carries the log lines as strings inside JSON, so their quotes arrive escaped
  // and the raw literals contain the backslashes.
  for (const char* phase : {"preparing", "authorizing", "installing", "verifying"}) {
    SCOPED_TRACE(phase);
    EXPECT_NE(log.out.find(std::string(R"(\"msg\":\"task phase\",\"phase\":\")") + phase),
              std::string::npos)
        << log.out;
  }
  EXPECT_NE(log.out.find(R"(\"msg\":\"task completed\")"), std::string::npos);
  // The task id is the job's trace id.
  auto attempts = fake_->requests_ending("/attempts");
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_NE(attempts[0].body.find("\"traceId\":\"" + id + "\""), std::string::npos);
  EXPECT_EQ(fake_->posted().back(), "account/agents/state");
  (void)daemon_->terminate(5s);
}

// A script that leaves a named pipe where its result file was cannot hold
// the daemon: the method fails at once with the reason, well inside its
// time limit, the Agent takes a new task, and the daemon ends on SIGTERM.
TEST_F(JobCli, AResultFileThatIsAPipeFailsTheTaskAndTheNextOneRuns) {
  // Opening a named pipe for reading blocks until a writer appears, and here none ever does.
  auto config = tavrin::testing::one_step_runtime_config(
      "install", "rm -f \"$TAVRIN_RESULT_FILE\"\nmkfifo \"$TAVRIN_RESULT_FILE\"\n");
  config["workflows"][0]["actions"][0]["methods"][0]["timeoutSeconds"] = 5;
  fake_->set_runtime_config("demo", config, "");
  start_daemon();
  const std::string first = submit_install();
  ASSERT_FALSE(first.empty());
  const std::string status = ended_status(first);
  EXPECT_NE(status.find(R"("status":"failed")"), std::string::npos) << status;
  const std::string log = task({"--action", "log", "--task-id", first}).out;
  // The path between the two fragments differs from run to run, so they are searched for
  // separately.
  EXPECT_NE(log.find("read Agent script result s1: open "), std::string::npos) << log;
  EXPECT_NE(log.find("/result.env: not a regular file"), std::string::npos) << log;

  // Published while the same daemon is still running, so the second task must pick up the new
  // script.
  publish("exit 0\n");
  const std::string second = submit_install();
  ASSERT_FALSE(second.empty());
  EXPECT_NE(ended_status(second).find(R"("status":"completed")"), std::string::npos);

  // Ended here and not in TearDown because a clean reaction to the signal is part of the test.
  ASSERT_TRUE(daemon_->signal(SIGTERM));
  auto ended = daemon_->wait_for(tavrin::testing::kWaitLimit);
  ASSERT_TRUE(ended && *ended) << slurp(home_.root() + "/daemon.log");
}

}  // namespace
