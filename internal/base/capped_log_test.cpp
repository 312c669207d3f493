// Capped log files at their boundaries and the 14-day retention, against
// real files in a temp directory.

#include "internal/base/capped_log.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/temp_home.h"

namespace tavrin::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrin::testing::slurp;

TEST(CappedLog, Boundaries) {
  testing::TempHome home;
  const std::string path = home.root() + "/logs/sub/x.log";
  const std::string record(10, 'r');
  struct Case {
    const char* name;
    std::int64_t before;  // file size before the write
    std::size_t write;
    std::int64_t after;
    bool marker;
  };
  // The default cap is 8 * 1024 * 1024 = 8,388,608 bytes and the default marker is 52 bytes long.
  // In the first row 8,388,600 + 10 passes the cap by 2, so only the marker and the new 10 bytes
  // remain.
  const Case cases[] = {
      {"would pass the cap", 8'388'600, 10, 52 + 10, true},
      {"fits exactly", 8'388'598, 10, 8'388'608, false},
      {"already at the cap", 8'388'608, 1, 52 + 1, true},
      {"empty file", 0, 10, 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a file newly created by open(); in the first round there is nothing to
    // remove, which is no error.
    fs::remove(path);
    auto log = CappedLog::open(path);
    ASSERT_TRUE(log) << log.error().message();
    // Sets the size behind the open log's back. This works because write() asks the file for its
    // size on each call and keeps no count of its own.
    ASSERT_EQ(::truncate(path.c_str(), c.before), 0);
    auto n = (*log)->write(std::string(c.write, 'r'));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.write);
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(path)), c.after);
    EXPECT_EQ(slurp(path).starts_with(kCappedLogMarker), c.marker);
    EXPECT_TRUE((*log)->close());
    EXPECT_FALSE((*log)->close());
    EXPECT_FALSE((*log)->write("late"));
  }
  // The file and directory left by the last row show the modes that open() gave them.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home.root() + "/logs/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// 9 << 20 is 9,437,184 bytes, above the cap by itself, so the marker appears even though the file
// was empty before. The file is then already over the limit, so the next short record empties it
// again.
TEST(CappedLog, OversizeRecordIsWrittenWhole) {
  testing::TempHome home;
  const std::string path = home.root() + "/big.log";
  auto log = CappedLog::open(path);
  ASSERT_TRUE(log);
  const std::string big(9 << 20, 'b');
  ASSERT_TRUE((*log)->write(big));
  EXPECT_EQ(fs::file_size(path), kCappedLogMarker.size() + big.size());
  ASSERT_TRUE((*log)->write("next\n"));
  EXPECT_EQ(slurp(path), std::string(kCappedLogMarker) + "next\n");
}

// The first record leaves 9 bytes of the 10 allowed. The second would make 13, so the file
// restarts with the 6-byte marker and 4 bytes of data.
TEST(CappedLog, AMarkerOfItsOwn) {
  testing::TempHome home;
  const std::string path = home.root() + "/w.jsonl";
  auto log = CappedLog::open(path, 10, "[cut]\n");
  ASSERT_TRUE(log);
  ASSERT_TRUE((*log)->write("12345678\n"));
  ASSERT_TRUE((*log)->write("abc\n"));
  EXPECT_EQ(slurp(path), "[cut]\nabc\n");
}

TEST(LogRetention, RemovesOnlyOldLogFiles) {
  testing::TempHome home;
  const std::string dir = home.root() + "/logs";
  fs::create_directories(dir + "/sub");
  fs::create_directories(dir + "/old-dir.log");
  const auto now = std::chrono::system_clock::now();
  // The stream is a temporary, closed at the end of its statement, so its write is finished before
  // utimes sets the age; a later flush would make the file look new.
  auto make = [&](const std::string& name, std::chrono::hours age) {
    std::ofstream(dir + "/" + name) << "x";
    auto t = std::chrono::system_clock::to_time_t(now - age);
    timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimes((dir + "/" + name).c_str(), tv), 0);
  };
  make("old.LOG", 24h * 15);
  make("recent.log", 24h * 13);
  make("old.txt", 24h * 30);
  // Old enough and rightly named, but one level down: the scan does not descend into
  // subdirectories.
  make("sub/old.log", 24h * 30);
  remove_old_logs(dir, SysTime(now.time_since_epoch()));
  EXPECT_FALSE(fs::exists(dir + "/old.LOG"));
  EXPECT_TRUE(fs::exists(dir + "/recent.log"));
  EXPECT_TRUE(fs::exists(dir + "/old.txt"));
  EXPECT_TRUE(fs::exists(dir + "/sub/old.log"));
  EXPECT_TRUE(fs::exists(dir + "/old-dir.log"));
  remove_old_logs(home.root() + "/missing", SysTime(now.time_since_epoch()));

  // With a name rule of its own.
  make("w-1.jsonl", 24h * 15);
  make("old.log", 24h * 15);
  // The given rule replaces the ".log" test instead of adding to it, so old.log stays although it
  // is 15 days old.
  remove_old_logs(dir, SysTime(now.time_since_epoch()),
                  [](std::string_view name) { return name.ends_with(".jsonl"); });
  EXPECT_FALSE(fs::exists(dir + "/w-1.jsonl"));
  EXPECT_TRUE(fs::exists(dir + "/old.log"));
}

}  // namespace
}  // namespace tavrin::base
