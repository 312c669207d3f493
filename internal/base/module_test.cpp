/*
 * Exercises the module loader on a real shared object: the one that lies beside the test
 * executable. The executable's own path comes first, because the sample's location is derived from
 * it. Copies of the sample in a scratch directory then go through the file checks, while the last
 * test uses the table loader, which is given no directory, and varies the size and build text
 * passed to it. Most refusals are matched by their message, so rewording a loader error breaks
 * these tests.
 */
#include "internal/base/module.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/base/crypto_module_table.h"
#include "testing/temp_home.h"

namespace tavrin::base {
namespace {

namespace fs = std::filesystem;
using detail::kCryptoModuleBuild;
using detail::kCryptoModuleEntry;
using detail::kCryptoModuleFile;

TEST(Module, OwnExecutableIsThisTestProgram) {
  auto exe = own_executable();
  ASSERT_TRUE(exe.has_value()) << exe.error().message();
  EXPECT_TRUE(exe->starts_with("/"));
  // Pins the file name of the test binary, so renaming the build target means changing this line
  // too.
  EXPECT_TRUE(exe->ends_with("/tavrin_base_test")) << *exe;
}

// The crypto module that the build places beside the test programs serves
// as the sample; copies of it are put in a private directory in each state
// the loader must refuse.
TEST(Module, LoadsOnlyAFileThatPassesItsChecks) {
  tavrin::testing::TempHome home;
  const std::string dir = home.root() + "/mods";
  const std::string file = dir + "/" + kCryptoModuleFile;
  auto exe = own_executable();
  ASSERT_TRUE(exe.has_value());
  // Swaps the last path component: /b/tavrin_base_test is cut to /b, then the module's file name
  // is appended.
  const std::string sample = exe->substr(0, exe->rfind('/')) + "/" + kCryptoModuleFile;
  auto place = [&](mode_t mode) {
    fs::create_directories(dir);
    fs::copy_file(sample, file, fs::copy_options::overwrite_existing);
    // The explicit chmod makes the mode independent of the sample's own and of the umask. A failed
    // ASSERT here leaves only the lambda, not the test.
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
  };
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string want;  // "" for success
  };
  // 0775 carries the group write bit 0020 and 0757 the others' bit 0002; 0755 has neither.
  std::vector<Case> cases = {
      {"missing", [&] { fs::create_directories(dir); }, file + ": No such file or directory"},
      {"a directory", [&] { fs::create_directories(file); }, file + " is not a regular file"},
      {"writable by the group", [&] { place(0775); }, file + " is writable by group or others"},
      {"writable by others", [&] { place(0757); }, file + " is writable by group or others"},
      {"not a shared object",
       [&] {
         fs::create_directories(dir);
         std::ofstream(file) << "text";
         ::chmod(file.c_str(), 0644);
       },
       "load " + file + ": "},
      {"good", [&] { place(0755); }, ""},
  };
  // Giving a file to another user takes root, so this case is added only then.
  if (::geteuid() == 0) {
    cases.push_back({"owned by another user",
                     [&] {
                       place(0755);
                       ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
                     },
                     file + " is not owned by root or the current user"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed between cases: the directory left at the file's path by one case would make the next
    // copy fail.
    fs::remove_all(dir);
    c.setup();
    auto loaded = load_module_from(dir, kCryptoModuleFile, kCryptoModuleEntry);
    if (c.want.empty()) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
      EXPECT_NE(*loaded, nullptr);
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_TRUE(loaded.error().message().starts_with(c.want)) << loaded.error().message();
    }
  }
  fs::remove_all(dir);
  // A good copy again, so that the missing symbol is the only fault.
  place(0755);
  auto no_symbol = load_module_from(dir, kCryptoModuleFile, "no_such_entry");
  ASSERT_FALSE(no_symbol.has_value());
  EXPECT_EQ(no_symbol.error().message(), file + " has no symbol no_such_entry");
  auto relative = load_module_from("mods", kCryptoModuleFile, kCryptoModuleEntry);
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().message(), "module directory is not absolute: mods");
}

TEST(Module, TableFromAnotherBuildIsRefused) {
  // The matching call comes first, to show that each refusal below is due to the one argument
  // changed.
  auto ok = load_module_table(kCryptoModuleFile, kCryptoModuleEntry, sizeof(detail::CryptoTable),
                              kCryptoModuleBuild);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ((*ok)->table_size, sizeof(detail::CryptoTable));

  auto other_build = load_module_table(kCryptoModuleFile, kCryptoModuleEntry,
                                       sizeof(detail::CryptoTable), "0.0.0/Other/sanitize=OFF");
  ASSERT_FALSE(other_build.has_value());
  EXPECT_EQ(other_build.error().message(),
            std::string(kCryptoModuleFile) + " belongs to another build of the program");
  // Same build text but a size 8 bytes larger: the size alone must be enough to refuse.
  auto other_layout = load_module_table(kCryptoModuleFile, kCryptoModuleEntry,
                                        sizeof(detail::CryptoTable) + 8, kCryptoModuleBuild);
  EXPECT_FALSE(other_layout.has_value());
}

}  // namespace
}  // namespace tavrin::base
