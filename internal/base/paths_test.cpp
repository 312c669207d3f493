// Lexical cleaning as Go's filepath.Clean and Abs do it, links followed
// by resolved_path, and the test for control characters in a path.

#include "internal/base/paths.h"

#include <sys/stat.h>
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

// A NUL would cut the path short at the file call; the rest of C0, DEL and
// C1 have no place in a configuration path either. Other bytes, invalid
// UTF-8 among them, are the file system's business.
TEST(PathHasControl, C0DelAndC1AreControlOthersAreNot) {
  using namespace std::string_view_literals;
  for (std::string_view p : {"/a/b\0"sv, "/a\0/b"sv, "\x01"sv, "/a\tb"sv, "/a\nb"sv, "/a\x1f"sv,
                             "/a\x7f"sv, "/a\xc2\x80"sv, "/a\xc2\x85/b"sv, "/a\xc2\x9f"sv}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(p)));
    EXPECT_TRUE(path_has_control(p));
  }
  for (std::string_view p :
       {""sv, "/home/u/.agent/config.json"sv, "/a b/50%/~x"sv,
        "/\xc2\xa0/\xe4\xb8\xad\xe6\x96\x87"sv, "/a\xc2"sv, "/a\x85"sv, "/a\xc3\x85"sv}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(p)));
    EXPECT_FALSE(path_has_control(p));
  }
}

TEST(ResolvedPath, FollowsLinksAndKeepsWhatCannotBeResolved) {
  char tmpl[] = "/tmp/paths-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = resolved_path(tmpl);
  ASSERT_EQ(::mkdir((dir + "/real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir + "/real").c_str(), (dir + "/link").c_str()), 0);
  EXPECT_EQ(resolved_path(dir + "/link/"), dir + "/real");
  EXPECT_EQ(resolved_path(dir + "/link/../real/."), dir + "/real");
  EXPECT_EQ(resolved_path(dir + "/gone//x/"), dir + "/gone/x");
  ::unlink((dir + "/link").c_str());
  ::rmdir((dir + "/real").c_str());
  ::rmdir(dir.c_str());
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
