#pragma once
// Our webview window toolkit: one GTK 3 window holding a WebKitGTK webview
// that shows the interface from the compiled-in asset table on the secure
// scheme tavrin://localhost/, with the page's content security policy on
// every response.
//
// Commands: the page's global `__TAVRIN__.invoke` reaches the native message
// handler through the bridge script (bridge_scripts.h). A call is accepted
// only while the top frame shows our own origin and only with the current
// page load's nonce. Thread-mode commands run in order on one delivery
// thread, pool commands on an elastic blocking pool (CommandRunner); replies
// and channel messages come back to the main thread through one FIFO
// (MainQueue), so a channel keeps its order and a message sent before a
// reply is seen first.
//
// Navigation: the top frame never leaves our origin (about:blank included)
// and no page opens a new window.
//
// Threads: create and run on the main thread only. The
// WindowHost methods may be called from any thread; off the main thread they
// are carried out on it and waited for (pick_folder blocks until the user
// answers). request_exit never blocks; neither does send_channel on the main
// thread. Elsewhere send_channel waits while the page has yet to take in
// more than kChannelWindow (webview_impl.h) bytes of that channel: a page
// handler that answers a promise takes its message in once it settles, so
// a slow consumer paces its sender. The wait ends with the page load, or
// with false once the window is closing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/desktop_shell/app.h"
#include "desktop/asset_table/assets.h"
#include "desktop/toolkit/command_runner.h"
#include "internal/base/errors.h"

namespace tavrin::testing {
class WebviewProbe;
}

namespace tavrin::toolkit {

inline constexpr std::string_view kScheme = "tavrin";
inline constexpr std::string_view kOrigin = "tavrin://localhost";

struct WebviewConfig {
  std::string title;
  double width = 1360, height = 860;         // logical pixels
  double min_width = 800, min_height = 520;  // logical pixels
  std::string page = "index.html";           // under our origin
  std::string content_security_policy;
  const asset_table::AssetTable* assets = nullptr;  // REQUIRES: non-null, outlives the app
  // Where the webview keeps local storage; empty keeps it in memory only.
  std::filesystem::path website_data_dir;
  // Certificates (PEM files) to accept for one host each, beside the
  // system's trust: the seam by which tests trust a throwaway server.
  std::vector<std::pair<std::filesystem::path, std::string>> extra_certificates;
  // Which of the toolkit's built-in commands the page may call; null allows
  // none.
  std::function<bool(std::string_view)> builtin_allowed;
};

// The toolkit's built-in window commands, called by the page as
// invoke("toolkit:<name>", args) and answered on the main thread:
//   current_monitor -> {name, position:{x,y}, size:{width,height},
//                       workArea:{position, size}, scaleFactor} | null
//   inner_size, outer_size -> {width,height}; outer_position -> {x,y}
//   scale_factor -> number; is_maximized, is_minimized -> bool
//   center, maximize, unmaximize -> null
//   set_min_size, set_max_size {size: {type:"Logical"|"Physical", width,
//                  height} | null (clears)}; set_size {size}
//   set_position {position: {type, x, y}}
//   set_theme {theme: "light"|"dark"|null}
//   listen {event: "moved"|"resized"|"scale-changed", handler: channel}
//                  -> listener id; the channel gets {event, payload}
//   unlisten {id}
// Sizes and positions answered are physical pixels. A name not allowed by
// the configuration fails with "built-in command <name> is not allowed";
// arguments are read as the command table reads them (desktop_shell/
// arg_reader.h), so a missing or mistyped one fails with
// "invalid args `<key>` for command `toolkit:<name>`: <cause>".
inline constexpr std::string_view kBuiltinPrefix = "toolkit:";

// Webview::create's failure when no display can be opened.
inline constexpr std::string_view kNoDisplay = "cannot open display";

// How the toolkit finds and runs named commands (the desktop's table).
struct CommandSurface {
  // nullopt: no such command; the call is answered "Command <name> not found".
  std::function<std::optional<RunMode>(std::string_view name)> mode_of;
  // Runs one command (on the delivery thread or a pool worker). args_text
  // is the JSON text of the call's arguments as the page sent it (a key
  // given twice included); empty when it sent none.
  std::function<CallResult(std::string_view name, std::string args_text,
                           std::uint64_t page_load)>
      run;
};

enum class RunEvent { kReady, kExitRequested, kExit };

class Webview : public desktop_shell::WindowHost {
 public:
  // Initialises GTK and builds the hidden window and its webview, loading the
  // configured page. Fails when no display can be opened ("cannot open
  // display") or the configuration lacks its asset table.
  static base::Result<std::unique_ptr<Webview>> create(WebviewConfig config,
                                                       CommandSurface commands);
  ~Webview() override;

  // Runs the event loop: on its first turn `setup`, then the ready event;
  // exit requested and exit events as the loop ends. Returns the requested
  // exit code; the caller ends the process with it. When `setup` fails the
  // loop ends at once, before anything was shown and without exit events,
  // and run answers setup's error.
  base::Result<int> run(const std::function<base::Result<>()>& setup,
                        const std::function<void(RunEvent)>& on_event);

  // WindowHost.
  bool has_main_window() override;
  std::optional<desktop_shell::MonitorInfo> current_monitor() override;
  std::optional<desktop_shell::MonitorInfo> primary_monitor() override;
  std::optional<desktop_shell::PhysicalSize> inner_size() override;
  std::optional<desktop_shell::PhysicalSize> outer_size() override;
  std::optional<desktop_shell::PhysicalPosition> outer_position() override;
  bool set_min_size(desktop_shell::LogicalSize size) override;
  bool set_max_size(desktop_shell::PhysicalSize size) override;
  bool set_inner_size(desktop_shell::PhysicalSize size) override;
  bool set_outer_position(desktop_shell::PhysicalPosition position) override;
  bool show() override;
  bool focus() override;
  std::optional<std::filesystem::path> pick_folder(
      const std::optional<std::filesystem::path>& initial) override;
  bool send_channel(const desktop_shell::ChannelRef& channel, std::string json_text) override;
  void request_exit(int code) override;

  // The regular activation policy (an ordinary application in the window
  // switcher): what GTK windows are anyway; kept for the start-up sequence.
  void set_activation_policy_regular() {}

  struct Impl;

 private:
  // Tests drive the page through this seam (testing/desktop/webview_probe.h).
  friend class testing::WebviewProbe;

  explicit Webview(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::toolkit
