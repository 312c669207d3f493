// What a killed daemon cuts is settled by the next one: for each kind of
// work the real daemon is killed (or sent the terminate signal) at each of
// its steps and started again, and then nothing runs that no record owns,
// no record stays in a state that nothing will move, no second copy of the
// work runs, and no temporary file of the cut work is left; and what a
// session's end ends, however it ends. Runs in its own network namespace
// with a private HOME and TMPDIR.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "testing/agent_run.h"
#include "testing/daemon_call.h"
#include "testing/eventually.h"
#include "testing/fake_platform_api.h"
#include "testing/files.h"
#include "testing/lifecycle_plans.h"
#include "testing/processes.h"
#include "testing/temp_home.h"
#include "testing/xvfb.h"

namespace {

namespace fs = std::filesystem;
namespace json = tavrin::base::json;
using namespace std::chrono_literals;
using tavrin::base::Child;
using tavrin::testing::FakePlatformApi;
using tavrin::testing::process_running;
using tavrin::testing::slurp;

constexpr int kProtocol = 17;

// A program of the machine (tmux, xwininfo) run to its end.
tavrin::base::RunOutput run_program(std::vector<std::string> argv) {
  tavrin::base::SpawnOptions o;
  o.argv = std::move(argv);
  return tavrin::testing::run_to_end(std::move(o));
}
constexpr const char* kToken = "account-token";

// The pids a script wrote, one a line, that still run.
std::vector<std::int64_t> running_pids(const std::string& file) {
  std::vector<std::int64_t> out;
  std::istringstream in(slurp(file));
  for (std::int64_t pid; in >> pid;) {
    if (process_running(pid)) out.push_back(pid);
  }
  return out;
}

std::size_t count_lines(const std::string& file) {
  std::istringstream in(slurp(file));
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

class DaemonRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = home_.root() + "/task-daemon";
    endpoint_ = dir_ + "/tasks.sock";
    tmp_ = home_.root() + "/tmp";
    fs::create_directories(tmp_);
  }
  void TearDown() override {
    if (daemon_ && !daemon_->reaped()) (void)daemon_->terminate(5s);
    for (const auto& file : pid_files_) {
      for (auto pid : running_pids(file)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }

  void start_daemon() {
    tavrin::base::SpawnOptions o = tavrin::testing::agent_command(
        {"daemon", "--endpoint", endpoint_, "--state-dir", dir_}, home_);
    o.set_env.emplace_back("TMPDIR", tmp_);
    o.set_env.insert(o.set_env.end(), daemon_env_.begin(), daemon_env_.end());
    o.unset_env.insert(o.unset_env.end(), {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                           "TAVRIN_ACCESS_TOKEN"});
    o.in = tavrin::base::Stdio::null();
    o.out = tavrin::base::Stdio::append(home_.root() + "/daemon.log");
    o.err = tavrin::base::Stdio::append(home_.root() + "/daemon.log");
    auto child = tavrin::base::spawn(o);
    ASSERT_TRUE(child) << child.error().message();
    daemon_.emplace(std::move(*child));
    ASSERT_EVENTUALLY([&] {
      auto r = call({{"action", "ping"}});
      return r && (*r)["ok"] == true;
    }()) << slurp(home_.root() + "/daemon.log");
  }
  void kill_daemon(int sig = SIGKILL) {
    ASSERT_TRUE(daemon_->signal(sig));
    ASSERT_TRUE(daemon_->wait());
    daemon_.reset();
  }
  std::optional<json::Value> call(json::Value req) {
    return tavrin::testing::daemon_call(endpoint_, std::move(req), kProtocol);
  }
  // A file a script writes its pids to, ended at teardown whatever happens.
  std::string pid_file(const std::string& name) {
    pid_files_.push_back(home_.root() + "/" + name);
    return pid_files_.back();
  }
  // The temporary directories of this system's programs under TMPDIR and
  // in the daemon's state.
  std::vector<std::string> temp_leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_)) {
      if (e.path().filename().string().starts_with("tavrin-")) out.push_back(e.path().string());
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ + "/assets", ec)) out.push_back(e.path());
    return out;
  }

  // ---- install tasks ----

  void publish_install(const std::string& script) {
    if (!fake_) {
      auto api = FakePlatformApi::start({kToken});
      ASSERT_TRUE(api) << api.error().message();
      fake_ = std::move(*api);
      ASSERT_TRUE(fake_->load("platform"));
      fake_->set_catalog(json::Value::array({FakePlatformApi::sample_catalog_entry("demo")}));
      fake_->set_offerings(
          "demo", json::Value::array({FakePlatformApi::sample_offering("demo", "install")}));
    }
    fake_->set_runtime_config("demo", tavrin::testing::one_step_runtime_config("install", script),
                              "");
  }
  std::string submit_install() {
    auto r = call({{"action", "submit"},
                   {"job",
                    {{"apiUrl", fake_->base_url()},
                     {"agentId", "demo"},
                     {"operation", "install"},
                     {"accessToken", kToken}}}});
    EXPECT_TRUE(r && (*r)["ok"] == true) << (r ? r->dump() : "no answer");
    if (!r || !r->contains("task")) return {};
    return (*r)["task"]["taskId"].get<std::string>();
  }
  json::Value task(const std::string& id) {
    auto r = call({{"action", "status"}, {"taskId", id}});
    if (!r || !r->contains("task")) return json::Value::object();
    return (*r)["task"];
  }
  std::string task_status(const std::string& id) {
    auto t = task(id);
    return t.contains("status") ? t["status"].get<std::string>() : "";
  }

  // ---- sessions ----

  // The cache through which every session's program runs `script` as the
  // Agent's start workflow.
  void publish_session(const std::string& script) {
    cache_ = home_.root() + "/runtime-cache.json";
    tavrin::testing::write_one_step_cache(cache_, "startSession", script);
  }
  json::Value session_spec(const std::string& id) {
    return {
        {"sessionId", id},
        {"agentId", "demo"},
        {"name", id},
        {"workingDirectory", home_.root()},
        {"workerPath", std::string(TAVRIN_BIN_DIR) + "/tavrin-session-host"},
        {"program", tavrin::testing::agent_path()},
        {"args", {"profile", "--agent", "demo", "--operation", "start", "--cache-file", cache_}}};
  }
  // The host's pid of a session that started.
  std::int64_t start_session(const std::string& id) {
    auto r = call({{"action", "session_start"}, {"session", session_spec(id)}});
    EXPECT_TRUE(r && (*r)["ok"] == true) << (r ? r->dump() : "no answer");
    if (!r || !r->contains("session")) return 0;
    return (*r)["session"].value("pid", std::int64_t{0});
  }
  json::Value session(const std::string& id) {
    auto list = call({{"action", "session_list"}});
    if (list && list->contains("sessions")) {
      for (const auto& s : (*list)["sessions"]) {
        if (s["sessionId"] == id) return s;
      }
    }
    return json::Value::object();
  }
  std::string session_status(const std::string& id) {
    auto s = session(id);
    return s.contains("status") ? s["status"].get<std::string>() : "";
  }

  // ---- runtimes ----

  // The cache through which a runtime's launcher runs `script` as the
  // Agent's launch workflow.
  void publish_runtime(const std::string& script) {
    runtime_cache_ = home_.root() + "/launch-cache.json";
    tavrin::testing::write_one_step_cache(runtime_cache_, "launchApp", script);
  }
  json::Value runtime_start() {
    json::Value spec = {{"agentId", "demo"},
                        {"program", tavrin::testing::agent_path()},
                        {"args",
                         {"profile", "--agent", "demo", "--operation", "launchApp", "--cache-file",
                          runtime_cache_}},
                        {"waitSeconds", 30}};
    auto r = call({{"action", "runtime_start"}, {"runtime", spec}});
    EXPECT_TRUE(r && (*r)["ok"] == true) << (r ? r->dump() : "no answer");
    return r && r->contains("runtime") ? (*r)["runtime"] : json::Value::object();
  }
  json::Value runtime_status() {
    auto r = call({{"action", "runtime_status"}, {"agentId", "demo"}});
    return r && r->contains("runtime") ? (*r)["runtime"] : json::Value::object();
  }

  tavrin::testing::TempHome home_;
  std::string dir_, endpoint_, tmp_, cache_, runtime_cache_;
  std::optional<Child> daemon_;
  std::unique_ptr<FakePlatformApi> fake_;
  std::vector<std::string> pid_files_;
  // More of the environment the daemon is started with.
  std::vector<std::pair<std::string, std::string>> daemon_env_;
};

// An install task cut at each of its steps: its script and what the script
// started end with the dead run, the task reads "interrupted", and a new
// install of the same Agent runs one script, not two.
TEST_F(DaemonRestart, AnInstallCutByAKillEndsWithTheDeadRun) {
  const std::string pids = pid_file("install-pids");
  const std::string runs = home_.root() + "/install-runs";
  // Ignores the terminate signal, as an installer busy in npm may; its
  // child runs in a group of its own.
  publish_install("trap '' TERM\necho run >> '" + runs + "'\necho $$ >> '" + pids +
                  "'\nsetsid sleep 300 & echo $! >> '" + pids + "'\nwait\n");
  struct Step {
    const char* name;
    int signal;
    bool cancel;  // a cancel is asked before the kill
  };
  const Step steps[] = {
      {"killed while the script runs", SIGKILL, false},
      {"killed while the cancel waits", SIGKILL, true},
  };
  start_daemon();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    std::ofstream(runs, std::ios::trunc).flush();
    const std::string id = submit_install();
    ASSERT_FALSE(id.empty());
    ASSERT_EVENTUALLY(running_pids(pids).size() >= 2) << slurp(home_.root() + "/daemon.log");
    const auto left = running_pids(pids);
    if (step.cancel) {
      std::thread([this, id] { (void)call({{"action", "cancel"}, {"taskId", id}}); }).detach();
      ASSERT_EVENTUALLY(task_status(id) == "cancelling");
    }
    kill_daemon(step.signal);
    start_daemon();
    if (HasFatalFailure()) return;
    // Settled at the start, not at some later use.
    for (auto pid : left) EXPECT_FALSE(process_running(pid)) << pid;
    auto t = task(id);
    EXPECT_EQ(t["status"], "interrupted") << t.dump();
    EXPECT_EQ(t["message"], "后台服务曾异常退出，任务状态无法恢复");
    EXPECT_TRUE(temp_leftovers().empty()) << temp_leftovers().front();
    // One install again, and only one script of it runs.
    std::ofstream(runs, std::ios::trunc).flush();
    std::ofstream(pids, std::ios::trunc).flush();
    const std::string again = submit_install();
    ASSERT_EVENTUALLY(running_pids(pids).size() >= 2);
    EXPECT_EQ(count_lines(runs), 1u);
    for (auto pid : running_pids(pids)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    ASSERT_EVENTUALLY(task_status(again) != "running");
    EXPECT_TRUE(temp_leftovers().empty()) << temp_leftovers().front();
  }
}

// A session stop cut by a kill: at the next start the record is
// "stopped", whether its host still ran (then it is ended with its
// program) or had ended meanwhile; the same id starts again. The program
// ignores the hang-up, interrupt and terminate signals.
TEST_F(DaemonRestart, ASessionStopCutByAKillEndsStopped) {
  const std::string pids = pid_file("session-pids");
  publish_session("trap '' HUP INT TERM\necho $$ >> '" + pids + "'\nsleep 300 & echo $! >> '" +
                  pids + "'\nwait\n");
  struct Step {
    const char* name;
    bool host_ends_before_restart;
  };
  const Step steps[] = {
      {"host still there at the restart", false},
      {"host ended from outside before the restart", true},
  };
  start_daemon();
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    std::ofstream(pids, std::ios::trunc).flush();
    const std::string id = "stop-" + std::to_string(n++);
    const std::int64_t host = start_session(id);
    ASSERT_GT(host, 1);
    ASSERT_EVENTUALLY(running_pids(pids).size() >= 2);
    const auto program = running_pids(pids);
    // A host that does not answer holds the stop for its whole wait.
    ASSERT_EQ(::kill(static_cast<pid_t>(host), SIGSTOP), 0);
    std::thread([this, id] {
      (void)call({{"action", "session_stop"}, {"sessionId", id}});
    }).detach();
    ASSERT_EVENTUALLY(session_status(id) == "stopping");
    kill_daemon();
    if (step.host_ends_before_restart) {
      ASSERT_EQ(::kill(static_cast<pid_t>(host), SIGKILL), 0);
      ASSERT_EVENTUALLY(!process_running(host));
    }
    (void)::kill(static_cast<pid_t>(host), SIGCONT);
    start_daemon();
    if (HasFatalFailure()) return;
    auto s = session(id);
    EXPECT_EQ(s["status"], "stopped") << s.dump();
    EXPECT_FALSE(s.contains("pid")) << s.dump();
    EXPECT_TRUE(s.contains("stoppedAt")) << s.dump();
    EXPECT_FALSE(process_running(host));
    for (auto pid : program) EXPECT_FALSE(process_running(pid)) << pid;
    // The same session starts again at once.
    std::ofstream(pids, std::ios::trunc).flush();
    EXPECT_GT(start_session(id), 1);
    ASSERT_EVENTUALLY(running_pids(pids).size() >= 2);
    auto stopped = call({{"action", "session_stop"}, {"sessionId", id}});
    ASSERT_TRUE(stopped);
    EXPECT_EQ((*stopped)["session"]["status"], "stopped") << stopped->dump();
    // Its child outlived the program on the terminal; it ends with the stop.
    EXPECT_TRUE(running_pids(pids).empty());
  }
}

// The desktop's quit and relaunch: a shutdown, the terminate signal
// 1.5 s later and then the kill signal, while the daemon stops sessions
// whose programs ignore the terminate signal. The next daemon finds every
// session stopped and nothing of theirs running.
TEST_F(DaemonRestart, AShutdownCutByTheDesktopsStaleDaemonStopLeavesNothingStopping) {
  const std::string pids = pid_file("shutdown-pids");
  publish_session("trap '' HUP INT TERM\necho $$ >> '" + pids + "'\nsleep 300 & echo $! >> '" +
                  pids + "'\nwait\n");
  start_daemon();
  std::vector<std::int64_t> hosts;
  constexpr int kSessions = 3;
  for (int i = 0; i < kSessions; ++i) {
    hosts.push_back(start_session("quit-" + std::to_string(i)));
    ASSERT_GT(hosts.back(), 1);
  }
  ASSERT_EVENTUALLY(running_pids(pids).size() >= 2 * kSessions);
  const auto program = running_pids(pids);
  (void)call({{"action", "shutdown"}});
  std::this_thread::sleep_for(1500ms);  // the desktop's own schedule, not a wait for a state
  if (!daemon_->peek_exit().value_or(std::nullopt)) (void)daemon_->signal(SIGTERM);
  if (!daemon_->wait_for(1500ms).value_or(std::nullopt)) kill_daemon();
  daemon_.reset();
  start_daemon();
  if (HasFatalFailure()) return;
  for (int i = 0; i < kSessions; ++i) {
    auto s = session("quit-" + std::to_string(i));
    EXPECT_EQ(s["status"], "stopped") << s.dump();
    EXPECT_FALSE(process_running(hosts[i]));
  }
  for (auto pid : program) EXPECT_FALSE(process_running(pid)) << pid;
}

// A runtime whose launch script starts its app in a session of its own,
// taken over by a restarted daemon: its launcher killed from outside takes
// the app with it, and the record ends; a new start runs one app, not two.
TEST_F(DaemonRestart, ATakenOverRuntimeEndsWithItsLauncher) {
  const std::string pids = pid_file("runtime-pids");
  publish_runtime("setsid sh -c 'echo $$ >> \"" + pids + "\"; exec sleep 300' &\nwait\n");
  start_daemon();
  auto r = runtime_start();
  const std::int64_t launcher = r.value("pid", std::int64_t{0});
  ASSERT_GT(launcher, 1);
  ASSERT_EVENTUALLY(running_pids(pids).size() == 1);
  const auto app = running_pids(pids);
  kill_daemon();
  start_daemon();
  if (HasFatalFailure()) return;
  ASSERT_EQ(runtime_status().value("pid", std::int64_t{0}), launcher) << runtime_status().dump();
  ASSERT_EQ(::kill(static_cast<pid_t>(launcher), SIGKILL), 0);
  EXPECT_EVENTUALLY(!process_running(app[0])) << "the app outlived its taken-over launcher";
  EXPECT_EVENTUALLY(runtime_status().value("pid", std::int64_t{0}) == 0);
  EXPECT_EQ(runtime_status()["status"], "exited") << runtime_status().dump();
  EXPECT_EVENTUALLY(temp_leftovers().empty()) << temp_leftovers().front();
  // Started again: one app runs.
  std::ofstream(pids, std::ios::trunc).flush();
  r = runtime_start();
  ASSERT_EVENTUALLY(running_pids(pids).size() == 1);
  (void)call({{"action", "runtime_stop"}, {"agentId", "demo"}});
  EXPECT_EVENTUALLY(running_pids(pids).empty());
  EXPECT_EVENTUALLY(temp_leftovers().empty()) << temp_leftovers().front();
}

// What a session's end ends, as a table: what the user starts inside the
// session × how the session ends. The end of its terminal ends what is
// still in the Agent's terminal session, and what ignores the hang-up there
// ends too: a `nohup` job, a job that ignores the hang-up and the terminate
// signal, the same in a process group of its own. What made a session of
// its own is the user's and outlives it, whatever it inherited: a `setsid`
// server, a tmux server with its pane and a tmux session the user opened on
// it from outside.
TEST_F(DaemonRestart, ASessionsEndEndsWhatItsTerminalWouldAndNothingElse) {
  struct Way {
    const char* name;
    std::function<void(const std::string& id, std::int64_t host, const std::string& run)> end;
  };
  const Way ways[] = {
      {"stopped",
       [&](const std::string& id, std::int64_t, const std::string&) {
         auto r = call({{"action", "session_stop"}, {"sessionId", id}});
         ASSERT_TRUE(r && (*r)["ok"] == true) << (r ? r->dump() : "no answer");
       }},
      {"its Agent exits",
       [&](const std::string& id, std::int64_t, const std::string& run) {
         std::ofstream(run + "/quit").flush();
         ASSERT_EVENTUALLY(session_status(id) == "exited") << session(id).dump();
       }},
      {"its host is killed",
       [&](const std::string& id, std::int64_t host, const std::string&) {
         ASSERT_EQ(::kill(static_cast<pid_t>(host), SIGKILL), 0);
         ASSERT_EVENTUALLY(session_status(id) != "running");
       }},
      {"stopped after the daemon restarted",
       [&](const std::string& id, std::int64_t, const std::string&) {
         kill_daemon();
         start_daemon();
         ASSERT_EQ(session_status(id), "running");
         auto r = call({{"action", "session_stop"}, {"sessionId", id}});
         ASSERT_TRUE(r && (*r)["ok"] == true) << (r ? r->dump() : "no answer");
       }},
      {"its host dies while no daemon runs",
       [&](const std::string& id, std::int64_t host, const std::string&) {
         kill_daemon();
         ASSERT_EQ(::kill(static_cast<pid_t>(host), SIGKILL), 0);
         ASSERT_EVENTUALLY(!process_running(host));
         start_daemon();
         ASSERT_NE(session_status(id), "running");
       }},
  };
  const std::string all = pid_file("terminal-pids");
  start_daemon();
  int n = 0;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    const std::string id = "end-" + std::to_string(n);
    const std::string run = home_.root() + "/run-" + std::to_string(n++);
    fs::create_directories(run);
    const std::string sock = run + "/tmux.sock";
    // The jobs write nowhere: one that held the terminal's streams would
    // keep the terminal open after its Agent exits.
    publish_session("r='" + run + "'\nnote() { echo $2 > \"$r/$1\"; echo $2 >> '" + all +
                    "'; }\n"
                    "note agent $$\n"
                    "nohup sleep 300 >/dev/null 2>&1 & note nohup $!\n"
                    "exec </dev/null >/dev/null 2>&1\n"
                    "(trap '' HUP TERM; exec sleep 300) & note deaf $!\n"
                    "perl -e 'setpgrp(0, 0); $SIG{HUP} = $SIG{TERM} = \"IGNORE\"; exec \"sleep\", 300' &\n"
                    "note group $!\n"
                    "setsid sleep 300 & note setsid $!\n"
                    "tmux -S \"$r/tmux.sock\" new-session -d 'exec sleep 300'\n"
                    "note tmux \"$(tmux -S \"$r/tmux.sock\" display-message -p '#{pid}')\"\n"
                    "touch \"$r/ready\"\n"
                    "while [ ! -e \"$r/quit\" ]; do sleep 0.1; done\n");
    const std::int64_t host = start_session(id);
    ASSERT_GT(host, 1);
    ASSERT_EVENTUALLY(fs::exists(run + "/ready")) << slurp(home_.root() + "/daemon.log");
    // A tmux session the user opens from outside on that server.
    auto opened = run_program({"tmux", "-S", sock, "new-session", "-d", "exec sleep 300"});
    ASSERT_EQ(opened.status.code, 0) << opened.err;
    auto panes = run_program({"tmux", "-S", sock, "list-panes", "-a", "-F", "#{pane_pid}"});
    std::vector<std::int64_t> survivors;
    std::istringstream listed(panes.out);
    for (std::int64_t pid; listed >> pid;) survivors.push_back(pid);
    ASSERT_EQ(survivors.size(), 2u) << panes.out << panes.err;
    auto pid_of = [&](const std::string& kind) {
      std::int64_t pid = 0;
      std::ifstream(run + "/" + kind) >> pid;
      return pid;
    };
    for (const char* kind : {"setsid", "tmux"}) survivors.push_back(pid_of(kind));
    std::vector<std::int64_t> ended;
    for (const char* kind : {"agent", "nohup", "deaf", "group"}) ended.push_back(pid_of(kind));
    for (auto pid : survivors) ASSERT_TRUE(process_running(pid)) << pid;
    for (auto pid : ended) ASSERT_TRUE(process_running(pid)) << pid;

    way.end(id, host, run);
    if (HasFatalFailure()) return;
    for (auto pid : ended) EXPECT_EVENTUALLY(!process_running(pid)) << pid;
    for (auto pid : survivors) EXPECT_TRUE(process_running(pid)) << pid << " did not survive";
    EXPECT_EVENTUALLY(temp_leftovers().empty()) << temp_leftovers().front();

    (void)run_program({"tmux", "-S", sock, "kill-server"});
    for (auto pid : survivors) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

// A desktop and a daemon started from a session's terminal, with its
// mark and every job variable of its program in their environment: when
// that session is stopped both live on, and so do the runtime and the
// install the daemon started since, the install's script folder with it;
// and stopping session "from" leaves session "from#b" running.
TEST_F(DaemonRestart, ADesktopAndADaemonStartedFromASessionOutliveIt) {
  // The desktop's own daemon paths, so that the desktop takes this daemon
  // for its own.
  dir_ = home_.data_home() + "/com.maldrix.tavrin/task-daemon";
  endpoint_ = dir_ + "/tasks.sock";
  const std::string pids = pid_file("marked-pids");
  const std::string env_file = home_.root() + "/session-env";
  publish_session("echo $$ >> '" + pids + "'\n[ -e '" + env_file + "' ] || env -0 > '" + env_file +
                  "'\nexec sleep 300\n");
  start_daemon();
  if (HasFatalFailure()) return;
  ASSERT_GT(start_session("from"), 1);
  ASSERT_EVENTUALLY(fs::exists(env_file));
  ASSERT_GT(start_session("from#b"), 1);
  ASSERT_EVENTUALLY(running_pids(pids).size() == 2);
  const auto programs = running_pids(pids);  // "from"'s first
  // What a program started in that terminal inherits.
  daemon_env_.clear();
  const std::string env = slurp(env_file);
  for (std::size_t at = 0; at < env.size();) {
    const std::size_t end = std::min(env.find('\0', at), env.size());
    const std::string entry = env.substr(at, end - at);
    at = end + 1;
    if (entry.starts_with("TAVRIN_") && entry.find('=') != std::string::npos)
      daemon_env_.emplace_back(entry.substr(0, entry.find('=')), entry.substr(entry.find('=') + 1));
  }
  auto has = [&](const std::string& name) {
    return std::any_of(daemon_env_.begin(), daemon_env_.end(),
                       [&](const auto& kv) { return kv.first == name; });
  };
  ASSERT_TRUE(has("TAVRIN_SESSION_OWNER") && has("TAVRIN_ASSET_ROOT")) << env;
  kill_daemon();
  start_daemon();
  if (HasFatalFailure()) return;
  ASSERT_EQ(session_status("from"), "running");

  std::optional<tavrin::testing::Xvfb> xvfb;
  std::optional<Child> desktop;
  const std::string desktop_path = std::string(TAVRIN_BIN_DIR) + "/tavrin-desktop";
  if (fs::exists(desktop_path)) {
    xvfb.emplace();
    ASSERT_TRUE(xvfb->ok());
    tavrin::base::SpawnOptions o;
    o.argv = {desktop_path};
    o.set_env = home_.env();
    o.set_env.insert(o.set_env.end(), daemon_env_.begin(), daemon_env_.end());
    // A group of its own, as a shell's job gets.
    o.group = tavrin::base::SpawnOptions::Group::kNewGroup;
    o.in = tavrin::base::Stdio::null();
    o.out = tavrin::base::Stdio::append(home_.root() + "/desktop.log");
    o.err = tavrin::base::Stdio::append(home_.root() + "/desktop.log");
    auto started = tavrin::base::spawn(o);
    ASSERT_TRUE(started) << started.error().message();
    desktop.emplace(std::move(*started));
    ASSERT_EVENTUALLY(run_program({"xwininfo", "-root", "-tree"})
                          .out.find("Tavrin Agent") != std::string::npos)
        << slurp(home_.root() + "/desktop.log");
  }
  // Work of the daemon from before the stop.
  const std::string work = pid_file("work-pids");
  publish_runtime("echo $$ >> '" + work + "'\nexec sleep 300\n");
  const std::int64_t launcher = runtime_start().value("pid", std::int64_t{0});
  ASSERT_GT(launcher, 1);
  const std::string finish = home_.root() + "/finish", cwd = home_.root() + "/install-cwd";
  publish_install("echo $$ >> '" + work + "'\npwd > '" + cwd + "'\nwhile [ ! -e '" + finish +
                  "' ]; do sleep 0.1; done\n");
  const std::string install = submit_install();
  ASSERT_EVENTUALLY(running_pids(work).size() == 2);
  ASSERT_EVENTUALLY(!slurp(cwd).empty());
  const std::string folder = slurp(cwd).substr(0, slurp(cwd).find('\n'));

  auto stopped = call({{"action", "session_stop"}, {"sessionId", "from"}});
  ASSERT_TRUE(stopped && (*stopped)["ok"] == true) << (stopped ? stopped->dump() : "no answer");
  EXPECT_EQ((*stopped)["session"]["status"], "stopped");
  // Anything that would end with it has had the time to.
  ASSERT_EVENTUALLY(!process_running(programs[0]));
  EXPECT_TRUE(process_running(programs[1])) << "session \"from#b\" ended with \"from\"";
  EXPECT_EQ(session_status("from#b"), "running");
  if (desktop) {
    EXPECT_EQ(desktop->peek_exit().value_or(std::nullopt), std::nullopt)
        << "the desktop ended with the session\n" << slurp(home_.root() + "/desktop.log");
  }
  EXPECT_EQ(daemon_->peek_exit().value_or(std::nullopt), std::nullopt);
  auto pinged = call({{"action", "ping"}});
  EXPECT_TRUE(pinged && (*pinged)["ok"] == true);
  EXPECT_TRUE(process_running(launcher));
  EXPECT_EQ(runtime_status()["status"], "running") << runtime_status().dump();
  EXPECT_EQ(running_pids(work).size(), 2u);
  EXPECT_EQ(task_status(install), "running") << task(install).dump();
  EXPECT_TRUE(fs::exists(folder)) << folder;
  std::ofstream(finish).flush();
  EXPECT_EVENTUALLY(task_status(install) == "completed") << task(install).dump();

  (void)call({{"action", "runtime_stop"}, {"agentId", "demo"}});
  (void)call({{"action", "session_stop"}, {"sessionId", "from#b"}});
  if (desktop) (void)desktop->terminate(5s);
}

// A host killed from outside after a daemon restart is watched from its
// adoption on, as a host is from its start: its program, which ignores the
// hang-up of its terminal, and what that started on the terminal end with
// it at once, and the record says how the host ended, as it does for a
// host the daemon started itself.
TEST_F(DaemonRestart, AnAdoptedHostKilledFromOutsideEndsAsAStartedOneDoes) {
  for (const bool adopted : {false, true}) {
    const std::string id = adopted ? "adopted" : "started";
    SCOPED_TRACE(id);
    const std::string pids = pid_file(id + "-pids");
    publish_session("trap '' HUP\necho $$ >> '" + pids + "'\nsleep 300 & echo $! >> '" + pids +
                    "'\nwait\n");
    start_daemon();
    const std::int64_t host = start_session(id);
    ASSERT_GT(host, 1);
    ASSERT_EVENTUALLY(running_pids(pids).size() == 2);
    const auto program = running_pids(pids);
    if (adopted) {
      kill_daemon();
      start_daemon();
      ASSERT_EQ(session_status(id), "running");
    }
    ASSERT_EQ(::kill(static_cast<pid_t>(host), SIGKILL), 0);
    EXPECT_EVENTUALLY(session_status(id) != "running");
    for (auto pid : program) EXPECT_EVENTUALLY(!process_running(pid)) << pid;
    const json::Value s = session(id);
    if (adopted && !tavrin::base::ProcessHandle::keeps_exit_status()) {
      // Without the kernel's record of how a process that is not ours ended.
      EXPECT_EQ(s["status"], "exited") << s.dump();
    } else {
      EXPECT_EQ(s["status"], "failed") << s.dump();
      EXPECT_EQ(s.value("exitStatus", ""), "signal: killed") << s.dump();
    }
    EXPECT_EVENTUALLY(temp_leftovers().empty()) << temp_leftovers().front();
    kill_daemon();
  }
}

// A shutdown right after a burst of session starts: every start that
// answered ok ends "stopped", none "failed", and no start leaves a host,
// a program or a launch script's directory behind.
TEST_F(DaemonRestart, AShutdownRightAfterStartsStopsEveryStartedSession) {
  const std::string pids = pid_file("race-pids");
  publish_session("echo $$ >> '" + pids + "'\nexec sleep 300\n");
  constexpr int kRounds = 4, kStarts = 6;
  int round_no = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    start_daemon();
    if (HasFatalFailure()) return;
    std::vector<std::string> ids(kStarts);
    std::vector<int> ok(kStarts, 0);
    std::vector<std::int64_t> hosts(kStarts, 0);
    std::atomic<int> answered{0};
    std::vector<std::thread> starts;
    for (int i = 0; i < kStarts; ++i) {
      ids[i] = "race-" + std::to_string(round_no) + "-" + std::to_string(i);
      starts.emplace_back([&, i] {
        auto r = call({{"action", "session_start"}, {"session", session_spec(ids[i])}});
        if (r && (*r)["ok"] == true) {
          ok[i] = 1;
          hosts[i] = (*r)["session"].value("pid", std::int64_t{0});
        }
        ++answered;
      });
    }
    // The shutdown lands among the starts' ends.
    ASSERT_EVENTUALLY(answered >= 1 + round % 3);
    (void)call({{"action", "shutdown"}});
    for (auto& t : starts) t.join();
    ASSERT_TRUE(daemon_->wait_for(tavrin::testing::kWaitLimit).value_or(std::nullopt));
    daemon_.reset();
    start_daemon();
    if (HasFatalFailure()) return;
    for (int i = 0; i < kStarts; ++i) {
      if (!ok[i]) continue;
      auto s = session(ids[i]);
      EXPECT_EQ(s["status"], "stopped") << s.dump();
      EXPECT_FALSE(process_running(hosts[i]));
    }
    EXPECT_TRUE(running_pids(pids).empty());
    EXPECT_EVENTUALLY(temp_leftovers().empty()) << temp_leftovers().front();
    kill_daemon();
    ++round_no;
  }
}

// The rule as a table: each kind of work cut at each of its steps by the
// kill or the terminate signal. At the next start no task is running or
// cancelling, no session stopping, no runtime starting or stopping without
// its launcher; a process of the cut work runs only while a record owns
// it; and once the user stops what runs, nothing of it is left, no
// temporary directory included.
TEST_F(DaemonRestart, WorkCutAtEachStepIsSettledAtTheNextStart) {
  const std::string pids = pid_file("table-pids");
  const std::string slow = "trap '' TERM\necho $$ >> '" + pids +
                           "'\nsetsid sleep 300 & echo $! >> '" + pids + "'\nwait\n";
  publish_install(slow);
  // A session's child in a session of its own would be the user's: this one
  // stays on the terminal.
  publish_session("trap '' TERM\necho $$ >> '" + pids + "'\nsleep 300 & echo $! >> '" + pids +
                  "'\nwait\n");
  publish_runtime("setsid sh -c 'echo $$ >> \"" + pids + "\"; exec sleep 300' &\nwait\n");
  auto scripts_run = [&] { return running_pids(pids).size() >= 1; };
  struct Row {
    const char* name;
    int signal;
    std::function<void()> cut_at;  // starts the work and waits for the step
  };
  std::string task_id;
  const Row rows[] = {
      {"install, killed as soon as it is submitted", SIGKILL, [&] { task_id = submit_install(); }},
      {"install, killed while its script runs", SIGKILL,
       [&] {
         task_id = submit_install();
         ASSERT_EVENTUALLY(scripts_run());
       }},
      {"install, terminated while its script runs", SIGTERM,
       [&] {
         task_id = submit_install();
         ASSERT_EVENTUALLY(scripts_run());
       }},
      {"session start, killed once it answered", SIGKILL,
       [&] {
         ASSERT_GT(start_session("table"), 1);
         ASSERT_EVENTUALLY(scripts_run());
       }},
      {"session start, terminated once it answered", SIGTERM,
       [&] {
         ASSERT_GT(start_session("table"), 1);
         ASSERT_EVENTUALLY(scripts_run());
       }},
      {"runtime start, killed while its app starts", SIGKILL,
       [&] {
         ASSERT_GT(runtime_start().value("pid", std::int64_t{0}), 1);
         ASSERT_EVENTUALLY(scripts_run());
       }},
      {"runtime start, terminated while it runs", SIGTERM,
       [&] {
         ASSERT_GT(runtime_start().value("pid", std::int64_t{0}), 1);
         ASSERT_EVENTUALLY(scripts_run());
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::ofstream(pids, std::ios::trunc).flush();
    task_id.clear();
    start_daemon();
    if (HasFatalFailure()) return;
    row.cut_at();
    if (HasFatalFailure()) return;
    kill_daemon(row.signal);
    start_daemon();
    if (HasFatalFailure()) return;

    // Records: none in a state that nothing will move.
    bool owned = false;  // a record still owns live work of the row
    auto tasks = call({{"action", "list"}});
    ASSERT_TRUE(tasks);
    for (const auto& t : (*tasks)["tasks"]) {
      EXPECT_NE(t["status"], "running") << t.dump();
      EXPECT_NE(t["status"], "cancelling") << t.dump();
    }
    auto s = session("table");
    if (!s.empty()) {
      EXPECT_NE(s["status"], "stopping") << s.dump();
      if (s["status"] == "running") {
        EXPECT_TRUE(process_running(s.value("pid", std::int64_t{0}))) << s.dump();
        owned = true;
      }
    }
    auto r = runtime_status();
    if (r.contains("status")) {
      EXPECT_NE(r["status"], "stopping") << r.dump();
      if (r.value("pid", std::int64_t{0}) > 1) {
        EXPECT_TRUE(process_running(r["pid"].get<std::int64_t>())) << r.dump();
        owned = true;
      }
    }
    // Processes: only what a record owns still runs.
    if (!owned) {
      EXPECT_TRUE(running_pids(pids).empty()) << row.name;
    }
    // Killed, the task is "interrupted"; terminated, its daemon stopped it.
    if (!task_id.empty()) {
      EXPECT_EQ(task_status(task_id), row.signal == SIGKILL ? "interrupted" : "cancelled");
    }

    // Stopped by the user, nothing of it is left.
    (void)call({{"action", "session_stop"}, {"sessionId", "table"}});
    (void)call({{"action", "runtime_stop"}, {"agentId", "demo"}});
    EXPECT_EVENTUALLY(running_pids(pids).empty());
    EXPECT_EVENTUALLY(temp_leftovers().empty()) << temp_leftovers().front();
    kill_daemon();
  }
}

}  // namespace
