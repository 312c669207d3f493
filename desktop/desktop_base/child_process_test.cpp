/*
 * Runs real /bin/sh children through the process primitives and checks what each leaves: exit
 * status, captured bytes, error text, elapsed time and whether its pid still exists. Scripts that
 * need only a result go through command_output_timeout, which isolates and pipes them itself.
 * Tests that need the pid, the pipes or the child itself start it with spawn_isolated and then
 * pass it to the bounded wait, terminate_child or ChildCleanup. Long sleeps stand for stuck
 * processes, so a wait that failed to end them would show up as a wrong result or a late return.
 */
#include "desktop/desktop_base/child_process.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "internal/platform/proc.h"
#include "testing/eventually.h"

namespace tavrin::desktop_base {
namespace {

// Leaves stdio and the process group unset; command_output_timeout fills them in, and
// spawn_isolated does so for the other tests.
base::SpawnOptions sh(const std::string& script) {
  base::SpawnOptions o;
  o.argv = {"/bin/sh", "-c", script};
  return o;
}

// Repeats the setup of command_output_timeout but stops before the wait, so a test can note the
// pid or read a pipe first. The new group matters: terminate_child signals the group only when the
// child leads its own.
base::Child spawn_isolated(const std::string& script) {
  auto o = sh(script);
  isolate_process_group(o);
  o.in = base::Stdio::null();
  o.out = base::Stdio::pipe();
  o.err = base::Stdio::pipe();
  auto c = base::spawn(o);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST(ChildProcess, QuickChildGivesItsWholeOutputAndStatus) {
  auto out = command_output_timeout(sh("printf out; printf err >&2; exit 3"), 5);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_TRUE(out->status.exited);
  EXPECT_EQ(out->status.code, 3);
  EXPECT_EQ(out->out, "out");
  EXPECT_EQ(out->err, "err");
}

// The script writes 3,000,000 bytes to stdout, 2,000,000 to stderr, then 1,000,000 more to stdout,
// each far beyond what a pipe holds. Reading stdout to its end before touching stderr would block
// the child on stderr for good, hence one reader per stream.
TEST(ChildProcess, LargeOutputOnBothStreamsDoesNotDeadlock) {
  auto out = command_output_timeout(
      sh("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; head -c 1000000 /dev/zero"),
      30);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->out.size(), 4000000u);
  EXPECT_EQ(out->err.size(), 2000000u);
}

// A caller that needs only the start of the output keeps that much; the
// rest is read and dropped, so the child is never blocked on a full pipe.
TEST(ChildProcess, CaptureKeepsAtMostTheCapAndDrainsTheRest) {
  auto out = command_output_timeout(
      sh("echo v1.2.3; head -c 67108864 /dev/zero; head -c 8388608 /dev/zero >&2"), 60, 4096);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_TRUE(out->status.success());
  EXPECT_EQ(out->out.size(), 4096u);
  // The line "v1.2.3" with its newline takes 7 of the 4096 bytes kept; the other 4089 are zeros.
  EXPECT_TRUE(out->out.starts_with("v1.2.3\n"));
  EXPECT_TRUE(out->out_truncated);
  EXPECT_EQ(out->err.size(), 4096u);
  EXPECT_TRUE(out->err_truncated);

  // Output of exactly the cap is not truncated: 3 bytes arrive with room for 3, and the flag needs
  // more bytes than room.
  auto small = command_output_timeout(sh("printf abc"), 5, 3);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->out, "abc");
  EXPECT_FALSE(small->out_truncated);
}

TEST(ChildProcess, TimeoutEndsTheChildWithTheFixedText) {
  struct Case {
    const char* name;
    const char* script;
    const char* want;
  };
  const Case cases[] = {
      {"silent", "exec sleep 30", "Agent probe timed out"},
      {"error line first", "echo 'error: stuck' >&2; exec sleep 30",
       "Agent probe timed out; output: error: stuck"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    auto out = wait_child_output_timeout(spawn_isolated(c.script), 1);
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().is(base::ErrorKind::kDeadline));
    EXPECT_EQ(out.error().message(), c.want);
    // The 1 s limit, 150 ms between the two signals and at most 2 s of output grace add up to
    // about 3.2 s, so 5 s leaves slack for a slow machine.
    EXPECT_LT(seconds_since(start), 5.0);
  }
}

// With a limit of 0 the deadline has passed by the first round, but the exit status is queried
// before the deadline is looked at. The running sleep is therefore ended as a time-out, while a
// child that had already exited would still give its status.
TEST(ChildProcess, ZeroLimitQueriesOnceAndEndsARunningChild) {
  auto child = spawn_isolated("exec sleep 30");
  const pid_t pid = child.pid();
  auto out = wait_child_output_timeout(std::move(child), 0);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "Agent probe timed out");
  // Signal 0 only probes for the pid. A zombie would still answer with success, so a failure here
  // shows that the child was reaped as well as killed.
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: the pid is gone
}

TEST(ChildProcess, GrandchildrenInTheGroupEndWithTheChild) {
  // The shell's background sleep holds the pipes too; it is in the group.
  auto out = wait_child_output_timeout(spawn_isolated("sleep 30 & exec sleep 30"), 1);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "Agent probe timed out");
}

// A process left behind holding the output pipes (in the child's group, or
// escaped into a session of its own) gets a short grace once the child has
// exited or been ended, then the pipes are closed: what it writes later is
// not waited for. The child's own group is ended with it.
TEST(ChildProcess, OutputHeldAfterTheChildEndedIsNotAwaited) {
  struct Case {
    const char* name;
    const char* script;
    // The first two cases allow 30 s, so they end through the output grace after the shell exits,
    // not through the time limit.
    std::uint64_t seconds;
    bool timed_out;
    const char* want_out;
  };
  const Case cases[] = {
      {"background job in the group", "(sleep 20; echo late) & echo early; exit 0", 30, false,
       "early\n"},
      {"escaped into its own session",
       "setsid sh -c 'sleep 20; echo late; echo error: late >&2' & echo early; exit 0", 30, false,
       "early\n"},
      {"escaped, then the child timed out",
       "setsid sh -c 'sleep 20; echo error: late >&2' & exec sleep 30", 1, true, ""},
  };
  // The late writers sleep 20 s, far past the 2 s grace. Had the wait held on for them, "late"
  // would appear in the output, or after "; output: " in the time-out message, and the exact
  // comparisons would fail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = wait_child_output_timeout(spawn_isolated(c.script), c.seconds);
    if (c.timed_out) {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().message(), "Agent probe timed out");
      continue;
    }
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_TRUE(out->status.success());
    EXPECT_EQ(out->out, c.want_out);
    EXPECT_EQ(out->err, "");
  }
}

TEST(ChildProcess, BackgroundJobStillHoldingTheOutputIsEnded) {
  char dir[] = "/tmp/tavrin-child-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string marker = std::string(dir) + "/job-finished";
  auto out = wait_child_output_timeout(
      spawn_isolated("(sleep 20; touch " + marker + ") & echo $!; exit 0"), 30);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // The script prints $!, the pid of its background subshell, which becomes the whole captured
  // stdout.
  const pid_t job = static_cast<pid_t>(std::stol(out->out));
  ASSERT_GT(job, 0);
  // Its new parent reaps it in its own time.
  EXPECT_EVENTUALLY(!platform::process_alive(job)) << "pid " << job;
  // The job would create the marker after its 20 s sleep. Its absence shows that the job was
  // killed and did not just finish.
  EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "the job ran to its end";
  ::unlink(marker.c_str());
  ::rmdir(dir);
}

TEST(ChildProcess, TerminateKillsAChildThatIgnoresTerm) {
  // An ignored signal stays ignored in the sleeps the shell starts, so SIGTERM to the group ends
  // nothing and only the SIGKILL 150 ms later does.
  auto child = spawn_isolated("trap '' TERM; echo set; while :; do sleep 0.05; done");
  char said[4] = {};
  // Blocks until "set" and its newline, 4 bytes, arrive. Without this the SIGTERM could land
  // before the trap is installed and the test would pass without reaching SIGKILL.
  ASSERT_EQ(::read(child.stdout_pipe().get(), said, sizeof said), 4);  // the trap is set
  auto start = std::chrono::steady_clock::now();
  terminate_child(child);
  EXPECT_LT(seconds_since(start), 2.0);
  EXPECT_TRUE(child.reaped());
  terminate_child(child);  // already reaped: nothing is signalled
  EXPECT_TRUE(child.reaped());
}

TEST(ChildProcess, IsolatedChildLeadsItsOwnSession) {
  // The trailing "=" in each column name drops the ps header, leaving just the two numbers to
  // parse.
  auto out = command_output_timeout(sh("ps -o sid=,pgid= -p $$"), 5);
  ASSERT_TRUE(out.has_value());
  std::istringstream in(out->out);
  long sid = 0, pgid = 0;
  in >> sid >> pgid;
  EXPECT_EQ(sid, pgid);
  // Equal ids alone could also come from a shared session, so the id is compared with the session
  // of the test process too.
  EXPECT_NE(sid, static_cast<long>(::getsid(0)));
}

TEST(ChildProcess, SpawnFailures) {
  base::SpawnOptions missing;
  missing.argv = {"/nonexistent/tavrin-opener"};
  auto started = command_output_timeout(missing, 1);
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(started.error().message().find("/nonexistent/tavrin-opener"), std::string::npos);

  auto reaped = spawn_and_reap(missing, "无法打开页面");
  ASSERT_FALSE(reaped.has_value());
  EXPECT_TRUE(reaped.error().message().starts_with("无法打开页面："));
  EXPECT_NE(reaped.error().message().find("/nonexistent/tavrin-opener"), std::string::npos);

  // Success means only that the child started and the reaper took it over; its exit status is not
  // reported.
  EXPECT_TRUE(spawn_and_reap(sh("exit 0"), "无法打开页面").has_value());
}

TEST(ChildProcess, CleanupEndsAChildNotHandedOn) {
  pid_t pid;
  {
    ChildCleanup guard(spawn_isolated("exec sleep 30"));
    pid = guard.child().pid();
  }
  // The guard left its scope while still holding the child, so its destructor has already killed
  // and reaped it.
  EXPECT_NE(::kill(pid, 0), 0);
  ChildCleanup handed(spawn_isolated("exit 0"));
  // release() empties the guard, so its destructor at the end of the test finds no child to end.
  auto out = wait_child_output_timeout(handed.release(), 5);
  EXPECT_TRUE(out.has_value());
}

}  // namespace
}  // namespace tavrin::desktop_base
