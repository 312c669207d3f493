/*
 * Runs the guard, the record parser and the version order against real lock files and real
 * processes. A test has the lock held either by a second open file in this process or by a spawned
 * helper program, then writes whatever record it wants into the locked file and calls
 * acquire_desktop_instance(). That order works because flock is advisory: it stops another lock,
 * not a write. The outcome is judged by the exact message, by the record left in the file and by
 * how the helper ended.
 */
#include "desktop/desktop_shell/instance_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "desktop/desktop_shell/app_config.h"
#include "testing/desktop/temp_app.h"
#include "internal/base/process.h"
#include "internal/platform/proc.h"

namespace tavrin::desktop_shell {
namespace {

using testing::read_text;
using testing::TempApp;
using testing::write_text;

// Follows "Tavrin Desktop " and the version from the holder's record, not this program's own: a
// record with "0.3" gives "Tavrin Desktop 0.3" plus this text.
const std::string kSameOrNewer = " 已在运行；已切换到现有窗口";
const std::string kUnverified = "Tavrin Desktop 已在运行，但无法验证现有实例身份";
const std::string kCannotExit = "旧版 Tavrin Desktop 正在运行且无法安全退出，请先手动退出";
const std::string kTimeout = "等待旧版 Tavrin Desktop 退出超时，请手动退出后重试";

std::string record(uint32_t pid, const std::string& version, const std::string& exe) {
  return instance_metadata_text({pid, version, exe});
}

// Another holder of the lock file inside this process: flock locks belong
// to the open file, so this excludes the guard just as another process does.
class ForeignLock {
 public:
  // Creates the directory itself because the guard has not run yet. LOCK_NB makes a lock that is
  // already taken fail the test at once instead of hanging it.
  explicit ForeignLock(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    // O_CLOEXEC matters for the lock: a spawned program that inherited this descriptor would share
    // the open file and keep it locked after the close below.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~ForeignLock() { ::close(fd_); }

 private:
  int fd_ = -1;
};

// The test helper holding the lock in a process of its own.
class Holder {
 public:
  // Returns only once the helper has printed something or closed its output, so a test that sees
  // "locked\n" knows the lock is held before it rewrites the record.
  Holder(const std::filesystem::path& data, bool ignore_term = false) {
    base::SpawnOptions opts;
    opts.argv = {TAVRIN_INSTANCE_HOLDER, data.string()};
    if (ignore_term) opts.argv.push_back("--ignore-term");
    opts.out = base::Stdio::pipe();
    auto child = base::spawn(opts);
    if (!child) {
      ADD_FAILURE() << child.error().message();
      return;
    }
    child_.emplace(std::move(*child));
    char buf[256];
    // A single blocking read. End of output or a read error leaves first_line_ empty, which the
    // tests' comparisons then report.
    ssize_t n = ::read(child_->stdout_pipe().get(), buf, sizeof buf);
    first_line_ = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }
  // Uses SIGKILL because a helper started with --ignore-term outlives SIGTERM. A child that a test
  // has already reaped is skipped, as its pid may belong to another process by then.
  ~Holder() {
    if (child_ && !child_->reaped()) {
      (void)child_->signal(SIGKILL);
      (void)child_->wait();
    }
  }
  const std::string& first_line() const { return first_line_; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  // True while try_wait() has no exit status to give; a failed try_wait() counts as running too.
  bool running() { return child_ && child_->try_wait().value_or(std::nullopt) == std::nullopt; }
  base::ExitStatus wait() { return child_->wait().value_or(base::ExitStatus{}); }

 private:
  std::optional<base::Child> child_;
  std::string first_line_;
};

TEST(InstanceVersion, NumericParts) {
  struct Case {
    const char* in;
    std::vector<uint64_t> want;
  };
  // "1.4.0-beta" keeps the leading 0 of its last part, and the empty middle part of "1..2" counts
  // as 0. The twenty nines exceed the uint64_t maximum of 18446744073709551615, so that part is 0
  // as well. An empty text still gives one part, not an empty list.
  const Case cases[] = {
      {"0.2.152", {0, 2, 152}}, {"1.4.0-beta", {1, 4, 0}},          {"abc", {0}}, {"", {0}},
      {"1..2", {1, 0, 2}},      {"99999999999999999999.1", {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(numeric_version_parts(c.in), c.want);
  }
}

TEST(InstanceVersion, Order) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Parts compare as numbers: 99 is below 152, although as text "99" would sort after "152". "abc"
  // becomes {0}, a prefix of {0, 2, 152}, and so counts as older.
  const Case cases[] = {
      {"0.2.99", "0.2.152", -1}, {"0.2", "0.2.0", -1},        {"abc", "0.2.152", -1},
      {"0.3", "0.2.152", 1},     {"0.2.152.1", "0.2.152", 1}, {"0.2.152", "0.2.152", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compare_versions(c.a, c.b), c.want);
  }
}

TEST(InstanceMetadata, StrictRead) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  };
  // A repeated key is invalid even when both values agree, and -1 cannot be held by the unsigned
  // pid field.
  const Case cases[] = {
      {"full record", R"({"pid":12,"version":"0.2.152","executable":"/x"})", true},
      {"additional key", R"({"pid":12,"version":"0.2.152","executable":"/x","more":1})", true},
      {"empty object", "{}", false},
      {"lacks executable", R"({"pid":12,"version":"0.2.152"})", false},
      {"key twice", R"({"pid":12,"pid":12,"version":"0.2.152","executable":"/x"})", false},
      {"trailing characters", R"({"pid":12,"version":"0.2.152","executable":"/x"}x)", false},
      {"negative pid", R"({"pid":-1,"version":"0.2.152","executable":"/x"})", false},
      {"invalid JSON", "{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_instance_metadata(c.text).has_value(), c.ok);
  }
}

TEST(InstanceGuard, FreshStartWritesCompactRecord) {
  TempApp t;
  auto guard = acquire_desktop_instance(t.app());
  ASSERT_TRUE(guard) << guard.error().message();
  auto self = platform::self_exe();
  ASSERT_TRUE(self);
  // Compares the whole text, so added spacing or a final line break would fail here.
  EXPECT_EQ(read_text(t.data() / "desktop.instance.lock"),
            record(static_cast<uint32_t>(::getpid()), "0.2.152", *self));
}

TEST(InstanceGuard, LeftoverUnlockedFileIsOverwritten) {
  TempApp t;
  // Version 9.9.9 would win if the lock were held; with the lock free the old record has no say.
  // Its long path is there to show that no old bytes remain behind the new record.
  write_text(t.data() / "desktop.instance.lock",
             record(1, "9.9.9", "/a/much/longer/path/than/the/new/record/will/have/at/all/x"));
  auto guard = acquire_desktop_instance(t.app());
  ASSERT_TRUE(guard) << guard.error().message();
  auto text = read_text(t.data() / "desktop.instance.lock");
  auto parsed = parse_instance_metadata(text);
  ASSERT_TRUE(parsed) << text;
  EXPECT_EQ(parsed->pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(parsed->version, "0.2.152");
  // Checked apart from the parse because the strict read accepts trailing white space.
  EXPECT_EQ(text.back(), '}');
}

TEST(InstanceGuard, HeldByRecordsThatAreNotSignalled) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  const std::string self = platform::self_exe().value_or("/proc/self/exe");
  // The version is judged before the process: pid 1 with "/x" still gives the "already running"
  // text when the version is the same or newer. Only older records reach the pid and executable
  // checks, and each of those rows breaks one of them. "0.2" is older than "0.2.152" as its
  // prefix, and 999999999 lies above the largest pid Linux hands out.
  const Case cases[] = {
      {"same version", record(1, "0.2.152", "/x"), "Tavrin Desktop 0.2.152" + kSameOrNewer},
      {"newer patch part", record(1, "0.2.152.1", "/x"), "Tavrin Desktop 0.2.152.1" + kSameOrNewer},
      {"newer minor", R"({"pid":1,"version":"0.3","executable":"/x","extra":true})",
       "Tavrin Desktop 0.3" + kSameOrNewer},
      {"empty object", "{}", kUnverified},
      {"invalid JSON", "{\"pid\":", kUnverified},
      {"lacks executable", R"({"pid":1,"version":"0.2.99"})", kUnverified},
      {"trailing characters", record(1, "0.2.99", "/x") + "x", kUnverified},
      {"trailing white space is allowed", record(1, "0.2.99", "/x") + "\n", kCannotExit},
      {"empty file", "", kUnverified},
      {"older with pid 0", record(0, "0.2.99", self), kCannotExit},
      {"older with blank executable", record(1, "0.2", "   "), kCannotExit},
      {"older whose process is gone", record(999'999'999, "abc", self), kCannotExit},
      {"older whose pid runs another program", record(1, "0.2.99", "/no/such/desktop"),
       kCannotExit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempApp t;
    const auto path = t.data() / "desktop.instance.lock";
    ForeignLock held(path);
    write_text(path, c.content);
    auto guard = acquire_desktop_instance(t.app());
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error().message(), c.want);
  }
}

TEST(InstanceGuard, SecondProcessOfSameVersionIsRefused) {
  TempApp t;
  auto guard = acquire_desktop_instance(t.app());
  ASSERT_TRUE(guard) << guard.error().message();
  // The guard above must stay in scope while this helper runs, or the helper would find the lock
  // free.
  Holder second(t.data());
  EXPECT_EQ(second.first_line(), "Tavrin Desktop 0.2.152" + kSameOrNewer + "\n");
  auto status = second.wait();
  EXPECT_TRUE(status.exited);
  // 101 is the helper's exit code for a refused start.
  EXPECT_EQ(status.code, 101);
}

TEST(InstanceGuard, OlderInstanceIsTerminatedAndReplaced) {
  TempApp t;
  Holder older(t.data());
  ASSERT_EQ(older.first_line(), "locked\n");
  const auto path = t.data() / "desktop.instance.lock";
  // Only the version is made up. The pid and the executable are the helper's real ones, so the
  // identity check passes and the signal is sent.
  write_text(path, record(static_cast<uint32_t>(older.pid()), "0.2.99", TAVRIN_INSTANCE_HOLDER));

  auto guard = acquire_desktop_instance(t.app());
  ASSERT_TRUE(guard) << guard.error().message();
  // The helper is this process's child, so after its death it stays a zombie with a valid pid
  // until this wait. The guard could still go on, because exiting closed the helper's files and
  // with them released the lock.
  auto status = older.wait();
  EXPECT_FALSE(status.exited);
  EXPECT_EQ(status.signal, SIGTERM);
  auto parsed = parse_instance_metadata(read_text(path));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->pid, static_cast<uint32_t>(::getpid()));
}

TEST(InstanceGuard, OlderInstanceWhoseProgramFileWasReplacedIsStillOurs) {
  TempApp t;
  // An update moves a new program file over the running one's path.
  const auto program = t.root() / "tavrin-desktop";
  // Works on a private copy, since the file is replaced below while it runs.
  std::filesystem::copy_file(TAVRIN_INSTANCE_HOLDER, program);
  base::SpawnOptions opts;
  opts.argv = {program.string(), t.data().string()};
  opts.out = base::Stdio::pipe();
  auto older = base::spawn(opts);
  ASSERT_TRUE(older) << older.error().message();
  char buf[16];
  ASSERT_GT(::read(older->stdout_pipe().get(), buf, sizeof buf), 0);
  // Copied under another name and then renamed, because Linux refuses to write into a program file
  // that is being executed. After the rename the running helper keeps the old, now unlinked file,
  // and its /proc exe link reads as the path with " (deleted)" appended, so a plain comparison of
  // paths would not match.
  std::filesystem::copy_file(TAVRIN_INSTANCE_HOLDER, t.root() / "new-build");
  std::filesystem::rename(t.root() / "new-build", program);
  write_text(t.data() / "desktop.instance.lock",
             record(static_cast<uint32_t>(older->pid()), "0.2.99", program.string()));

  auto guard = acquire_desktop_instance(t.app());
  EXPECT_TRUE(guard) << guard.error().message();
  // Without this a refused guard would leave the helper running and the wait below would never
  // return.
  if (!guard) (void)older->signal(SIGKILL);
  auto status = older->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGTERM);
}

TEST(InstanceGuard, OlderRecordNamingAnotherExecutableIsNotSignalled) {
  TempApp t;
  Holder older(t.data());
  ASSERT_EQ(older.first_line(), "locked\n");
  // Pid and version alone would allow the signal; only the executable differs from what the helper
  // runs.
  write_text(t.data() / "desktop.instance.lock",
             record(static_cast<uint32_t>(older.pid()), "0.2.99", "/bin/sleep"));
  auto guard = acquire_desktop_instance(t.app());
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().message(), kCannotExit);
  EXPECT_TRUE(older.running());
}

TEST(InstanceGuard, OlderInstanceThatNeverExitsTimesOut) {
  TempApp t;
  Holder older(t.data(), /*ignore_term=*/true);
  ASSERT_EQ(older.first_line(), "locked\n");
  write_text(t.data() / "desktop.instance.lock",
             record(static_cast<uint32_t>(older.pid()), "0.2.99", TAVRIN_INSTANCE_HOLDER));
  // Blocks for the guard's whole waiting time, as the helper ignores SIGTERM and keeps the lock.
  auto guard = acquire_desktop_instance(t.app());
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().message(), kTimeout);
  // The guard gives up without a stronger signal; the Holder destructor ends the helper.
  EXPECT_TRUE(older.running());
}

}  // namespace
}  // namespace tavrin::desktop_shell
