// The tail that the `log` action answers, and the paths it refuses.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/taskdaemon/server.h"
#include "testing/temp_home.h"

namespace tavrin::taskdaemon {
namespace {

namespace fs = std::filesystem;

// Runs a real server on a state directory under a temporary home. The log path is fixed in
// tasks.json before the server is created, so a test that needs another path has to start another
// server.
class TaskLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = home_.root() + "/state";
    fs::create_directories(dir_ + "/logs");
  }
  void TearDown() override {
    // server_ is still null when a test stops before its first start.
    if (server_) (void)server_->Close();
  }
  // Starts a server whose only task has the given log path.
  void start_with_log(const std::string& log_path) {
    std::ofstream(dir_ + "/tasks.json")
        << R"([{"taskId":"task-x","agentId":"a","operation":"install","status":"failed",)"
        << R"("message":"m","progress":100,"createdAt":"t","updatedAt":"t","logPath":")" << log_path
        << R"("}])";
    auto s = Server::New(dir_, {});
    ASSERT_TRUE(s) << s.error().message();
    server_ = *s;
  }
  testing::TempHome home_;
  std::string dir_;
  std::shared_ptr<Server> server_;
};

TEST_F(TaskLogTest, TailOfALongLog) {
  const std::string path = dir_ + "/logs/task-x.log";
  std::string content;
  // Numbered lines make each stretch of the text different, so a tail taken at a wrong offset
  // would not compare equal. The loop ends just past 307200 bytes, above the 262144 that are kept.
  for (int i = 0; content.size() < 300 * 1024; ++i) content += "line " + std::to_string(i) + "\n";
  std::ofstream(path, std::ios::binary) << content;
  start_with_log(path);
  auto log = server_->taskLog("task-x");
  ASSERT_TRUE(log) << log.error().message();
  // The cut counts bytes, not lines, so the text after the marker may begin in the middle of a
  // line.
  EXPECT_EQ(*log, "[日志过长，已截取最后 256 KB]\n" + content.substr(content.size() - 262144));
}

TEST_F(TaskLogTest, ExactTailHasNoMarker) {
  const std::string path = dir_ + "/logs/task-x.log";
  std::ofstream(path, std::ios::binary) << std::string(262144, 'y');
  start_with_log(path);
  // Exactly 262144 bytes is at the limit, not over it, so the whole file comes back.
  EXPECT_EQ(*server_->taskLog("task-x"), std::string(262144, 'y'));
  // Removing the file under the running server shows that a missing log reads as empty text.
  fs::remove(path);
  EXPECT_EQ(*server_->taskLog("task-x"), "");
}

TEST_F(TaskLogTest, Refusals) {
  struct Case {
    const char* name;
    std::string path;
    const char* error;
  };
  // The second and fourth paths both begin with the characters of the logs directory, yet lie
  // outside it, so a bare text prefix comparison would accept them.
  const Case cases[] = {
      {"outside", dir_ + "/tasks.json", "task log path is invalid"},
      {"climbing out", dir_ + "/logs/../state.db", "task log path is invalid"},
      {"relative", "logs/task-x.log", "task log path is invalid"},
      {"sibling sharing the prefix", dir_ + "/logs2/task-x.log", "task log path is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case reuses the same directory, so the previous server is closed before tasks.json is
    // rewritten and a new one starts.
    if (server_) (void)server_->Close();
    start_with_log(c.path);
    auto r = server_->taskLog("task-x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The last case's server is still open here and knows only task-x.
  EXPECT_EQ(server_->taskLog("").error().message(), "task id is required");
  EXPECT_EQ(server_->taskLog("task-y").error().message(), "task not found");
}

}  // namespace
}  // namespace tavrin::taskdaemon
