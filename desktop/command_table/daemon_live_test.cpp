// The daemon client against the real tavrin-agent daemon, started by the
// desktop code itself in a private HOME and data directory (each test runs
// in its own network namespace: the daemon binds fixed loopback ports).
// Proves: the daemon leads its own session with the desktop's version, a
// daemon of another version is replaced, the watchdog brings a killed
// daemon back, a forced restart gives a new daemon, and key-value state
// round-trips through the desktop's commands.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "desktop/command_table/command_table.h"
#include "desktop/daemon_client/agent_program.h"
#include "desktop/daemon_client/daemon_request.h"
#include "desktop/daemon_client/readiness.h"
#include "desktop/daemon_client/task_store.h"
#include "desktop/daemon_client/watchdog.h"
#include "desktop/desktop_base/child_process.h"
#include "internal/platform/proc.h"
#include "testing/desktop/temp_app.h"
#include "testing/eventually.h"

namespace tavrin::daemon_client {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test gets its own app, endpoint and state directory from SetUp. A test may leave a daemon
// running, because TearDown ends the store's child, any other daemon found for state_dir_, and
// hand_started_.
class DaemonLive : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this, writing to a socket whose daemon has just been killed could end the whole test
    // process with SIGPIPE.
    base::ignore_sigpipe();
    t_.home().apply();
    // The link gives the agent a path under this test's own root, which the tests below use both
    // to spawn it and to compare argv[0].
    fs::create_symlink(fs::path(TAVRIN_BIN_DIR) / "tavrin-agent", t_.root() / "tavrin-agent");
    auto paths = task_daemon_paths(t_.app());
    endpoint_ = paths->endpoint;
    state_dir_ = paths->state_dir;
  }

  // The order matters: the watchdog restarts a daemon that dies, so it must have ended before the
  // child is terminated, or a new daemon could appear behind the cleanup.
  void TearDown() override {
    auto store = task_store(t_.app());
    store->begin_shutdown();
    EXPECT_TRUE(store->wait_watchdog_ended(testing::kWaitLimit));
    {
      // The child is read under the same mutex as in own_daemon_pid. The block releases it before
      // the stale scan below.
      std::lock_guard lock(store->daemon_child_mu);
      if (store->daemon_child) desktop_base::terminate_child(*store->daemon_child);
    }
    // Catches a daemon that serves this directory but is not the store's child. The loop stops as
    // soon as none is found, and after five rounds at the latest.
    for (int i = 0; i < 5 && find_daemon_pid(state_dir_); ++i) stop_stale_task_daemon(state_dir_);
    if (hand_started_) desktop_base::terminate_child(*hand_started_);
  }

  command_table::CommandResult run(std::string_view name, json args = json::object()) {
    const auto* cmd = command_table::find_command(name);
    EXPECT_NE(cmd, nullptr);
    return command_table::run_command(t_.app(), *cmd, {std::move(args), false, 1});
  }

  // Gives the pid of the child held by the store, or -1 when there is none, which is why callers
  // check for a pid above 0 before using it.
  pid_t own_daemon_pid() {
    auto store = task_store(t_.app());
    std::lock_guard lock(store->daemon_child_mu);
    return store->daemon_child ? store->daemon_child->pid() : -1;
  }

  // `info` through a task child, without touching the readiness cache's
  // owner state beyond what a request does.
  std::optional<DaemonResponse> info() {
    auto r = task_daemon_call_raw(t_.app(), endpoint_, "info", std::nullopt, std::nullopt);
    if (!r) return std::nullopt;
    return *r;
  }

  testing::TempApp t_;
  std::string endpoint_;
  fs::path state_dir_;
  // Held by the fixture rather than the test, so that TearDown still ends the process when an
  // ASSERT leaves the test early.
  std::optional<base::Child> hand_started_;
};

TEST_F(DaemonLive, StateRoundTripsThroughTheDesktopsOwnDaemon) {
  // The braces build different JSON: pairs that start with a string become an object, while {1,
  // "x"} starts with a number and becomes an array. Keys go in as b, a and come out as a, b below,
  // because json keeps object keys sorted.
  auto put = run("daemon_state_put", {{"key", "k"}, {"value", {{"b", 1}, {"a", {1, "x"}}}}});
  ASSERT_TRUE(put.has_value()) << put.error().message();
  EXPECT_TRUE(put->is_null());
  auto got = run("daemon_state_get", {{"key", "k"}});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->dump(), R"({"a":[1,"x"],"b":1})");
  EXPECT_TRUE(run("daemon_state_get", {{"key", "never-written"}})->is_null());
  // Storing null succeeds, and the key then reads back just like one never written, so a reader
  // cannot tell the two apart.
  ASSERT_TRUE(run("daemon_state_put", {{"key", "k"}, {"value", nullptr}}).has_value());
  EXPECT_TRUE(run("daemon_state_get", {{"key", "k"}})->is_null());
  auto empty = run("daemon_state_get", {{"key", ""}});
  ASSERT_FALSE(empty.has_value());
  EXPECT_NE(empty.error().message().find("state_get requires --key"), std::string::npos)
      << empty.error().message();
  EXPECT_TRUE(task_daemon_call_raw(t_.app(), endpoint_, "ping", std::nullopt, std::nullopt));

  // The daemon leads a session of its own and carries the desktop's version.
  const pid_t pid = own_daemon_pid();
  ASSERT_GT(pid, 0);
  base::SpawnOptions ps;
  // The trailing = after each column name suppresses the ps header, so the first two words of the
  // output are the numbers read below.
  ps.argv = {"ps", "-o", "sid=,pgid=,args=", "-p", std::to_string(pid)};
  auto out = desktop_base::command_output_timeout(ps, 10);
  ASSERT_TRUE(out.has_value());
  std::istringstream in(out->out);
  long sid = 0, pgid = 0;
  in >> sid >> pgid;
  // A process that leads its session and its group has its own pid as both ids. A daemon still in
  // the desktop's session would show another sid.
  EXPECT_EQ(sid, pid);
  EXPECT_EQ(pgid, pid);
  EXPECT_NE(out->out.find(" daemon --endpoint " + endpoint_ + " --state-dir " +
                          state_dir_.string() + " --version 0.2.152"),
            std::string::npos)
      << out->out;
  auto record = read_daemon_endpoint(state_dir_);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->pid, static_cast<std::uint32_t>(pid));
}

// A daemon started outside the store takes the same endpoint and state directory but reports
// 0.0.1, so ensure_task_daemon cannot simply accept whatever answers there.
TEST_F(DaemonLive, HandStartedDaemonOfAnotherVersionIsReplaced) {
  ASSERT_TRUE(make_state_dir(state_dir_).has_value());
  base::SpawnOptions o;
  o.argv = {(t_.root() / "tavrin-agent").string(),
            "daemon",
            "--endpoint",
            endpoint_,
            "--state-dir",
            state_dir_.string(),
            "--version",
            "0.0.1"};
  desktop_base::isolate_process_group(o);
  o.in = base::Stdio::null();
  o.out = base::Stdio::null();
  o.err = base::Stdio::null();
  hand_started_ = std::move(*base::spawn(o));
  const pid_t old_pid = hand_started_->pid();
  std::optional<DaemonResponse> old;
  // spawn returns before the daemon is listening, so the first requests may fail. Waiting here
  // also proves that the old version was really serving before the replacement is asked for.
  ASSERT_EVENTUALLY(old = info());
  EXPECT_EQ(old->version, "0.0.1");

  auto endpoint = ensure_task_daemon(t_.app());
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error().message();
  // The old daemon is this process's child, so its exit is seen by waiting for it. If it was
  // already reaped, there is nothing left to wait for; a failed wait counts as no exit and fails
  // the check.
  EXPECT_TRUE(hand_started_->reaped() ||
              hand_started_->wait_for(testing::kWaitLimit).value_or(std::nullopt));
  // A pid of -1 would also differ from old_pid; the info answer below is what shows that a daemon
  // of the desktop's version is serving.
  EXPECT_NE(own_daemon_pid(), old_pid);
  auto now = info();
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->version, "0.2.152");
}

TEST_F(DaemonLive, WatchdogBringsAKilledDaemonBack) {
  ASSERT_TRUE(ensure_task_daemon(t_.app()).has_value());
  const pid_t first = own_daemon_pid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  const auto killed = std::chrono::steady_clock::now();
  // No ensure_task_daemon call is made after the kill, so the return is left to the watchdog. The
  // pid must differ from the killed one and the daemon must answer, since a process may exist
  // before it serves.
  ASSERT_TRUE(testing::eventually("a new daemon serving after kill -9", [&] {
    auto pid = find_daemon_pid(state_dir_);
    return pid && *pid != first && info();
  }));
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  // The time is only printed; the test's limit is the one inside eventually.
  std::printf("new daemon served %.1f s after kill -9\n", took);
}

TEST_F(DaemonLive, ForcedRestartAnswersVersionsWithANewDaemon) {
  ASSERT_TRUE(ensure_task_daemon(t_.app()).has_value());
  const pid_t before = own_daemon_pid();
  auto answer = run("force_restart_task_daemon");
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  // desktopVersion comes first although daemonVersion sorts before it, so this exact text also
  // pins the key order of the answer.
  EXPECT_EQ(answer->dump(), R"({"desktopVersion":"0.2.152","daemonVersion":"0.2.152"})");
  const pid_t after = own_daemon_pid();
  EXPECT_GT(after, 0);
  EXPECT_NE(after, before);
  // Signal 0 delivers nothing and only tests whether the pid exists. An exited but unreaped child
  // would still count as existing, so this also requires that the old daemon was reaped.
  EXPECT_NE(::kill(before, 0), 0);

  // Once shutdown has begun, a forced restart must be refused before it touches the running
  // daemon, hence the unchanged pid at the end.
  task_store(t_.app())->begin_shutdown();
  auto exiting = run("force_restart_task_daemon");
  ASSERT_FALSE(exiting.has_value());
  EXPECT_EQ(exiting.error().message(), "Tavrin 正在退出");
  EXPECT_EQ(own_daemon_pid(), after);  // nothing was ended
}

TEST_F(DaemonLive, StaleScanSignalsOnlyDaemonsOfThisDirectory) {
  // Look-alikes: another state directory whose name starts with ours, and
  // a program that is no tavrin-agent but calls itself one.
  ASSERT_TRUE(make_state_dir(state_dir_).has_value());
  const fs::path other = state_dir_.string() + "-other";
  base::SpawnOptions agent;
  agent.argv = {(t_.root() / "tavrin-agent").string(), "daemon",      "--endpoint",
                (other / "tasks.sock").string(),       "--state-dir", other.string()};
  agent.in = base::Stdio::null();
  agent.out = base::Stdio::null();
  agent.err = base::Stdio::null();
  desktop_base::isolate_process_group(agent);
  auto real = base::spawn(agent);
  ASSERT_TRUE(real.has_value());
  base::SpawnOptions fake;
  // exec -a sets argv[0] to the agent's path while the program run is /bin/sh. The ":" after sleep
  // gives the shell a further command, so it stays in place with this command line instead of
  // being replaced by sleep.
  fake.argv = {"/bin/bash", "-c",
               "exec -a " + (t_.root() / "tavrin-agent").string() +
                   " /bin/sh -c 'sleep 30; :' daemon --state-dir " + state_dir_.string()};
  fake.in = base::Stdio::null();
  fake.out = base::Stdio::null();
  fake.err = base::Stdio::null();
  desktop_base::isolate_process_group(fake);  // so that ending it ends its sleep too
  auto impostor = base::spawn(fake);
  ASSERT_TRUE(impostor.has_value());
  // Both carry their names before the scan looks.
  ASSERT_EVENTUALLY(daemon_pid_matches(real->pid(), other));
  ASSERT_TRUE(testing::eventually("the impostor named tavrin-agent", [&] {
    auto argv = platform::process_cmdline(impostor->pid());
    return argv && !argv->empty() && argv->front() == (t_.root() / "tavrin-agent").string();
  }));

  EXPECT_FALSE(find_daemon_pid(state_dir_).has_value());
  EXPECT_FALSE(daemon_pid_matches(impostor->pid(), state_dir_));
  EXPECT_FALSE(stop_stale_task_daemon(state_dir_));
  // An empty status from try_wait means that the child has not exited, so neither look-alike was
  // ended by the scan.
  EXPECT_FALSE(real->try_wait().value_or(std::nullopt).has_value());
  EXPECT_FALSE(impostor->try_wait().value_or(std::nullopt).has_value());

  // endpoint.json naming a process that is no daemon of ours: not signalled.
  ASSERT_TRUE(persist_daemon_endpoint(state_dir_, endpoint_, impostor->pid()).has_value());
  EXPECT_FALSE(stop_stale_task_daemon(state_dir_));
  EXPECT_FALSE(impostor->try_wait().value_or(std::nullopt).has_value());
  EXPECT_TRUE(daemon_pid_matches(real->pid(), other));

  // TearDown knows neither of these children, so the test ends them itself.
  desktop_base::terminate_child(*real);
  desktop_base::terminate_child(*impostor);
}

}  // namespace
}  // namespace tavrin::daemon_client
