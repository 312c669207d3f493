/*
 * Checks the host description with a replaced version service, covering a good, a blank and an
 * unreadable version, and then once with the real host. Version failures must come through
 * host_system_info with their text unchanged.
 */
#include "desktop/desktop_shell/host_info.h"

#include <gtest/gtest.h>

#include "testing/desktop/temp_app.h"

namespace tavrin::desktop_shell {
namespace {

using testing::TempApp;

TEST(HostSystemInfo, VersionProbe) {
  struct Case {
    const char* name;
    base::Result<std::string> version;
    bool ok;
    const char* want;  // osVersion or failure text
  };
  const Case cases[] = {
      {"trailing line break", std::string("12\n"), true, "12"},
      {"blank", std::string(" \n"), false, "macOS 版本为空"},
      {"unreadable", base::error("open /etc/os-release: no such file"), false,
       "无法读取 macOS 版本：open /etc/os-release: no such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempApp t;
    // Capturing by reference is enough because the case table outlives the temporary app.
    t.app().services().os_version = [&] { return c.version; };
    auto info = host_system_info(t.app());
    ASSERT_EQ(info.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(info->dump(), std::string(R"({"platform":"macos-x86_64","osVersion":")") + c.want +
                                  R"(","architecture":"x86_64"})");
    } else {
      EXPECT_EQ(info.error().message(), c.want);
    }
  }
}

TEST(HostSystemInfo, RealHostAnswers) {
  TempApp t;
  auto info = host_system_info(t.app());
  ASSERT_TRUE(info) << info.error().message();
  // Only presence is checked, as the real version depends on the machine running the test.
  EXPECT_FALSE((*info)["osVersion"].get<std::string>().empty());
}

}  // namespace
}  // namespace tavrin::desktop_shell
