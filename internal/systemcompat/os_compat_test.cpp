// Minimum OS versions in an Agent's configuration against the host's.

#include "internal/systemcompat/os_compat.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/platform/system.h"
#include "testing/files.h"

namespace tavrin::systemcompat {
namespace {

// Puts min into the JSON text unescaped, so it must hold no quotes or backslashes. The members
// "other" and "x" check that unknown ones are ignored.
std::string config(const std::string& min) {
  return R"({"systemRequirements":{"minimumOsVersion":")" + min + R"(","other":1},"x":2})";
}

// Each row runs CheckAgainst with a callback standing for the host, which returns the row's
// version or fails with "probe failed". Messages are compared whole, so a change of wording in
// os_compat.cpp shows up here.
TEST(OsCompat, CheckAgainstTheHost) {
  struct Case {
    const char* name;
    std::string config;
    const char* current;  // nullptr: the host version cannot be read
    const char* error;    // nullptr: allowed
  };
  const Case cases[] = {
      {"major only", config("14"), "14.0.1", nullptr},
      {"below", config("14.5"), "14.4.1", "不支持该系统版本：需要 14.5 或更高版本，当前为 14.4.1"},
      {"missing components are 0", config("10.15"), "10.15.0", nullptr},
      {"blank minimum", config("  "), nullptr, nullptr},
      {"no requirements", R"({"a":1})", nullptr, nullptr},
      {"empty configuration", "", nullptr, nullptr},
      {"unreadable host", config("14"), nullptr, "无法确认当前系统版本：probe failed"},
      {"odd host", config("14"), "14.x",
       "无法比较当前系统版本：invalid current version \"14.x\": "
       "version contains a non-numeric component"},
      {"letter in minimum", config("14.a"), "15",
       "invalid minimum OS version \"14.a\": version contains a non-numeric component"},
      {"two dots", config("14..1"), "15",
       "invalid minimum OS version \"14..1\": version contains an empty component"},
      {"not JSON", "{", "15", "decode system requirements: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool asked = false;
    auto got = CheckAgainst(c.config, [&]() -> base::Result<std::string> {
      asked = true;
      if (!c.current) return base::error("probe failed");
      return std::string(c.current);
    });
    if (!c.error) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
    // In these rows the configuration sets no minimum, so the callback must not run at all;
    // success alone would not say whether the host was asked.
    if (!c.current && !c.error) {
      EXPECT_FALSE(asked);
    }
  }
}

// On Linux the host version is VERSION_ID of os-release: what the README
// says a user sees on Debian 12 and where the field is missing.
TEST(OsCompat, ALinuxHostIsCheckedByItsVersionId) {
  const std::string dir = testing::make_temp_dir("tavrin-os").string();
  const std::string path = dir + "/os-release";
  // Writes the given text as os-release and reads it back through the platform's own parser, so
  // parsing and comparison are tested together. Both calls use the same path, which the second
  // expected message names.
  const auto check = [&](const std::string& os_release) {
    testing::put_file(path, os_release);
    return CheckAgainst(config("13"), [&] { return platform::os_version_from(path); });
  };
  auto debian = check("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
  ASSERT_FALSE(debian.has_value());
  EXPECT_EQ(debian.error().message(), "不支持该系统版本：需要 13 或更高版本，当前为 12");
  auto none = check("NAME=\"Rolling\"\nID=rolling\n");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "无法确认当前系统版本：os version: no VERSION_ID in " + path);
  std::filesystem::remove_all(dir);
}

TEST(OsCompat, VersionAtLeast) {
  EXPECT_TRUE(*VersionAtLeast("15", "14.9.9"));
  // As text "14.9" would sort after "14.10"; the components have to be compared as numbers.
  EXPECT_FALSE(*VersionAtLeast("14.9", "14.10"));
  // 4294967295 is the largest value of 32 bits, and the blanks around it are trimmed before
  // parsing.
  EXPECT_TRUE(*VersionAtLeast(" 4294967295 ", "4294967294"));
  // One more than the largest value overflows, which is reported as a non-numeric component and
  // does not wrap to 0.
  EXPECT_EQ(VersionAtLeast("4294967296", "1").error().message(),
            "invalid current version \"4294967296\": version contains a non-numeric component");
  // The current version parses first and is valid, so the error names the minimum.
  EXPECT_EQ(VersionAtLeast("1", "").error().message(),
            "invalid minimum version \"\": version is empty");
  // The sign is refused because from_chars takes no minus for an unsigned type.
  EXPECT_EQ(VersionAtLeast("-1", "1").error().message(),
            "invalid current version \"-1\": version contains a non-numeric component");
}

}  // namespace
}  // namespace tavrin::systemcompat
