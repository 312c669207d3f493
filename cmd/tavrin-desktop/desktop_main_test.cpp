// The window's road to the command table, in a real window on a private
// Xvfb server: a call that the page's script sends reaches its command with
// its arguments as they were sent, as through the loopback bridge.
#include "cmd/tavrin-desktop/desktop_main.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "desktop/desktop_shell/app_config.h"
#include "testing/desktop/temp_app.h"
#include "testing/desktop/test_assets.h"
#include "testing/desktop/webview_probe.h"
#include "testing/xvfb.h"

namespace tavrin::desktop {
namespace {

// A page load under a sanitizer on a loaded machine can take tens of seconds.
constexpr int kLoadLimitMs = 60000;

class WindowCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok()) << "Xvfb did not start";
    toolkit::WebviewConfig config;
    config.title = "window calls";
    config.content_security_policy = desktop_shell::content_security_policy();
    config.assets = &assets_.table();
    config.builtin_allowed = desktop_shell::is_allowed_builtin_command;
    auto view = toolkit::Webview::create(config, command_surface(t_.app()));
    ASSERT_TRUE(view) << view.error().message();
    view_ = std::move(*view);
    t_.app().set_window_host(view_.get());
    probe_.emplace(*view_);
    view_->show();
    ASSERT_TRUE(probe_->wait_for_load(kLoadLimitMs));
  }
  void TearDown() override {
    probe_.reset();
    t_.app().set_window_host(nullptr);
    view_.reset();
  }

  // The reply to one call whose text the page hands to the bridge as it is.
  nlohmann::json call_text(const std::string& text) {
    auto got = probe_->call_page(
        "const detail = " + nlohmann::json(text).dump() +
        ";\n"
        "const id = JSON.parse(detail).id;\n"
        "return await new Promise((resolve) => {\n"
        "  document.addEventListener('tavrin:reply', (ev) => {\n"
        "    const m = JSON.parse(ev.detail);\n"
        "    if (m.id === id) resolve(m);\n"
        "  });\n"
        "  document.dispatchEvent(new CustomEvent('tavrin:invoke', { detail }));\n"
        "});");
    EXPECT_TRUE(got) << got.error().message();
    return got ? nlohmann::json::parse(*got, nullptr, false) : nlohmann::json();
  }

  testing::Xvfb xvfb_;
  testing::TempApp t_;
  testing::TestAssets assets_{{{"/index.html", "<!doctype html><title>t</title><p>page</p>"}}};
  std::unique_ptr<toolkit::Webview> view_;
  std::optional<testing::WebviewProbe> probe_;
};

TEST_F(WindowCalls, AgentActionRequestWithAKeyGivenTwiceIsRefused) {
  auto reply = call_text(
      R"({"id":900001,"cmd":"agent_action","args":{"request":{"agent":"a","action":"install",)"
      R"("action":"detect","platformApiUrl":" "}}})");
  ASSERT_TRUE(reply.is_object()) << reply.dump();
  EXPECT_EQ(reply["ok"], false) << reply.dump();
  EXPECT_TRUE(reply["error"].is_string() &&
              reply["error"].get<std::string>().starts_with(
                  "invalid args `request` for command `agent_action`: duplicate field `action` "
                  "at line 1 "))
      << reply.dump();
}

}  // namespace
}  // namespace tavrin::desktop
