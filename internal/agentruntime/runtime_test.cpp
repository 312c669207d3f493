// Agent runtimes: the port substitution and URL checks, the output capture,
// and real runtime processes in a real daemon. The daemon's own executable
// is, through the trusted-executable seam, a small shell script named
// tavrin-agent that runs a loopback HTTP server; the checks are the
// daemon's own.

#include "internal/agentruntime/runtime.h"

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agentruntime/capture.h"
#include "internal/agentsession/host_process.h"
#include "internal/base/json.h"
#include "internal/taskdaemon/ipc_unix.h"
#include "internal/taskdaemon/server.h"
#include "testing/eventually.h"
#include "testing/other_user.h"
#include "testing/temp_home.h"

namespace tavrin::agentruntime {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;
using taskdaemon::Request;
using taskdaemon::Response;

TEST(RuntimePortTest, SubstitutionAndURLChecks) {
  RuntimeSpec ok;
  ok.url = "http://127.0.0.1:${TAVRIN_RUNTIME_PORT}/app";
  ok.healthUrl = " http://localhost:${TAVRIN_RUNTIME_PORT}/health ";
  ok.args = {"--port=${TAVRIN_RUNTIME_PORT}"};
  ok.env = {{"A", "x${TAVRIN_RUNTIME_PORT}"}, {"TAVRIN_RUNTIME_MODE", "gui"}};
  ASSERT_TRUE(materialize_runtime_port(4100, ok));
  EXPECT_EQ(ok.url, "http://127.0.0.1:4100/app");
  EXPECT_EQ(ok.args[0], "--port=4100");
  EXPECT_EQ(ok.env["A"], "x4100");
  EXPECT_EQ(ok.env["TAVRIN_RUNTIME_PORT"], "4100");
  EXPECT_EQ(ok.env["TAVRIN_RUNTIME_MODE"], "headless");

  struct Case {
    const char* url;
    const char* health;
    const char* pattern;
    const char* error;
  } cases[] = {
      {"http://127.0.0.1:${TAVRIN_RUNTIME_PORT}/", "", "",
       "runtime URL and health URL must be provided together"},
      {"http://127.0.0.1:${TAVRIN_RUNTIME_PORT}/", "http://127.0.0.1:${TAVRIN_RUNTIME_PORT}/",
       "(x)", "runtime URL and output pattern are mutually exclusive"},
      {"http://127.0.0.1:4100/", "http://127.0.0.1:${TAVRIN_RUNTIME_PORT}/", "",
       "runtime URL and health URL must use ${TAVRIN_RUNTIME_PORT}"},
      {"http://127.0.0.1/${TAVRIN_RUNTIME_PORT}", "http://127.0.0.1:${TAVRIN_RUNTIME_PORT}/", "",
       "invalid runtime URL: URL port does not match the daemon-assigned port"},
      {"http://127.0.0.1:${TAVRIN_RUNTIME_PORT}/?a=1", "http://127.0.0.1:${TAVRIN_RUNTIME_PORT}/",
       "", "invalid runtime URL: URL must be an HTTP(S) loopback address"},
      {"http://u@127.0.0.1:${TAVRIN_RUNTIME_PORT}/", "http://127.0.0.1:${TAVRIN_RUNTIME_PORT}/", "",
       "invalid runtime URL: URL must be an HTTP(S) loopback address"},
      {"ftp://127.0.0.1:${TAVRIN_RUNTIME_PORT}/", "http://127.0.0.1:${TAVRIN_RUNTIME_PORT}/", "",
       "invalid runtime URL: URL must be an HTTP(S) loopback address"},
      {"http://example.com:${TAVRIN_RUNTIME_PORT}/", "http://127.0.0.1:${TAVRIN_RUNTIME_PORT}/", "",
       "invalid runtime URL: URL must use loopback"},
      {"http://[::1]:${TAVRIN_RUNTIME_PORT}/", "http://10.0.0.1:${TAVRIN_RUNTIME_PORT}/#x", "",
       "invalid runtime health URL: URL must be an HTTP(S) loopback address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    RuntimeSpec s;
    s.url = c.url;
    s.healthUrl = c.health;
    s.urlPattern = c.pattern;
    auto r = materialize_runtime_port(4100, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  RuntimeSpec bad;
  EXPECT_EQ(materialize_runtime_port(0, bad).error().message(), "invalid Agent runtime port");

  // A captured address may carry a query, never a fragment or another port.
  EXPECT_TRUE(validate_loopback_url("https://[::ffff:127.0.0.2]:80/?t=1", 80, true));
  EXPECT_FALSE(validate_loopback_url("http://127.0.0.1:80/#top", 80, true));
  EXPECT_FALSE(validate_loopback_url("http://127.0.0.1:81/", 80, true));
}

// The host of a runtime address: "localhost" as written so, or a loopback
// literal, mapped form included.
TEST(RuntimeSpecTest, LoopbackHostForms) {
  struct Case {
    const char* name;
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {"localhost", "http://localhost:80/", true},
      {"localhost in capitals", "http://LOCALHOST:80/", false},
      {"any 127/8 address", "http://127.8.9.10:80/", true},
      {"IPv6 loopback", "http://[::1]:80/", true},
      {"IPv4-mapped loopback", "http://[::ffff:127.0.0.1]:80/", true},
      {"IPv4-mapped other address", "http://[::ffff:10.0.0.1]:80/", false},
      {"NUL inside the host", std::string("http://127.0.0.1\0.example.com:80/", 33), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_loopback_url(c.url, 80, false);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "URL must use loopback");
    }
  }
}

TEST(RuntimeEnvTest, EnvReplacesInheritedWhateverTheCase) {
  auto env = runtime_environment({"PATH=/bin", "tavrin_runtime_port=1", "SECRET=x", "ODD"},
                                 {{"TAVRIN_RUNTIME_PORT", "2"}, {"B", "b"}}, {" secret "});
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "ODD", "B=b", "TAVRIN_RUNTIME_PORT=2"}));
}

// The runtime record's bytes and both records' error texts, as the daemon's
// answers and its stored list carry them.
TEST(RuntimeRecordTest, FormAndErrors) {
  Runtime full{"a", "ready", 12, 8080, "i", "http://127.0.0.1:8080/", "http://127.0.0.1:8080/h",
               "/w", "2026-01-02T03:04:05Z", "2026-01-02T03:04:06Z", "/l"};
  const std::string full_json =
      R"({"agentId":"a","status":"ready","pid":12,"port":8080,"instanceId":"i",)"
      R"("url":"http://127.0.0.1:8080/","healthUrl":"http://127.0.0.1:8080/h","workingDirectory":"/w",)"
      R"("startedAt":"2026-01-02T03:04:05Z","stoppedAt":"2026-01-02T03:04:06Z","logPath":"/l"})";
  EXPECT_EQ(encode_runtime(full), full_json);
  EXPECT_EQ(encode_runtime(Runtime{}), R"({"agentId":"","status":""})");
  EXPECT_EQ(encode_runtime(*decode_runtime(full_json)), full_json);
  EXPECT_EQ(decode_runtime("null")->agentId, "");
  EXPECT_EQ(decode_runtime(R"({"AGENTID":"b","startedAt":"not a time"})")->startedAt, "not a time");

  auto spec = decode_runtime_spec(
      R"({"agentId":"a","workingDirectory":"/w","program":"p","args":["x",null],"env":{"K":"v","N":null},)"
      R"("removeEnv":["R"],"runtimeCachePath":"/c","url":"u","healthUrl":"h","urlPattern":"re",)"
      R"("waitSeconds":9,"logPath":"/l","other":1})");
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->args, (std::vector<std::string>{"x", ""}));
  EXPECT_EQ(spec->env, (std::map<std::string, std::string>{{"K", "v"}, {"N", ""}}));
  EXPECT_EQ(spec->removeEnv, std::vector<std::string>{"R"});
  EXPECT_EQ(spec->waitSeconds, 9);
  EXPECT_EQ(spec->urlPattern, "re");
  EXPECT_EQ(spec->logPath, "/l");

  const std::string kPrefix = "json: cannot unmarshal ";
  struct Case {
    bool spec;
    const char* doc;
    const char* want;
  } cases[] = {
      {false, "[]", "array into Go value of type taskdaemon.Runtime"},
      {false, R"({"pid":"1"})", "string into Go struct field Runtime.pid of type int64"},
      {false, R"({"port":1.5})", "number 1.5 into Go struct field Runtime.port of type int64"},
      {false, R"({"logPath":1,"status":true})",
       "bool into Go struct field Runtime.status of type string"},
      {true, "1", "number into Go value of type taskdaemon.RuntimeSpec"},
      {true, R"({"args":"x"})", "string into Go struct field RuntimeSpec.args of type []string"},
      {true, R"({"args":[1]})", "number into Go struct field RuntimeSpec.args of type string"},
      {true, R"({"env":[]})", "array into Go struct field RuntimeSpec.env of type map[string]string"},
      {true, R"({"env":{"K":1}})", "number into Go struct field RuntimeSpec.env of type string"},
      {true, R"({"waitSeconds":3.0})",
       "number 3 into Go struct field RuntimeSpec.waitSeconds of type int64"},
  };
  for (const auto& c : cases) {
    std::string got;
    if (auto s = decode_runtime_spec(c.doc); c.spec && !s) got = s.error().message();
    if (auto r = decode_runtime(c.doc); !c.spec && !r) got = r.error().message();
    EXPECT_EQ(got, kPrefix + c.want) << c.doc;
  }
  EXPECT_FALSE(decode_runtime(R"({} {})"));
  EXPECT_FALSE(decode_runtime_spec(R"({} x)"));
}

TEST(RuntimeCaptureTest, PatternRulesAndWholeLines) {
  EXPECT_EQ(compile_runtime_url_pattern(std::string(2049, 'a')).error().message(),
            "runtime URL pattern is too long");
  EXPECT_EQ(compile_runtime_url_pattern("(").error().message(), "invalid runtime URL pattern");
  for (const char* p : {"http://x", "(a)(b)", "(?:a)"}) {
    EXPECT_EQ(compile_runtime_url_pattern(p).error().message(),
              "runtime URL pattern must contain exactly one capture")
        << p;
  }
  testing::TempHome home;
  auto log = base::CappedLog::open(home.root() + "/r.log");
  ASSERT_TRUE(log);
  auto re = compile_runtime_url_pattern(R"((?m)(http://\S+)$)");
  ASSERT_TRUE(re && *re);
  URLCapture cap(*log, *re);
  // A line split over writes is found once it ends; "$" under (?m) matches
  // before the newline of the line searched.
  ASSERT_TRUE(cap.write("ready at http://127.0.0.1:1/"));
  EXPECT_FALSE(cap.next(0ms));
  ASSERT_TRUE(cap.write("a\nnoise\n"));
  EXPECT_EQ(cap.next(0ms), "http://127.0.0.1:1/a");
  EXPECT_FALSE(cap.next(0ms));
  // The queue holds 8; more matches are dropped, not waited for.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(cap.write("http://h/" + std::to_string(i) + "\n"));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(cap.next(0ms), "http://h/" + std::to_string(i));
  EXPECT_FALSE(cap.next(0ms));
  // An endless line keeps only its last 65536 bytes.
  ASSERT_TRUE(cap.write("http://lost/" + std::string(70000, 'x')));
  ASSERT_TRUE(cap.write(" http://kept/\n"));
  EXPECT_EQ(cap.next(0ms), "http://kept/");
  std::ifstream in(home.root() + "/r.log");
  const std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(all.find("http://lost/"), std::string::npos);  // the log keeps everything
}

constexpr const char* kVersion = "7.1.3";

class RuntimesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = home_.root();
    fs::create_directories(root_ + "/bin");
    program_ = root_ + "/bin/tavrin-agent";
    cache_ = root_ + "/runtime-cache.json";
    endpoint_ = root_ + "/daemon/tasks.sock";
    std::ofstream(cache_) << "{}";
    std::ofstream(root_ + "/server.py") << R"(import http.server, os
port = int(os.environ["TAVRIN_RUNTIME_PORT"])
code = int(os.environ.get("HEALTH_CODE", "200"))
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(code)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *a):
        pass
srv = http.server.HTTPServer(("127.0.0.1", port), H)
print("serving at http://127.0.0.1:%d/" % port, flush=True)
srv.serve_forever()
)";
    // Not exec'd: the group leader keeps the tavrin-agent command line.
    // With RUN_AS_UID the server runs as that user (the test runs as root),
    // as another user's program that took the port would.
    std::ofstream(program_) << "#!/bin/sh\n"
                               "if [ -n \"$RUN_AS_UID\" ]; then\n"
                               "  /usr/bin/setpriv --reuid \"$RUN_AS_UID\" --regid \"$RUN_AS_UID\" "
                               "--clear-groups /usr/bin/python3 -c \"$(cat "
                            << root_ << "/server.py)\" \"$@\"\n"
                               "else\n"
                               "  /usr/bin/python3 " << root_ << "/server.py \"$@\"\n"
                               "fi\n";
    fs::permissions(program_, fs::perms::owner_all);
    serve(kVersion);
  }
  void TearDown() override {
    if (server_) {
      for (const auto& id : started_) (void)server_->handle(req("runtime_stop", id));
    }
    shut();
  }

  void serve(const std::string& version) {
    auto l = taskdaemon::UnixListener::listen(endpoint_);
    ASSERT_TRUE(l) << l.error().message();
    listener_ = std::move(*l);
    taskdaemon::Server::Options o;
    o.version = version;
    const std::string exe = program_;
    o.runtimes =
        runtime_factory({.executable = [exe]() -> base::Result<std::string> { return exe; }});
    auto s = taskdaemon::Server::New(root_ + "/daemon", o);
    ASSERT_TRUE(s) << s.error().message();
    server_ = *s;
  }
  // Ends the daemon as a restart would: runtimes keep running.
  void shut() {
    if (server_) (void)server_->Close();
    server_.reset();
    listener_.reset();
  }

  static Request req(const char* action, const std::string& agent = "") {
    Request r;
    r.version = taskdaemon::kProtocolVersion;
    r.action = action;
    r.agentId = agent;
    return r;
  }
  json::Value spec(const std::string& agent) {
    return json::Value{
        {"agentId", agent},
        {"program", program_},
        {"args", {"profile", "--agent", agent, "--operation", "launchApp", "--cache-file", cache_}},
        {"waitSeconds", 10},
    };
  }
  Response start_raw(const json::Value& s) {
    Request r = req("runtime_start");
    r.runtime = json::marshal(s);
    return server_->handle(r);
  }
  Runtime start(const json::Value& s) {
    Response r = start_raw(s);
    EXPECT_TRUE(r.ok) << r.error;
    if (!r.ok) return {};
    started_.push_back(s["agentId"].get<std::string>());
    return *decode_runtime(*r.runtime);
  }
  Runtime status(const std::string& agent) {
    Response r = server_->handle(req("runtime_status", agent));
    EXPECT_TRUE(r.ok) << r.error;
    return r.ok ? *decode_runtime(*r.runtime) : Runtime{};
  }
  // Polls runtime_status until it leaves `from`; `limit` only for a runtime
  // whose own wait is longer than the usual one.
  Runtime settle(const std::string& agent, std::string_view from,
                 std::chrono::milliseconds limit = testing::kWaitLimit) {
    Runtime now;
    EXPECT_TRUE(testing::eventually(
        agent + " to leave " + std::string(from),
        [&] {
          now = status(agent);
          return now.status != from;
        },
        limit));
    return now;
  }
  // The runtime's command line once its exec is done: the spawn returns
  // while the child is exec'ing, and its new argument list reads as empty
  // for a moment after that, longer on a busy machine.
  static std::string command_line(const Runtime& r) {
    std::string cmd;
    EXPECT_TRUE(testing::eventually("the runtime's command line", [&] {
      cmd = agentsession::process_command_line(r.pid);
      return !cmd.empty();
    }));
    return cmd;
  }
  // A runtime's leader is a child of this process; WNOWAIT leaves its
  // state to the daemon's own wait.
  static bool leader_stopped(std::int64_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid && info.si_code == CLD_STOPPED;
  }
  static ::testing::AssertionResult group_gone(std::int64_t pgid) {
    return testing::eventually("group " + std::to_string(pgid) + " to end",
                               [&] { return ::killpg(static_cast<pid_t>(pgid), 0) != 0; });
  }
  // The pid an app wrote to its pid file, once it is there (0 if never).
  static std::int64_t app_pid(const std::string& pid_file) {
    std::int64_t app = 0;
    (void)testing::eventually("the app's pid file", [&] {
      std::ifstream(pid_file) >> app;
      return app != 0;
    });
    return app;
  }

  testing::TempHome home_;
  std::string root_, program_, cache_, endpoint_;
  std::shared_ptr<taskdaemon::Server> server_;
  std::unique_ptr<taskdaemon::UnixListener> listener_;
  std::vector<std::string> started_;
};

TEST_F(RuntimesTest, PrintedURLMakesItReadyAndStopEndsTheGroup) {
  json::Value s = spec(" web ");
  s["args"][2] = "web";
  s["urlPattern"] = R"((?m)serving at (http://\S+)$)";
  Runtime r = start(s);
  EXPECT_EQ(r.agentId, "web");
  EXPECT_EQ(r.status, "starting");
  EXPECT_GT(r.pid, 1);
  EXPECT_TRUE(r.instanceId.starts_with("task-")) << r.instanceId;
  EXPECT_EQ(r.logPath, root_ + "/daemon/runtimes/web.log");
  const std::string want = "--runtime-instance " + r.instanceId + " --tavrin-version 7.1.3";
  const std::string cmd = command_line(r);
  EXPECT_NE(cmd.find(want), std::string::npos) << cmd;

  Runtime ready = settle("web", "starting");
  EXPECT_EQ(ready.status, "ready");
  EXPECT_EQ(ready.url, "http://127.0.0.1:" + std::to_string(r.port) + "/");

  // A second start while it runs answers the same runtime.
  Runtime again = start(s);
  EXPECT_EQ(again.instanceId, r.instanceId);
  EXPECT_EQ(again.pid, r.pid);

  Response stopped = server_->handle(req("runtime_stop", "web"));
  ASSERT_TRUE(stopped.ok) << stopped.error;
  Runtime after = *decode_runtime(*stopped.runtime);
  EXPECT_EQ(after.status, "stopped");
  EXPECT_EQ(after.pid, 0);
  EXPECT_FALSE(after.stoppedAt.empty());
  EXPECT_TRUE(group_gone(r.pid));
  EXPECT_EQ(status("web").status, "stopped");

  Response list = server_->handle(req("runtime_list"));
  ASSERT_EQ(list.runtimes.size(), 1u);
}

// The launch script's app runs in a group of its own, with another process
// there that ignores the interrupt, and the leader stops itself, so it can
// hand nothing on. The stop still ends them all, also when the app moves to
// its group only once the stop has begun, after the stop has looked at it.
TEST_F(RuntimesTest, AForcedStopEndsWhatTheRuntimeStartedInOtherGroups) {
  std::ofstream(root_ + "/app.py") << R"(import os, signal, subprocess, time
def leave(*_):
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    os.setsid()
    # A member of its group that is no descendant of it; it keeps the
    # ignored signals.
    subprocess.run(["sh", "-c", "sleep 600 &"])
for s in (signal.SIGHUP, signal.SIGTERM):
    signal.signal(s, signal.SIG_IGN)
if os.environ["LEAVE"] == "at start":
    leave()
else:
    signal.signal(signal.SIGINT, leave)
path = os.environ["APP_PID_FILE"]
with open(path + ".tmp", "w") as f:
    f.write(str(os.getpid()))
os.rename(path + ".tmp", path)
while True:
    time.sleep(1)
)";
  std::ofstream(program_) << "#!/bin/sh\n/usr/bin/python3 " << root_
                          << "/app.py &\nkill -STOP $$\nwait\n";
  struct Case {
    const char* agent;
    const char* leave;
    bool own_group_before_stop;
  } cases[] = {{"at-start", "at start", true}, {"when-interrupted", "when interrupted", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leave);
    const std::string pid_file = root_ + "/" + c.agent + ".pid";
    json::Value s = spec(c.agent);
    s["env"] = {{"LEAVE", c.leave}, {"APP_PID_FILE", pid_file}};
    Runtime r = start(s);
    ASSERT_GT(r.pid, 1);
    const std::int64_t app = app_pid(pid_file);
    ASSERT_GT(app, 1);
    ASSERT_TRUE(
        testing::eventually("the leader to stop itself", [&] { return leader_stopped(r.pid); }));
    EXPECT_EQ(::getpgid(static_cast<pid_t>(app)),
              static_cast<pid_t>(c.own_group_before_stop ? app : r.pid));

    Response stopped = server_->handle(req("runtime_stop", c.agent));
    ASSERT_TRUE(stopped.ok) << stopped.error;
    EXPECT_EQ(decode_runtime(*stopped.runtime)->status, "stopped");
    EXPECT_TRUE(group_gone(r.pid));
    EXPECT_TRUE(group_gone(app)) << "the app's group outlived the stop";
  }
}

// The launcher killed from outside: what it started in a session of its
// own is ended before the record says "failed".
TEST_F(RuntimesTest, ALauncherKilledFromOutsideTakesItsAppWithIt) {
  const std::string pid_file = root_ + "/app.pid";
  std::ofstream(program_) << "#!/bin/sh\nsetsid sh -c 'echo $$ > \"$APP_PID_FILE.tmp\"; mv "
                             "\"$APP_PID_FILE.tmp\" \"$APP_PID_FILE\"; exec sleep 600' &\nwait\n";
  json::Value s = spec("orphan");
  s["env"] = {{"APP_PID_FILE", pid_file}};
  Runtime r = start(s);
  ASSERT_GT(r.pid, 1);
  const std::int64_t app = app_pid(pid_file);
  ASSERT_GT(app, 1);
  ASSERT_EQ(::getpgid(static_cast<pid_t>(app)), static_cast<pid_t>(app));
  // The launcher's tree is taken again every 250 ms; a child it started
  // less than that before it died is not known. Give the walk time to see
  // the app, also on a loaded machine.
  std::this_thread::sleep_for(2s);
  // Its group is its own: a signal to the launcher's group misses it.
  ASSERT_EQ(::kill(static_cast<pid_t>(r.pid), SIGKILL), 0);
  Runtime failed;
  ASSERT_TRUE(testing::eventually("the record to say failed", [&] {
    failed = status("orphan");
    return failed.status == "failed";
  }));
  EXPECT_EQ(failed.pid, 0);
  EXPECT_FALSE(agentsession::process_alive(app)) << "the app outlived its launcher's record";
  EXPECT_TRUE(group_gone(app));
}

// Killed before any walk of the launcher's tree could see its app: the app
// kills the launcher itself at once, well inside the first pause between
// walks.
TEST_F(RuntimesTest, ALauncherKilledBeforeTheWalkSawItsAppStillTakesItWithIt) {
  const std::string pid_file = root_ + "/app.pid";
  std::ofstream(program_)
      << "#!/bin/sh\nsleep 0.05\nsetsid sh -c 'echo $$ > \"$APP_PID_FILE.tmp\"; "
         "mv \"$APP_PID_FILE.tmp\" \"$APP_PID_FILE\"; kill -9 '$$'; exec sleep "
         "600' &\nwait\n";
  json::Value s = spec("early");
  s["env"] = {{"APP_PID_FILE", pid_file}};
  Runtime r = start(s);
  ASSERT_GT(r.pid, 1);
  const std::int64_t app = app_pid(pid_file);
  ASSERT_GT(app, 1);
  Runtime failed;
  ASSERT_TRUE(testing::eventually("the record to say failed", [&] {
    failed = status("early");
    return failed.status == "failed";
  }));
  EXPECT_TRUE(group_gone(app)) << "the app outlived its launcher's record";
}

TEST_F(RuntimesTest, HealthURLDecidesReadiness) {
  // A server that answers is ready as soon as it answers, so its wait can be
  // long enough for a slow interpreter start; the 500 case has to sit out
  // its whole wait, so that one stays short.
  struct Case {
    const char* agent;
    const char* code;
    const char* status;
    int wait_seconds;
  } cases[] = {
      {"ok", "200", "ready", 60}, {"missing", "404", "ready", 60}, {"broken", "500", "failed", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    json::Value s = spec(c.agent);
    s["url"] = "http://127.0.0.1:${TAVRIN_RUNTIME_PORT}/";
    s["healthUrl"] = "http://127.0.0.1:${TAVRIN_RUNTIME_PORT}/health";
    s["env"] = {{"HEALTH_CODE", c.code}};
    s["waitSeconds"] = c.wait_seconds;
    Runtime r = start(s);
    EXPECT_EQ(r.url, "http://127.0.0.1:" + std::to_string(r.port) + "/");
    Runtime now =
        settle(c.agent, "starting", std::chrono::seconds(c.wait_seconds) + testing::kWaitLimit);
    EXPECT_EQ(now.status, c.status);
    // A failed readiness leaves the process running.
    EXPECT_TRUE(agentsession::process_alive(now.pid));
  }
}

// A listener of another user on the runtime's port is never "ready",
// whether readiness comes from the health URL or the printed URL: the
// window would open the stranger's page.
TEST_F(RuntimesTest, AnotherUsersListenerIsNeverReady) {
  json::Value by_health = spec("by-health");
  by_health["url"] = "http://127.0.0.1:${TAVRIN_RUNTIME_PORT}/";
  by_health["healthUrl"] = "http://127.0.0.1:${TAVRIN_RUNTIME_PORT}/health";
  json::Value by_url = spec("by-url");
  by_url["urlPattern"] = R"((?m)serving at (http://\S+)$)";
  for (json::Value* s : {&by_health, &by_url}) {
    (*s)["env"] = {{"RUN_AS_UID", std::to_string(testing::kOtherUid)}};
    (*s)["waitSeconds"] = 3;
    start(*s);
  }
  for (const char* agent : {"by-health", "by-url"}) {
    SCOPED_TRACE(agent);
    Runtime now = settle(agent, "starting", 3s + testing::kWaitLimit);
    EXPECT_EQ(now.status, "failed");
  }
}

TEST_F(RuntimesTest, RefusesWhatIsNotItsOwnLaunchInvocation) {
  fs::create_symlink(program_, root_ + "/link");
  json::Value linked = spec("a");
  linked["program"] = root_ + "/link";
  linked["args"][6] = root_ + "/missing.json";
  struct Case {
    const char* name;
    json::Value spec;
    const char* error;
  } cases[] = {
      {"blank agent", spec(" "), "invalid runtime specification"},
      {"other program",
       [&] {
         auto s = spec("a");
         s["program"] = "/bin/sh";
         return s;
       }(),
       "untrusted Agent runtime program"},
      {"other agent",
       [&] {
         auto s = spec("a");
         s["args"][2] = "b";
         return s;
       }(),
       "invalid Agent runtime profile invocation"},
      {"eighth word",
       [&] {
         auto s = spec("a");
         s["args"].push_back("x");
         return s;
       }(),
       "invalid Agent runtime profile invocation"},
      {"link to it, missing cache", linked, "Agent runtime cache is unavailable"},
      {"cache is a directory",
       [&] {
         auto s = spec("a");
         s["args"][6] = root_;
         return s;
       }(),
       "Agent runtime cache is unavailable"},
      {"missing directory",
       [&] {
         auto s = spec("a");
         s["workingDirectory"] = "/nonexistent/dir";
         return s;
       }(),
       "start Agent runtime: chdir /nonexistent/dir: no such file or directory"},
      {"bad pattern",
       [&] {
         auto s = spec("a");
         s["urlPattern"] = "x";
         return s;
       }(),
       "runtime URL pattern must contain exactly one capture"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(start_raw(c.spec).error, c.error);
  }
  EXPECT_FALSE(server_->handle(req("runtime_list")).ok == false);
  EXPECT_TRUE(server_->handle(req("runtime_list")).runtimes.empty());
  EXPECT_EQ(server_->handle(req("runtime_status", "")).error, "Agent runtime not found");
  Response none = server_->handle(req("runtime_stop", "nobody"));
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(*none.runtime, R"({"agentId":"nobody","status":"stopped"})");
}

// Starts that race for one Agent all answer the one that was entered; the
// children of the others are ended before they answer.
TEST_F(RuntimesTest, StartsThatRaceAnswerOneRuntimeAndEndTheOthers) {
  const std::string pids = root_ + "/pids";
  std::ofstream(program_) << "#!/bin/sh\necho $$ >> " << pids << "\nexec sleep 600\n";
  constexpr int kStarts = 4;
  std::vector<Response> answers(kStarts);
  {
    std::vector<std::thread> starts;
    for (int i = 0; i < kStarts; ++i) {
      starts.emplace_back([&, i] { answers[i] = start_raw(spec("race")); });
    }
    for (auto& t : starts) t.join();
  }
  started_.push_back("race");
  std::optional<Runtime> first;
  for (const auto& a : answers) {
    ASSERT_TRUE(a.ok) << a.error;
    Runtime r = *decode_runtime(*a.runtime);
    if (!first) first = r;
    EXPECT_EQ(r.instanceId, first->instanceId);
    EXPECT_EQ(r.pid, first->pid);
  }
  ASSERT_GT(first->pid, 1);
  EXPECT_EQ(server_->handle(req("runtime_list")).runtimes.size(), 1u);
  std::ifstream in(pids);
  for (std::int64_t pid = 0; in >> pid;) {
    if (pid != first->pid) {
      EXPECT_TRUE(group_gone(pid)) << "a losing start's child " << pid;
    }
  }
}

TEST_F(RuntimesTest, RestartKeepsSameVersionAndInterruptsAnother) {
  Runtime r = start(spec("app"));
  ASSERT_GT(r.pid, 1);
  EXPECT_EQ(settle("app", "starting").status, "running");
  // A restart knows its runtimes by their command lines; one that is still
  // in its exec has none yet.
  EXPECT_NE(command_line(r).find(r.instanceId), std::string::npos);

  shut();
  serve(kVersion);
  Runtime kept = status("app");
  EXPECT_EQ(kept.status, "running");
  EXPECT_EQ(kept.pid, r.pid);

  shut();
  serve("8.0.0");
  Runtime gone = status("app");
  EXPECT_EQ(gone.status, "interrupted");
  EXPECT_EQ(gone.pid, 0);
  EXPECT_FALSE(gone.stoppedAt.empty());
  EXPECT_TRUE(group_gone(r.pid));
}

}  // namespace
}  // namespace tavrin::agentruntime
