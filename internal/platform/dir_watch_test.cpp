// The folder watch against the real kernel: files made, written and moved
// in, a new subfolder, a folder removed, and silence while nothing changes.

#include "internal/platform/dir_watch.h"

#include <poll.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/temp_home.h"

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;

// The events that come within a short wait of the last change.
std::vector<DirWatch::Event> events(DirWatch& w) {
  std::vector<DirWatch::Event> out;
  pollfd p{w.fd(), POLLIN, 0};
  // Every batch starts a new 200 ms wait, so this returns after the first 200 ms of silence; an
  // empty answer costs that long.
  while (::poll(&p, 1, 200) > 0) {
    auto got = w.read();
    EXPECT_TRUE(got) << got.error().message();
    // ASSERT cannot be used in a function that returns a value, hence EXPECT and a break.
    if (!got) break;
    out.insert(out.end(), got->begin(), got->end());
  }
  return out;
}

// The watch, the name and the flag must all fit the same event; matches spread over several events
// do not count.
bool saw(const std::vector<DirWatch::Event>& es, int watch, const std::string& name,
         bool DirWatch::Event::*flag) {
  for (const auto& e : es)
    if (e.watch == watch && e.name == name && e.*flag) return true;
  return false;
}

// One watch serves all the steps. Each step drains its events, so the next sees only its own.
TEST(DirWatch, TellsWhatChangesInAFolderAndNothingWhileItRests) {
  testing::TempHome home;
  const std::string dir = home.root() + "/store";
  fs::create_directories(dir);
  auto w = DirWatch::open();
  ASSERT_TRUE(w) << w.error().message();
  auto wd = w->add(dir);
  ASSERT_TRUE(wd) << wd.error().message();
  auto again = w->add(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *wd);
  EXPECT_TRUE(events(*w).empty());

  // The temporary stream closes at the end of the statement, so the file is complete before
  // events() starts waiting.
  std::ofstream(dir + "/a.jsonl") << "one\n";
  auto es = events(*w);
  EXPECT_TRUE(saw(es, *wd, "a.jsonl", &DirWatch::Event::created));
  EXPECT_TRUE(saw(es, *wd, "a.jsonl", &DirWatch::Event::written));

  std::ofstream(dir + "/a.jsonl", std::ios::app) << "two\n";
  EXPECT_TRUE(saw(events(*w), *wd, "a.jsonl", &DirWatch::Event::written));

  // Written outside the watched folder and then renamed into it, so the file must show up as
  // created through the move alone.
  std::ofstream(home.root() + "/b.tmp") << "whole\n";
  fs::rename(home.root() + "/b.tmp", dir + "/b.jsonl");
  EXPECT_TRUE(saw(events(*w), *wd, "b.jsonl", &DirWatch::Event::created));

  fs::create_directory(dir + "/2026");
  es = events(*w);
  ASSERT_TRUE(saw(es, *wd, "2026", &DirWatch::Event::created));
  EXPECT_TRUE(std::any_of(es.begin(), es.end(), [](const auto& e) { return e.dir; }));

  fs::remove(dir + "/a.jsonl");
  EXPECT_TRUE(saw(events(*w), *wd, "a.jsonl", &DirWatch::Event::removed));

  // Nothing changes: nothing to read.
  EXPECT_TRUE(events(*w).empty());

  // The folder's own end carries no entry name, hence the "" below.
  fs::remove_all(dir);
  EXPECT_TRUE(saw(events(*w), *wd, "", &DirWatch::Event::ended));
}

TEST(DirWatch, AFolderThatDoesNotExistIsNotFound) {
  testing::TempHome home;
  auto w = DirWatch::open();
  ASSERT_TRUE(w);
  auto wd = w->add(home.root() + "/not-there");
  ASSERT_FALSE(wd);
  EXPECT_NE(wd.error().message().find("No such file or directory"), std::string::npos)
      << wd.error().message();
}

}  // namespace
}  // namespace tavrin::platform
