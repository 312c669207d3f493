#pragma once
// The inside of Webview, shared by the files that make it up:
//   webview.cpp     creation, the event loop and the WindowHost operations
//   bridge.cpp      the command bridge: scripts, messages, replies, pushes
//   builtins.cpp    the built-in window commands and their listeners
//   navigation.cpp  what the top frame and its subframes may load, and the
//                   page's own scheme served from the asset table
// Members are for the GTK main thread unless they say otherwise. Only the
// toolkit and its test seam include this header.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/toolkit/main_queue.h"
#include "desktop/toolkit/webview.h"

namespace tavrin::toolkit {

inline constexpr std::string_view kOwnPrefix = "tavrin://localhost/";

// Channel delivery. A sender off the main thread waits while its channel
// has more than this many bytes that the page has not yet taken in (the
// page acknowledges what its handlers have settled), so a page that falls
// behind holds up the sender instead of piling messages up in memory.
inline constexpr std::size_t kChannelWindow = 4u << 20;
// Pushes waiting together are handed to the page in scripts of about this
// size.
inline constexpr std::size_t kPushScriptBytes = 1u << 20;

// Our own origin: the only one the top frame may show.
bool is_own_uri(std::string_view uri);
// Where a subframe may navigate (navigation.cpp).
bool is_frame_uri(std::string_view uri);

struct Webview::Impl {
  WebviewConfig config;
  CommandSurface commands;
  std::thread::id main_thread = std::this_thread::get_id();

  MainQueue queue{[this] { g_idle_add(&Impl::drain_cb, this); }};
  std::unique_ptr<CommandRunner> runner;

  GtkWidget* window = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  WebKitWebView* view = nullptr;

  // Main thread only.
  std::string nonce;
  bool load_finished = false;
  bool bounced = false;  // the top frame was sent back to the entry page
  bool exiting = false;
  int exit_code = 0;
  std::function<void(RunEvent)> on_event;
  GdkGeometry hints{};
  GdkWindowHints hint_mask = GdkWindowHints(0);

  // Any thread.
  std::atomic<std::uint64_t> page_load{0};
  std::atomic<bool> closed{false};

  // ---- webview.cpp ----
  static gboolean drain_cb(gpointer data);
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  // Carries f out on the main thread and waits for it. After the loop has
  // ended nothing drains the queue, so then the fallback is answered.
  template <class T, class F>
  T on_main(T fallback, F f) {
    if (on_main_thread()) return f();
    if (closed.load()) return fallback;
    auto done = std::make_shared<std::promise<T>>();
    auto fut = done->get_future();
    queue.post([done, f]() mutable { done->set_value(f()); });
    return fut.get();
  }

  double scale() const;
  static desktop_shell::MonitorInfo monitor_info(GdkMonitor* m);
  desktop_shell::PhysicalSize self_inner();
  desktop_shell::PhysicalSize self_outer();
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  void exit_now(int code);
  ~Impl();

  // ---- bridge.cpp ----
  void install_scripts();
  static gboolean on_message(WebKitUserContentManager*, JSCValue* msg, WebKitScriptMessageReply* r,
                             gpointer data);
  void handle_message(JSCValue* msg, WebKitScriptMessageReply* r);
  // Queues one channel message for the page (any thread; `may_wait`: off
  // the main thread, waits while the channel's window is full). False when
  // the channel's page load is gone, the page closed the channel or
  // delivery has closed.
  bool enqueue(const desktop_shell::ChannelRef& ch, std::string json_text, bool may_wait);
  // Hands every queued message of the current page load to the page.
  void flush_outbox();
  // The page's acknowledgements: {"<channel id>": messages taken in, ...}.
  void take_acks(const nlohmann::json& acks);
  // The page closed channel `id`: its sender is told at its next message.
  void close_channel(std::uint64_t id);
  // A new page load: nothing of the old one is waited for.
  void reset_delivery();
  // Wakes every waiting sender for good (exit).
  void close_delivery();

  struct Outgoing {
    desktop_shell::ChannelRef channel;
    std::string text;
  };
  std::mutex out_mu;
  std::condition_variable out_cv;
  std::vector<Outgoing> outbox;  // guarded by out_mu
  bool flush_posted = false;     // guarded by out_mu
  // Per channel id of the current page load: the sizes of the messages
  // not yet acknowledged, oldest first, and their sum. Guarded by out_mu.
  std::map<std::uint64_t, std::deque<std::size_t>> unacked;
  std::map<std::uint64_t, std::size_t> unacked_bytes;
  // Channel ids of the current page load that the page has closed.
  std::set<std::uint64_t> closed_channels;  // guarded by out_mu
  bool delivery_closed = false;  // guarded by out_mu

  // ---- builtins.cpp ----
  struct Listener {
    std::string event;
    desktop_shell::ChannelRef channel;
  };
  std::map<std::uint64_t, Listener> listeners;
  std::uint64_t next_listener = 1;
  int last_x = 0, last_y = 0, last_w = 0, last_h = 0, last_scale = 0;
  bool configure_connected = false;

  // Runs the built-in command `op` (without its prefix) if the
  // configuration allows it.
  CallResult run_builtin(std::string_view op, const nlohmann::json& args);
  std::optional<nlohmann::json> monitor_json();
  GdkWindowState window_state();
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data);
  void notify_geometry();

  // ---- navigation.cpp ----
  static void on_scheme(WebKitURISchemeRequest* req, gpointer data);
  static gboolean on_decide(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                            gpointer);
  static void on_load_changed(WebKitWebView* v, WebKitLoadEvent event, gpointer data);
};

}  // namespace tavrin::toolkit
