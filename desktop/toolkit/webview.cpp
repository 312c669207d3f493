// The webview's window: creation, the event loop and the WindowHost
// operations. The bridge, the built-in commands and the navigation policy
// live beside it (webview_impl.h).
#include "desktop/toolkit/webview.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "desktop/toolkit/bridge_scripts.h"
#include "desktop/toolkit/webview_impl.h"

namespace tavrin::toolkit {

using desktop_shell::ChannelRef;
using desktop_shell::LogicalSize;
using desktop_shell::MonitorInfo;
using desktop_shell::PhysicalPosition;
using desktop_shell::PhysicalSize;

// Runs one wake of the queue. MainQueue adds a new idle source whenever it needs another drain, so
// this one removes itself; kept alive, it would call drain on an empty queue at every idle turn.
gboolean Webview::Impl::drain_cb(gpointer data) {
  static_cast<Impl*>(data)->queue.drain();
  return G_SOURCE_REMOVE;
}

// Factor from GTK's logical pixels to the physical pixels of the WindowHost interface. It is 1
// while there is no GdkWindow to ask.
double Webview::Impl::scale() const {
  GdkWindow* w = window ? gtk_widget_get_window(window) : nullptr;
  return w ? gdk_window_get_scale_factor(w) : 1;
}

// GDK gives the work area in logical pixels, so origin and size are both multiplied: 1920x1040 at
// scale 2 is answered as 3840x2080.
MonitorInfo Webview::Impl::monitor_info(GdkMonitor* m) {
  GdkRectangle r;
  gdk_monitor_get_workarea(m, &r);
  int s = gdk_monitor_get_scale_factor(m);
  return {{r.x * s, r.y * s},
          {static_cast<std::uint32_t>(r.width * s), static_cast<std::uint32_t>(r.height * s)},
          static_cast<double>(s)};
}

PhysicalSize Webview::Impl::self_inner() {
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window), &w, &h);
  double s = scale();
  return {static_cast<std::uint32_t>(w * s), static_cast<std::uint32_t>(h * s)};
}

PhysicalSize Webview::Impl::self_outer() {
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

// TRUE stops GTK's default handling, which would destroy the window. It has to outlive the loop
// because the WindowHost methods still use the pointer, and ~Impl destroys it.
gboolean Webview::Impl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Impl*>(data)->exit_now(0);
  return TRUE;
}

// The first call wins: a later one changes neither the exit code nor sends kExitRequested again.
// The flag is set before the hook runs, so a hook that asks for exit itself returns at once
// instead of recursing.
void Webview::Impl::exit_now(int code) {
  if (exiting) return;
  exiting = true;
  exit_code = code;
  // Senders waiting for the page are let go first: the exit hooks wait for
  // some of them.
  close_delivery();
  if (on_event) on_event(RunEvent::kExitRequested);
  // Outside gtk_main there is no loop to quit, and GTK would complain.
  if (gtk_main_level() > 0) gtk_main_quit();
}

Webview::Impl::~Impl() {
  // From here on_main answers its fallback on other threads instead of posting. Calls queued
  // before this point are still carried out by the drains below, so their callers get an answer.
  closed = true;
  close_delivery();
  // A worker may be waiting for the main thread (on_main): keep draining
  // while the runner joins its threads.
  std::atomic<bool> joined{false};
  // The join happens on a helper thread because a worker blocked in on_main needs this thread to
  // drain. Resetting the runner here directly would leave the two waiting for each other.
  std::thread joiner([&] {
    runner.reset();
    joined = true;
  });
  while (!joined.load()) {
    queue.drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  joiner.join();
  // Catches tasks posted between the last drain of the loop and the end of the join. It comes
  // before the window is destroyed because tasks may use it.
  queue.drain();
  // The pointers are null when create failed early, for example on a certificate. The view needs
  // no unref: the window holds it as its child.
  if (window) gtk_widget_destroy(window);
  if (content) g_object_unref(content);
  if (context) g_object_unref(context);
  // A drain the queue scheduled before the last one above ran would fire
  // later with this object gone.
  while (g_source_remove_by_user_data(this)) {
  }
}

Webview::Webview(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Webview::~Webview() = default;

base::Result<std::unique_ptr<Webview>> Webview::create(WebviewConfig config,
                                                       CommandSurface commands) {
  if (!config.assets) return base::error("build webview: no interface files");
  if (!gtk_init_check(nullptr, nullptr)) return base::error(std::string(kNoDisplay));

  // Impl records the constructing thread as the main thread, so create must be called on the
  // thread that will later call run.
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  impl->commands = std::move(commands);
  impl->runner = std::make_unique<CommandRunner>(impl->queue);
  // GTK and WebKit callbacks get this raw pointer. It stays valid when the unique_ptr is moved
  // into the Webview below, since only the ownership moves.
  Impl* self = impl.get();
  const auto& cfg = self->config;

  // The joined cache path is a temporary that lives until the end of this statement, so its
  // c_str() has to stay inside the call.
  WebKitWebsiteDataManager* data =
      cfg.website_data_dir.empty()
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", cfg.website_data_dir.c_str(),
                                            "base-cache-directory",
                                            (cfg.website_data_dir / "cache").c_str(), nullptr);
  self->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  for (const auto& [pem, host] : cfg.extra_certificates) {
    GError* err = nullptr;
    // One certificate that cannot be loaded fails the whole creation; ~Impl then releases what has
    // been built so far.
    GTlsCertificate* cert = g_tls_certificate_new_from_file(pem.c_str(), &err);
    if (!cert) {
      std::string why = err ? err->message : "unreadable";
      if (err) g_error_free(err);
      return base::error("load certificate " + pem.string() + ": " + why);
    }
    webkit_web_context_allow_tls_certificate_for_host(self->context, cert, host.c_str());
    g_object_unref(cert);
  }
  // The scheme must be registered before the first load below. The literal has to match kScheme,
  // kOrigin and kOwnPrefix, or our own pages would no longer reach on_scheme.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(self->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "tavrin");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tavrin");
  webkit_web_context_register_uri_scheme(self->context, "tavrin", &Impl::on_scheme, self, nullptr);

  self->content = webkit_user_content_manager_new();
  // The signal's detail is the handler's name, so only that handler's messages arrive. It is
  // connected before the handler is registered, so that no message can come without a receiver.
  std::string signal = "script-message-with-reply-received::" + std::string(kMessageHandler);
  g_signal_connect(self->content, signal.c_str(), G_CALLBACK(&Impl::on_message), self);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      self->content, std::string(kMessageHandler).c_str(), std::string(kBridgeWorld).c_str());

  // Both properties can be set only at construction, hence g_object_new with the finished context
  // and content manager.
  self->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", self->context,
                                            "user-content-manager", self->content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(self->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Connected before the first load starts, so that load too passes on_decide and sets
  // load_finished.
  g_signal_connect(self->view, "decide-policy", G_CALLBACK(&Impl::on_decide), self);
  g_signal_connect(self->view, "load-changed", G_CALLBACK(&Impl::on_load_changed), self);

  self->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(self->window), cfg.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(self->window), static_cast<int>(cfg.width),
                              static_cast<int>(cfg.height));
  gtk_window_set_position(GTK_WINDOW(self->window), GTK_WIN_POS_CENTER);
  // GTK takes the hints as one whole set at each call. The struct and its mask are therefore kept
  // in Impl, and set_min_size and set_max_size change their own part and send everything again.
  self->hints.min_width = static_cast<int>(cfg.min_width);
  self->hints.min_height = static_cast<int>(cfg.min_height);
  self->hint_mask = GDK_HINT_MIN_SIZE;
  gtk_window_set_geometry_hints(GTK_WINDOW(self->window), nullptr, &self->hints, self->hint_mask);
  gtk_container_add(GTK_CONTAINER(self->window), GTK_WIDGET(self->view));
  g_signal_connect(self->window, "delete-event", G_CALLBACK(&Impl::on_delete), self);
  // Creates the GdkWindow without showing it, so scale, the monitor and the sizes can be asked
  // before show().
  gtk_widget_realize(self->window);

  self->install_scripts();
  std::string start = std::string(kOwnPrefix) + cfg.page;
  webkit_web_view_load_uri(self->view, start.c_str());
  return std::unique_ptr<Webview>(new Webview(std::move(impl)));
}

base::Result<int> Webview::run(const std::function<base::Result<>()>& setup,
                               const std::function<void(RunEvent)>& on_event) {
  // Carries setup in and its outcome out through the single pointer an idle callback gets. It
  // lives on run's stack.
  struct First {
    Webview* self;
    const std::function<base::Result<>()>* setup;
    base::Result<> outcome;
  };
  impl_->on_event = on_event;
  First first{this, &setup, {}};
  // Setup runs inside the loop rather than before it, so an exit requested from setup finds a loop
  // to quit: exit_now does nothing to the loop at level 0.
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* f = static_cast<First*>(data);
        f->outcome = (*f->setup)();
        if (!f->outcome) {
          // Nothing has been shown yet; the loop ends without its exit events.
          gtk_main_quit();
        } else if (f->self->impl_->on_event) {
          f->self->impl_->on_event(RunEvent::kReady);
        }
        return G_SOURCE_REMOVE;
      },
      &first);
  gtk_main();
  // Nothing drains the queue regularly once the loop has ended, so later calls from other threads
  // must get their fallback. Delivery is closed here as well because a failed setup ends the loop
  // without exit_now.
  impl_->closed = true;
  impl_->close_delivery();
  if (!first.outcome) return std::unexpected(first.outcome.error());
  if (impl_->on_event) impl_->on_event(RunEvent::kExit);
  return impl_->exit_code;
}

// The window exists from create until ~Impl; closing it only ends the loop.
bool Webview::has_main_window() { return true; }

std::optional<MonitorInfo> Webview::current_monitor() {
  // The return type is spelled out because the lambda returns both nullopt and a MonitorInfo,
  // which would not deduce to one type.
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
    // GDK may know no primary monitor; that is answered as nullopt, like a call after the loop has
    // ended.
    if (!m) return std::nullopt;
    return Impl::monitor_info(m);
  });
}

std::optional<PhysicalSize> Webview::inner_size() {
  return impl_->on_main(std::optional<PhysicalSize>(),
                        [this]() -> std::optional<PhysicalSize> { return impl_->self_inner(); });
}

std::optional<PhysicalSize> Webview::outer_size() {
  return impl_->on_main(std::optional<PhysicalSize>(),
                        [this]() -> std::optional<PhysicalSize> { return impl_->self_outer(); });
}

std::optional<PhysicalPosition> Webview::outer_position() {
  return impl_->on_main(
      std::optional<PhysicalPosition>(), [this]() -> std::optional<PhysicalPosition> {
        int x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(impl_->window), &x, &y);
        double s = impl_->scale();
        return PhysicalPosition{static_cast<std::int32_t>(x * s), static_cast<std::int32_t>(y * s)};
      });
}

// Takes logical pixels, which GTK uses too, so nothing is divided by the scale here, unlike in
// set_max_size. A fraction is dropped: 800.5 becomes 800.
bool Webview::set_min_size(LogicalSize size) {
  return impl_->on_main(false, [this, size] {
    impl_->hints.min_width = static_cast<int>(std::floor(size.width));
    impl_->hints.min_height = static_cast<int>(std::floor(size.height));
    impl_->hint_mask = GdkWindowHints(impl_->hint_mask | GDK_HINT_MIN_SIZE);
    gtk_window_set_geometry_hints(GTK_WINDOW(impl_->window), nullptr, &impl_->hints,
                                  impl_->hint_mask);
    return true;
  });
}

bool Webview::set_max_size(PhysicalSize size) {
  return impl_->on_main(false, [this, size] {
    double s = impl_->scale();
    // Physical to logical: 2560x1440 at scale 2 limits the window to 1280x720. GTK ignores these
    // fields until the mask bit below is set.
    impl_->hints.max_width = static_cast<int>(size.width / s);
    impl_->hints.max_height = static_cast<int>(size.height / s);
    impl_->hint_mask = GdkWindowHints(impl_->hint_mask | GDK_HINT_MAX_SIZE);
    gtk_window_set_geometry_hints(GTK_WINDOW(impl_->window), nullptr, &impl_->hints,
                                  impl_->hint_mask);
    return true;
  });
}

bool Webview::set_inner_size(PhysicalSize size) {
  return impl_->on_main(false, [this, size] {
    double s = impl_->scale();
    int w = static_cast<int>(size.width / s), h = static_cast<int>(size.height / s);
    // GTK wants positive sizes. One physical pixel at scale 2 gives 0 and is refused.
    if (w < 1 || h < 1) return false;
    gtk_window_resize(GTK_WINDOW(impl_->window), w, h);
    return true;
  });
}

bool Webview::set_outer_position(PhysicalPosition position) {
  return impl_->on_main(false, [this, position] {
    double s = impl_->scale();
    // The division is cut toward zero, so -3 at scale 2 becomes -1. True means that the move was
    // asked for; the window manager may still place the window elsewhere.
    gtk_window_move(GTK_WINDOW(impl_->window), static_cast<int>(position.x / s),
                    static_cast<int>(position.y / s));
    return true;
  });
}

bool Webview::show() {
  return impl_->on_main(false, [this] {
    // Shows the webview along with the window, as create shows neither.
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

std::optional<std::filesystem::path> Webview::pick_folder(
    const std::optional<std::filesystem::path>& initial) {
  // The answer crosses threads as plain text, empty when cancelled (a
  // chosen folder never is): an optional there trips a false
  // may-be-uninitialised warning in optimised builds.
  std::string chosen = impl_->on_main(std::string(), [this, initial] {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        "选择工作目录", GTK_WINDOW(impl_->window), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "取消",
        GTK_RESPONSE_CANCEL, "选择", GTK_RESPONSE_ACCEPT, nullptr);
    if (initial) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), initial->c_str());
    std::string answer;
    // Spins a nested loop until the user answers. Queued tasks go on meanwhile, because
    // MainQueue::drain schedules another drain before it runs a task with more behind it.
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      // Null when the choice has no local path; the answer then stays empty and counts as
      // cancelled. The string is ours to free.
      if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        answer = name;
        g_free(name);
      }
    }
    // gtk_dialog_run leaves the dialog alive whatever the response.
    gtk_widget_destroy(dialog);
    return answer;
  });
  if (chosen.empty()) return std::nullopt;
  return std::filesystem::path(chosen);
}

bool Webview::send_channel(const ChannelRef& channel, std::string json_text) {
  if (impl_->closed.load()) return false;
  // The main thread must not wait: it is the one that takes in the page's acknowledgements, so a
  // full window would never empty.
  return impl_->enqueue(channel, std::move(json_text), !impl_->on_main_thread());
}

void Webview::request_exit(int code) {
  if (impl_->on_main_thread()) {
    impl_->exit_now(code);
    return;
  }
  // Posted without waiting, so a worker can ask for exit and carry on. The exit takes its turn
  // behind tasks already queued.
  impl_->queue.post([impl = impl_.get(), code] { impl->exit_now(code); });
}

}  // namespace tavrin::toolkit
