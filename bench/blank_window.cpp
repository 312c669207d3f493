// The idle reference of idle_cpu_bench: the desktop's own window (our
// toolkit's webview, WebKitGTK) at the size the desktop fits itself to,
// showing a blank page, until it is closed or killed.
#include "desktop/desktop_shell/app_config.h"
#include "desktop/toolkit/webview.h"
#include "testing/desktop/test_assets.h"

#include <cstdio>

using namespace tavrin;

int main(int argc, char** argv) {
  testing::TestAssets assets{{{"/index.html",
                               "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
                               "<title>blank</title></head><body></body></html>"}}};
  toolkit::WebviewConfig config;
  config.title = argc > 1 ? argv[1] : "Tavrin blank";
  config.width = argc > 3 ? std::atof(argv[2]) : 1600;
  config.height = argc > 3 ? std::atof(argv[3]) : 1000;
  config.content_security_policy = desktop_shell::content_security_policy();
  config.assets = &assets.table();
  toolkit::CommandSurface surface;
  surface.mode_of = [](std::string_view) -> std::optional<toolkit::RunMode> { return std::nullopt; };
  surface.run = [](std::string_view, const nlohmann::json&, std::uint64_t) -> toolkit::CallResult {
    return base::error("no commands here");
  };
  auto view = toolkit::Webview::create(config, surface);
  if (!view) {
    std::fprintf(stderr, "blank_window: %s\n", view.error().message().c_str());
    return 1;
  }
  auto code = (*view)->run(
      [&]() -> base::Result<> {
        (*view)->show();
        return {};
      },
      [](toolkit::RunEvent) {});
  return code ? *code : 1;
}
