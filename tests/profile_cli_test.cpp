// Process tests of `tavrin-agent profile`: the real program with plans on
// standard input or in a runtime cache file, its detection result, its
// failure texts, the daily workflow log, signals, and the start workflow
// running interactively inside a real session host, typed into through the
// host. Every run has a private HOME/XDG tree.

#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "testing/agent_run.h"
#include "testing/eventually.h"
#include "testing/lifecycle_plans.h"
#include "testing/session_host_client/session_host_client.h"
#include "testing/temp_home.h"

namespace {

namespace fs = std::filesystem;
namespace json = tavrin::base::json;
namespace base = tavrin::base;
using namespace std::chrono_literals;
using tavrin::testing::agent_command;
using tavrin::testing::agent_path;
using tavrin::testing::one_step_plan;
using tavrin::testing::run_to_end;
using tavrin::testing::TempHome;
using tavrin::testing::write_one_step_cache;

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  return {std::istreambuf_iterator<char>(f), {}};
}

class ProfileCli : public ::testing::Test {
 protected:
  // Some runs never read the input they are given.
  void SetUp() override { base::ignore_sigpipe(); }
  base::RunOutput profile(const std::vector<std::string>& args,
                          std::optional<std::string> input = std::nullopt) {
    std::vector<std::string> all = {"profile"};
    all.insert(all.end(), args.begin(), args.end());
    auto o = agent_command(all, home_);
    o.set_env.emplace_back("TMPDIR", tmp());
    return run_to_end(o, std::move(input));
  }
  std::string tmp() {
    fs::create_directories(home_.root() + "/tmp");
    return home_.root() + "/tmp";
  }
  // `profile` starting the Agent of `cache` in a real session host (token
  // "T"), with this test's HOME.
  base::Result<tavrin::testing::SessionHost> start_in_host(const std::string& cache) {
    json::Value env = json::Value::array();
    for (const auto& [k, v] : home_.env()) env.push_back({k, v});
    env.push_back({"TMPDIR", tmp()});
    return tavrin::testing::start_session_host(
        std::string(TAVRIN_BIN_DIR) + "/tavrin-session-host",
        {"--program", agent_path(), "--args",
         json::marshal(json::Value{"profile", "--agent", "demo", "--operation", "start",
                                   "--cache-file", cache}),
         "--env", json::marshal(env), "--token", "T", "--cwd", home_.root()});
  }
  // All the terminal output the host has kept.
  static std::string output(int port) {
    auto v = json::decode_all(tavrin::testing::request(port, "TAVRIN T POLL 0\n"));
    if (!v) return std::string();
    auto bytes = base::base64_decode((*v)["output"].get<std::string>());
    return bytes ? *bytes : "";
  }
  std::string logs_dir() const { return home_.cache_home() + "/Tavrin/logs"; }
  std::string today_log() const {
    return logs_dir() + "/session-workflows-" +
           base::format_rfc3339_local(base::system_clock().now()).substr(0, 10) + ".jsonl";
  }

  TempHome home_;
};

TEST_F(ProfileCli, DetectPrintsTheResultVars) {
  auto out =
      profile({"--agent", "demo", "--operation", "detect"},
              one_step_plan(
                  "detect",
                  "echo checking\n"
                  "printf 'STATUS=installed\\nCOMMAND_PATH=/opt/demo/bin/demo\\nVERSION= 2.1.0 \\n'"
                  " > \"$TAVRIN_RESULT_FILE\"\n"));
  EXPECT_EQ(out.status.code, 0) << out.err;
  EXPECT_EQ(out.out, R"({"status":"installed","path":"/opt/demo/bin/demo","version":"2.1.0"})"
                     "\n");
  EXPECT_NE(out.err.find("INFO published script output"), std::string::npos) << out.err;
  EXPECT_FALSE(fs::exists(logs_dir()));  // only session operations log there
  EXPECT_TRUE(fs::is_empty(tmp()));
}

TEST_F(ProfileCli, Refusals) {
  const std::string cache = home_.root() + "/cache.json";
  write_one_step_cache(cache, "detect", "true\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string want;
  };
  const std::string five_mib = R"({"pad":")" + std::string(5u << 20, 'x') + R"("})";
  // A time limit past 64 bits, written into the text as published: a
  // document built as JSON would hold it as a float.
  std::string huge_limit = one_step_plan("detect", "true");
  huge_limit.replace(huge_limit.find(R"("stepId")"), 0, R"("timeoutSeconds":18446744073709551616,)");
  const Case cases[] = {
      {"no agent",
       {"--operation", "detect"},
       "",
       "usage: tavrin-agent profile --agent <id> --operation <operation>"},
      {"start needs the cache",
       {"--agent", "demo", "--operation", "start"},
       one_step_plan("startSession", "true"),
       "Agent session workflow must be resolved from the local runtime cache"},
      {"empty input", {"--agent", "demo"}, "", "decode Agent profile: EOF"},
      {"over 4 MiB", {"--agent", "demo"}, five_mib, "decode Agent profile: unexpected EOF"},
      {"a time limit past 64 bits",
       {"--agent", "demo"},
       huge_limit,
       "decode Agent profile: json: cannot unmarshal number 18446744073709551616 into Go struct "
       "field RuntimeWorkflowStep.timeoutSeconds of type int"},
      {"not a workflow",
       {"--agent", "demo"},
       R"({"runnerKind":"script"})",
       "Agent profile failed: lifecycle execution requires a published workflow"},
      {"unreadable cache",
       {"--agent", "demo", "--cache-file", home_.root() + "/none"},
       std::nullopt,
       "read Agent runtime cache: "},
      {"other agent's cache",
       {"--agent", "other", "--cache-file", cache},
       std::nullopt,
       "read Agent runtime cache: "},
      {"no such workflow",
       {"--agent", "demo", "--operation", "launch", "--cache-file", cache},
       std::nullopt,
       "resolve Agent runtime workflow: published runtime profile has no workflow for launch"},
      {"detect without STATUS",
       {"--agent", "demo", "--cache-file", cache},
       std::nullopt,
       "Agent profile failed: 检测工作流没有返回有效的 STATUS 结果"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = profile(c.args, c.input);
    EXPECT_EQ(out.status.code, 1) << out.err;
    EXPECT_NE(out.err.find(c.want), std::string::npos) << out.err;
    EXPECT_EQ(out.out, "");
  }
}

TEST_F(ProfileCli, SessionOperationsLogToTheDailyWorkflowLog) {
  const std::string cache = home_.root() + "/cache.json";
  write_one_step_cache(cache, "startSession", "echo to-the-terminal\nexit 7\n");
  // An old workflow log goes; other files and matching directories stay.
  fs::create_directories(logs_dir() + "/session-workflows-dir.jsonl");
  const std::string old_log = logs_dir() + "/session-workflows-2000-01-01.jsonl";
  const std::string other = logs_dir() + "/other.jsonl";
  for (const auto& p : {old_log, other}) {
    std::ofstream(p) << "x\n";
    struct utimbuf t {
      time(nullptr) - 15 * 86400, time(nullptr) - 15 * 86400
    };
    ::utime(p.c_str(), &t);
  }

  auto out = profile({"--agent", "demo", "--operation", "start", "--cache-file", cache,
                      "--runtime-instance", "task-1", "--tavrin-version", "9.9"});
  EXPECT_EQ(out.status.code, 7);  // the Agent's own status, not the launcher's
  EXPECT_EQ(out.err,
            "Agent demo start failed: workflow action demo.startSession failed: Agent 会话脚本 s1 "
            "执行失败: exit status 7\n");
  EXPECT_EQ(out.out, "to-the-terminal\n");  // the session script owns the terminal
  EXPECT_FALSE(fs::exists(old_log));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::is_directory(logs_dir() + "/session-workflows-dir.jsonl"));

  std::string log = slurp(today_log());
  EXPECT_EQ(fs::status(today_log()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto first = json::decode(log);
  ASSERT_TRUE(first) << log;
  EXPECT_EQ(first->value["level"], "INFO");
  EXPECT_TRUE(first->value["pid"].is_number_integer());
  EXPECT_NE(log.find("\"msg\":\"published lifecycle script started\""), std::string::npos);
  EXPECT_EQ(log.find("to-the-terminal"), std::string::npos);

  // A capital letter still logs there, but fails with the common text, and
  // reads its plan from standard input without a cache file.
  auto capital = profile({"--agent", "demo", "--operation", "Start"},
                         one_step_plan("startSession", "exit 2\n"));
  EXPECT_EQ(capital.status.code, 2);
  EXPECT_EQ(capital.err,
            "Agent profile failed: workflow action demo.startSession failed: Agent 会话脚本 s1 "
            "执行失败: exit status 2\n");
  EXPECT_GT(slurp(today_log()).size(), log.size());
}

// A session script's end is the launcher's, so the session's end reads the
// Agent's own code, or the signal that ended it; 126 and 127 keep saying
// the Agent's program could not be run. The other operations' callers only
// ask whether they succeeded: a failed script there is the launcher's 1.
TEST_F(ProfileCli, ASessionScriptsExitStatusIsTheLaunchers) {
  struct Case {
    const char* name;
    std::string operation;
    std::string step;
    std::string script;
    int want;  // an exit status, or 128 and the signal that ended the launcher
  } cases[] = {
      {"start exits 3", "start", "startSession", "exit 3\n", 3},
      {"resume exits 42", "resume", "resumeSession", "exit 42\n", 42},
      {"start exits 255", "start", "startSession", "exit 255\n", 255},
      {"the Agent's program is missing", "start", "startSession", "no-such-agent-program\n", 127},
      {"the Agent's program is no program", "start", "startSession", "/dev/null\n", 126},
      {"a signal ends the Agent", "start", "startSession", "kill -TERM $$\n", 128 + SIGTERM},
      {"the Agent is killed", "resume", "resumeSession", "kill -KILL $$\n", 128 + SIGKILL},
      {"a signal ends a detect", "detect", "detect", "kill -TERM $$\n", 1},
      {"a detect that exits 3", "detect", "detect", "exit 3\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cache = home_.root() + "/cache.json";
    write_one_step_cache(cache, c.step, c.script);
    auto out = profile({"--agent", "demo", "--operation", c.operation, "--cache-file", cache});
    EXPECT_EQ(out.status.exited ? out.status.code : 128 + out.status.signal, c.want) << out.err;
    EXPECT_FALSE(out.status.core_dumped);
    EXPECT_NE(out.err.find("执行失败: "), std::string::npos) << out.err;
  }
}

TEST_F(ProfileCli, TerminateCancelsTheRunningScript) {
  auto o = agent_command({"profile", "--agent", "demo"}, home_);
  o.set_env.emplace_back("TMPDIR", tmp());
  o.in = base::Stdio::pipe();
  o.out = base::Stdio::null();
  o.err = base::Stdio::pipe();
  auto child = base::spawn(o);
  ASSERT_TRUE(child);
  std::string p = one_step_plan("detect", "echo started\nsleep 100\n");
  ASSERT_TRUE(base::write_all(child->stdin_pipe().get(), p));
  child->stdin_pipe().reset();
  std::string err = tavrin::testing::read_until(
      child->stderr_pipe().get(), 10s,
      [](const std::string& s) { return s.find("line=started") != std::string::npos; });
  ASSERT_NE(err.find("line=started"), std::string::npos) << err;
  ASSERT_TRUE(child->signal(SIGTERM));
  err += tavrin::testing::read_until(child->stderr_pipe().get(), tavrin::testing::kWaitLimit);
  auto st = child->wait_for(tavrin::testing::kWaitLimit);
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->code, 1);
  EXPECT_NE(
      err.find("Agent profile failed: workflow action demo.detect interrupted: context canceled"),
      std::string::npos)
      << err;
  EXPECT_TRUE(fs::is_empty(tmp()));
}

// The start workflow in a real session host: the script asks on the
// terminal, the test types through the host, and the answer comes back.
TEST_F(ProfileCli, StartRunsInteractivelyInsideASessionHost) {
  const std::string cache = home_.root() + "/cache.json";
  write_one_step_cache(cache, "startSession",
                       "printf 'name? '\nread -r name\necho \"hello, $name\"\nsleep 0.5\n");
  auto h = start_in_host(cache);
  ASSERT_TRUE(h) << h.error().message();
  ASSERT_GT(h->port, 0) << h->ready;

  auto poll = [&] { return output(h->port); };
  auto wait_for = [&](const std::string& text) {
    return tavrin::testing::eventually(text,
                                       [&] { return poll().find(text) != std::string::npos; });
  };
  ASSERT_TRUE(wait_for("name? ")) << poll();
  tavrin::testing::send_only(h->port, "TAVRIN T INPUT\nworld\r");
  EXPECT_TRUE(wait_for("hello, world")) << poll();
  EXPECT_NE(poll().find("world\r\n"), std::string::npos);  // the terminal's echo

  auto st = h->child.wait_for(tavrin::testing::kWaitLimit);
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->code, 0);
  std::string log = slurp(today_log());
  EXPECT_NE(log.find("workflow action method completed"), std::string::npos) << log;
  EXPECT_EQ(log.find("hello, world"), std::string::npos);
}

// Ctrl-C typed into a session reaches the Agent, which decides what it
// means; the launcher lives on and hands on how the Agent ended. An Agent
// that quits on the interrupt, or dies of it, ends the session as exited;
// one that fails on its own still fails.
TEST_F(ProfileCli, CtrlCInASessionIsTheAgentsToTake) {
  struct Case {
    const char* name;
    std::string script;
    int host_exit;  // the program's own status
  } cases[] = {
      {"quits on the interrupt",
       "trap 'echo bye; exit 0' INT\necho ready\nwhile :; do sleep 1; done\n", 0},
      {"dies of the interrupt", "echo ready\nexec sleep 600\n", 0},
      {"fails on the interrupt", "trap 'exit 3' INT\necho ready\nwhile :; do sleep 1; done\n", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cache = home_.root() + "/cache.json";
    write_one_step_cache(cache, "startSession", c.script);
    auto h = start_in_host(cache);
    ASSERT_TRUE(h) << h.error().message();
    ASSERT_GT(h->port, 0) << h->ready;
    ASSERT_TRUE(tavrin::testing::eventually("ready", [&] {
      return output(h->port).find("ready") != std::string::npos;
    })) << output(h->port);
    tavrin::testing::send_only(h->port, "TAVRIN T INPUT\n\x03");
    auto st = h->child.wait_for(tavrin::testing::kWaitLimit);
    ASSERT_TRUE(st && *st);
    EXPECT_TRUE((*st)->exited);
    EXPECT_EQ((*st)->code, c.host_exit);
  }
}

}  // namespace
