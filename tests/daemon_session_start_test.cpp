// A session start cut short: the daemon asked to shut down, or killed
// outright, while a host has started its program but the daemon has not
// read its ready line yet (a host wrapper holds the line back), and a host
// whose ready line nobody reads. No host or program may outlive both the
// start and the daemons after it without a record. The test daemon (the
// task daemon trusting a shell script as its own program) runs in this
// test's network namespace with a private HOME.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "testing/daemon_call.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/processes.h"
#include "testing/temp_home.h"

namespace {

namespace fs = std::filesystem;
namespace json = tavrin::base::json;
using namespace std::chrono_literals;
using tavrin::base::Child;
using tavrin::base::SpawnOptions;
using tavrin::base::Stdio;

const std::string kTestDaemon =
    std::string(TAVRIN_BIN_DIR) + "/../tests/tavrin-test-session-daemon";
const std::string kHost = std::string(TAVRIN_BIN_DIR) + "/tavrin-session-host";
constexpr int kProtocol = 17;

using tavrin::testing::process_parent;
using tavrin::testing::process_running;

class SessionStartCutShort : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = home_.root() + "/daemon";
    endpoint_ = dir_ + "/tasks.sock";
    cache_ = home_.root() + "/cache.json";
    std::ofstream(cache_) << "{}";
    pid_file_ = home_.root() + "/program.pid";
    // The session's program: tells its pid, then runs until ended.
    program_ = home_.root() + "/agent-program";
    std::ofstream(program_) << "#!/bin/sh\necho $$ > '" << pid_file_ << ".tmp'\nmv '" << pid_file_
                            << ".tmp' '" << pid_file_ << "'\nexec sleep 600\n";
    fs::permissions(program_, fs::perms::owner_all);
    // The host behind a wrapper that passes its ready line on only after
    // 2 s, its program running meanwhile.
    wrapper_ = home_.root() + "/slow-host";
    std::ofstream(wrapper_) << "#!/bin/sh\n'" << kHost
                            << "' \"$@\" | { IFS= read -r line; sleep 2; printf '%s\\n' \"$line\"; "
                               "exec cat >/dev/null; }\n";
    fs::permissions(wrapper_, fs::perms::owner_all);
  }
  void TearDown() override {
    if (starter_.joinable()) starter_.join();
    if (daemon_ && !daemon_->reaped()) (void)daemon_->terminate(5s);
    for (auto pid : {program_pid(), host_pid_}) {
      if (pid > 1 && process_running(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }

  void start_daemon() {
    SpawnOptions o;
    o.argv = {kTestDaemon, "--endpoint", endpoint_, "--state-dir", dir_,    "--version",
              "7.1.3",     "--program",  program_,  "--host",      wrapper_};
    o.set_env = home_.env();
    o.in = Stdio::null();
    o.out = Stdio::append(home_.root() + "/daemon.log");
    o.err = Stdio::append(home_.root() + "/daemon.log");
    auto c = tavrin::base::spawn(o);
    ASSERT_TRUE(c) << c.error().message();
    daemon_.emplace(std::move(*c));
    ASSERT_TRUE(tavrin::testing::eventually("the daemon to answer a ping", [&] {
      auto r = call({{"action", "ping"}});
      return r && (*r)["ok"] == true;
    })) << tavrin::testing::slurp(home_.root() + "/daemon.log");
  }

  std::optional<json::Value> call(json::Value req) {
    return tavrin::testing::daemon_call(endpoint_, std::move(req), kProtocol);
  }

  // Starts session s1 on a thread of its own and returns once its program
  // runs, the ready line still held back; notes the real host's pid.
  void start_held_session() {
    json::Value spec{
        {"sessionId", "s1"},
        {"agentId", "claude"},
        {"name", "s1"},
        {"workingDirectory", home_.root()},
        {"workerPath", wrapper_},
        {"program", program_},
        {"args", {"profile", "--agent", "claude", "--operation", "start", "--cache-file", cache_}},
    };
    starter_ = std::thread([this, spec] {
      start_answer_ = call({{"action", "session_start"}, {"session", spec}});
    });
    ASSERT_TRUE(tavrin::testing::eventually("the session's program to run",
                                            [&] { return program_pid() > 1; }));
    host_pid_ = process_parent(program_pid());
    ASSERT_GT(host_pid_, 1);
    ASSERT_NE(tavrin::testing::slurp("/proc/" + std::to_string(host_pid_) + "/cmdline")
                  .find("tavrin-session-host"),
              std::string::npos);
  }

  std::int64_t program_pid() {
    std::ifstream f(pid_file_);
    std::int64_t pid = 0;
    f >> pid;
    return pid;
  }

  bool host_and_program_gone() {
    return !process_running(host_pid_) && !process_running(program_pid());
  }

  tavrin::testing::TempHome home_;
  std::string dir_, endpoint_, cache_, pid_file_, program_, wrapper_;
  std::optional<Child> daemon_;
  std::thread starter_;
  std::optional<json::Value> start_answer_;
  std::int64_t host_pid_ = 0;
};

TEST_F(SessionStartCutShort, AShutdownEndsTheStartUnderWay) {
  start_daemon();
  start_held_session();
  auto shut = call({{"action", "shutdown"}});
  ASSERT_TRUE(shut);
  EXPECT_EQ((*shut)["ok"], true);
  EXPECT_TRUE(tavrin::testing::eventually("the daemon to end", [&] {
    auto ended = daemon_->try_wait();
    return ended && ended->has_value();
  }));
  EXPECT_TRUE(tavrin::testing::eventually("the host and its program to end",
                                          [&] { return host_and_program_gone(); }));
  starter_.join();
  // The start was not answered as a running session.
  EXPECT_FALSE(start_answer_ && (*start_answer_)["ok"] == true) << json::marshal(*start_answer_);
}

TEST_F(SessionStartCutShort, TheNextDaemonEndsTheHostOfAKilledOnesStart) {
  start_daemon();
  start_held_session();
  ASSERT_TRUE(daemon_->signal(SIGKILL));
  (void)daemon_->wait();
  daemon_.reset();
  starter_.join();
  ASSERT_TRUE(process_running(host_pid_));

  start_daemon();
  EXPECT_TRUE(tavrin::testing::eventually("the unrecorded host and its program to end",
                                          [&] { return host_and_program_gone(); }));
  auto list = call({{"action", "session_list"}});
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->contains("sessions")) << json::marshal(*list);
}

// The ready line meets a closed pipe: the host ends itself and its program.
TEST_F(SessionStartCutShort, AHostWhoseReadyLineNobodyReadsEndsItsProgram) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  ::close(out[0]);
  SpawnOptions o;
  o.argv = {kHost, "--program",        program_, "--args", "[]", "--env",  "[]", "--remove-env",
            "[]",  "--token",          "tok",    "--cols", "80", "--rows", "24", "--session-id",
            "s9",  "--tavrin-version", "7.1.3"};
  o.in = Stdio::null();
  o.out = Stdio::from_fd(out[1]);
  o.err = Stdio::append(home_.root() + "/host.log");
  // The host writes its line only once the program runs: with the pipe
  // closed before, the write fails for certain.
  auto host = tavrin::base::spawn(o);
  ::close(out[1]);
  ASSERT_TRUE(host) << host.error().message();
  auto status = host->wait_for(tavrin::testing::kWaitLimit);
  ASSERT_TRUE(status && *status) << "the host still runs";
  EXPECT_EQ((*status)->code, 101);
  // The program may be ended before it could tell its pid; one that runs
  // tells it at once.
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (program_pid() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  if (program_pid() > 1) {
    EXPECT_TRUE(tavrin::testing::eventually("its program to end",
                                            [&] { return !process_running(program_pid()); }));
  }
}

}  // namespace
