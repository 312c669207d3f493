// tavrin-bridge-loopback: the test-only loopback bridge program. Prints one
// JSON line {"url": ..., "port": ..., "token": ...} on standard output once
// it serves, then runs until a command asks for the exit, or until SIGINT or
// SIGTERM (status 0).

#include <signal.h>

#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/command_table/command_table.h"
#include "desktop/desktop_shell/app.h"
#include "desktop/desktop_shell/app_config.h"
#include "testing/bridge_loopback/bridge_server.h"
#include "web_ui/interface_assets.h"

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto* app = new tavrin::desktop_shell::App(tavrin::desktop_shell::default_app_dirs());
  auto bridge = tavrin::bridge_loopback::LoopbackBridge::start(
      *app, tavrin::web_ui::interface_assets(), tavrin::desktop_shell::content_security_policy());
  if (!bridge) {
    std::fprintf(stderr, "tavrin-bridge-loopback: %s\n", bridge.error().message().c_str());
    return 1;
  }
  auto& b = **bridge;
  tavrin::command_table::settle_at_start(*app);
  nlohmann::json ready = {{"url", b.page_url()}, {"port", b.port()}, {"token", b.token()}};
  std::printf("%s\n", ready.dump().c_str());
  std::fflush(stdout);

  std::thread([&b, stop] {
    int sig = 0;
    sigwait(&stop, &sig);
    b.request_exit(0);
  }).detach();
  int code = b.wait_for_exit();
  tavrin::command_table::end_children_at_exit(*app);
  std::fflush(stdout);
  // Command threads may still hold the App: end without tearing it down.
  std::_Exit(code);
}
