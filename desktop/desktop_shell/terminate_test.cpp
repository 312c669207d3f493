// The program's end by the signals a user's desktop sends to end it, in a
// forked child whose exit hook waits for the test: the hook runs to its
// end whichever signal came first and whatever comes while it runs, and
// the program then ends by the first signal.

#include "desktop/desktop_shell/terminate.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/eventually.h"
#include "testing/files.h"

namespace tavrin::desktop_shell {
namespace {

namespace fs = std::filesystem;

class EndingSignals : public ::testing::Test {
 protected:
  ~EndingSignals() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string file(const char* name) const { return (dir_ / name).string(); }

  // A program with the hook installed: the hook notes that it began,
  // waits for the test's "go", then notes that it finished. With
  // `ignore_hangup` the program was started with the hang-up signal
  // ignored (under nohup).
  pid_t start(bool ignore_hangup = false) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (ignore_hangup) ::signal(SIGHUP, SIG_IGN);
    end_on_terminate([this] {
      testing::put_file(file("began"), "");
      while (!fs::exists(file("go"))) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      testing::put_file(file("finished"), "");
    });
    testing::put_file(file("ready"), "");
    for (;;) ::pause();
  }

  // Waits until the hook began; false, with the program reaped and its
  // status in `status`, when the program ended first.
  bool hook_began(pid_t program, int& status) {
    bool ended = false;
    EXPECT_EVENTUALLY(fs::exists(file("began")) ||
                      (ended = ::waitpid(program, &status, WNOHANG) == program));
    return !ended && fs::exists(file("began"));
  }

  const fs::path dir_ = testing::make_temp_dir("tavrin-ending-signals");
};

// Ctrl-C twice, a logout (the terminate signal and at once the hang-up),
// a closed terminal and then the terminate signal of the shutdown.
TEST_F(EndingSignals, TheFirstSignalEndsTheProgramAfterItsWholeHook) {
  struct Case {
    const char* name;
    std::vector<int> at_once;  // sent together
    int while_hooked;          // sent while the hook runs (0: none)
  } cases[] = {
      {"terminate", {SIGTERM}, 0},
      {"hang-up", {SIGHUP}, 0},
      {"interrupt", {SIGINT}, 0},
      {"terminate, then at once hang-up (a logout)", {SIGTERM, SIGHUP}, 0},
      {"interrupt twice", {SIGINT}, SIGINT},
      {"hang-up, then terminate", {SIGHUP}, SIGTERM},
      {"terminate, then interrupt", {SIGTERM}, SIGINT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"ready", "began", "go", "finished"}) fs::remove(file(name));
    const pid_t program = start();
    ASSERT_GT(program, 0);
    ASSERT_EVENTUALLY(fs::exists(file("ready")));
    for (int sig : c.at_once) ASSERT_EQ(::kill(program, sig), 0);
    int status = 0;
    if (hook_began(program, status)) {
      if (c.while_hooked != 0) {
        ASSERT_EQ(::kill(program, c.while_hooked), 0);
      }
      testing::put_file(file("go"), "");
      ASSERT_EQ(::waitpid(program, &status, 0), program);
    }
    EXPECT_TRUE(fs::exists(file("finished"))) << "the hook was cut short";
    // Of signals sent together, the system delivers either first.
    EXPECT_TRUE(WIFSIGNALED(status) && std::ranges::count(c.at_once, WTERMSIG(status)) == 1)
        << status;
  }
}

// A program started with the hang-up signal ignored outlives its
// terminal; the terminate signal still ends it through its hook.
TEST_F(EndingSignals, AnIgnoredHangUpStaysIgnored) {
  const pid_t program = start(true);
  ASSERT_GT(program, 0);
  ASSERT_EVENTUALLY(fs::exists(file("ready")));
  ASSERT_EQ(::kill(program, SIGHUP), 0);
  ASSERT_EQ(::kill(program, SIGTERM), 0);
  int status = 0;
  if (hook_began(program, status)) {
    testing::put_file(file("go"), "");
    ASSERT_EQ(::waitpid(program, &status, 0), program);
  }
  EXPECT_TRUE(fs::exists(file("finished")));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

}  // namespace
}  // namespace tavrin::desktop_shell
