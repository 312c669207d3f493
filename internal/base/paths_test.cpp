// Lexical cleaning as Go's filepath.Clean and Abs do it.

#include "internal/base/paths.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace tavrin::base {
namespace {

TEST(CleanPath, GoCases) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (Case c : {Case{"", "."}, Case{"/", "/"}, Case{"//a//b/", "/a/b"}, Case{"a/./b", "a/b"},
                 Case{"a/../..", ".."}, Case{"/../a", "/a"}, Case{"a/b/../../..", ".."},
                 Case{"../../x/..", "../.."}, Case{"/a/b/c/../../d", "/a/d"}, Case{".", "."},
                 Case{"./", "."}, Case{"a/..", "."}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(clean_path(c.in), c.want);
  }
}

TEST(ParentDir, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (Case c : {Case{"a", "."}, Case{"/a", "/"}, Case{"/a/b", "/a"}, Case{"a/b/c.json", "a/b"},
                 Case{"/a/b/", "/a/b"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parent_dir(c.in), c.want);
  }
}

TEST(AbsolutePath, JoinsTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(*absolute_path("/x/../y/"), "/y");
  EXPECT_EQ(*absolute_path("%UNSET%/a.json"), clean_path(std::string(cwd) + "/%UNSET%/a.json"));
  EXPECT_EQ(*absolute_path(""), clean_path(cwd));
}

}  // namespace
}  // namespace tavrin::base
