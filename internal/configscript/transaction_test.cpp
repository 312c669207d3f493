#include "internal/configscript/transaction.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/platform/proc.h"
#include "internal/configscript/prelude.h"
#include "internal/configscript/recovery.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/scoped_env.h"

namespace tavrin::configscript {
namespace {

namespace fs = std::filesystem;
using tavrin::testing::put_file;
using tavrin::testing::slurp;

class ConfigScript : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tavrin::testing::make_temp_dir(
        std::string("configscript-") +
        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "cfg");
    env_.set("TMPDIR", (root_ / "tmp").string());
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string cfg(const std::string& name) const { return (root_ / "cfg" / name).string(); }
  // Transaction directories left in the temporary directory.
  std::size_t leftovers() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_ / "tmp")) ++n;
    return n;
  }
  static unsigned mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }

  fs::path root_;
  tavrin::testing::ScopedEnv env_;
};

TEST(Prelude, HoldsTheTwoFunctionsAndNoTrailingLineEnd) {
  EXPECT_TRUE(kPrelude.starts_with("set -eu\numask 077\n"));
  EXPECT_NE(kPrelude.find("tavrin_backup_config() {"), std::string_view::npos);
  EXPECT_NE(kPrelude.find("tavrin_write_config() {"), std::string_view::npos);
  EXPECT_NE(kPrelude.back(), '\n');
}

TEST_F(ConfigScript, InterpreterOtherThanShellRunsNothing) {
  for (const char* interp : {"sh", "powershell", "", "Shell"}) {
    SCOPED_TRACE(interp);
    auto tx = Execute("echo x > " + cfg("touched"), interp, base::json::Value::object());
    ASSERT_FALSE(tx);
    EXPECT_EQ(tx.error().message(), kInvalidInterpreter);
    EXPECT_EQ(leftovers(), 0u);
    EXPECT_FALSE(fs::exists(cfg("touched")));
  }
}

// A daemon killed in the middle of a configuration run (a forked child
// stands in for it): the next Execute first ends what the dead run's
// script left running and rolls its writes back, keeping a file the user
// changed since; a run killed after its script succeeded keeps its files.
TEST_F(ConfigScript, RunOfADeadDaemonIsSettledByTheNextExecute) {
  for (bool after_success : {false, true}) {
    SCOPED_TRACE(after_success ? "killed after the script succeeded" : "killed mid-script");
    for (const auto& e : fs::directory_iterator(root_ / "cfg")) fs::remove_all(e.path());
    put_file(cfg("a.json"), "old a");
    ::chmod(cfg("a.json").c_str(), 0640);
    put_file(cfg("b.toml"), "old b");
    if (after_success) put_file(cfg("go"), "");
    const std::string script = "printf 'new a' | tavrin_write_config " + cfg("a.json") +
                               "\nprintf 'new b' | tavrin_write_config " + cfg("b.toml") +
                               "\necho $$ > " + cfg("ready") + "\nwhile [ ! -e " + cfg("go") +
                               " ]; do sleep 0.05; done\nprintf made | tavrin_write_config " +
                               cfg("c.yaml") + "\n";
    const pid_t daemon = ::fork();
    ASSERT_GE(daemon, 0);
    if (daemon == 0) {
      auto tx = Execute(script, "shell", base::json::Value::object());
      put_file(cfg("executed"), tx ? "ok" : tx.error().message());
      for (;;) ::pause();
    }
    ASSERT_EVENTUALLY(fs::exists(cfg(after_success ? "executed" : "ready")));
    ::kill(daemon, SIGKILL);
    ::waitpid(daemon, nullptr, 0);
    const pid_t script_pid = static_cast<pid_t>(std::stol(slurp(cfg("ready"))));
    if (!after_success) put_file(cfg("b.toml"), "user b");

    auto tx = Execute("true", "shell", base::json::Value::object());
    ASSERT_TRUE(tx) << tx.error().message();
    EXPECT_FALSE(platform::process_alive(script_pid)) << "the dead run's script runs";
    put_file(cfg("go"), "");
    if (after_success) {
      EXPECT_EQ(slurp(cfg("a.json")), "new a");
      EXPECT_EQ(slurp(cfg("c.yaml")), "made");
    } else {
      EXPECT_EQ(slurp(cfg("a.json")), "old a");
      EXPECT_EQ(mode_of(cfg("a.json")), 0640u);
      EXPECT_EQ(slurp(cfg("b.toml")), "user b");
      EXPECT_FALSE(fs::exists(cfg("c.yaml")));
    }
    ASSERT_TRUE(tx->Finish(true));
    EXPECT_EQ(leftovers(), 0u);
  }
}

// A daemon killed while its script, having changed a file in place,
// waits; the user edits the file meanwhile. What the script left when the
// next Execute ends it holds the user's bytes, so the file is put back
// with what it held kept beside it ("<name>.backup-<nanoseconds>").
TEST_F(ConfigScript, EditBesideADeadDaemonsScriptIsKeptBesideTheFile) {
  put_file(cfg("settings.json"), "{\"model\":\"old\"}\n");
  const std::string script = "tavrin_backup_config " + cfg("settings.json") +
                             "\nsed -i 's/old/new/' " + cfg("settings.json") + "\necho $$ > " +
                             cfg("ready") + "\nwhile :; do sleep 0.05; done\n";
  const pid_t daemon = ::fork();
  ASSERT_GE(daemon, 0);
  if (daemon == 0) {
    (void)Execute(script, "shell", base::json::Value::object());
    std::_Exit(0);
  }
  ASSERT_EVENTUALLY(!slurp(cfg("ready")).empty());
  ::kill(daemon, SIGKILL);
  ::waitpid(daemon, nullptr, 0);
  const pid_t script_pid = static_cast<pid_t>(std::stol(slurp(cfg("ready"))));
  put_file(cfg("settings.json"), "{\"model\":\"mine\"}\n");

  auto tx = Execute("true", "shell", base::json::Value::object());
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_FALSE(platform::process_alive(script_pid));
  EXPECT_EQ(slurp(cfg("settings.json")), "{\"model\":\"old\"}\n");
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(root_ / "cfg")) {
    if (e.path().filename().string().starts_with("settings.json.backup-"))
      kept.push_back(slurp(e.path().string()));
  }
  EXPECT_EQ(kept, std::vector<std::string>{"{\"model\":\"mine\"}\n"});
  ASSERT_TRUE(tx->Finish(true));
  EXPECT_EQ(leftovers(), 0u);
}

// A daemon starting beside a running one (another state directory, the
// same temporary directory) settles dead runs while the other's run is
// being made: a run just made is never taken for a dead one.
TEST_F(ConfigScript, RecoveryBesideARunBeingMadeLeavesItAlone) {
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop) RecoverAbandoned();
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& other;
    ~Join() {
      stop = true;
      if (other.joinable()) other.join();
    }
  } join{stop, other};
  // Most runs write nothing: a run taken for a dead one loses its
  // directory, and its parameters or script can no longer be written. Each
  // tenth writes a file, which must stay the run's until it is rolled back.
  for (int i = 0; i < 300; ++i) {
    const bool writes = i % 10 == 0;
    put_file(cfg("a.json"), "old a");
    auto tx = Execute(writes ? "printf 'new a' | tavrin_write_config " + cfg("a.json") : "true",
                      "shell", base::json::Value::object());
    ASSERT_TRUE(tx) << "run " << i << ": " << tx.error().message();
    EXPECT_EQ(slurp(cfg("a.json")), writes ? "new a" : "old a") << "run " << i;
    ASSERT_TRUE(tx->Finish(false)) << "run " << i;
    ASSERT_EQ(slurp(cfg("a.json")), "old a") << "run " << i;
  }
  // Two removals of a finished run at once can each stop short; what they
  // leave is the next recovery's.
  stop = true;
  other.join();
  for (const auto& e : fs::directory_iterator(root_ / "tmp"))
    EXPECT_TRUE(e.path().string().ends_with(kDoneSuffix)) << e.path();
  RecoverAbandoned();
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(ConfigScript, FailedScriptPutsEveryFileBack) {
  put_file(cfg("a.json"), "old a");
  put_file(cfg("b.toml"), "old b");
  const std::string script = "printf 'new a' | tavrin_write_config " + cfg("a.json") +
                             "\n"
                             "printf 'new b' | tavrin_write_config " +
                             cfg("b.toml") +
                             "\n"
                             "printf 'made' | tavrin_write_config " +
                             cfg("c.yaml") + "\nexit 1\n";
  auto tx = Execute(script, "shell", base::json::Value::object());
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().message(), kGeneratorFailed);
  EXPECT_EQ(slurp(cfg("a.json")), "old a");
  EXPECT_EQ(slurp(cfg("b.toml")), "old b");
  EXPECT_FALSE(fs::exists(cfg("c.yaml")));
  EXPECT_EQ(leftovers(), 0u);
}

// A script stopped at its limit in the middle of a write leaves no
// temporary file with part of the new content beside the file.
TEST_F(ConfigScript, ScriptStoppedAtItsLimitLeavesNoTemporaryFile) {
  put_file(cfg("auth.json"), "old");
  Options options;
  // Long enough for the write to have begun on a loaded machine: a stop
  // between mktemp and the record of its name leaves an empty file.
  options.limit = std::chrono::seconds(3);
  auto tx = Execute("{ printf '{\"key\":\"sk-part'; sleep 20; } | tavrin_write_config " +
                        cfg("auth.json"),
                    "shell", base::json::Value::object(), options);
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().message(), kGeneratorTimedOut);
  EXPECT_EQ(slurp(cfg("auth.json")), "old");
  for (const auto& e : fs::directory_iterator(root_ / "cfg"))
    EXPECT_EQ(e.path().filename(), "auth.json") << e.path();
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(ConfigScript, ScriptSeesItsParametersAndCommitKeepsItsFiles) {
  put_file(cfg("settings.json"), "old");
  base::json::Value params = {{"baseUrl", "http://127.0.0.1:60011/agents/x"}, {"model", "m"}};
  const std::string script =
      "cat \"$TAVRIN_CONFIG_PARAMETERS\" | tavrin_write_config " + cfg("settings.json") + "\n";
  auto tx = Execute(script, "shell", params);
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_EQ(slurp(cfg("settings.json")), base::json::marshal(params));
  EXPECT_EQ(mode_of(tx->Directory + "/parameters.json"), 0600u);
  EXPECT_EQ(mode_of(tx->Directory), 0700u);
  const std::string journal = slurp(tx->Directory + "/journal");
  EXPECT_EQ(journal, base::base64_encode(cfg("settings.json")) + "\t1\n");
  EXPECT_EQ(slurp(tx->Directory + "/0.bak"), "old");

  ASSERT_TRUE(tx->Finish(true));
  EXPECT_EQ(slurp(cfg("settings.json")), base::json::marshal(params));
  EXPECT_FALSE(fs::exists(tx->Directory));
}

TEST_F(ConfigScript, RollBackOfAFileWrittenTwiceGivesItsFirstContent) {
  put_file(cfg("f"), "first");
  const std::string script = "echo second | tavrin_write_config " + cfg("f") +
                             "\necho third | tavrin_write_config " + cfg("f") + "\n";
  auto tx = Execute(script, "shell", base::json::Value::object());
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_EQ(slurp(cfg("f")), "third\n");
  ASSERT_TRUE(tx->Finish(false));
  EXPECT_EQ(slurp(cfg("f")), "first");
  EXPECT_FALSE(fs::exists(tx->Directory));
}

TEST_F(ConfigScript, RestoredModes) {
  // Replaced by the script: the restored file keeps the replacement's mode.
  put_file(cfg("kept"), "k");
  ::chmod(cfg("kept").c_str(), 0644);
  // Backed up, then deleted by the script: made again with 0600.
  put_file(cfg("gone"), "g");
  ::chmod(cfg("gone").c_str(), 0644);
  const std::string script = "echo new | tavrin_write_config " + cfg("kept") +
                             "\ntavrin_backup_config " + cfg("gone") + "\nrm " + cfg("gone") + "\n";
  auto tx = Execute(script, "shell", base::json::Value::object());
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_EQ(mode_of(cfg("kept")), 0600u);
  ASSERT_TRUE(tx->Finish(false));
  EXPECT_EQ(slurp(cfg("kept")), "k");
  EXPECT_EQ(mode_of(cfg("kept")), 0600u);
  EXPECT_EQ(slurp(cfg("gone")), "g");
  EXPECT_EQ(mode_of(cfg("gone")), 0600u);
}

TEST_F(ConfigScript, RollBackRestoresALinkAsALink) {
  put_file(cfg("real/settings.json"), "target");
  fs::create_symlink("real/settings.json", cfg("settings.json"));
  auto tx = Execute("echo new | tavrin_write_config " + cfg("settings.json") + "\n", "shell",
                    base::json::Value::object());
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_FALSE(fs::is_symlink(cfg("settings.json")));
  ASSERT_TRUE(tx->Finish(false));
  ASSERT_TRUE(fs::is_symlink(cfg("settings.json")));
  EXPECT_EQ(fs::read_symlink(cfg("settings.json")), "real/settings.json");
  EXPECT_EQ(slurp(cfg("real/settings.json")), "target");
}

TEST_F(ConfigScript, NothingWrittenCommitsAndRollsBackToNothing) {
  for (bool commit : {true, false}) {
    auto tx = Execute("true\n", "shell", base::json::Value::object());
    ASSERT_TRUE(tx) << tx.error().message();
    ASSERT_TRUE(tx->Finish(commit));
    EXPECT_FALSE(fs::exists(tx->Directory));
  }
}

TEST_F(ConfigScript, PreludeRefusesRelativeAndDirectoryTargets) {
  for (std::string target : {std::string("relative/path"), cfg("")}) {
    SCOPED_TRACE(target);
    auto tx = Execute("echo x | tavrin_write_config " + target + "\n", "shell",
                      base::json::Value::object());
    ASSERT_FALSE(tx);
    EXPECT_EQ(tx.error().message(), kGeneratorFailed);
  }
}

TEST_F(ConfigScript, BrokenJournalStopsTheRollBackAndKeepsTheDirectory) {
  struct Case {
    const char* name;
    std::string line;
    std::string_view want;
  };
  const Case cases[] = {
      {"relative path", base::base64_encode(std::string_view("rel/x")) + "\t0", kInvalidPath},
      {"not base64", "%%%\t0", kInvalidPath},
      {"third field", base::base64_encode(cfg("x")) + "\t0\textra", kInvalidJournal},
      {"no tab", base::base64_encode(cfg("x")), kInvalidJournal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_file(cfg("made"), "made by script");
    const std::string dir = (root_ / "tmp" / c.name).string();
    fs::create_directories(dir);
    // The later, valid line (a created file) is handled first; the broken
    // one then stops the walk.
    put_file(dir + "/journal", c.line + "\n\n" + base::base64_encode(cfg("made")) + "\t0\n");
    Transaction tx{dir};
    auto r = tx.Finish(false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_FALSE(fs::exists(cfg("made")));
    EXPECT_TRUE(fs::exists(dir + "/journal"));
  }
}

TEST_F(ConfigScript, TimedOutScriptIsKilledWithItsGroupAndUndone) {
  put_file(cfg("f"), "before");
  const std::string pidfile = (root_ / "bg.pid").string();
  const std::string script = "sleep 60 &\necho $! > " + pidfile +
                             "\necho during | tavrin_write_config " + cfg("f") + "\ntouch " +
                             pidfile + ".done\nsleep 60\n";
  auto tx = Execute(script, "shell", base::json::Value::object(),
                    Options{std::chrono::milliseconds(3000)});
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().message(), kGeneratorTimedOut);
  EXPECT_TRUE(fs::exists(pidfile + ".done"));  // the write happened before the kill
  EXPECT_EQ(slurp(cfg("f")), "before");
  EXPECT_EQ(leftovers(), 0u);
  // The script's background child went with the group.
  const pid_t bg = std::stoi(slurp(pidfile));
  EXPECT_TRUE(tavrin::testing::eventually("the background child to end", [&] {
    std::ifstream stat("/proc/" + std::to_string(bg) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), {});
    return content.empty() || content.find(") Z ") != std::string::npos;
  }));
}

TEST_F(ConfigScript, FailedRollBackIsReportedWithItsCause) {
  // The script removes its own backup, so the roll-back cannot restore.
  put_file(cfg("f"), "before");
  const std::string script = "echo new | tavrin_write_config " + cfg("f") +
                             "\nrm \"$TAVRIN_CONFIG_TRANSACTION/0.bak\"\nexit 3\n";
  auto tx = Execute(script, "shell", base::json::Value::object());
  ASSERT_FALSE(tx);
  EXPECT_TRUE(tx.error().message().starts_with("configuration failed and rollback failed: "))
      << tx.error().message();
  EXPECT_EQ(leftovers(), 1u);
}

}  // namespace
}  // namespace tavrin::configscript
