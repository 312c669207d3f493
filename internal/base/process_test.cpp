#include "internal/base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <fmt/format.h>
#include <optional>
#include <thread>

#include "testing/eventually.h"
#include "testing/scoped_env.h"
#include "testing/temp_home.h"

namespace tavrin::base {
namespace {

using namespace std::chrono_literals;

// Children that outlive a test would hold its output open; tests start
// long sleepers directly or in their own group.
SpawnOptions sh(const std::string& script) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", script};
  return o;
}

Result<RunOutput> run_sh(const std::string& script, SpawnOptions o = {}) {
  o.argv = {"/bin/sh", "-c", script};
  return run(std::move(o), Context::background(), 1 << 20);
}

// The child's status as peek_exit sees it once it has ended, the child left
// unreaped; nullopt when it did not end or peeking failed.
std::optional<ExitStatus> peek_until_ended(Child& c) {
  std::optional<ExitStatus> seen;
  bool failed = false;
  EXPECT_TRUE(testing::eventually("the child to end", [&] {
    auto p = c.peek_exit();
    failed = !p;
    if (p && *p) seen = **p;
    return failed || seen;
  }));
  return failed ? std::nullopt : seen;
}

// A long-lived program starts with its soft descriptor limit at the hard
// one, so that a burst of connections does not run it out of descriptors.
TEST(Process, RaisesTheSoftDescriptorLimitToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto raised = raise_descriptor_limit();
  ASSERT_TRUE(raised) << raised.error().message();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, before.rlim_max);
  EXPECT_EQ(now.rlim_max, before.rlim_max);
  // Its children get the limit it started with back: programs that use
  // select() or close every descriptor up to the limit expect it small.
  // Whatever starts them: a plain child, one in a group or a session of
  // its own, one looked up in $PATH, one in another directory.
  struct Case {
    const char* name;
    SpawnOptions::Group group;
    const char* program;
  };
  for (const Case& c : {Case{"plain", SpawnOptions::Group::kInherit, "/bin/sh"},
                        Case{"own group", SpawnOptions::Group::kNewGroup, "/bin/sh"},
                        Case{"own session", SpawnOptions::Group::kNewSession, "/bin/sh"},
                        Case{"from PATH", SpawnOptions::Group::kInherit, "sh"}}) {
    SCOPED_TRACE(c.name);
    SpawnOptions o;
    o.argv = {c.program, "-c", "ulimit -Sn; ulimit -Hn"};
    o.group = c.group;
    o.cwd = "/";
    auto r = run(o, Context::background(), 4096);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->out, fmt::format("{}\n{}\n", low.rlim_cur, before.rlim_max));
  }
  // Raised again, it still knows the limit it started with.
  ASSERT_TRUE(raise_descriptor_limit());
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "ulimit -Sn"};
  auto again = run(o, Context::background(), 4096);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->out, fmt::format("{}\n", low.rlim_cur));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

TEST(Process, RunCollectsOutputAndStatus) {
  auto r = run_sh("printf out; printf err >&2; exit 3");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_FALSE(r->status.success());
  EXPECT_EQ(r->status.describe(), "exit status 3");
}

TEST(Process, RunMergesStandardErrorInOrder) {
  SpawnOptions o;
  o.err = Stdio::same_as_stdout();
  auto r = run_sh("printf a; printf b >&2; printf c", o);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->out, "abc");
  EXPECT_EQ(r->err, "");
}

TEST(Process, LookPath) {
  tavrin::testing::TempHome home;
  const std::string bin = home.root() + "/bin";
  ASSERT_TRUE(make_dirs(bin).has_value());
  ASSERT_TRUE(write_file(bin + "/tool", "#!/bin/sh\n", 0755).has_value());
  ASSERT_TRUE(write_file(bin + "/plain", "", 0644).has_value());
  std::optional<Result<std::string>> found, plain;
  {
    tavrin::testing::ScopedEnv path("PATH",
                                    (":relative:" + home.root() + "/missing:" + bin).c_str());
    found = look_path("tool");
    plain = look_path("plain");
  }
  ASSERT_TRUE(found->has_value()) << found->error().message();
  EXPECT_EQ(**found, bin + "/tool");
  ASSERT_FALSE(plain->has_value());
  EXPECT_EQ(plain->error().message(), "exec: \"plain\": executable file not found in $PATH");
  EXPECT_EQ(*look_path(bin + "/tool"), bin + "/tool");
}

// A relative $PATH entry, an empty one included, is never searched: a
// program lying in the working directory is not run by its bare name, by
// spawn() as by look_path().
TEST(Process, RelativePathEntriesAreNeverSearched) {
  tavrin::testing::TempHome home;
  const std::string work = home.root() + "/work";
  ASSERT_TRUE(make_dirs(work + "/bin").has_value());
  ASSERT_TRUE(write_file(work + "/tool", "#!/bin/sh\necho ran\n", 0755).has_value());
  ASSERT_TRUE(write_file(work + "/bin/tool", "#!/bin/sh\necho ran\n", 0755).has_value());
  for (const char* path : {"", ":/nonexistent", "/nonexistent:", "/nonexistent::/missing", "bin",
                           ".:bin"}) {
    SCOPED_TRACE(std::string("PATH=") + path);
    tavrin::testing::ScopedEnv env("PATH", path);
    SpawnOptions o;
    o.argv = {"tool"};
    o.cwd = work;
    o.out = Stdio::null();
    auto child = spawn(o);
    if (child) (void)child->wait();
    EXPECT_FALSE(child.has_value());
    EXPECT_FALSE(look_path("tool").has_value());
  }
}

// A child that asks for a parent-death signal gets it when the thread that
// started it ends, and only then.
TEST(Process, ParentDeathSignalComesWhenTheStartingThreadEnds) {
  std::optional<Result<Child>> child;
  std::thread([&] {
    SpawnOptions o;
    o.argv = {"/bin/sleep", "30"};
    o.parent_death_signal = SIGKILL;
    child = spawn(o);
    ASSERT_TRUE(child->has_value()) << child->error().message();
    std::this_thread::sleep_for(100ms);
    auto early = (*child)->try_wait();
    ASSERT_TRUE(early.has_value());
    EXPECT_FALSE(early->has_value()) << "ended while its thread ran";
  }).join();
  ASSERT_TRUE(child && child->has_value());
  auto ended = (*child)->wait_for(10s);
  ASSERT_TRUE(ended.has_value());
  ASSERT_TRUE(ended->has_value()) << "still running after its thread ended";
  EXPECT_FALSE((*ended)->exited);
  EXPECT_EQ((*ended)->signal, SIGKILL);
}

TEST(Process, RunFeedsInputAndCapsOutput) {
  SpawnOptions o;
  o.argv = {"/bin/cat"};
  auto r = run(o, Context::background(), 4, std::string("hello world"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->out, "hell");
  EXPECT_TRUE(r->out_truncated);
}

TEST(Process, EnvironmentCwdAndPathLookup) {
  tavrin::testing::TempHome home;
  tavrin::testing::ScopedEnv drop("TAVRIN_TEST_DROP", "x");
  SpawnOptions o;
  o.cwd = home.root();
  o.set_env = {{"TAVRIN_A", "1"}, {"TAVRIN_A", "2"}};
  o.unset_env = {"TAVRIN_TEST_DROP"};
  auto r = run_sh("echo \"$TAVRIN_A ${TAVRIN_TEST_DROP-unset} $(pwd)\"", o);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "2 unset " + home.root() + "\n");

  SpawnOptions bare;
  bare.replace_env = true;
  bare.env = {"ONLY=1"};
  bare.argv = {"env"};  // found through this process's PATH
  auto e = run(bare, Context::background(), 4096);
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->out, "ONLY=1\n");
}

// A mark reaches every child of its thread, over a replaced environment
// and a set_env of the same name, and no child of another thread.
TEST(Process, ChildMarkReachesTheChildrenOfItsThreadOnly) {
  SpawnOptions o;
  o.replace_env = true;
  o.env = {"ONLY=1"};
  o.set_env = {{"TAVRIN_MARK", "set"}};
  o.argv = {"/usr/bin/env"};
  {
    ScopedChildMark mark("TAVRIN_MARK", "work-1");
    auto e = run(o, Context::background(), 4096);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    EXPECT_EQ(e->out, "ONLY=1\nTAVRIN_MARK=work-1\n");
    std::thread([&] {
      auto other = run(o, Context::background(), 4096);
      ASSERT_TRUE(other.has_value());
      EXPECT_EQ(other->out, "ONLY=1\nTAVRIN_MARK=set\n");
    }).join();
  }
  auto after = run(o, Context::background(), 4096);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->out, "ONLY=1\nTAVRIN_MARK=set\n");
}

// Run from a copy of this program by JobVariablesAreDroppedAndWiped: drops
// the job variables, then writes what /proc/self/environ shows and what the
// environment still has, and exits before any test.
[[maybe_unused]] const bool kDropProbe = [] {
  const char* answer = std::getenv("TAVRIN_DROP_PROBE");
  if (!answer) return false;
  const std::string file = answer;
  drop_job_variables();
  std::string text;
  if (FILE* f = std::fopen("/proc/self/environ", "r")) {
    for (int c; (c = std::fgetc(f)) != EOF;) text += c == 0 ? '\n' : static_cast<char>(c);
    std::fclose(f);
  }
  for (const char* name : {"TAVRIN_SESSION_OWNER", "TAVRIN_ASSET_ROOT", "TAVRIN_CATALOG_CACHE"})
    text += std::string("getenv ") + name + "=" + (std::getenv(name) ? std::getenv(name) : "-") +
            "\n";
  if (FILE* f = std::fopen(file.c_str(), "w")) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  _exit(0);
}();

// A daemon or a desktop started from a session's terminal keeps none of
// that session's marks or job variables, neither for its children nor in
// what others read of its starting environment; a user's setting stays.
TEST(Process, JobVariablesAreDroppedAndWiped) {
  testing::TempHome home;
  SpawnOptions o;
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  o.argv = {self.string()};
  o.set_env = {{"TAVRIN_DROP_PROBE", home.root() + "/seen"},
               {"TAVRIN_SESSION_OWNER", "state#s1#n1"},
               {"TAVRIN_SESSION_TERMINAL", "4242"},
               {"TAVRIN_ASSET_ROOT", "/state/assets/session-7331-n1"},
               {"TAVRIN_PARAM_WORK_DIR", "/w"},
               {"TAVRIN_CATALOG_CACHE", "/cache"}};
  auto out = run(o, Context::background(), 4096);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  std::ifstream in(home.root() + "/seen");
  const std::string seen(std::istreambuf_iterator<char>(in), {});
  ASSERT_FALSE(seen.empty());
  for (const char* gone : {"state#s1", "4242", "session-7331", "TAVRIN_PARAM_WORK_DIR"})
    EXPECT_EQ(seen.find(gone), std::string::npos) << gone << " in\n" << seen;
  EXPECT_NE(seen.find("\nTAVRIN_CATALOG_CACHE=/cache\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("getenv TAVRIN_SESSION_OWNER=-\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("getenv TAVRIN_ASSET_ROOT=-\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("getenv TAVRIN_CATALOG_CACHE=/cache\n"), std::string::npos) << seen;
  EXPECT_TRUE(is_job_variable("TAVRIN_RESULT_ANYTHING"));
  EXPECT_FALSE(is_job_variable("TAVRIN_ACCESS_TOKEN"));
  EXPECT_FALSE(is_job_variable("TAVRIN_SESSION_OWNERX"));
}

TEST(Process, MissingProgramFailsToStart) {
  SpawnOptions o;
  o.argv = {"/nonexistent/prog"};
  auto c = spawn(o);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "start /nonexistent/prog: No such file or directory");
}

TEST(Process, AWorkingDirectoryThatCannotBeEnteredIsNamed) {
  tavrin::testing::TempHome home;
  const std::string file = home.root() + "/plain";
  ASSERT_TRUE(write_file(file, "x"));
  const std::string locked = home.root() + "/locked";
  ASSERT_TRUE(make_dirs(locked, 0600));
  struct Case {
    const char* name;
    std::string dir;
    std::string error;
  } cases[] = {
      {"missing", "/nonexistent/dir", "chdir /nonexistent/dir: no such file or directory"},
      {"a file", file, "chdir " + file + ": not a directory"},
      {"no search right", locked, "chdir " + locked + ": permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Root enters any directory.
    if (c.error.ends_with("permission denied") && ::geteuid() == 0) continue;
    SpawnOptions o;
    o.argv = {"/bin/true"};
    o.cwd = c.dir;
    auto child = spawn(o);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().message(), c.error);
  }
}

TEST(Process, ChildInheritsNoDescriptorsOfOursAndDefaultSignals) {
  ignore_sigpipe();
  auto fd = open_file("/dev/null", O_RDONLY);
  ASSERT_TRUE(fd.has_value());
  auto r = run_sh("test -e /proc/self/fd/" + std::to_string(fd->get()) +
                  " && echo leaked; grep SigIgn /proc/self/status");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->out.rfind("SigIgn:\t", 0), 0u) << r->out;
  unsigned long long ignored = std::strtoull(r->out.c_str() + 8, nullptr, 16);
  // SIGPIPE, ignored here, is back to default in the child.
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r->out;
}

TEST(Process, ChildGetsNoInheritedDescriptorAboveTheStandardStreams) {
  // As a shell's `exec 9>lock` leaves one: without close-on-exec.
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 3);
  auto r = run_sh("test -e /proc/self/fd/" + std::to_string(fd) + " && echo leaked");
  ::close(fd);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out.find("leaked"), std::string::npos) << r->out;
}

TEST(Process, PassedDescriptorIsTheChildsFdThreeAndNoOtherLeaks) {
  const int other = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(other, 3);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  SpawnOptions o;
  o.pass_fd = p[1];
  auto r = run_sh("echo through >&3; test -e /proc/self/fd/4 && echo leaked; true", o);
  ::close(p[1]);
  ::close(other);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out.find("leaked"), std::string::npos) << r->out;
  char buf[32] = {};
  EXPECT_EQ(::read(p[0], buf, sizeof buf - 1), 8);
  EXPECT_STREQ(buf, "through\n");
  ::close(p[0]);
}

TEST(Process, StreamsToFilesAppend) {
  tavrin::testing::TempHome home;
  const std::string log = home.root() + "/out.log";
  for (int i = 0; i < 2; ++i) {
    SpawnOptions o = sh("echo line");
    o.out = Stdio::append(log);
    o.err = Stdio::null();
    auto c = spawn(o);
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(c->wait()->success());
  }
  EXPECT_EQ(*read_file(log, 100), "line\nline\n");
}

TEST(Process, WaitForTimesOutThenTerminateEndsGroup) {
  tavrin::testing::TempHome home;
  const std::string pidfile = home.root() + "/grandchild";
  SpawnOptions o = sh("sleep 100 & echo $! > " + pidfile + "; wait");
  o.group = SpawnOptions::Group::kNewGroup;
  auto c = spawn(o);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->own_group());
  auto w = c->wait_for(50ms);
  ASSERT_TRUE(w.has_value());
  EXPECT_FALSE(w->has_value());
  std::string text;
  ASSERT_TRUE(testing::eventually("the grandchild's pid file", [&] {
    auto t = read_file_if_exists(pidfile, 100);
    if (t && *t && !(*t)->empty() && (*t)->back() == '\n') text = **t;
    return !text.empty();
  }));
  pid_t grandchild = std::atoi(text.c_str());

  auto st = c->terminate(5s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->describe(), "signal: terminated");
  // The grandchild got the group signal too; init reaps it.
  EXPECT_EVENTUALLY(::kill(grandchild, 0) != 0);
}

TEST(Process, ReapedChildIsNeverSignalled) {
  auto c = spawn(sh("exit 0"));
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(c->wait()->success());
  EXPECT_TRUE(c->reaped());
  auto s = c->signal(SIGKILL);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "process already finished");
  EXPECT_TRUE(c->wait()->success());  // the same status again
}

TEST(Process, PeekExitLeavesTheChildUnreapedSoItsGroupStaysTaken) {
  SpawnOptions o = sh("exit 4");
  o.group = SpawnOptions::Group::kNewGroup;
  auto c = spawn(o);
  ASSERT_TRUE(c.has_value());
  std::optional<ExitStatus> seen = peek_until_ended(*c);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->describe(), "exit status 4");
  EXPECT_FALSE(c->reaped());
  EXPECT_TRUE(c->signal_group(0).has_value());  // the zombie leader still holds the group id
  EXPECT_EQ(c->wait()->code, 4);
  EXPECT_FALSE(c->signal_group(0).has_value());
  EXPECT_EQ(c->peek_exit()->value().code, 4);
}

TEST(Process, AHandleSeesTheEndAndSignalsNothingAfterIt) {
  SpawnOptions o;
  o.argv = {"sleep", "60"};
  auto c = spawn(o);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  auto h = ProcessHandle::open(c->pid());
  ASSERT_TRUE(h.has_value());
  EXPECT_TRUE(h->alive());
  ASSERT_TRUE(h->signal(SIGKILL));
  EXPECT_EVENTUALLY(!h->alive());  // ended, not yet reaped
  ASSERT_TRUE(c->wait());
  EXPECT_FALSE(h->signal(SIGKILL));  // gone for good, whoever takes its pid
  EXPECT_FALSE(ProcessHandle::open(c->pid()).has_value());
}

// The wait for an exit returns once one of the processes has ended, at
// once when one had before, and not before.
TEST(Process, AWaitForAnExitReturnsOnceOneHasEnded) {
  using clock = std::chrono::steady_clock;
  SpawnOptions o;
  o.argv = {"sleep", "60"};
  auto a = spawn(o);
  auto b = spawn(o);
  ASSERT_TRUE(a && b);
  std::vector<ProcessHandle> held;
  for (pid_t pid : {a->pid(), b->pid()}) {
    auto h = ProcessHandle::open(pid);
    ASSERT_TRUE(h.has_value());
    held.push_back(std::move(*h));
  }
  EXPECT_FALSE(wait_for_an_exit(held, clock::now() + std::chrono::milliseconds(50)));
  ASSERT_TRUE(b->signal(SIGKILL));
  EXPECT_TRUE(wait_for_an_exit(held, clock::now() + std::chrono::seconds(60)));
  EXPECT_FALSE(held[1].alive());
  EXPECT_TRUE(held[0].alive());
  EXPECT_TRUE(wait_for_an_exit(held, clock::now()));  // b's end, still
  ASSERT_TRUE(a->signal(SIGKILL));
  ASSERT_TRUE(a->wait());
  ASSERT_TRUE(b->wait());
}

// How a process ended stays with a handle held on it while it ran, once
// its parent has reaped it, where the kernel keeps that.
TEST(Process, AHandleTellsHowItsProcessEndedOnceReaped) {
  auto c = spawn(sh("kill -TERM $$"));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  auto h = ProcessHandle::open(c->pid());
  ASSERT_TRUE(h.has_value());
  EXPECT_EVENTUALLY(!h->alive());
  EXPECT_FALSE(h->exit_status());  // not yet reaped
  ASSERT_TRUE(c->wait());
  if (!ProcessHandle::keeps_exit_status()) GTEST_SKIP() << "this kernel keeps no exit status";
  auto st = h->exit_status();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->describe(), "signal: terminated");
}

// A process that hands on the signal that ended its program dies of it,
// without a core file even where core files are written; a signal that
// ends nobody becomes 128 and its number.
TEST(Process, ExitBySignalDiesOfTheSignal) {
  testing::TempHome home;
  const std::string dir = home.root() + "/work";
  std::filesystem::create_directories(dir);
  struct Case {
    int sig;
    std::string want;
  } cases[] = {{SIGTERM, "signal: terminated"},
               {SIGSEGV, "signal: segmentation fault"},
               {SIGKILL, "signal: killed"},
               {SIGCHLD, fmt::format("exit status {}", 128 + SIGCHLD)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
      (void)::setrlimit(RLIMIT_CORE, &unlimited);
      if (::chdir(dir.c_str()) != 0) ::_exit(90);
      // As the launcher has them: the terminate signal handled elsewhere.
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGTERM);
      ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
      exit_by_signal(c.sig);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ExitStatus got;
    if (WIFEXITED(st)) {
      got.exited = true;
      got.code = WEXITSTATUS(st);
    } else {
      got.signal = WTERMSIG(st);
      got.core_dumped = WCOREDUMP(st);
    }
    EXPECT_EQ(got.describe(), c.want);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

// A child that dumped core says so, in the status and its text, whether it
// is seen by peeking or by reaping.
TEST(Process, ChildThatDumpedCoreSaysSo) {
  testing::TempHome dir;
  SpawnOptions o = sh("ulimit -c unlimited 2>/dev/null || exit 90; kill -SEGV $$");
  o.cwd = dir.root();
  auto c = spawn(o);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  std::optional<ExitStatus> peeked = peek_until_ended(*c);
  auto st = c->wait();
  ASSERT_TRUE(st.has_value());
  if (st->exited && st->code == 90) GTEST_SKIP() << "core dumps cannot be enabled here";
  ASSERT_FALSE(st->exited);
  EXPECT_EQ(st->signal, SIGSEGV);
  bool written = false;
  for (const auto& e : std::filesystem::directory_iterator(dir.root())) {
    written = written || e.path().filename().string().starts_with("core");
  }
  if (!written) GTEST_SKIP() << "this machine writes no core file for the child";
  EXPECT_TRUE(st->core_dumped);
  EXPECT_EQ(st->describe(), "signal: segmentation fault (core dumped)");
  ASSERT_TRUE(peeked);
  EXPECT_TRUE(peeked->core_dumped);
}

TEST(Process, ChildReapedInTheBackgroundLeavesNoZombie) {
  auto c = spawn(sh("exit 0"));
  ASSERT_TRUE(c.has_value());
  const pid_t pid = c->pid();
  ASSERT_TRUE(reap_in_background(std::move(*c)).has_value());
  // Once reaped the pid is gone from /proc (a zombie would stay listed).
  EXPECT_EVENTUALLY(access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0);
}

TEST(Process, WaitWithContextLeavesChildRunning) {
  SpawnOptions o;
  o.argv = {"/bin/sleep", "100"};
  auto c = spawn(o);
  ASSERT_TRUE(c.has_value());
  auto ctx = Context::with_timeout(Context::background(), 30ms);
  auto w = c->wait(ctx);
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().is(ErrorKind::kDeadline));
  EXPECT_FALSE(c->reaped());
  ASSERT_TRUE(c->signal(SIGKILL).has_value());
  EXPECT_EQ(c->wait()->describe(), "signal: killed");
}

TEST(Process, RunCancelledTerminatesChild) {
  auto ctx = Context::with_cancel(Context::background());
  std::thread t([&] {
    // Cancels while the child most likely runs; a cancel before the start
    // must end the run the same way.
    std::this_thread::sleep_for(30ms);
    ctx->cancel();
  });
  SpawnOptions o = sh("sleep 100; echo never");
  o.group = SpawnOptions::Group::kNewGroup;
  auto r = run(o, ctx, 100);
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "context canceled");
}

TEST(Process, NewSessionLeadsItsOwnSession) {
  SpawnOptions o = sh("cat /proc/self/stat");
  o.group = SpawnOptions::Group::kNewSession;
  auto r = run(o, Context::background(), 4096);
  ASSERT_TRUE(r.has_value());
  // Fields after "(cat) ": state ppid pgrp session.
  auto rest = r->out.substr(r->out.rfind(')') + 2);
  char state;
  int ppid, pgrp, session;
  ASSERT_EQ(std::sscanf(rest.c_str(), "%c %d %d %d", &state, &ppid, &pgrp, &session), 4);
  EXPECT_EQ(pgrp, session);
  EXPECT_NE(session, ::getsid(0));
}

}  // namespace
}  // namespace tavrin::base
