// Job children with real processes and signals: group stop with the late
// kill, the bounded output wait, and the caller-group child.

#include "internal/processrun/command.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "testing/eventually.h"

namespace tavrin::processrun {
namespace {

using namespace std::chrono_literals;

// Live (not zombie) processes whose process group is `pgid`; with `named`,
// only those running that program.
int live_members(pid_t pgid, std::string_view named = {}) {
  int count = 0;
  DIR* d = ::opendir("/proc");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    const auto open = line.find('(');
    const bool name_fits = named.empty() || line.substr(open + 1, close - open - 1) == named;
    if (pgrp == pgid && state != 'Z' && state != 'X' && name_fits) ++count;
  }
  if (d) ::closedir(d);
  return count;
}

// Runs `script` under bash in its own group; the script's first output line
// is its pid, and `on_pid` sees it while the script runs.
struct Ran {
  base::Result<base::ExitStatus> status = base::error("not run");
  pid_t pid = 0;
  std::string out;
};
Ran run_bash(const base::ContextPtr& ctx, const std::string& script,
             const std::function<void(pid_t)>& on_pid, bool pty = false) {
  Ran ran;
  Cmd cmd = pty ? PTYCommandContext(ctx, "bash", {"-c", script})
                : CommandContext(ctx, "bash", {"-c", script});
  cmd.spawn.in = base::Stdio::null();
  Output o;
  o.out = [&](std::string_view data) {
    ran.out += data;
    if (ran.pid == 0 && ran.out.find('\n') != std::string::npos) {
      ran.pid = std::stoi(ran.out);
      if (on_pid) on_pid(ran.pid);
    }
  };
  ran.status = processrun::Run(cmd, o);
  return ran;
}

TEST(JobChild, CancelStopsAGroupThatIgnoresTerminate) {
  auto ctx = base::Context::with_cancel(base::Context::background());
  Ran ran =
      run_bash(ctx, "trap '' TERM; sleep 100 & echo $$; sleep 100", [&](pid_t) { ctx->cancel(); });
  ASSERT_TRUE(ran.status) << ran.status.error().message();
  EXPECT_EQ(ran.status->describe(), "signal: killed");
  EXPECT_EVENTUALLY(live_members(ran.pid) == 0) << live_members(ran.pid) << " left";
}

TEST(JobChild, TheLateKillReachesWhatTheLeaderLeftBehind) {
  // The leader exits at once on the terminate signal; its background child
  // ignores it and only the group kill 500 ms later ends it. The leader is
  // kept unreaped until then, so that kill still names our group.
  auto ctx = base::Context::with_cancel(base::Context::background());
  Ran ran = run_bash(ctx, "trap 'exit 0' TERM; (trap '' TERM; exec sleep 100) & echo $$; wait",
                     [&](pid_t pid) {
                       // The background child has set its trap once it runs
                       // sleep; were it late, terminate alone would end it.
                       EXPECT_EVENTUALLY(live_members(pid, "sleep") == 1);
                       ctx->cancel();
                     });
  ASSERT_TRUE(ran.status) << ran.status.error().message();
  EXPECT_TRUE(ran.status->success()) << ran.status->describe();
  EXPECT_EVENTUALLY(live_members(ran.pid) == 0) << live_members(ran.pid) << " left";
}

TEST(JobChild, AGrandchildHoldingTheOutputCannotHoldTheCaller) {
  auto start = std::chrono::steady_clock::now();
  Ran ran = run_bash(base::Context::background(), "echo $$; sleep 100 & echo done", nullptr);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(ran.status) << ran.status.error().message();
  EXPECT_TRUE(ran.status->success());
  EXPECT_NE(ran.out.find("done\n"), std::string::npos);
  EXPECT_LT(took, 50s);  // the grandchild's 100 s never count
  ::kill(-ran.pid, SIGKILL);
}

TEST(JobChild, ATickComesOnceASecondAndEndsWithTheChild) {
  int ticks = 0;
  Cmd cmd = Command("sh", {"-c", "sleep 2.5"});
  Output o;
  o.tick = [&] { ++ticks; };
  auto st = processrun::Run(cmd, o);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
  EXPECT_GE(ticks, 2);
  EXPECT_LE(ticks, 3);
}

TEST(JobChild, APtyChildStaysInTheCallersGroupAndAloneIsKilled) {
  auto ctx = base::Context::with_cancel(base::Context::background());
  pid_t seen_group = -1;
  Ran ran = run_bash(
      ctx, "echo $$; sleep 100",
      [&](pid_t pid) {
        seen_group = ::getpgid(pid);
        ctx->cancel();
      },
      true);
  ASSERT_TRUE(ran.status) << ran.status.error().message();
  EXPECT_EQ(seen_group, ::getpgrp());
  EXPECT_EQ(ran.status->describe(), "signal: killed");
}

TEST(JobChild, StartFailuresAndArguments) {
  auto missing = processrun::Run(Command("tavrin-no-such-program", {}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("start tavrin-no-such-program"))
      << missing.error().message();

  // Each argument reaches the program as one word, unchanged.
  std::vector<std::string> args = {"-c", "printf '%s|' \"$@\"", "x", "a b", "' ;$(id)", ""};
  Cmd cmd = Command("bash", args);
  args.clear();
  std::string out;
  processrun::Output o;
  o.out = [&](std::string_view d) { out += d; };
  auto st = processrun::Run(cmd, o);
  ASSERT_TRUE(st);
  EXPECT_EQ(out, "a b|' ;$(id)||");
}

}  // namespace
}  // namespace tavrin::processrun
