/*
 * Covers the settings text in both directions and then loading and saving through a temporary data
 * directory. Reading turns each failure tried here into the defaults, while saving reports it, so
 * the failure tests make both calls on the same broken setup and expect different results.
 */
#include "desktop/desktop_shell/settings.h"

#include <gtest/gtest.h>

#include "testing/desktop/temp_app.h"

namespace tavrin::desktop_shell {
namespace {

using testing::read_text;
using testing::TempApp;
using testing::write_text;

TEST(PersistentSettings, ReadForms) {
  struct Case {
    const char* name;
    std::string text;
    PersistentSettings want;
  };
  const PersistentSettings defaults;
  // A missing key takes its default, but one bad value discards the whole record: with "enabled"
  // given as a string, the valid "kitty" is lost too.
  const Case cases[] = {
      {"empty object", "{}", defaults},
      {"disabled, no preference", R"({"enabled":false})", {false, std::nullopt}},
      {"both keys", R"({"enabled":false,"terminalPreference":"kitty"})", {false, "kitty"}},
      {"null preference", R"({"enabled":true,"terminalPreference":null})", defaults},
      {"further key ignored", R"({"enabled":false,"other":[1,2]})", {false, std::nullopt}},
      {"surrounding white space", " \n{\"enabled\":false}\n ", {false, std::nullopt}},
      {"quoted boolean", R"({"enabled":"true","terminalPreference":"kitty"})", defaults},
      {"null enabled", R"({"enabled":null})", defaults},
      {"numeric preference", R"({"terminalPreference":3})", defaults},
      {"key twice", R"({"enabled":false,"enabled":false})", defaults},
      {"byte-order mark", "\xEF\xBB\xBF{\"enabled\":false}", defaults},
      {"trailing text", R"({"enabled":false} x)", defaults},
      {"invalid JSON", R"({"enabled":)", defaults},
      {"not an object", "[false]", defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // value_or() makes an invalid text look like the defaults, as loading does. Rows such as "key
    // twice" therefore carry false, so that a parser accepting them would give a visibly different
    // result.
    EXPECT_EQ(parse_settings_file(c.text).value_or(defaults), c.want);
  }
}

TEST(PersistentSettings, WrittenForm) {
  EXPECT_EQ(settings_file_text({}), "{\n  \"enabled\": true,\n  \"terminalPreference\": null\n}");
  EXPECT_EQ(settings_file_text({false, "wezterm"}),
            "{\n  \"enabled\": false,\n  \"terminalPreference\": \"wezterm\"\n}");
}

TEST(PersistentSettings, LoadWithoutDirectoryGivesDefaultsAndSaveCreatesIt) {
  TempApp t;
  // Loading leaves the missing directory alone; the save that follows creates it.
  EXPECT_EQ(load_persistent_settings(t.app()), PersistentSettings{});
  ASSERT_TRUE(save_persistent_settings(t.app(), {false, std::nullopt}));
  EXPECT_EQ(read_text(t.data() / "settings.json"),
            "{\n  \"enabled\": false,\n  \"terminalPreference\": null\n}");
  EXPECT_EQ(load_persistent_settings(t.app()), (PersistentSettings{false, std::nullopt}));
}

TEST(PersistentSettings, SaveDropsUnknownKeysAndReplacesLongerContent) {
  TempApp t;
  // The extra key does not spoil the load, but PersistentSettings has no place for it, so the next
  // save writes the file without it. The new text is shorter, and the exact comparison below would
  // show any old bytes left at its end.
  write_text(
      t.data() / "settings.json",
      R"({"enabled":true,"terminalPreference":"kitty","extra":"a long value that goes away"})");
  auto s = load_persistent_settings(t.app());
  ASSERT_EQ(s, (PersistentSettings{true, "kitty"}));
  s.enabled = false;
  ASSERT_TRUE(save_persistent_settings(t.app(), s));
  EXPECT_EQ(read_text(t.data() / "settings.json"),
            "{\n  \"enabled\": false,\n  \"terminalPreference\": \"kitty\"\n}");
}

TEST(PersistentSettings, Failures) {
  TempApp t;
  // The data directory's place is taken by a file.
  write_text(t.data(), "not a directory");
  EXPECT_EQ(load_persistent_settings(t.app()), PersistentSettings{});
  auto saved = save_persistent_settings(t.app(), {});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message().starts_with("无法创建本地设置目录："))
      << saved.error().message();

  AppDirs unresolved;
  // Here the directory cannot even be named. Saving passes on the text from tavrin_data_dir()
  // unchanged, without a prefix of its own.
  unresolved.data = base::error("HOME is not set");
  App no_home(std::move(unresolved));
  EXPECT_EQ(load_persistent_settings(no_home), PersistentSettings{});
  auto failed = save_persistent_settings(no_home, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "无法确定 Tavrin 数据目录：HOME is not set");
}

TEST(PersistentSettings, SaveIntoDirectoryPathFails) {
  TempApp t;
  // With a directory at the file's own path, creating the data directory succeeds and the failure
  // comes only from the write, since a file cannot replace a directory. That is why the second
  // failure text is expected.
  std::filesystem::create_directories(t.data() / "settings.json");
  auto saved = save_persistent_settings(t.app(), {});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message().starts_with("无法保存诊断日志设置："))
      << saved.error().message();
}

}  // namespace
}  // namespace tavrin::desktop_shell
