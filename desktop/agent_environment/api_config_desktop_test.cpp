// What the desktop does with configuration runs at its own start and quit:
// the loopback bridge program runs the desktop's command table with a
// private HOME and TMPDIR, and a helper stands in for a desktop killed in
// the middle of a run. Nothing here waits for an apply to settle a run.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "desktop/agent_environment/api_config_transaction.h"
#include "internal/base/process.h"
#include "internal/platform/proc.h"
#include "testing/desktop/bridge_process.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/temp_home.h"

namespace tavrin::agent_environment {
namespace {

namespace fs = std::filesystem;
namespace tx = api_config_transaction;
using nlohmann::json;

class ConfigRunsAtStartAndQuit : public ::testing::Test {
 protected:
  ConfigRunsAtStartAndQuit() {
    fs::create_directories(tmp());
    fs::create_directories(files());
    testing::put_file(a(), "old");
    ::chmod(a().c_str(), 0640);
  }
  fs::path tmp() const { return fs::path(home_.root()) / "tmp"; }
  fs::path files() const { return fs::path(home_.root()) / "f"; }
  std::string a() const { return (files() / "a.toml").string(); }
  std::string b() const { return (files() / "b.toml").string(); }
  std::string ready() const { return (files() / "ready").string(); }
  std::string go() const { return (files() / "go").string(); }
  std::vector<std::pair<std::string, std::string>> env() const {
    auto e = home_.env();
    e.push_back({"TMPDIR", tmp().string()});
    return e;
  }
  // Writes a, notes its pid, waits for `go`, then writes b.
  std::string script() const {
    return "printf new | tavrin_write_config " + a() + "\necho $$ > " + ready() +
           "\nwhile [ ! -e " + go() +
           " ]; do sleep 0.05; done\nprintf made | tavrin_write_config " + b() + "\n";
  }
  pid_t script_pid() const { return static_cast<pid_t>(std::stol(testing::slurp(ready()))); }
  std::size_t transactions() const {
    const fs::path parent = fs::path(home_.data_home()) / "com.maldrix.tavrin" / tx::kParentName;
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(parent, ec)) {
      (void)e;
      ++n;
    }
    return n;
  }
  base::Result<testing::BridgeProcess> start_desktop() {
    return testing::BridgeProcess::start(std::string(TAVRIN_BIN_DIR) + "/tavrin-bridge-loopback",
                                         env());
  }

  testing::TempHome home_;
};

// A desktop killed while its script runs: the next desktop settles the run
// as it starts, with no apply asked of it.
TEST_F(ConfigRunsAtStartAndQuit, StartSettlesTheRunADeadDesktopLeft) {
  testing::put_file((files() / "script.sh").string(), script());
  base::SpawnOptions o;
  o.argv = {TAVRIN_SCRIPT_HELPER, (files() / "script.sh").string(), (files() / "answer").string()};
  o.set_env = env();
  o.in = base::Stdio::null();
  auto helper = base::spawn(o);
  ASSERT_TRUE(helper) << helper.error().message();
  ASSERT_EVENTUALLY(!testing::slurp(ready()).empty());
  ASSERT_TRUE(helper->signal(SIGKILL));
  ASSERT_TRUE(helper->wait());
  const pid_t script = script_pid();
  ASSERT_TRUE(platform::process_alive(script));

  auto desktop = start_desktop();
  ASSERT_TRUE(desktop) << desktop.error().message();
  EXPECT_EVENTUALLY(!platform::process_alive(script));
  EXPECT_EVENTUALLY(transactions() == 0u);
  testing::put_file(go(), "");  // a script still running would write b now
  EXPECT_EQ(testing::slurp(a()), "old");
  EXPECT_FALSE(fs::exists(b()));
  ASSERT_TRUE(desktop->child().signal(SIGTERM));
  ASSERT_TRUE(desktop->child().wait());
  if (platform::process_alive(script)) ::kill(script, SIGKILL);
}

// A desktop quit while its script runs ends the script and undoes what it
// wrote before it exits; nothing changes a file after the quit.
TEST_F(ConfigRunsAtStartAndQuit, QuitEndsTheRunningScriptAndUndoesIt) {
  auto desktop = start_desktop();
  ASSERT_TRUE(desktop) << desktop.error().message();
  std::string answer;
  std::thread call([&] {
    answer = desktop->call("execute_api_config_script",
                           json{{"request", {{"script", script()}, {"interpreter", "shell"}}}});
  });
  ASSERT_EVENTUALLY(!testing::slurp(ready()).empty());
  const pid_t script = script_pid();
  ASSERT_TRUE(desktop->child().signal(SIGTERM));
  auto ended = desktop->child().wait();
  call.join();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->success()) << ended->describe();
  EXPECT_FALSE(platform::process_alive(script));
  testing::put_file(go(), "");
  EXPECT_EQ(testing::slurp(a()), "old");
  EXPECT_FALSE(fs::exists(b()));
  EXPECT_EQ(transactions(), 0u);
  if (platform::process_alive(script)) ::kill(script, SIGKILL);
}

// A quit ends the running script, not a lasting program it started in a
// session of its own (an Agent's background server).
TEST_F(ConfigRunsAtStartAndQuit, QuitLeavesALastingProgramTheScriptStarted) {
  auto desktop = start_desktop();
  ASSERT_TRUE(desktop) << desktop.error().message();
  const std::string server = (files() / "server").string();
  std::thread call([&] {
    (void)desktop->call(
        "execute_api_config_script",
        json{{"request",
              {{"script", "setsid sleep 60 </dev/null >/dev/null 2>&1 &\necho $! > " + server +
                              "\n" + script()},
               {"interpreter", "shell"}}}});
  });
  ASSERT_EVENTUALLY(!testing::slurp(ready()).empty());
  const pid_t script = script_pid();
  const pid_t lasting = static_cast<pid_t>(std::stol(testing::slurp(server)));
  ASSERT_TRUE(desktop->child().signal(SIGTERM));
  ASSERT_TRUE(desktop->child().wait());
  call.join();
  EXPECT_FALSE(platform::process_alive(script));
  EXPECT_TRUE(platform::process_alive(lasting));
  EXPECT_EQ(testing::slurp(a()), "old");
  ::kill(lasting, SIGKILL);
  if (platform::process_alive(script)) ::kill(script, SIGKILL);
}

}  // namespace
}  // namespace tavrin::agent_environment
