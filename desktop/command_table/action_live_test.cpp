// Agent actions end to end through the command table: the real
// tavrin-agent (catalog, runtime-profile, profile, the task daemon and its
// install job driver) over the fake platform, whose published workflows
// are shell scripts that wait on files the test creates. Proves that an
// install answers a running task that then completes through the job,
// that a second install while it runs is refused, how cancel, list and log
// see real tasks, and the managed-service and application paths. Own
// network namespace: the daemon binds fixed loopback ports.

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "desktop/agent_management/managed_service.h"
#include "desktop/command_table/command_table.h"
#include "desktop/terminal_sessions/session_control.h"
#include "desktop/terminal_sessions/session_store.h"
#include "internal/base/crypto.h"
#include "testing/desktop/diagnostics_log.h"
#include "testing/desktop/live_daemon_fixture.h"
#include "testing/eventually.h"
#include "testing/fake_platform_api.h"

namespace tavrin::agent_management {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using P = testing::FakePlatformApi;

// A runtime configuration whose workflows each run one shell script.
P::Json runtime_config(const std::string& agent, const std::map<std::string, std::string>& scripts,
                       P::Json capabilities) {
  // Builds the chain that leads from an operation to its script. For "install", step st-install
  // names action a-install, whose method m-install names script s-install. The ids are derived
  // from the operation, so the links hold as long as both pushes use the same op. The hash is
  // computed from the content and follows any change to a script.
  P::Json workflows = P::Json::array(), published = P::Json::array();
  for (const auto& [op, content] : scripts) {
    const std::string id = "s-" + op;
    published.push_back({{"scriptId", id},
                         {"platforms", {"macos"}},
                         {"interpreter", "shell"},
                         {"content", content},
                         {"sha256", base::sha256_hex(content)},
                         {"signature", ""}});
    workflows.push_back(
        {{"workflowId", "wf-" + op},
         {"operation", op},
         {"platform", "macos"},
         {"enabled", true},
         {"actions",
          {{{"actionId", "a-" + op},
            {"actionKey", agent + "." + op},
            {"enabled", true},
            {"methods",
             {{{"methodId", "m-" + op},
               {"methodIndex", 0},
               {"scriptId", id},
               {"enabled", true}}}}}}},
         {"steps", {{{"stepId", "st-" + op}, {"actionId", "a-" + op}, {"enabled", true}}}}});
  }
  return {{"agentId", agent},
          {"platform", "macos-x86_64"},
          {"capabilities", std::move(capabilities)},
          {"effectiveConfig", P::Json::object()},
          {"workflows", std::move(workflows)},
          {"scripts", std::move(published)},
          {"supported", true}};
}

// Adds a fake platform to the live daemon fixture, with helpers that publish Agents on it and run
// commands against the app. A test publishes first, then acts; whatever it starts it must enter in
// services_ or sessions_, since TearDown stops just what is listed there.
class ActionLive : public LiveDaemonTest {
 protected:
  void SetUp() override {
    LiveDaemonTest::SetUp();
    t_.app().services().os_version = [] { return base::Result<std::string>("14.1"); };
    // With sh -c, "opener" fills $0, so the address added after it arrives as $1. Each opening
    // appends one line to the file "opened", which tests can read instead of a browser starting.
    t_.app().services().open_command = {
        "/bin/sh", "-c", "printf '%s\\n' \"$1\" >> '" + (t_.root() / "opened").string() + "'",
        "opener"};
    auto started = P::start();
    // A fatal failure in SetUp skips the test body, so no test runs with a null platform_.
    // TearDown still runs and does not use it.
    ASSERT_TRUE(started.has_value()) << started.error().message();
    platform_ = std::move(*started);
    ASSERT_TRUE(platform_->load("platform"));
  }

  // Runtimes and session hosts outlive the daemon: stop what a test started.
  void TearDown() override {
    // Results are discarded: a service the test has already stopped must not turn into a failure
    // here.
    for (const auto& agent : services_) (void)stop_managed_agent_service(t_.app(), agent);
    for (const auto& id : sessions_) {
      (void)terminal_sessions::session_stop_blocking(
          t_.app(), *terminal_sessions::session_store(t_.app()), id, "", std::nullopt);
    }
    LiveDaemonTest::TearDown();
  }

  // Publishes `agent` with these workflows; catalog order is publish order.
  void publish(const std::string& agent, const std::map<std::string, std::string>& scripts,
               P::Json capabilities = P::Json::object()) {
    // The whole catalog is sent again each time, so Agents published earlier in a test stay
    // listed. Publishing the same Agent twice would list it twice.
    catalog_.push_back(P::sample_catalog_entry(agent));
    platform_->set_catalog(catalog_);
    platform_->set_offerings(agent, P::Json::array({P::sample_offering(agent, "install")}));
    platform_->set_runtime_config(agent, runtime_config(agent, scripts, std::move(capabilities)),
                                  "\"" + agent + "-1\"");
  }

  std::string path(const std::string& name) const { return (t_.root() / name).string(); }
  // A script line that waits until the test creates the file `name`.
  std::string wait_for(const std::string& name) const {
    // The loop looks every 50 ms. The path stands in single quotes, so the test root must not
    // contain one.
    return "while [ ! -e '" + path(name) + "' ]; do sleep 0.05; done\n";
  }
  // The stream is a temporary, so the file is written and closed by the end of the statement.
  void touch(const std::string& name) const { std::ofstream(path(name)) << "x"; }

  command_table::CommandResult run(std::string_view name, json args = json::object()) {
    const auto* cmd = command_table::find_command(name);
    EXPECT_NE(cmd, nullptr);
    return command_table::run_command(t_.app(), *cmd, {std::move(args), false, 1});
  }
  static std::string text(const command_table::CommandResult& r) {
    // Folds both outcomes into one string: a success gives its JSON text, a failure its message. A
    // test that expects a refusal thus fails with the whole answer in view when the action
    // succeeds instead.
    return r ? r->dump() : r.error().message();
  }
  command_table::CommandResult action(const std::string& agent, const std::string& word,
                                      json extra = json::object()) {
    json request = {{"agent", agent},
                    {"action", word},
                    {"platformApiUrl", platform_->base_url()},
                    {"accessToken", "tok"},
                    {"accountId", "acct-1"}};
    // Keys in extra replace defaults of the same name and new ones are added. The merge is
    // shallow: a nested object would be replaced whole.
    request.update(extra);
    return run("agent_action", {{"request", request}});
  }

  // Polls the task until its answer is done (the job runs for seconds).
  json wait_done(const std::string& task_id) {
    // Keeps the latest answer for the caller. A failed status request also ends the polling, and
    // its message is then returned as a JSON string instead of a record.
    json last;
    EXPECT_TRUE(testing::eventually("task " + task_id + " to be done", [&] {
      auto got = run("agent_task_status", {{"taskId", task_id}});
      last = got ? json::parse(got->dump()) : json(got.error().message());
      return !got || last["done"] == true;
    }));
    return last;
  }

  std::unique_ptr<P> platform_;
  P::Json catalog_ = P::Json::array();
  // Agents whose service TearDown stops. Tests enter the Agent before its first start, so a failed
  // assertion midway still leads to a stop.
  std::vector<std::string> services_;
  // Session ids for TearDown. An id exists only after the start has answered, so it is entered
  // right after that.
  std::vector<std::string> sessions_;
};

TEST_F(ActionLive, InstallAnswersARunningTaskThatCompletesAndRefusesASecond) {
  // The script blocks until "go" exists, which holds the first task open while the second install
  // is tried. Without the wait the job could end first and the second install might be accepted.
  publish("demo", {{"install", wait_for("go")}});
  auto first = action("demo", "install");
  ASSERT_TRUE(first) << first.error().message();
  const json answer = json::parse(first->dump());
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["done"], false);
  EXPECT_EQ(answer["phase"], "preparing");
  EXPECT_EQ(answer["progress"], 5);
  EXPECT_EQ(answer["session"], nullptr);
  ASSERT_TRUE(answer["taskId"].is_string()) << answer.dump();
  const std::string id = answer["taskId"];

  // Just the end of the message is fixed here; the whole text is kept and compared with the
  // recorded detail below.
  std::string second = text(action("demo", "install"));
  EXPECT_TRUE(second.ends_with("task daemon request: Agent demo already has a task in progress"))
      << second;

  touch("go");
  json done = wait_done(id);
  EXPECT_EQ(done["ok"], true) << done.dump();
  EXPECT_EQ(done["done"], true);
  EXPECT_EQ(done["taskId"], id);

  // Only the first install became a task.
  auto list = run("agent_task_list");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u) << list->dump();
  EXPECT_EQ((*list)[0]["status"], "completed");

  // The accepted task answered ok false: recorded as not successful; the
  // refusal as failed.
  std::vector<json> recorded;
  for (auto& e : testing::diagnostic_events(t_)) {
    // Other diagnostics may be in the log as well; the count below covers this error class alone.
    if (e["errorClass"] == "agent_action_failed") recorded.push_back(e);
  }
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0]["errorMessage"], "Agent 操作未成功");
  EXPECT_EQ(recorded[0]["operation"], "install");
  EXPECT_EQ(recorded[1]["errorMessage"], "Agent 操作失败");
  EXPECT_EQ(recorded[1]["detail"], second);
}

TEST_F(ActionLive, CancelListAndLogSeeRealTasks) {
  // The script runs until cancelled, unless "go" exists; it prints far more
  // than the log's 256 KB window first.
  const std::string chatter =
      "i=0; while [ $i -lt 3000 ]; do echo \"line $i "
      "................................................................................\"; "
      "i=$((i+1)); done\n";
  // The output comes before the wait, and "go" does not exist yet, so the first install cannot
  // finish by itself before it is cancelled.
  publish("demo", {{"install", chatter + wait_for("go")}});

  auto first = action("demo", "install");
  ASSERT_TRUE(first) << first.error().message();
  const std::string first_id = (*first)["taskId"];
  auto cancelled = run("agent_task_cancel", {{"taskId", first_id}});
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  // The cancel answer already shows the ended task, so no polling is needed: done is true and ok
  // stays false.
  EXPECT_EQ((*cancelled)["done"], true) << cancelled->dump();
  EXPECT_EQ((*cancelled)["ok"], false);
  // A second cancel of the ended task answers it unchanged, at once.
  auto again = run("agent_task_cancel", {{"taskId", first_id}});
  ASSERT_TRUE(again) << again.error().message();
  for (const char* key : {"ok", "done", "taskId", "phase", "progress"}) {
    EXPECT_EQ((*again)[key], (*cancelled)[key]) << key;
  }

  // Created before the second install, so its wait ends at the first look. That the install is
  // accepted at all shows that the cancelled task no longer blocks the Agent.
  touch("go");
  auto second = action("demo", "install");
  ASSERT_TRUE(second) << second.error().message();
  const std::string second_id = (*second)["taskId"];
  json done = wait_done(second_id);
  ASSERT_EQ(done["ok"], true) << done.dump();
  auto finished = run("agent_task_cancel", {{"taskId", second_id}});
  ASSERT_TRUE(finished);
  // Cancelling a completed task changes nothing: the answer equals the last polled one in all its
  // fields. Both sides are json objects with sorted keys, so key order plays no part.
  EXPECT_EQ(json::parse(finished->dump()), done);

  auto list = run("agent_task_list");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["taskId"], second_id);  // newest first
  EXPECT_EQ((*list)[1]["taskId"], first_id);
  EXPECT_EQ((*list)[1]["status"], "cancelled");
  // Pins the number of fields in a list record; adding or dropping one means changing this count.
  for (const auto& task : *list) EXPECT_EQ(task.size(), 13u) << task.dump();

  auto log = run("agent_task_log", {{"taskId", second_id}});
  ASSERT_TRUE(log) << log.error().message();
  const std::string marker = "[日志过长，已截取最后 256 KB]\n";
  const std::string text = log->get<std::string>();
  EXPECT_TRUE(text.starts_with(marker)) << text.substr(0, 200);
  // 256 * 1024 = 262144 bytes of log are kept and the marker comes on top. size() counts bytes,
  // which matters because the marker holds multi-byte characters.
  EXPECT_EQ(text.size(), marker.size() + 262144);
  // The script never prints this text, so it comes from the job around it. Finding it shows that
  // the cut keeps the end of the log.
  EXPECT_NE(text.find("task completed"), std::string::npos);
}

// A script that reports the Agent installed with this version.
std::string installed(const std::string& version) {
  // The doubled backslashes leave \n for the shell's printf to expand, giving one KEY=value pair
  // per line. The version becomes part of the printf format, so it must not contain a percent
  // sign.
  return "printf 'STATUS=installed\\nVERSION=" + version +
         "\\nCOMMAND_PATH=/opt/x\\n' > \"$TAVRIN_RESULT_FILE\"\n";
}

TEST_F(ActionLive, DetectStoresItsSnapshotAndAnswersTheExitStatus) {
  // The file "broken" switches the outcome. While it is absent the test before && is false and the
  // script goes on to report 1.2; once it exists the script exits with 1 and reports nothing.
  publish("demo", {{"detect", "[ -e '" + path("broken") + "' ] && exit 1\n" + installed("1.2")}});
  auto ok = action("demo", "detect", {{"forceDetect", true}});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)["ok"], true);
  EXPECT_EQ((*ok)["done"], true);
  EXPECT_EQ((*ok)["message"], "Demo检测完成");
  EXPECT_EQ((*ok)["snapshot"]["status"], "installed");
  EXPECT_EQ((*ok)["snapshot"]["version"], "1.2");
  EXPECT_EQ(installed_agent_version(t_.app(), "demo"), "1.2");

  touch("broken");
  // Sent without forceDetect, yet the script runs again, as the failure shows. A failed detection
  // is still an answer, with ok false, and not an error.
  auto failed = action("demo", "detect");
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_EQ((*failed)["ok"], false);
  EXPECT_EQ((*failed)["done"], true);
  EXPECT_TRUE((*failed)["message"].get<std::string>().starts_with("Demo检测失败："))
      << failed->dump();
  // A failed run never replaces the stored "installed".
  EXPECT_EQ(installed_agent_version(t_.app(), "demo"), "1.2");

  // "broken" still exists, so a detection would fail with its own message; the directory error
  // comes back instead, and as an error, not as an answer with ok false.
  EXPECT_EQ(text(action("demo", "detect", {{"workingDirectory", path("nowhere")}})),
            "工作目录不存在或不可访问");
}

TEST_F(ActionLive, ManagedServiceStartsReadyOpensItsPageAndStops) {
  // The shell expands the port when the script runs, so the starter decides it. exec puts the
  // server in the shell's own process, so a signal sent to that process reaches the server and not
  // a waiting shell.
  const std::string serve =
      "echo \"dsh web: http://127.0.0.1:$TAVRIN_RUNTIME_PORT/\"\n"
      "exec /usr/bin/python3 -m http.server --bind 127.0.0.1 \"$TAVRIN_RUNTIME_PORT\"\n";
  publish("svc", {{"detect", installed("2.0")}, {"launchApp", serve}, {"restartApp", serve}},
          {{"managedService", true}});
  services_.push_back("svc");

  // Nothing runs yet: a stop counts as stopped.
  auto idle = action("svc", "stop");
  ASSERT_TRUE(idle) << idle.error().message();
  EXPECT_EQ((*idle)["message"], "Svc 已停止");
  // No run has taken place, so there is no log to name. The later stop must name the log of the
  // run it ended.
  EXPECT_EQ((*idle)["snapshot"]["logPath"], nullptr);

  auto started = action("svc", "start");
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ((*started)["ok"], true);
  EXPECT_EQ((*started)["message"], "Svc 已启动");
  ASSERT_TRUE((*started)["launchUrl"].is_string()) << started->dump();
  const std::string url = (*started)["launchUrl"];
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  EXPECT_TRUE((*started)["snapshot"]["logPath"].is_string());

  auto list = run("agent_runtime_list");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u) << list->dump();
  EXPECT_EQ((*list)[0]["agentId"], "svc");
  EXPECT_EQ((*list)[0]["status"], "ready");
  EXPECT_EQ((*list)[0]["url"], url);
  EXPECT_EQ((*list)[0].size(), 10u);

  // A second start finds it ready and opens it again.
  auto again = action("svc", "start");
  ASSERT_TRUE(again) << again.error().message();
  // The same address as before: the running service was reused.
  EXPECT_EQ((*again)["launchUrl"], url);
  // Two lines, one for each start. The check polls because the opener is a separate process and
  // may write after the command has answered.
  EXPECT_EVENTUALLY(testing::read_text(t_.root() / "opened") == url + "\n" + url + "\n")
      << testing::read_text(t_.root() / "opened");

  auto stopped = action("svc", "stop");
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ((*stopped)["message"], "Svc 已停止");
  EXPECT_EQ((*stopped)["snapshot"]["logPath"], (*started)["snapshot"]["logPath"]);
  list = run("agent_runtime_list");
  ASSERT_TRUE(list);
  // A stopped service stays in the list with its new status, so the entry can still be read.
  EXPECT_EQ((*list)[0]["status"], "stopped");

  // A restart answers the new start.
  auto restarted = action("svc", "restart");
  ASSERT_TRUE(restarted) << restarted.error().message();
  EXPECT_EQ((*restarted)["message"], "Svc 已启动");
  // Checks just that there is an address; it may differ from the one before the restart.
  EXPECT_TRUE((*restarted)["launchUrl"].is_string());
}

// A restart whose "restartApp" workflow is not published fails before the
// stop: the service keeps running.
TEST_F(ActionLive, ManagedServiceRestartWithoutItsWorkflowLeavesTheServiceRunning) {
  const std::string serve =
      "echo \"dsh web: http://127.0.0.1:$TAVRIN_RUNTIME_PORT/\"\n"
      "exec /usr/bin/python3 -m http.server --bind 127.0.0.1 \"$TAVRIN_RUNTIME_PORT\"\n";
  // The same service as in the test above, with "restartApp" left out.
  publish("svc", {{"detect", installed("2.0")}, {"launchApp", serve}}, {{"managedService", true}});
  services_.push_back("svc");
  auto started = action("svc", "start");
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_EQ((*started)["message"], "Svc 已启动");

  const std::string failed = text(action("svc", "restart"));
  // The failure comes from fetching the run configuration, and the checks below show that the
  // service was not touched by then.
  EXPECT_TRUE(failed.starts_with("获取 Agent 运行配置失败：")) << failed;
  auto list = run("agent_runtime_list");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u) << list->dump();
  EXPECT_EQ((*list)[0]["status"], "ready") << list->dump();
  // An unchanged address together with "ready" rules out a stop followed by a fresh start
  // elsewhere.
  EXPECT_EQ((*list)[0]["url"], (*started)["launchUrl"]);
}

TEST_F(ActionLive, ApplicationWorkflowsRunOnceWithTheRecordedVersion) {
  const std::string runs = path("runs");
  // Builds a script that appends its word and the version it was given to "runs", for example
  // "launch 3.1". Once "fail" exists it prints an error and exits before that line, so a failed
  // run leaves no trace in the file.
  auto note = [&](const std::string& word) {
    return "[ -e '" + path("fail") + "' ] && { echo 'launch error: boom' >&2; exit 1; }\n" +
           "echo \"" + word + " $TAVRIN_AGENT_VERSION\" >> '" + runs + "'\n";
  };
  publish("notes", {{"detect", installed("3.1")},
                    {"launchApp", note("launch")},
                    {"stopApp", note("stop")},
                    {"restartApp", note("restart")}});
  fs::create_directories(t_.root() / "work");
  // canonical() fails on a path that does not exist, so the directory is created first.
  const std::string work = fs::canonical(t_.root() / "work").string();

  // Compares the complete text, so the order of the keys counts too. The version is null in this
  // answer although detect reports 3.1; the scripts receive it through their environment, as
  // "runs" shows.
  EXPECT_EQ(text(action("notes", "start", {{"workingDirectory", work}})),
            R"({"ok":true,"done":true,"message":"Notes 已打开","taskId":null,)"
            R"("snapshot":{"id":"notes","status":"installed","version":null,"path":null,)"
            R"("detail":null,"logPath":null},"session":null})");
  EXPECT_EQ((*action("notes", "stop"))["message"], "Notes 已停止");
  EXPECT_EQ((*action("notes", "restart"))["message"], "Notes 已重启");
  // Exactly one line per action, in order: no workflow ran twice, and each saw the detected
  // version.
  EXPECT_EQ(testing::read_text(runs), "launch 3.1\nstop 3.1\nrestart 3.1\n");

  EXPECT_EQ(text(action("notes", "start", {{"workingDirectory", path("nowhere")}})),
            "工作目录不存在或不可访问");
  touch("fail");
  const std::string failed = text(action("notes", "start"));
  EXPECT_TRUE(failed.starts_with("Notes操作失败：")) << failed;
  // What the script wrote to stderr must reach the user inside the error.
  EXPECT_NE(failed.find("launch error: boom"), std::string::npos) << failed;
}

// An application published for macOS only is not found here: its detect
// workflow reports it missing and the start refuses before launching it.
TEST_F(ActionLive, MacOnlyApplicationIsReportedAsNotInstalled) {
  // The text from installed() ends in a newline, which is what lets "else" follow it directly in
  // the shell. The launch script would leave the file "launched" behind as proof that it ran.
  publish("mac-only",
          {{"detect", "if [ -d /Applications/MacOnly.app ]; then " + installed("1") +
                          "else printf 'STATUS=not_installed\\n' > \"$TAVRIN_RESULT_FILE\"; fi\n"},
           {"launchApp", "touch '" + path("launched") + "'\n"}});
  EXPECT_EQ(text(action("mac-only", "start")), "Mac Only 尚未安装，请先完成安装");
  // The message alone would not show this: without the file, the launch script cannot have run.
  EXPECT_FALSE(fs::exists(path("launched")));
}

// A session-managed Agent starts a terminal session; while it runs, stop
// and restart send the user to the sessions page.
TEST_F(ActionLive, SessionAgentStartsASessionAndRefusesStop) {
  // cat waits for input and does not exit by itself, so the session is still running when stop and
  // restart are tried.
  publish("demo", {{"detect", installed("2.0")}, {"startSession", "exec cat\n"}},
          {{"sessionManagement", true}});
  auto started = action("demo", "start", {{"workingDirectory", path("work")}});
  ASSERT_TRUE(started) << started.error().message();
  // Fatal, because the id is read from this object next, and without an id TearDown could not stop
  // the session.
  ASSERT_TRUE((*started)["session"].is_object()) << started->dump();
  const std::string id = (*started)["session"]["sessionId"];
  sessions_.push_back(id);
  EXPECT_EQ((*started)["ok"], true);
  EXPECT_EQ((*started)["message"], "Demo 会话已启动");
  EXPECT_EQ((*started)["session"]["agentId"], "demo");
  for (const char* word : {"stop", "restart"}) {
    SCOPED_TRACE(word);
    // Both words are refused with the same text and the session is left alone; TearDown ends it
    // through its id.
    EXPECT_EQ(text(action("demo", word)), "会话型 Agent 请在会话页面停止具体会话");
  }
}

}  // namespace
}  // namespace tavrin::agent_management
