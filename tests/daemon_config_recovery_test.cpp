// The real `tavrin-agent daemon` settling, at its start, a configuration
// run that a daemon killed with SIGKILL left in the middle of its script.
// The killed daemon is a child of this test running the daemon's own
// configuration transaction; the next daemon runs no configuration of its
// own (nobody is signed in), so only its start can settle the run. Runs in
// its own network namespace with a private HOME and temporary directory.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/configscript/transaction.h"
#include "testing/agent_run.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/processes.h"
#include "testing/scoped_env.h"
#include "testing/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrin::testing::put_file;
using tavrin::testing::slurp;

class DaemonConfigRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = home_.root() + "/tmp";
    fs::create_directories(tmp_);
    fs::create_directories(home_.root() + "/cfg");
    env_.set("TMPDIR", tmp_);
  }
  void TearDown() override {
    if (daemon_ && !daemon_->reaped()) (void)daemon_->terminate(5s);
    for (auto pid : scripts_)
      if (tavrin::testing::process_running(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }

  std::string cfg(const std::string& name) const { return home_.root() + "/cfg/" + name; }

  void start_daemon() {
    const std::string dir = home_.root() + "/task-daemon";
    auto o = tavrin::testing::agent_command(
        {"daemon", "--endpoint", dir + "/tasks.sock", "--state-dir", dir}, home_);
    o.set_env.emplace_back("TMPDIR", tmp_);
    o.in = tavrin::base::Stdio::null();
    o.out = o.err = tavrin::base::Stdio::append(home_.root() + "/daemon.log");
    auto c = tavrin::base::spawn(o);
    ASSERT_TRUE(c) << c.error().message();
    daemon_.emplace(std::move(*c));
    ASSERT_EVENTUALLY(tavrin::testing::run_to_end(tavrin::testing::agent_command(
                          {"task", "--endpoint", dir + "/tasks.sock", "--action", "ping"}, home_))
                          .status.code == 0)
        << slurp(home_.root() + "/daemon.log");
  }

  std::size_t transactions_left() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp_)) ++n;
    return n;
  }

  tavrin::testing::TempHome home_;
  tavrin::testing::ScopedEnv env_;
  std::string tmp_;
  std::optional<tavrin::base::Child> daemon_;
  std::vector<std::int64_t> scripts_;
};

TEST_F(DaemonConfigRecovery, StartSettlesTheRunOfADaemonKilledInItsScript) {
  put_file(cfg("a.json"), "old a");
  ::chmod(cfg("a.json").c_str(), 0640);
  put_file(cfg("b.toml"), "old b");
  // Two writes, a child of the script's own, then a wait that only the
  // test ends.
  const std::string script =
      "printf 'new a' | tavrin_write_config " + cfg("a.json") + "\nprintf 'new b' | " +
      "tavrin_write_config " + cfg("b.toml") + "\n( while :; do sleep 0.05; done ) &\necho $! > " +
      cfg("child") + "\necho $$ > " + cfg("ready") + "\nwhile [ ! -e " + cfg("go") +
      " ]; do sleep 0.05; done\nprintf made | tavrin_write_config " + cfg("c.yaml") + "\n";
  const pid_t killed = ::fork();
  ASSERT_GE(killed, 0);
  if (killed == 0) {
    (void)tavrin::configscript::Execute(script, "shell", tavrin::base::json::Value::object());
    ::_exit(0);
  }
  ASSERT_EVENTUALLY(fs::exists(cfg("ready")) && !slurp(cfg("ready")).empty());
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  ASSERT_EQ(::waitpid(killed, nullptr, 0), killed);
  scripts_ = {std::stoll(slurp(cfg("ready"))), std::stoll(slurp(cfg("child")))};
  ASSERT_EQ(slurp(cfg("a.json")), "new a");

  start_daemon();
  // Settled before the daemon answered anyone.
  for (auto pid : scripts_)
    EXPECT_FALSE(tavrin::testing::process_running(pid)) << "the dead run's script runs: " << pid;
  put_file(cfg("go"), "");
  EXPECT_EQ(slurp(cfg("a.json")), "old a");
  struct stat st {};
  ASSERT_EQ(::stat(cfg("a.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(slurp(cfg("b.toml")), "old b");
  EXPECT_FALSE(fs::exists(cfg("c.yaml")));
  EXPECT_EQ(transactions_left(), 0u);
}

}  // namespace
