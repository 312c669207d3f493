/*
 * Checks the file helpers on a real temporary directory, comparing contents, permission bits and
 * error texts. The fixture holds a TempHome and fixes the umask, so the modes that mode_of reads
 * back do not depend on the shell starting the run. Tests set up obstacles with raw system calls,
 * then expect the helpers to refuse them. The lock test also forks, since exclusion has to hold
 * between processes too.
 */
#include "internal/base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "testing/temp_home.h"

namespace tavrin::base {
namespace {

// The mask drops the file type and keeps the permission and special bits, so results compare
// directly with 0600. A failed stat is reported but does not stop the test; the zeroed st then
// yields 0.
mode_t mode_of(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class FilesTest : public ::testing::Test {
 protected:
  // The umask is process-wide, so the old value is put back afterwards. 022 leaves 0600, 0644 and
  // 0700 whole.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  std::string path(const std::string& leaf) const { return home_.root() + "/" + leaf; }
  tavrin::testing::TempHome home_;
  mode_t old_umask_ = 0;
};

TEST_F(FilesTest, AtomicWriteReplacesAndLeavesNoTemp) {
  const std::string p = path("state.json");
  ASSERT_TRUE(write_file_atomic(p, "one").has_value());
  EXPECT_EQ(mode_of(p), 0600u);
  ASSERT_TRUE(write_file_atomic(p, "two", 0644).has_value());
  EXPECT_EQ(*read_file(p, 100), "two");
  EXPECT_EQ(mode_of(p), 0644u);
  // A leftover temporary file would raise the count to 4.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(home_.root())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 3);  // home/, run/ and the file
}

TEST_F(FilesTest, AtomicWriteIntoMissingDirFailsNamingPath) {
  auto r = write_file_atomic(path("nope/x.json"), "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find(path("nope/")), std::string::npos);
  EXPECT_NE(r.error().message().find("No such file or directory"), std::string::npos);
}

TEST_F(FilesTest, ReadFileCapAndMissing) {
  const std::string p = path("f");
  ASSERT_TRUE(write_file(p, "0123456789").has_value());
  // The cap is inclusive: 10 bytes pass a cap of 10 and fail a cap of 9.
  EXPECT_EQ(*read_file(p, 10), "0123456789");
  auto big = read_file(p, 9);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "read " + p + ": larger than 9 bytes");
  auto missing = read_file(path("none"), 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + path("none") + ": No such file or directory");
  auto opt = read_file_if_exists(path("none"), 10);
  // Two layers: the outer result reports success, the inner optional is empty because there is no
  // file.
  ASSERT_TRUE(opt.has_value());
  EXPECT_FALSE(opt->has_value());
}

TEST_F(FilesTest, RegularFileReadsNeverWaitOnAPipeOrFollowALink) {
  ASSERT_TRUE(write_file(path("plain"), "text"));
  // Nothing opens the write end, so a plain blocking open for reading would hang the test here
  // instead of failing it.
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(path("plain").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0700), 0);
  auto plain = read_regular_file(path("plain"), 100);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, "text");
  EXPECT_EQ(read_regular_file(path("pipe"), 100).error().message(),
            "open " + path("pipe") + ": not a regular file");
  EXPECT_EQ(read_regular_file(path("dir"), 100).error().message(),
            "open " + path("dir") + ": not a regular file");
  EXPECT_FALSE(read_regular_file(path("link"), 100));
  EXPECT_FALSE(read_regular_file(path("missing"), 100));
  // The same rules where a file may be missing.
  auto missing = read_regular_file_if_exists(path("missing"), 100);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(*missing);
  EXPECT_EQ(read_regular_file_if_exists(path("plain"), 100).value(), "text");
  EXPECT_EQ(read_regular_file_if_exists(path("pipe"), 100).error().message(),
            "open " + path("pipe") + ": not a regular file");
  // This is the ELOOP text, which open gives for a link under O_NOFOLLOW. Only a missing file
  // counts as success, not a link.
  EXPECT_EQ(read_regular_file_if_exists(path("link"), 100).error().message(),
            "open " + path("link") + ": Too many levels of symbolic links");
  EXPECT_EQ(read_regular_file_if_exists(path("plain"), 3).error().message(),
            "read " + path("plain") + ": larger than 3 bytes");
}

TEST_F(FilesTest, MakeDirsPrivateAndIdempotent) {
  const std::string d = path("a/b/c");
  ASSERT_TRUE(make_dirs(d).has_value());
  EXPECT_EQ(mode_of(path("a")), 0700u);
  EXPECT_EQ(mode_of(d), 0700u);
  ASSERT_TRUE(make_dirs(d).has_value());
  ASSERT_TRUE(write_file(path("file"), "x").has_value());
  auto r = make_dirs(path("file/sub"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("Not a directory"), std::string::npos);
}

TEST_F(FilesTest, CreateExclusiveRefusesExistingAndSymlink) {
  const std::string p = path("lock");
  ASSERT_TRUE(create_exclusive(p).has_value());
  EXPECT_FALSE(create_exclusive(p).has_value());
  // The link dangles: creation that followed it would make target. path_exists must still report
  // the link itself.
  ASSERT_EQ(::symlink(path("target").c_str(), path("link").c_str()), 0);
  EXPECT_FALSE(create_exclusive(path("link")).has_value());
  EXPECT_FALSE(path_exists(path("target")));
  EXPECT_TRUE(path_exists(path("link")));
}

TEST_F(FilesTest, DescriptorsAreCloseOnExec) {
  auto fd = open_file(path("x"), O_RDWR | O_CREAT);
  ASSERT_TRUE(fd.has_value());
  EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
}

TEST_F(FilesTest, FileLockExcludesOtherHolders) {
  const std::string p = path("tasks.sock.lock");
  auto first = FileLock::acquire(p);
  ASSERT_TRUE(first.has_value());
  // Tried in the same process while first is held. A lock owned by the process, such as a POSIX
  // fcntl record lock, would be granted here.
  auto second = FileLock::try_acquire(p);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
  // Another process sees it held too.
  pid_t pid = ::fork();
  // The child answers by exit status: 0 when the lock was refused without an error. _exit skips
  // destructors and exit handlers, so the child does not run the fixture's cleanup.
  if (pid == 0) {
    auto r = FileLock::try_acquire(p);
    ::_exit(r && !r->has_value() ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  first->release();
  auto third = FileLock::try_acquire(p);
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->has_value());
}

}  // namespace
}  // namespace tavrin::base
