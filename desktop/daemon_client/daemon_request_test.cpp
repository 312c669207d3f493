// The daemon client against the recording fake tavrin-agent: what each
// child is given (argv, stdin, session) and how its answers and failures
// become results, diagnostics and readiness.

#include "desktop/daemon_client/daemon_request.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "desktop/daemon_client/agent_program.h"
#include "desktop/daemon_client/config_request.h"
#include "desktop/daemon_client/daemon_state.h"
#include "desktop/daemon_client/readiness.h"
#include "desktop/daemon_client/task_store.h"
#include "desktop/desktop_shell/diagnostics.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "testing/desktop/diagnostics_log.h"
#include "testing/desktop/temp_app.h"
#include "testing/eventually.h"
#include "testing/fake_agent/fake_agent.h"
#include "testing/stand_in.h"

namespace tavrin::daemon_client {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeAgent;

// The default is the version the desktop passes to a daemon it starts; with another one, such as
// 0.0.1, the readiness probe does not pass.
json ok_info(const std::string& version = "0.2.152") {
  return FakeAgent::rule({"task", "info"},
                         R"({"ok":true,"version":")" + version +
                             R"(","startedAt":"t-{{pid}}","executable":"{{self}}"})" + "\n");
}

// Gives each test a temporary app whose helper program is the recording fake, and makes sure the
// background watchdog is over before that app goes away.
class DaemonRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writing to a child that has closed its stdin raises SIGPIPE, which would by default end the
    // whole test program instead of failing one write.
    base::ignore_sigpipe();
    fake_.emplace(t_.root(), TAVRIN_FAKE_AGENT);
    endpoint_ = task_daemon_paths(t_.app())->endpoint;
  }
  void TearDown() override {
    auto store = task_store(t_.app());
    // The shutdown test has already made this call itself, so it has to bear being made twice.
    store->begin_shutdown();
    EXPECT_TRUE(store->wait_watchdog_ended(testing::kWaitLimit));
  }

  // Drops the program path, so index 0 of the result is the subcommand, "task", "daemon" or
  // "config".
  std::vector<std::string> args_of(const json& call) {
    auto argv = call["argv"].get<std::vector<std::string>>();
    argv.erase(argv.begin());
    return argv;
  }

  // Declared before fake_ and therefore destroyed after it; the fake is set up under this app's
  // root.
  testing::TempApp t_;
  std::optional<FakeAgent> fake_;
  std::string endpoint_;
};

TEST_F(DaemonRequest, CommandLineAndStdinPerAction) {
  // One answer serves every action, so the cases differ only in what the child is given.
  fake_->set_rules(json::array({FakeAgent::rule({"task"}, "{\"ok\":true}\n")}));
  struct Case {
    const char* name;
    const char* action;
    std::optional<std::string> task_id;
    std::optional<json> payload;
    std::vector<std::string> tail;  // argv after --action <action>
    json stdin_text;                // null: the null device
  };
  // A nullptr expects no stdin at all, while the string "null" expects those four characters on
  // it, as for state_put with a null value.
  const Case cases[] = {
      {"state_get key only as flag",
       "state_get",
       std::nullopt,
       json{{"key", "k"}},
       {"--key", "k"},
       nullptr},
      {"state_put bare value",
       "state_put",
       std::nullopt,
       json{{"key", "k"}, {"value", {{"a", 1}}}},
       {"--key", "k"},
       R"({"a":1})"},
      {"state_put null value",
       "state_put",
       std::nullopt,
       json{{"key", "k"}, {"value", nullptr}},
       {"--key", "k"},
       "null"},
      {"state_put without value",
       "state_put",
       std::nullopt,
       json{{"key", "k"}},
       {"--key", "k"},
       R"({"key":"k"})"},
      {"key not a text", "state_get", std::nullopt, json{{"key", 5}}, {}, nullptr},
      {"empty task id", "status", std::string(), std::nullopt, {"--task-id", ""}, nullptr},
      {"payload on stdin",
       "session_rename",
       std::string("s1"),
       json{{"sessionName", "n"}},
       {"--task-id", "s1"},
       R"({"sessionName":"n"})"},
      {"no key flag outside state actions",
       "submit",
       std::nullopt,
       json{{"key", "k"}},
       {},
       R"({"key":"k"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls pile up in the fake; without this the count of one below would hold for the first case
    // only.
    fake_->clear_calls();
    auto r = task_daemon_call_raw(t_.app(), endpoint_, c.action, c.task_id, c.payload);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto calls = fake_->calls();
    // Exactly one child per request also shows that nothing is probed or started beforehand.
    ASSERT_EQ(calls.size(), 1u);
    std::vector<std::string> want = {"task", "--endpoint", endpoint_, "--action", c.action};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(args_of(calls[0]), want);
    // Compares the raw text, so the payload has to arrive as compact JSON without added blanks or
    // a line end.
    EXPECT_EQ(calls[0]["stdin"], c.stdin_text);
    // Each child leads a session of its own.
    EXPECT_EQ(calls[0]["sid"], calls[0]["pid"]);
    EXPECT_EQ(calls[0]["pgid"], calls[0]["pid"]);
  }
}

// Separates the three sources of a failure text: a nonzero status is summed up from the output,
// unreadable output names the reader's error, and a readable answer with ok false supplies its own
// words.
TEST_F(DaemonRequest, FailureTexts) {
  struct Case {
    const char* name;
    json rule;
    const char* want;
  };
  // The summary depends on the output: "permission denied" selects a text of its own, and no
  // output gives the general one.
  const Case cases[] = {
      {"status 1 and nothing printed", FakeAgent::rule({"task"}, "", 1), "安装程序返回错误"},
      {"status 1 with the child's line",
       FakeAgent::rule({"task"}, "", 1, "task daemon request: permission denied\n"),
       "权限不足或文件被占用: task daemon request: permission denied"},
      {"status 0 and nothing printed", FakeAgent::rule({"task"}, "", 0),
       "后台任务响应无效：EOF while parsing a value at line 1 column 0; stdoutBytes=0"},
      {"status 0 and no answer", FakeAgent::rule({"task"}, "hello", 0),
       "后台任务响应无效：expected value at line 1 column 1; output=hello"},
      {"ok false with status 0", FakeAgent::rule({"task"}, R"({"ok":false,"error":"nope"})", 0),
       "nope"},
      {"ok false without error", FakeAgent::rule({"task"}, R"({"ok":false})", 0),
       "后台任务请求失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->set_rules(json::array({c.rule}));
    auto r =
        task_daemon_call_raw(t_.app(), endpoint_, "status", std::string("task-9"), std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST_F(DaemonRequest, FailureDropsTheCacheAndRecordsOneDiagnostic) {
  auto store = task_store(t_.app());
  // Set by hand, so the test needs no daemon start to have something that can be dropped.
  store->readiness = DaemonReadiness{endpoint_, "id"};
  fake_->set_rules(json::array({FakeAgent::rule({"task"}, "", 1, "boom failed\n")}));
  // agentId sits only inside the session object, and sessionId is nowhere in the payload. The
  // event must therefore find the first one level down and take the second from the task id.
  auto r = task_daemon_call_raw(t_.app(), endpoint_, "session_stop", std::string("sess-1"),
                                json{{"session", {{"agentId", "codex"}}}});
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(store->readiness.has_value());
  auto events = testing::diagnostic_events(t_);
  // One failed request leaves one event, not one for each stage it passed.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["operation"], "daemon-ipc");
  EXPECT_EQ(events[0]["errorClass"], "daemon_ipc_failed");
  EXPECT_EQ(events[0]["errorStage"], "session_stop");
  EXPECT_EQ(events[0]["errorMessage"], "本机后台服务通信失败");
  EXPECT_EQ(events[0]["agentId"], "codex");
  EXPECT_EQ(events[0]["sessionId"], "sess-1");
  EXPECT_EQ(events[0]["detail"], "endpoint=" + endpoint_ +
                                     "; action=session_stop; taskId=sess-1; sessionId=sess-1; "
                                     "error=安装程序返回错误: boom failed");
}

TEST_F(DaemonRequest, ActionTimeLimits) {
  EXPECT_EQ(task_action_timeout("cancel"), 20u);
  EXPECT_EQ(task_action_timeout("session_stop"), 20u);
  EXPECT_EQ(task_action_timeout("routing_commit"), 70u);
  EXPECT_EQ(task_action_timeout("api_catalog_refresh"), 70u);
  EXPECT_EQ(task_action_timeout("routing_snapshot"), 8u);
  EXPECT_EQ(task_action_timeout("Cancel"), 8u);
  EXPECT_EQ(task_action_timeout("info"), 8u);
}

// A daemon that already answers with the desktop's own version is taken over rather than started
// again, and the second call relies on the readiness kept from the first.
TEST_F(DaemonRequest, RunningDaemonOfOwnVersionIsReusedThenCached) {
  fake_->set_rules(json::array({ok_info(), FakeAgent::rule({"task"}, "{\"ok\":true}\n")}));
  auto store = task_store(t_.app());
  auto endpoint = ensure_task_daemon(t_.app(), store);
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error().message();
  EXPECT_EQ(*endpoint, endpoint_);
  auto calls = fake_->calls();
  // Readiness takes three requests, in this order: who is running, whether it speaks the protocol,
  // and whether it can serve a session list.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(args_of(calls[0]).back(), "info");
  EXPECT_EQ(args_of(calls[1]).back(), "__tavrin_protocol_probe");
  EXPECT_EQ(args_of(calls[2]).back(), "session_list");
  // A daemon that was found running is not the desktop's child, and no endpoint record is written
  // for it; the watchdog starts all the same.
  EXPECT_FALSE(store->daemon_child.has_value());
  EXPECT_FALSE(fs::exists(t_.data() / "task-daemon" / "endpoint.json"));
  EXPECT_TRUE(store->watchdog_started.load());

  ASSERT_TRUE(ensure_task_daemon(t_.app(), store).has_value());
  EXPECT_EQ(fake_->calls().size(), 3u);  // from the cache, no child
}

TEST_F(DaemonRequest, DaemonThatNeverAnswersIsEndedAndReported) {
  // info names another version: the probe never passes, so the started
  // "daemon" (a fake that sleeps) is ended after the last probe.
  json daemon = FakeAgent::rule({"daemon"}, "", 0);
  // Sleeps far longer than the start waits, so the process can only be gone at the end because it
  // was ended.
  daemon["sleepMs"] = 60000;
  fake_->set_rules(
      json::array({daemon, ok_info("0.0.1"), FakeAgent::rule({"task"}, "{\"ok\":true}")}));
  auto store = task_store(t_.app());
  auto endpoint = ensure_task_daemon(t_.app(), store);
  ASSERT_FALSE(endpoint.has_value());
  EXPECT_EQ(endpoint.error().message(), "后台任务服务未能就绪：后台服务启动后没有应答");
  EXPECT_FALSE(store->daemon_child.has_value());
  std::optional<json> started;
  for (const auto& c : fake_->calls()) {
    // The probes are recorded in the same list, so the start is picked out by its subcommand.
    if (args_of(c)[0] == "daemon") started = c;
  }
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(args_of(*started), (std::vector<std::string>{
                                   "daemon", "--endpoint", endpoint_, "--state-dir",
                                   (t_.data() / "task-daemon").string(), "--version", "0.2.152"}));
  EXPECT_EQ((*started)["sid"], (*started)["pid"]);
  // Signal 0 only asks whether the process exists. An ended child that nobody has waited for would
  // still be found, so this also shows that it was reaped.
  EXPECT_NE(::kill((*started)["pid"].get<int>(), 0), 0);
  // The record written at the start outlasts the failed daemon and still names its pid.
  auto record = read_daemon_endpoint(t_.data() / "task-daemon");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->pid, (*started)["pid"].get<std::uint32_t>());
}

TEST_F(DaemonRequest, ADaemonThatEndsAtStartIsNamedWithItsCause) {
  // daemon.log holds lines of an earlier start, which name nothing of this one.
  // Once the started daemon has ended it is probed once more at most, not
  // for the whole wait: every command the page sends meanwhile waits behind
  // the start, and each probe is a child process of its own.
  struct Case {
    const char* name;
    json daemon;
    std::string message;
  };
  // The first daemon prints two lines and a blank one, and the last line with text becomes the
  // cause. The second prints nothing, so its exit status 3 has to serve.
  const Case cases[] = {
      {"its own last words",
       FakeAgent::rule({"daemon"}, "",  1,
                       "starting\ncreate task daemon: open daemon state database: unable to "
                       "open database file\n\n"),
       "后台任务服务未能就绪：create task daemon: open daemon state database: unable to open "
       "database file"},
      {"silent, by its status", FakeAgent::rule({"daemon"}, "", 3),
       "后台任务服务未能就绪：后台服务已退出（exit status 3）"},
  };
  const fs::path log = t_.data() / "task-daemon" / "daemon.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(log.parent_path());
    // Put back for each case; if the search for a cause reached into these lines, the bind error
    // would turn up in the message.
    ASSERT_TRUE(base::write_file(log.string(), "earlier start: bind: address in use\n", 0600));
    fake_->set_rules(json::array({c.daemon}));
    // The fake keeps its calls across the cases, so only those from this index on belong to the
    // current start.
    const std::size_t before = fake_->calls().size();
    auto endpoint = ensure_task_daemon(t_.app());
    ASSERT_FALSE(endpoint.has_value());
    EXPECT_EQ(endpoint.error().message(), c.message);
    const auto calls = fake_->calls();
    bool started = false;
    std::size_t probes_after = 0;
    for (std::size_t i = before; i < calls.size(); ++i) {
      const auto args = args_of(calls[i]);
      if (args[0] == "daemon") started = true;
      // Counts the info probes recorded after the daemon's own call; those that led to the start
      // come earlier in the list.
      if (started && args[0] == "task" && args.back() == "info") ++probes_after;
    }
    ASSERT_TRUE(started);
    EXPECT_LE(probes_after, 3u);
  }
}

TEST_F(DaemonRequest, MissingProgramAndShutdown) {
  // With the fake gone there is no helper program left to find.
  fs::remove(fake_->path());
  auto start = std::chrono::steady_clock::now();
  auto endpoint = ensure_task_daemon(t_.app());
  ASSERT_FALSE(endpoint.has_value());
  EXPECT_EQ(endpoint.error().message(), "应用运行组件不可用，请重新下载 Tavrin。");
  // The lower bound shows that a missing program is waited for, about a second, before the start
  // gives up.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));

  // The program is still missing here, yet the shutdown text comes back, so shutdown is looked at
  // first.
  task_store(t_.app())->begin_shutdown();
  EXPECT_EQ(ensure_task_daemon(t_.app()).error().message(), "Tavrin 正在退出");
  EXPECT_EQ(task_daemon_state_get(t_.app(), "k").error().message(), "Tavrin 正在退出");
}

// A stored value may be wrapped in objects holding just the key and a value. Reading peels these
// off, at most four deep, and leaves everything that does not fit that shape exactly or names
// another key.
TEST_F(DaemonRequest, StateValuesLoseUpToFourEnvelopes) {
  // Wraps from the inside out: 5 with key k and n 2 becomes
  // {"key":"k","value":{"key":"k","value":5}}.
  auto nest = [](json v, const std::string& key, int n) {
    for (int i = 0; i < n; ++i) v = json{{"key", key}, {"value", v}};
    return v;
  };
  struct Case {
    const char* name;
    json stored;
    std::optional<json> want;
  };
  // Of five envelopes four are removed, leaving {"key":"k","value":5}. A null inside an envelope
  // comes back as a null value, which is different from nothing stored.
  const Case cases[] = {
      {"nothing stored", nullptr, std::nullopt},
      {"two envelopes", nest(5, "k", 2), json(5)},
      {"another key's envelope", nest(5, "other", 1), nest(5, "other", 1)},
      {"third member", json{{"key", "k"}, {"value", 1}, {"x", 2}},
       json{{"key", "k"}, {"value", 1}, {"x", 2}}},
      {"key not a text", json{{"key", 1}, {"value", 1}}, json{{"key", 1}, {"value", 1}}},
      {"five envelopes", nest(5, "k", 5), nest(5, "k", 1)},
      {"null inside an envelope", nest(nullptr, "k", 1), json(nullptr)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json answer = {{"ok", true}};
    // A stored null stands for nothing stored: the answer then has no value member at all.
    if (!c.stored.is_null()) answer["value"] = c.stored;
    fake_->set_rules(json::array({ok_info(), FakeAgent::rule({"state_get", "k"}, answer.dump()),
                                  FakeAgent::rule({"task"}, "{\"ok\":true}")}));
    auto got = task_daemon_state_get(t_.app(), "k");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Compares presence first, so that an unset result cannot pass for a JSON null.
    EXPECT_EQ(got->has_value(), c.want.has_value());
    if (c.want && *got) {
      EXPECT_EQ(**got, *c.want);
    }
  }
}

TEST_F(DaemonRequest, ConfigRequests) {
  // An array on purpose: the answer need not be an object, and the blank and line end around it do
  // no harm.
  fake_->set_rules(json::array({FakeAgent::rule({"config", "--stdin"}, "[1, 2]\n")}));
  json request = {{"agent", "codex"}, {"operation", "read"}};
  auto answer = config_helper_request(t_.app(), request);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(*answer, json::array({1, 2}));
  auto calls = fake_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(args_of(calls[0]), (std::vector<std::string>{"config", "--stdin"}));
  // Compared as parsed values, so the order of keys and the spacing do not matter here.
  EXPECT_EQ(json::parse(calls[0]["stdin"].get<std::string>()), request);
  EXPECT_EQ(calls[0]["sid"], calls[0]["pid"]);

  fake_->set_rules(json::array({FakeAgent::rule({"config"}, "", 1)}));
  // Unlike a task request, a configuration request puts no summary in front, so a silent failure
  // has an empty message.
  EXPECT_EQ(config_helper_request(t_.app(), request).error().message(), "");
  fake_->set_rules(json::array({FakeAgent::rule({"config"}, "", 1, "unknown agent\n")}));
  EXPECT_EQ(config_helper_request(t_.app(), request).error().message(), "unknown agent");
  fake_->set_rules(json::array({FakeAgent::rule({"config"}, "{nope", 0)}));
  EXPECT_TRUE(
      config_helper_request(t_.app(), request).error().message().starts_with("配置响应无效："));
  // A failed configuration request records nothing.
  EXPECT_TRUE(testing::diagnostic_events(t_).empty());
}

// Children that misbehave: requests stay within their time limit and their
// output cap whatever the child does with its input and output.
class MisbehavingChild : public DaemonRequest {
 protected:
  // A stand-in in place of the fake tavrin-agent.
  testing::StandIn& stand_in(const std::string& body) {
    return stand_in_.emplace(fake_->path(), body);
  }
  base::Result<DaemonResponse> put(const std::string& value) {
    return testing::returned(
        [&] {
          return task_daemon_call_raw(t_.app(), endpoint_, "state_put", std::nullopt,
                                      json{{"key", "k"}, {"value", value}});
        },
        [&] { stand_in_->end(); });
  }
  base::Result<json> configure(const json& request) {
    return testing::returned([&] { return config_helper_request(t_.app(), request); },
                             [&] { stand_in_->end(); });
  }

  // More than a pipe holds, so that a child that does not read blocks the
  // writer.
  const std::string big_ = std::string(300 * 1024, 'v');
  std::optional<testing::StandIn> stand_in_;
};

TEST_F(MisbehavingChild, ChildThatNeverReadsItsInputIsEndedAtTheTimeLimit) {
  // exec replaces the shell, so the recorded pid is that of the sleeping process itself. Its 60
  // seconds are well past the 8 that state_put is allowed.
  auto& child = stand_in("exec sleep 60");
  auto r = put(big_);
  ASSERT_FALSE(r);
  // The stalled write runs into the same limit as the wait and is reported as a timeout, not as an
  // invalid request.
  EXPECT_EQ(r.error().message(), "后台任务客户端异常：Agent probe timed out");
  ASSERT_EQ(child.pids().size(), 1u);
  EXPECT_NE(::kill(child.pids()[0], 0), 0) << "the child must have been ended";
}

// A shell gives a background command the null device as stdin, so the script saves the pipe as
// descriptor 3 and hands it back explicitly. The background process has its output sent elsewhere,
// so that only the input pipe stays held.
TEST_F(MisbehavingChild, GrandchildHoldingTheInputDoesNotHoldTheAnswer) {
  // The child answers at once and leaves a process behind that keeps its
  // stdin open and never reads it.
  stand_in(
      "exec 3<&0; sleep 60 <&3 3<&- >/dev/null 2>&1 &\n"
      "exec 0<&- 3<&-; printf '{\"ok\":true}'");
  // The input can never be delivered whole, yet the request succeeds: once the child has ended
  // well with an answer, the unread rest is no failure.
  auto r = put(big_);
  EXPECT_TRUE(r) << r.error().message();
  // The same child serves the configuration client, which goes through the same exchange.
  auto c = configure(json{{"agent", "codex"}, {"rawInput", big_}});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(*c, (json{{"ok", true}}));
}

TEST_F(MisbehavingChild, ChildThatAnswersBeforeReadingGetsItsWholeInput) {
  // cat writes what it reads before it reads on: with the input written
  // first and the output read only afterwards, both pipes fill and the
  // exchange stalls.
  stand_in("exec cat");
  // One mebibyte in each direction, more than the pipes hold, so writing and reading have to take
  // turns.
  json request = {{"agent", "codex"}, {"rawInput", std::string(1 << 20, 'r')}};
  auto c = configure(request);
  ASSERT_TRUE(c) << c.error().message();
  // cat ends only when its stdin is closed, so an equal answer shows both that every byte went
  // through and that the pipe was closed after the last.
  EXPECT_EQ(*c, request);
}

TEST_F(MisbehavingChild, OutputPastTheCapIsRefusedWithItsSize) {
  // A valid answer padded past the cap: refused, not held whole.
  stand_in("printf '{\"ok\":true}'; head -c 70000000 /dev/zero | tr '\\0' ' '");
  // The part that is kept, an answer followed by blanks, is valid by itself, so only the check for
  // dropped output can refuse it.
  auto r = put("v");
  ASSERT_FALSE(r);
  // The cap is 64 times 1048576, or 67108864 bytes, which the 70000000 blanks exceed.
  EXPECT_EQ(r.error().message(), "后台任务响应无效：answer larger than 67108864 bytes");

  // 17000000 blanks pass the smaller cap of configuration answers, 16777216 bytes, but would fit
  // well within that of task answers.
  stand_in("printf '[1]'; head -c 17000000 /dev/zero | tr '\\0' ' '");
  auto c = configure(json{{"agent", "codex"}});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "配置响应无效：answer larger than 16777216 bytes");
}

}  // namespace
}  // namespace tavrin::daemon_client
