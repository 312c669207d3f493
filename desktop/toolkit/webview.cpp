#include "desktop/toolkit/webview.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>

#include "desktop/toolkit/bridge_scripts.h"
#include "internal/base/random.h"

namespace tavrin::toolkit {

using desktop_shell::ChannelRef;
using desktop_shell::LogicalSize;
using desktop_shell::MonitorInfo;
using desktop_shell::PhysicalPosition;
using desktop_shell::PhysicalSize;

namespace {

constexpr std::string_view kOwnPrefix = "tavrin://localhost/";

bool is_own_uri(std::string_view uri) { return uri.starts_with(kOwnPrefix) || uri == kOrigin; }

// Where a subframe may navigate: what the page's policy lets frames load.
// The policy itself is enforced by the engine; this only keeps odd schemes
// (file:, custom handlers) out of every frame.
bool is_frame_uri(std::string_view uri) {
  return is_own_uri(uri) || uri.starts_with("https://") || uri.starts_with("http://127.0.0.1:") ||
         uri.starts_with("http://127.0.0.1/") || uri == "about:blank" || uri == "about:srcdoc" ||
         uri.starts_with("data:") || uri.starts_with("blob:");
}

std::string error_json(std::uint64_t id, std::string_view text) {
  nlohmann::json j = {{"id", id}, {"ok", false}, {"error", std::string(text)}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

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

  std::atomic<std::uint64_t> page_load{0};
  std::atomic<bool> closed{false};

  static gboolean drain_cb(gpointer data) {
    static_cast<Impl*>(data)->queue.drain();
    return G_SOURCE_REMOVE;
  }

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

  double scale() const {
    GdkWindow* w = window ? gtk_widget_get_window(window) : nullptr;
    return w ? gdk_window_get_scale_factor(w) : 1;
  }

  static MonitorInfo monitor_info(GdkMonitor* m) {
    GdkRectangle r;
    gdk_monitor_get_workarea(m, &r);
    int s = gdk_monitor_get_scale_factor(m);
    return {{r.x * s, r.y * s},
            {static_cast<std::uint32_t>(r.width * s), static_cast<std::uint32_t>(r.height * s)},
            static_cast<double>(s)};
  }

  void install_scripts() {
    std::string page = page_script();
    std::string bridge = bridge_script();
    WebKitUserScript* a = webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    WebKitUserScript* b = webkit_user_script_new_for_world(
        bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        std::string(kBridgeWorld).c_str(), nullptr, nullptr);
    webkit_user_content_manager_add_script(content, a);
    webkit_user_content_manager_add_script(content, b);
    webkit_user_script_unref(a);
    webkit_user_script_unref(b);
  }

  // Reply values are made in the context the message came from; a context
  // of our own would start a second JavaScript VM in this process.
  static void reply(JSCContext* js, WebKitScriptMessageReply* r, const std::string& text) {
    JSCValue* v = jsc_value_new_string(js, text.c_str());
    webkit_script_message_reply_return_value(r, v);
    g_object_unref(v);
  }

  void handle_message(JSCValue* msg, WebKitScriptMessageReply* r) {
    const char* uri = webkit_web_view_get_uri(view);
    if (!jsc_value_is_string(msg) || !uri || !is_own_uri(uri)) {
      webkit_script_message_reply_return_error_message(r, "call refused");
      return;
    }
    char* raw = jsc_value_to_string(msg);
    nlohmann::json envelope = nlohmann::json::parse(raw, nullptr, false);
    g_free(raw);
    if (envelope.is_object() && envelope.value("hello", false)) {
      // A new top document: it alone holds the bridge from now on.
      auto hex = base::random_hex(16);
      if (!hex) {
        nonce.clear();
        webkit_script_message_reply_return_error_message(r, "call refused");
        return;
      }
      nonce = *hex;
      page_load.fetch_add(1);
      reply(jsc_value_get_context(msg), r, nonce);
      return;
    }
    if (nonce.empty() || !envelope.is_object() || !envelope["nonce"].is_string() || envelope["nonce"] != nonce ||
        !envelope["call"].is_string()) {
      webkit_script_message_reply_return_error_message(r, "call refused");
      return;
    }
    nlohmann::json call = nlohmann::json::parse(envelope["call"].get<std::string>(), nullptr, false);
    if (!call.is_object() || !call["id"].is_number_unsigned() || !call["cmd"].is_string()) {
      webkit_script_message_reply_return_error_message(r, "malformed call");
      return;
    }
    std::uint64_t id = call["id"].get<std::uint64_t>();
    std::string name = call["cmd"].get<std::string>();
    if (name.starts_with(kBuiltinPrefix)) {
      std::string op = name.substr(kBuiltinPrefix.size());
      nlohmann::json args = call.contains("args") ? call["args"] : nlohmann::json();
      CallOutcome out = (config.builtin_allowed && config.builtin_allowed(op))
                            ? run_builtin(op, args)
                            : CallOutcome{false, "built-in command " + op + " is not allowed"};
      std::string text = out.ok ? "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"value\":" + out.payload + "}"
                                : error_json(id, out.payload);
      reply(jsc_value_get_context(msg), r, text);
      return;
    }
    auto mode = commands.mode_of(name);
    if (!mode) {
      reply(jsc_value_get_context(msg), r, error_json(id, "Command " + name + " not found"));
      return;
    }
    nlohmann::json args = call.contains("args") ? call["args"] : nlohmann::json();
    std::uint64_t load = page_load.load();
    webkit_script_message_reply_ref(r);
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(msg)));
    runner->submit(
        *mode, [this, name, args = std::move(args), load] { return commands.run(name, args, load); },
        [js, r, id](CallOutcome out) {
          std::string text = out.ok ? "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"value\":" +
                                          (out.payload.empty() ? std::string("null") : out.payload) + "}"
                                    : error_json(id, out.payload);
          reply(js, r, text);
          webkit_script_message_reply_unref(r);
          g_object_unref(js);
        });
  }

  // ---- built-in window commands (main thread) ----

  struct Listener {
    std::string event;
    ChannelRef channel;
  };
  std::map<std::uint64_t, Listener> listeners;
  std::uint64_t next_listener = 1;
  int last_x = 0, last_y = 0, last_w = 0, last_h = 0, last_scale = 0;
  bool configure_connected = false;

  static nlohmann::json size_json(std::uint32_t w, std::uint32_t h) { return {{"width", w}, {"height", h}}; }

  // A {type, width, height} size in logical pixels; nullopt when malformed.
  std::optional<std::pair<double, double>> logical_size(const nlohmann::json& v) {
    if (!v.is_object() || !v["width"].is_number() || !v["height"].is_number()) return std::nullopt;
    double w = v["width"].get<double>(), h = v["height"].get<double>();
    if (!std::isfinite(w) || !std::isfinite(h) || w < 0 || h < 0) return std::nullopt;
    if (v.value("type", "Logical") == "Physical") {
      w /= scale();
      h /= scale();
    }
    return std::pair{w, h};
  }

  std::optional<nlohmann::json> monitor_json() {
    GdkWindow* w = gtk_widget_get_window(window);
    GdkMonitor* m = w ? gdk_display_get_monitor_at_window(gdk_window_get_display(w), w) : nullptr;
    if (!m) return std::nullopt;
    GdkRectangle geo;
    gdk_monitor_get_geometry(m, &geo);
    int s = gdk_monitor_get_scale_factor(m);
    MonitorInfo work = monitor_info(m);
    const char* model = gdk_monitor_get_model(m);
    return nlohmann::json{
        {"name", model ? nlohmann::json(model) : nlohmann::json()},
        {"position", {{"x", geo.x * s}, {"y", geo.y * s}}},
        {"size", size_json(geo.width * s, geo.height * s)},
        {"workArea",
         {{"position", {{"x", work.work_area_origin.x}, {"y", work.work_area_origin.y}}},
          {"size", size_json(work.work_area_size.width, work.work_area_size.height)}}},
        {"scaleFactor", s}};
  }

  GdkWindowState window_state() {
    GdkWindow* w = gtk_widget_get_window(window);
    return w ? gdk_window_get_state(w) : GdkWindowState(0);
  }

  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Impl*>(data)->notify_geometry();
    return FALSE;
  }

  void notify_geometry() {
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(GTK_WINDOW(window), &x, &y);
    gtk_window_get_size(GTK_WINDOW(window), &w, &h);
    int s = static_cast<int>(scale());
    bool moved = x != last_x || y != last_y, resized = w != last_w || h != last_h, rescaled = s != last_scale;
    last_x = x, last_y = y, last_w = w, last_h = h, last_scale = s;
    for (const auto& [id, l] : listeners) {
      nlohmann::json payload;
      if (l.event == "moved" && moved) payload = {{"x", x * s}, {"y", y * s}};
      else if (l.event == "resized" && resized) payload = size_json(w * s, h * s);
      else if (l.event == "scale-changed" && rescaled) payload = {{"scaleFactor", s}};
      else continue;
      push(l.channel, nlohmann::json{{"event", l.event}, {"payload", payload}}.dump());
    }
  }

  CallOutcome run_builtin(const std::string& op, const nlohmann::json& args) {
    auto ok = [](const nlohmann::json& v) { return CallOutcome{true, v.dump()}; };
    auto bad = [&](const std::string& why) { return CallOutcome{false, "invalid args for built-in command " + op + ": " + why}; };
    GtkWindow* win = GTK_WINDOW(window);
    double s = scale();
    if (op == "current_monitor") {
      auto m = monitor_json();
      return ok(m ? *m : nlohmann::json());
    }
    if (op == "scale_factor") return ok(s);
    if (op == "inner_size" || op == "outer_size") {
      auto size = op == "inner_size" ? self_inner() : self_outer();
      return ok(size_json(size.width, size.height));
    }
    if (op == "outer_position") {
      int x = 0, y = 0;
      gtk_window_get_position(win, &x, &y);
      return ok({{"x", static_cast<int>(x * s)}, {"y", static_cast<int>(y * s)}});
    }
    if (op == "is_maximized") return ok((window_state() & GDK_WINDOW_STATE_MAXIMIZED) != 0);
    if (op == "is_minimized") return ok((window_state() & GDK_WINDOW_STATE_ICONIFIED) != 0);
    if (op == "maximize") return gtk_window_maximize(win), ok(nullptr);
    if (op == "unmaximize") return gtk_window_unmaximize(win), ok(nullptr);
    if (op == "center") {
      gtk_window_set_position(win, GTK_WIN_POS_CENTER_ALWAYS);
      gtk_window_set_position(win, GTK_WIN_POS_NONE);
      return ok(nullptr);
    }
    if (op == "set_min_size" || op == "set_max_size") {
      const auto& v = args.is_object() && args.contains("size") ? args["size"] : nlohmann::json();
      GdkWindowHints bit = op == "set_min_size" ? GDK_HINT_MIN_SIZE : GDK_HINT_MAX_SIZE;
      if (v.is_null()) {
        hint_mask = GdkWindowHints(hint_mask & ~bit);
      } else {
        auto size = logical_size(v);
        if (!size) return bad("size must be {type, width, height} or null");
        int w = static_cast<int>(std::floor(size->first)), h = static_cast<int>(std::floor(size->second));
        if (bit == GDK_HINT_MIN_SIZE) hints.min_width = w, hints.min_height = h;
        else hints.max_width = w, hints.max_height = h;
        hint_mask = GdkWindowHints(hint_mask | bit);
      }
      gtk_window_set_geometry_hints(win, nullptr, &hints, hint_mask);
      return ok(nullptr);
    }
    if (op == "set_size") {
      auto size = args.is_object() ? logical_size(args.value("size", nlohmann::json())) : std::nullopt;
      if (!size || size->first < 1 || size->second < 1) return bad("size must be {type, width, height}");
      gtk_window_resize(win, static_cast<int>(std::lround(size->first)), static_cast<int>(std::lround(size->second)));
      return ok(nullptr);
    }
    if (op == "set_position") {
      const auto& v = args.is_object() && args.contains("position") ? args["position"] : nlohmann::json();
      if (!v.is_object() || !v["x"].is_number() || !v["y"].is_number()) return bad("position must be {type, x, y}");
      double x = v["x"].get<double>(), y = v["y"].get<double>();
      if (v.value("type", "Logical") == "Physical") x /= s, y /= s;
      gtk_window_move(win, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
      return ok(nullptr);
    }
    if (op == "set_theme") {
      const auto& t = args.is_object() && args.contains("theme") ? args["theme"] : nlohmann::json();
      if (!t.is_null() && t != "light" && t != "dark") return bad("theme must be \"light\", \"dark\" or null");
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", t == "dark", nullptr);
      return ok(nullptr);
    }
    if (op == "listen") {
      std::string event = args.is_object() ? args.value("event", "") : "";
      const auto& h = args.is_object() && args.contains("handler") ? args["handler"] : nlohmann::json();
      if (event != "moved" && event != "resized" && event != "scale-changed") return bad("unknown event");
      if (!h.is_object() || !h[std::string(desktop_shell::kChannelKey)].is_number_unsigned()) return bad("handler must be a channel");
      if (!configure_connected) {
        g_signal_connect(window, "configure-event", G_CALLBACK(&Impl::on_configure), this);
        configure_connected = true;
        notify_geometry();
      }
      std::uint64_t id = next_listener++;
      listeners[id] = {event, {page_load.load(), h[std::string(desktop_shell::kChannelKey)].get<std::uint64_t>()}};
      return ok(id);
    }
    if (op == "unlisten") {
      if (!args.is_object() || !args["id"].is_number_unsigned()) return bad("id must be a listener id");
      listeners.erase(args["id"].get<std::uint64_t>());
      return ok(nullptr);
    }
    return CallOutcome{false, "built-in command " + op + " is not available"};
  }

  PhysicalSize self_inner() {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window), &w, &h);
    double s = scale();
    return {static_cast<std::uint32_t>(w * s), static_cast<std::uint32_t>(h * s)};
  }

  PhysicalSize self_outer() {
    PhysicalSize inner = self_inner();
    GdkWindow* w = gtk_widget_get_window(window);
    if (!w) return inner;
    GdkRectangle r{};
    gdk_window_get_frame_extents(w, &r);
    double s = scale();
    // An unmapped window has no frame yet: its outer size is its own.
    return {std::max(static_cast<std::uint32_t>(r.width * s), inner.width),
            std::max(static_cast<std::uint32_t>(r.height * s), inner.height)};
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* msg, WebKitScriptMessageReply* r,
                             gpointer data) {
    static_cast<Impl*>(data)->handle_message(msg, r);
    return TRUE;
  }

  static void on_scheme(WebKitURISchemeRequest* req, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string_view uri = webkit_uri_scheme_request_get_uri(req);
    const AssetEntry* entry = is_own_uri(uri) ? resolve_asset(*self->config.assets, webkit_uri_scheme_request_get_path(req)) : nullptr;
    base::Result<std::string> body = entry ? decompress_asset(*entry) : base::error("no such file");
    if (!body) {
      GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", body.error().message().c_str());
      webkit_uri_scheme_request_finish_error(req, err);
      g_error_free(err);
      return;
    }
    GBytes* bytes = g_bytes_new(body->data(), body->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
    webkit_uri_scheme_response_set_status(resp, 200, "OK");
    // Content-Type goes into the header object: setting the headers after
    // set_content_type would wipe it.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", entry->mime_type);
    soup_message_headers_append(headers, "Content-Security-Policy", self->config.content_security_policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(resp, headers);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean on_decide(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(d);
        return TRUE;
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
        if (!uri || !is_frame_uri(uri)) {
          webkit_policy_decision_ignore(d);
          return TRUE;
        }
        return FALSE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(d);
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(rd));
        if (webkit_response_policy_decision_is_main_frame_main_resource(rd) && (!uri || !is_own_uri(uri))) {
          webkit_policy_decision_ignore(d);
          return TRUE;
        }
        return FALSE;
      }
      default:
        return FALSE;
    }
  }

  static void on_load_changed(WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
      self->load_finished = false;
    } else if (event == WEBKIT_LOAD_COMMITTED) {
      // A top-frame document that is not ours (about:blank, data:) has no
      // response to refuse and a navigation action does not tell the top
      // frame from a subframe: send the top frame back to the entry page.
      const char* uri = webkit_web_view_get_uri(v);
      if (!uri || !is_own_uri(uri)) {
        std::string start = std::string(kOwnPrefix) + self->config.page;
        self->bounced = true;
        webkit_web_view_load_uri(v, start.c_str());
      }
    } else if (event == WEBKIT_LOAD_FINISHED) {
      // The end of a refused document's load is not the end of ours.
      if (self->bounced) {
        self->bounced = false;
        return;
      }
      self->load_finished = true;
    }
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Impl*>(data)->exit_now(0);
    return TRUE;
  }

  void exit_now(int code) {
    if (exiting) return;
    exiting = true;
    exit_code = code;
    if (on_event) on_event(RunEvent::kExitRequested);
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  void push(const ChannelRef& ch, const std::string& json_text) {
    if (ch.page_load != page_load.load() || !view) return;
    std::string text = "{\"channel\":" + std::to_string(ch.id) + ",\"message\":" + json_text + "}";
    std::string script = push_script(nonce, text);
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        std::string(kBridgeWorld).c_str(), nullptr, nullptr, nullptr, nullptr);
  }

  ~Impl() {
    closed = true;
    // A worker may be waiting for the main thread (on_main): keep draining
    // while the runner joins its threads.
    std::atomic<bool> joined{false};
    std::thread joiner([&] {
      runner.reset();
      joined = true;
    });
    while (!joined.load()) {
      queue.drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    joiner.join();
    queue.drain();
    if (window) gtk_widget_destroy(window);
    if (content) g_object_unref(content);
    if (context) g_object_unref(context);
  }
};

Webview::Webview(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Webview::~Webview() = default;

base::Result<std::unique_ptr<Webview>> Webview::create(WebviewConfig config, CommandSurface commands) {
  if (!config.assets) return base::error("build webview: no interface files");
  if (!gtk_init_check(nullptr, nullptr)) return base::error("cannot open display");

  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  impl->commands = std::move(commands);
  impl->runner = std::make_unique<CommandRunner>(impl->queue);
  Impl* self = impl.get();
  const auto& cfg = self->config;

  WebKitWebsiteDataManager* data =
      cfg.website_data_dir.empty()
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", cfg.website_data_dir.c_str(),
                                            "base-cache-directory", (cfg.website_data_dir / "cache").c_str(),
                                            nullptr);
  self->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  for (const auto& [pem, host] : cfg.extra_certificates) {
    GError* err = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_file(pem.c_str(), &err);
    if (!cert) {
      std::string why = err ? err->message : "unreadable";
      if (err) g_error_free(err);
      return base::error("load certificate " + pem.string() + ": " + why);
    }
    webkit_web_context_allow_tls_certificate_for_host(self->context, cert, host.c_str());
    g_object_unref(cert);
  }
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(self->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "tavrin");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tavrin");
  webkit_web_context_register_uri_scheme(self->context, "tavrin", &Impl::on_scheme, self, nullptr);

  self->content = webkit_user_content_manager_new();
  std::string signal = "script-message-with-reply-received::" + std::string(kMessageHandler);
  g_signal_connect(self->content, signal.c_str(), G_CALLBACK(&Impl::on_message), self);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      self->content, std::string(kMessageHandler).c_str(), std::string(kBridgeWorld).c_str());

  self->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", self->context,
                                            "user-content-manager", self->content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(self->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(self->view, "decide-policy", G_CALLBACK(&Impl::on_decide), self);
  g_signal_connect(self->view, "load-changed", G_CALLBACK(&Impl::on_load_changed), self);

  self->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(self->window), cfg.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(self->window), static_cast<int>(cfg.width), static_cast<int>(cfg.height));
  gtk_window_set_position(GTK_WINDOW(self->window), GTK_WIN_POS_CENTER);
  self->hints.min_width = static_cast<int>(cfg.min_width);
  self->hints.min_height = static_cast<int>(cfg.min_height);
  self->hint_mask = GDK_HINT_MIN_SIZE;
  gtk_window_set_geometry_hints(GTK_WINDOW(self->window), nullptr, &self->hints, self->hint_mask);
  gtk_container_add(GTK_CONTAINER(self->window), GTK_WIDGET(self->view));
  g_signal_connect(self->window, "delete-event", G_CALLBACK(&Impl::on_delete), self);
  gtk_widget_realize(self->window);

  self->install_scripts();
  std::string start = std::string(kOwnPrefix) + cfg.page;
  webkit_web_view_load_uri(self->view, start.c_str());
  return std::unique_ptr<Webview>(new Webview(std::move(impl)));
}

int Webview::run(const std::function<base::Result<>()>& setup, const std::function<void(RunEvent)>& on_event) {
  struct First {
    Webview* self;
    const std::function<base::Result<>()>* setup;
  };
  impl_->on_event = on_event;
  First first{this, &setup};
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* f = static_cast<First*>(data);
        if (auto ok = (*f->setup)(); !ok) {
          std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                       ok.error().message().c_str());
          std::fflush(stderr);
          std::_Exit(101);
        }
        if (f->self->impl_->on_event) f->self->impl_->on_event(RunEvent::kReady);
        return G_SOURCE_REMOVE;
      },
      &first);
  gtk_main();
  impl_->closed = true;
  if (impl_->on_event) impl_->on_event(RunEvent::kExit);
  return impl_->exit_code;
}

bool Webview::has_main_window() { return true; }

std::optional<MonitorInfo> Webview::current_monitor() {
  return impl_->on_main(std::optional<MonitorInfo>(), [this]() -> std::optional<MonitorInfo> {
    GdkWindow* w = gtk_widget_get_window(impl_->window);
    if (!w) return std::nullopt;
    GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_window_get_display(w), w);
    if (!m) return std::nullopt;
    return Impl::monitor_info(m);
  });
}

std::optional<MonitorInfo> Webview::primary_monitor() {
  return impl_->on_main(std::optional<MonitorInfo>(), []() -> std::optional<MonitorInfo> {
    GdkMonitor* m = gdk_display_get_primary_monitor(gdk_display_get_default());
    if (!m) return std::nullopt;
    return Impl::monitor_info(m);
  });
}

std::optional<PhysicalSize> Webview::inner_size() {
  return impl_->on_main(std::optional<PhysicalSize>(), [this]() -> std::optional<PhysicalSize> { return impl_->self_inner(); });
}

std::optional<PhysicalSize> Webview::outer_size() {
  return impl_->on_main(std::optional<PhysicalSize>(), [this]() -> std::optional<PhysicalSize> { return impl_->self_outer(); });
}

std::optional<PhysicalPosition> Webview::outer_position() {
  return impl_->on_main(std::optional<PhysicalPosition>(), [this]() -> std::optional<PhysicalPosition> {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(impl_->window), &x, &y);
    double s = impl_->scale();
    return PhysicalPosition{static_cast<std::int32_t>(x * s), static_cast<std::int32_t>(y * s)};
  });
}

bool Webview::set_min_size(LogicalSize size) {
  return impl_->on_main(false, [this, size] {
    impl_->hints.min_width = static_cast<int>(std::floor(size.width));
    impl_->hints.min_height = static_cast<int>(std::floor(size.height));
    impl_->hint_mask = GdkWindowHints(impl_->hint_mask | GDK_HINT_MIN_SIZE);
    gtk_window_set_geometry_hints(GTK_WINDOW(impl_->window), nullptr, &impl_->hints, impl_->hint_mask);
    return true;
  });
}

bool Webview::set_max_size(PhysicalSize size) {
  return impl_->on_main(false, [this, size] {
    double s = impl_->scale();
    impl_->hints.max_width = static_cast<int>(size.width / s);
    impl_->hints.max_height = static_cast<int>(size.height / s);
    impl_->hint_mask = GdkWindowHints(impl_->hint_mask | GDK_HINT_MAX_SIZE);
    gtk_window_set_geometry_hints(GTK_WINDOW(impl_->window), nullptr, &impl_->hints, impl_->hint_mask);
    return true;
  });
}

bool Webview::set_inner_size(PhysicalSize size) {
  return impl_->on_main(false, [this, size] {
    double s = impl_->scale();
    int w = static_cast<int>(size.width / s), h = static_cast<int>(size.height / s);
    if (w < 1 || h < 1) return false;
    gtk_window_resize(GTK_WINDOW(impl_->window), w, h);
    return true;
  });
}

bool Webview::set_outer_position(PhysicalPosition position) {
  return impl_->on_main(false, [this, position] {
    double s = impl_->scale();
    gtk_window_move(GTK_WINDOW(impl_->window), static_cast<int>(position.x / s), static_cast<int>(position.y / s));
    return true;
  });
}

bool Webview::show() {
  return impl_->on_main(false, [this] {
    gtk_widget_show_all(impl_->window);
    return true;
  });
}

bool Webview::focus() {
  return impl_->on_main(false, [this] {
    gtk_window_present(GTK_WINDOW(impl_->window));
    return true;
  });
}

std::optional<std::filesystem::path> Webview::pick_folder(const std::optional<std::filesystem::path>& initial) {
  // The answer crosses threads as text: an optional path there trips a
  // false may-be-uninitialised warning in optimised builds.
  using Answer = std::optional<std::string>;
  Answer chosen = impl_->on_main(Answer(), [this, initial]() -> Answer {
    GtkWidget* dialog = gtk_file_chooser_dialog_new("选择工作目录", GTK_WINDOW(impl_->window),
                                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "取消",
                                                    GTK_RESPONSE_CANCEL, "选择", GTK_RESPONSE_ACCEPT, nullptr);
    if (initial) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), initial->c_str());
    Answer answer;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        answer = std::string(name);
        g_free(name);
      }
    }
    gtk_widget_destroy(dialog);
    return answer;
  });
  if (!chosen) return std::nullopt;
  return std::filesystem::path(*chosen);
}

bool Webview::send_channel(const ChannelRef& channel, std::string json_text) {
  if (impl_->closed.load() || channel.page_load != impl_->page_load.load()) return false;
  impl_->queue.post([impl = impl_.get(), channel, text = std::move(json_text)] { impl->push(channel, text); });
  return true;
}

void Webview::request_exit(int code) {
  if (impl_->on_main_thread()) {
    impl_->exit_now(code);
    return;
  }
  impl_->queue.post([impl = impl_.get(), code] { impl->exit_now(code); });
}

bool Webview::wait_for_load(int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!impl_->load_finished) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

base::Result<std::string> Webview::call_page(const std::string& body, int timeout_ms) {
  struct State {
    bool done = false;
    base::Result<std::string> result = base::error("no result");
  } state;
  webkit_web_view_call_async_javascript_function(
      impl_->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* obj, GAsyncResult* res, gpointer data) {
        auto* st = static_cast<State*>(data);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &err);
        if (!v) {
          st->result = base::error(err ? err->message : "script failed");
          if (err) g_error_free(err);
        } else {
          char* json = jsc_value_is_undefined(v) ? g_strdup("null") : jsc_value_to_json(v, 0);
          st->result = std::string(json ? json : "null");
          g_free(json);
          g_object_unref(v);
        }
        st->done = true;
      },
      &state);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!state.done) {
    if (std::chrono::steady_clock::now() > end) {
      // The callback still points at state: keep spinning until it fires.
      while (!state.done) g_main_context_iteration(nullptr, TRUE);
      return base::error("page script timed out");
    }
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return state.result;
}

void Webview::load_uri(const std::string& uri) {
  impl_->load_finished = false;
  webkit_web_view_load_uri(impl_->view, uri.c_str());
}

std::string Webview::current_uri() {
  const char* uri = webkit_web_view_get_uri(impl_->view);
  return uri ? uri : "";
}

std::uint64_t Webview::page_load() const { return impl_->page_load.load(); }

void Webview::pump(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace tavrin::toolkit
