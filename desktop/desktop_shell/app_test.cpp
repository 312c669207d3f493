/*
 * Checks the App's typed state store, the default directories, and the limits put on the page. The
 * directory test changes process environment variables through ScopedEnv, while the policy and
 * command tests call plain functions without an App.
 */
#include "desktop/desktop_shell/app.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "desktop/desktop_shell/app_config.h"
#include "testing/scoped_env.h"

namespace tavrin::desktop_shell {
namespace {

struct StoreA {
  int value = 0;
};
struct StoreB {
  std::string name;
};

TEST(App, ManagedStateIsOnePerType) {
  App app(AppDirs{});
  EXPECT_EQ(app.state<StoreA>(), nullptr);
  auto first = std::make_shared<StoreA>(StoreA{1});
  EXPECT_TRUE(app.manage(first));
  // A second StoreA is refused and the first stays, so the value read below is 1, not 2. StoreB
  // has its own slot.
  EXPECT_FALSE(app.manage(std::make_shared<StoreA>(StoreA{2})));
  EXPECT_TRUE(app.manage(std::make_shared<StoreB>(StoreB{"b"})));
  ASSERT_EQ(app.state<StoreA>(), first);
  EXPECT_EQ(app.state<StoreA>()->value, 1);
  EXPECT_EQ(app.state<StoreB>()->name, "b");
  // This literal must change together with the version that App reports.
  EXPECT_EQ(app.version(), "0.2.152");
}

TEST(App, DefaultDirectoriesFollowTheEnvironment) {
  testing::ScopedEnv env;
  // With XDG_DATA_HOME unset, the data directory has to come from HOME plus .local/share.
  env.set("HOME", "/tmp/tavrin-app-test-home").unset("XDG_DATA_HOME");
  AppDirs dirs = default_app_dirs();
  ASSERT_TRUE(dirs.data) << dirs.data.error().message();
  EXPECT_EQ(dirs.data->string(), "/tmp/tavrin-app-test-home/.local/share/com.maldrix.tavrin");
  ASSERT_TRUE(dirs.log);
  EXPECT_EQ(dirs.log->parent_path(), *dirs.data);
  EXPECT_FALSE(dirs.resource.empty());

  // With neither variable set there is nothing to derive the directory from, so data holds an
  // error.
  env.unset("HOME");
  EXPECT_FALSE(default_app_dirs().data);
}

TEST(AppConfig, ContentSecurityPolicy) {
  const std::string csp = content_security_policy();
  const char* directives[] = {
      "default-src 'self'",
      "base-uri 'self'",
      "object-src 'none'",
      "script-src 'self' 'unsafe-inline' http://127.0.0.1:1421",
      "style-src 'self' 'unsafe-inline' http://127.0.0.1:1421 https://fonts.googleapis.com",
      "img-src 'self' data: blob: https: http://127.0.0.1:1421",
      "font-src 'self' data: https://fonts.gstatic.com",
      "frame-src 'self' https: http://127.0.0.1:*",
      "child-src 'self' https: http://127.0.0.1:*",
      "connect-src 'self' https: http://127.0.0.1:* ws://127.0.0.1:1421",
  };
  for (const char* d : directives) {
    SCOPED_TRACE(d);
    // Matches substrings, so further directives or longer source lists would still pass; only the
    // loss or rewording of a listed one fails.
    EXPECT_NE(csp.find(d), std::string::npos) << csp;
  }
}

TEST(AppConfig, BuiltinCommandsThePageMayCall) {
  EXPECT_TRUE(is_allowed_builtin_command("set_size"));
  EXPECT_TRUE(is_allowed_builtin_command("listen"));
  for (const char* refused : {"hide", "close", "show", "minimize", "set_focus", "emit", ""}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(is_allowed_builtin_command(refused));
  }
}

}  // namespace
}  // namespace tavrin::desktop_shell
