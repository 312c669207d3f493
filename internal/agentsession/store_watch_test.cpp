// The store watch on a real folder tree under a temp HOME, with Claude
// Code's feed: a project folder that does not exist yet is waited for, a
// conversation is told as it is made and then only what each write adds,
// other projects are not told, and an unwatched folder is told nothing.
// Messages are stamped now: the watch leaves out those long past.

#include "internal/agentsession/store_watch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "internal/base/paths.h"
#include "internal/base/time.h"
#include "internal/sessionadapter/readers.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/native_stores.h"
#include "testing/temp_home.h"

namespace tavrin::agentsession {
namespace {

namespace fs = std::filesystem;
namespace sa = sessionadapter;

class StoreWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.apply();
    folder_ = home_.root() + "/work/app";
    fs::create_directories(folder_);
  }
  std::string project(const std::string& folder) const {
    return home_.home() + "/.claude/projects/" + sa::claudeProjectSlug(base::resolved_path(folder));
  }
  void append(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::app)
        << R"({"type":"user","message":{"role":"user","content":")" << text
        << R"("},"timestamp":")" << base::format_rfc3339_utc(base::system_clock().now())
        << R"("})" << "\n"
        << std::flush;
  }
  // The typed messages told so far for `path`, in order.
  std::vector<std::string> told(const std::string& path) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& c : changes_)
      if (c.path == path)
        for (const auto& m : c.messages) out.push_back(m.Text);
    return out;
  }
  std::size_t told_count() {
    std::lock_guard lock(mu_);
    return changes_.size();
  }

  testing::TempHome home_;
  std::string folder_;
  std::mutex mu_;
  std::vector<StoreChange> changes_;
  StoreWatch watch_{[this](std::vector<StoreChange> c) {
    std::lock_guard lock(mu_);
    for (auto& one : c) changes_.push_back(std::move(one));
  }};
};

TEST_F(StoreWatchTest, TellsEachConversationOfTheFolderAsItGrows) {
  const auto& feed = dynamic_cast<const sa::ConversationFeed&>(sa::ForVariant("claude-code"));
  // Nothing of the store exists yet: the watch waits from the home above.
  watch_.watch("claude-code", feed, folder_);
  const std::string id = "0a000000-0000-4000-8000-000000000001";
  const std::string path = project(folder_) + "/" + id + ".jsonl";
  append(path, "first");
  ASSERT_TRUE(testing::eventually("the new conversation told", [&] {
    watch_.flush();
    return told(path) == std::vector<std::string>{"first"};
  }));
  {
    std::lock_guard lock(mu_);
    const StoreChange& c = changes_.back();
    ASSERT_TRUE(c.conversation);
    EXPECT_EQ(c.conversation->ID, id);
    EXPECT_EQ(c.agentId, "claude-code");
    EXPECT_EQ(c.folders, std::vector<std::string>{folder_});
  }
  // Each write tells only what it added.
  append(path, "second");
  append(path, "third");
  ASSERT_TRUE(testing::eventually("the added messages told", [&] {
    watch_.flush();
    return told(path) == std::vector<std::string>{"first", "second", "third"};
  })) << told(path).size();

  // Another project's conversation is none of the folder's.
  const std::string other = project(home_.root() + "/work/other") + "/" +
                            "0b000000-0000-4000-8000-000000000002.jsonl";
  fs::create_directories(home_.root() + "/work/other");
  append(other, "elsewhere");
  append(path, "fourth");
  ASSERT_TRUE(testing::eventually("the fourth told", [&] {
    watch_.flush();
    return told(path).size() == 4;
  }));
  EXPECT_TRUE(told(other).empty());

  // Unwatched, the folder's store is told nothing more.
  watch_.unwatch("claude-code", folder_);
  const std::size_t before = told_count();
  append(path, "fifth");
  watch_.flush();
  EXPECT_EQ(told_count(), before);
  EXPECT_EQ(watch_.watched_folders(), 0u);
}

// A file written over in place at its length, by one write, as a rewrite
// looks when it is done by the time the watch reads: the watch reads it
// again and tells the conversation it holds now (a Gemini chat names its
// conversation in its first record).
TEST_F(StoreWatchTest, AFileWrittenOverInPlaceIsReadAgain) {
  const auto& feed = dynamic_cast<const sa::ConversationFeed&>(sa::ForVariant("gemini"));
  const std::string first = testing::native_id(1), second = testing::native_id(2);
  const std::string path = testing::put_gemini_chat(home_.home(), folder_, first);
  watch_.watch("gemini", feed, folder_);
  const auto latest = [&]() -> std::string {
    std::lock_guard lock(mu_);
    for (auto it = changes_.rbegin(); it != changes_.rend(); ++it)
      if (it->path == path && it->conversation) return it->conversation->ID;
    return "";
  };
  ASSERT_TRUE(testing::eventually("the chat told", [&] {
    watch_.flush();
    return latest() == first;
  }));
  std::string text = testing::slurp(path);
  for (std::size_t at = 0; (at = text.find(first, at)) != std::string::npos; at += second.size())
    text.replace(at, first.size(), second);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  ::close(fd);
  EXPECT_TRUE(testing::eventually("the chat's new conversation told", [&] {
    watch_.flush();
    return latest() == second;
  })) << latest();
}

}  // namespace
}  // namespace tavrin::agentsession
