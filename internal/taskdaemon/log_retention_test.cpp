// Capped log files at their boundaries, the 14-day retention, and the tail
// that the `log` action answers.

#include "internal/taskdaemon/log_retention.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/taskdaemon/server.h"
#include "testing/temp_home.h"

namespace tavrin::taskdaemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads in binary, so byte counts compare exactly. A file that can't be opened comes back as an
// empty string, not as an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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
  // The limit is 8 * 1024 * 1024 = 8,388,608 and the marker is 52 bytes long. 8,388,600 + 10 is 2
  // over, so the file restarts as marker plus record, 62 bytes; 8,388,598 + 10 lands on the limit
  // and is still appended.
  const Case cases[] = {
      {"would pass the cap", 8'388'600, 10, 52 + 10, true},
      {"fits exactly", 8'388'598, 10, 8'388'608, false},
      {"already at the cap", 8'388'608, 1, 52 + 1, true},
      {"empty file", 0, 10, 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    auto log = cappedLogFile::openCappedLog(path);
    ASSERT_TRUE(log) << log.error().message();
    // Grows the file behind the open log's back, without writing 8 MiB. The cases hold only if
    // Write goes by the file's size at that moment, not one noted at opening.
    ASSERT_EQ(::truncate(path.c_str(), c.before), 0);
    auto n = (*log)->Write(std::string(c.write, 'r'));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.write);
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(path)), c.after);
    EXPECT_EQ(slurp(path).starts_with(kLogMarker), c.marker);
    EXPECT_TRUE((*log)->Close());
    EXPECT_FALSE((*log)->Close());
    EXPECT_FALSE((*log)->Write("late"));
  }
  // The last case's file is still there, since each pass removes it only at its start.
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home.root() + "/logs/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(CappedLog, OversizeRecordIsWrittenWhole) {
  testing::TempHome home;
  const std::string path = home.root() + "/big.log";
  auto log = cappedLogFile::openCappedLog(path);
  ASSERT_TRUE(log);
  // 9 << 20 is 9,437,184 bytes, over the limit by itself, so even an empty file gets the marker
  // first. The next write finds the file too long and leaves 52 + 5 bytes.
  const std::string big(9 << 20, 'b');
  ASSERT_TRUE((*log)->Write(big));
  EXPECT_EQ(fs::file_size(path), kLogMarker.size() + big.size());
  ASSERT_TRUE((*log)->Write("next\n"));
  EXPECT_EQ(slurp(path), std::string(kLogMarker) + "next\n");
}

TEST(LogRetention, RemovesOnlyOldLogFiles) {
  testing::TempHome home;
  const std::string dir = home.root() + "/logs";
  fs::create_directories(dir + "/sub");
  fs::create_directories(dir + "/old-dir.log");
  const auto now = std::chrono::system_clock::now();
  // The times are set after the write, because writing would move the modification time back to
  // the present.
  auto make = [&](const std::string& name, std::chrono::hours age) {
    std::ofstream(dir + "/" + name) << "x";
    auto t = std::chrono::system_clock::to_time_t(now - age);
    timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimes((dir + "/" + name).c_str(), tv), 0);
  };
  // One reason per file: 15 days is past the cut whatever the case of the suffix, 13 days is not,
  // and the two 30-day files are spared by name and by depth.
  make("old.LOG", 24h * 15);
  make("recent.log", 24h * 13);
  make("old.txt", 24h * 30);
  make("sub/old.log", 24h * 30);
  cleanupLogDirectory(dir, base::SysTime(now.time_since_epoch()));
  EXPECT_FALSE(fs::exists(dir + "/old.LOG"));
  EXPECT_TRUE(fs::exists(dir + "/recent.log"));
  EXPECT_TRUE(fs::exists(dir + "/old.txt"));
  EXPECT_TRUE(fs::exists(dir + "/sub/old.log"));
  EXPECT_TRUE(fs::exists(dir + "/old-dir.log"));
  cleanupLogDirectory(home.root() + "/missing", base::SysTime(now.time_since_epoch()));
}

class TaskLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = home_.root() + "/state";
    fs::create_directories(dir_ + "/logs");
  }
  void TearDown() override {
    if (server_) (void)server_->Close();
  }
  // Starts a server whose only task has the given log path.
  void start_with_log(const std::string& log_path) {
    // The temporary stream closes at the end of the statement, so the record is on disk before the
    // server is made. The path goes in unescaped and must hold no quote or backslash.
    std::ofstream(dir_ + "/tasks.json")
        << R"([{"taskId":"task-x","agentId":"a","operation":"install","status":"failed",)"
        << R"("message":"m","progress":100,"createdAt":"t","updatedAt":"t","logPath":")"
        << log_path << R"("}])";
    auto s = Server::New(dir_, {});
    ASSERT_TRUE(s) << s.error().message();
    server_ = *s;
  }
  // Declared first, so it is destroyed last, after the server that works inside it.
  testing::TempHome home_;
  std::string dir_;
  std::shared_ptr<Server> server_;
};

TEST_F(TaskLogTest, TailOfALongLog) {
  const std::string path = dir_ + "/logs/task-x.log";
  std::string content;
  // Numbered lines make each stretch of text differ, so a tail cut at the wrong offset can't
  // match.
  for (int i = 0; content.size() < 300 * 1024; ++i) content += "line " + std::to_string(i) + "\n";
  std::ofstream(path, std::ios::binary) << content;
  start_with_log(path);
  auto log = server_->taskLog("task-x");
  ASSERT_TRUE(log) << log.error().message();
  EXPECT_EQ(*log, "[日志过长，已截取最后 256 KB]\n" + content.substr(content.size() - 262144));
}

TEST_F(TaskLogTest, ExactTailHasNoMarker) {
  const std::string path = dir_ + "/logs/task-x.log";
  std::ofstream(path, std::ios::binary) << std::string(262144, 'y');
  start_with_log(path);
  // 262,144 is 256 * 1024, exactly the tail size, so nothing is cut. After the removal the same
  // server answers empty text, not an error.
  EXPECT_EQ(*server_->taskLog("task-x"), std::string(262144, 'y'));
  fs::remove(path);
  EXPECT_EQ(*server_->taskLog("task-x"), "");
}

TEST_F(TaskLogTest, Refusals) {
  struct Case {
    const char* name;
    std::string path;
    const char* error;
  };
  // The first path names a file that exists, so the refusal is about place. The second starts with
  // the logs directory as text but resolves outside it, and the last would pass a prefix check
  // that forgot the slash.
  const Case cases[] = {
      {"outside", dir_ + "/tasks.json", "task log path is invalid"},
      {"climbing out", dir_ + "/logs/../state.db", "task log path is invalid"},
      {"relative", "logs/task-x.log", "task log path is invalid"},
      {"sibling sharing the prefix", dir_ + "/logs2/task-x.log", "task log path is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one state directory, so the previous server is closed before its tasks.json
    // is replaced.
    if (server_) (void)server_->Close();
    start_with_log(c.path);
    auto r = server_->taskLog("task-x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The last case's server still runs, and its only task has a refused path, yet these calls fail
  // on the id.
  EXPECT_EQ(server_->taskLog("").error().message(), "task id is required");
  EXPECT_EQ(server_->taskLog("task-y").error().message(), "task not found");
}

}  // namespace
}  // namespace tavrin::taskdaemon
