/*
 * Covers the two path helpers: the exact error text for an unresolved data directory, and
 * canonical paths on real files.
 */
#include "desktop/desktop_shell/app_paths.h"

#include <gtest/gtest.h>

#include "testing/desktop/temp_app.h"

namespace tavrin::desktop_shell {
namespace {

using testing::TempApp;
using testing::write_text;

// The error is placed in AppDirs by hand, so the outcome does not depend on the environment.
TEST(DataDir, UnresolvedDirectoryText) {
  AppDirs dirs;
  dirs.data = base::error("neither $XDG_DATA_HOME nor $HOME are defined");
  App app(std::move(dirs));
  EXPECT_EQ(tavrin_data_dir(app).error().message(),
            "无法确定 Tavrin 数据目录：neither $XDG_DATA_HOME nor $HOME are defined");
}

TEST(CanonicalRuntimePath, ResolvesOrKeeps) {
  TempApp t;
  std::filesystem::create_directories(t.root() / "bin");
  write_text(t.root() / "bin" / "prog", "");
  std::filesystem::create_symlink(t.root() / "bin" / "prog", t.root() / "alias");
  // The expected path is canonicalized too, because the temporary root may itself lie behind a
  // symbolic link.
  const std::string canonical = std::filesystem::canonical(t.root() / "bin" / "prog").string();
  EXPECT_EQ(canonical_runtime_path((t.root() / "alias").string()), canonical);
  EXPECT_EQ(canonical_runtime_path((t.root() / "bin" / ".." / "bin" / "prog").string()), canonical);
  EXPECT_EQ(canonical_runtime_path("/no/such/program"), "/no/such/program");
}

}  // namespace
}  // namespace tavrin::desktop_shell
