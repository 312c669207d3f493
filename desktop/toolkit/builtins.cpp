// The toolkit's built-in window commands ("toolkit:<name>"), one table of
// {name, handler}. Each handler reads its arguments through the command
// table's ArgReader, so a missing or mistyped argument is refused with the
// same "invalid args `<key>` for command `toolkit:<name>`: <cause>" text as
// every other command, never read past.
#include <algorithm>
#include <cmath>
#include <utility>

#include "desktop/desktop_shell/arg_reader.h"
#include "desktop/toolkit/webview_impl.h"

namespace tavrin::toolkit {
namespace {

using desktop_shell::ArgReader;
using desktop_shell::CommandArgs;
using nlohmann::json;
using Impl = Webview::Impl;
using Handler = CallResult (*)(Impl& w, ArgReader& r);

// A handler's success is always JSON text, so commands with nothing to report answer ok(nullptr),
// which is the text null.
CallResult ok(const json& v) { return v.dump(); }

json size_json(std::uint32_t w, std::uint32_t h) { return {{"width", w}, {"height", h}}; }

// A {type?: "Logical"|"Physical", <x>, <y>} record (a size's width and
// height or a position's x and y) in logical pixels.
base::Result<std::pair<double, double>> logical_pair(Impl& w, std::string_view command,
                                                     const json& record, const char* x_key,
                                                     const char* y_key) {
  // The record gets a reader of its own under the outer command's name, so a bad field inside it
  // is refused in the name of the command the page called.
  CommandArgs inner{record, false, 0};
  ArgReader fields(command, inner);
  auto type = fields.optional_text("type");
  if (fields && type && *type != "Logical" && *type != "Physical") {
    fields.refuse("type", "expected `Logical` or `Physical`");
  }
  // One check after the reads covers type and both numbers, so x and y are not used if a field was
  // refused.
  double x = fields.number(x_key), y = fields.number(y_key);
  if (!fields) return fields.failure();
  // A Physical 800 by 600 at scale 2 becomes 400 by 300. A missing type compares unequal here, so
  // its numbers are taken as logical.
  if (type == "Physical") x /= w.scale(), y /= w.scale();
  return std::pair{x, y};
}

// The size under `r`'s key "size"; `min` is the least width and height.
base::Result<std::pair<double, double>> logical_size(Impl& w, ArgReader& r, const json& record,
                                                     double min) {
  auto size = logical_pair(w, r.command(), record, "width", "height");
  // The limit applies after conversion: a Physical 1 by 1 at scale 2 is 0.5 by 0.5 and is refused
  // when min is 1.
  if (size && (size->first < min || size->second < min)) {
    r.refuse("size", min > 0 ? "a window is at least 1 by 1" : "a size is never negative");
    return r.failure();
  }
  return size;
}

CallResult current_monitor(Impl& w, ArgReader&) {
  // No monitor is not an error: the page gets null.
  auto m = w.monitor_json();
  return ok(m ? *m : json());
}

CallResult scale_factor(Impl& w, ArgReader&) { return ok(w.scale()); }

CallResult inner_size(Impl& w, ArgReader&) {
  auto size = w.self_inner();
  return ok(size_json(size.width, size.height));
}

CallResult outer_size(Impl& w, ArgReader&) {
  auto size = w.self_outer();
  return ok(size_json(size.width, size.height));
}

CallResult outer_position(Impl& w, ArgReader&) {
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
  double s = w.scale();
  // GTK reports logical pixels and the page gets physical ones: x = 100 at scale 2 answers 200.
  // The casts drop any fraction.
  return ok({{"x", static_cast<int>(x * s)}, {"y", static_cast<int>(y * s)}});
}

CallResult is_maximized(Impl& w, ArgReader&) {
  // Before the window has a GdkWindow, window_state() is 0, so this and is_minimized answer false.
  return ok((w.window_state() & GDK_WINDOW_STATE_MAXIMIZED) != 0);
}
CallResult is_minimized(Impl& w, ArgReader&) {
  return ok((w.window_state() & GDK_WINDOW_STATE_ICONIFIED) != 0);
}

CallResult maximize(Impl& w, ArgReader&) {
  // GTK passes this on to the window manager as a request, so the null answer does not mean the
  // window is maximized yet; is_maximized tells the state.
  gtk_window_maximize(GTK_WINDOW(w.window));
  return ok(nullptr);
}

CallResult unmaximize(Impl& w, ArgReader&) {
  gtk_window_unmaximize(GTK_WINDOW(w.window));
  return ok(nullptr);
}

CallResult center(Impl& w, ArgReader&) {
  gtk_window_set_position(GTK_WINDOW(w.window), GTK_WIN_POS_CENTER_ALWAYS);
  // Ending on NONE matters: with CENTER_ALWAYS left in force, later size changes would centre the
  // window again.
  gtk_window_set_position(GTK_WINDOW(w.window), GTK_WIN_POS_NONE);
  return ok(nullptr);
}

// set_min_size / set_max_size: a size sets the bound, null clears it.
CallResult set_size_hint(Impl& w, ArgReader& r, GdkWindowHints bit) {
  auto record = r.optional_record("size", "Size");
  // Checked before the record, so that a refused argument is not mistaken for null, which clears
  // the bound.
  if (!r) return r.failure();
  if (!record) {
    // The old numbers stay in w.hints, but GTK ignores them while their bit is off.
    w.hint_mask = GdkWindowHints(w.hint_mask & ~bit);
  } else {
    // A bound of 0 is accepted here, while set_size asks for at least 1.
    auto size = logical_size(w, r, *record, 0);
    if (!size) return std::unexpected(size.error());
    // Bounds are rounded down: a Physical 801 at scale 2 is 400.5 and becomes 400.
    int width = static_cast<int>(std::floor(size->first)),
        height = static_cast<int>(std::floor(size->second));
    if (bit == GDK_HINT_MIN_SIZE) {
      w.hints.min_width = width, w.hints.min_height = height;
    } else {
      w.hints.max_width = width, w.hints.max_height = height;
    }
    w.hint_mask = GdkWindowHints(w.hint_mask | bit);
  }
  // Each call replaces the hints set before it, so both bounds are kept in the Impl and sent
  // together. Clearing the maximum this way leaves the minimum in force.
  gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &w.hints, w.hint_mask);
  return ok(nullptr);
}

CallResult set_min_size(Impl& w, ArgReader& r) { return set_size_hint(w, r, GDK_HINT_MIN_SIZE); }
CallResult set_max_size(Impl& w, ArgReader& r) { return set_size_hint(w, r, GDK_HINT_MAX_SIZE); }

CallResult set_size(Impl& w, ArgReader& r) {
  json record = r.record("size", "Size");
  if (!r) return r.failure();
  auto size = logical_size(w, r, record, 1);
  if (!size) return std::unexpected(size.error());
  // Rounds to the nearest pixel, halves away from zero, so 400.5 becomes 401 here where a size
  // bound would become 400.
  gtk_window_resize(GTK_WINDOW(w.window), static_cast<int>(std::lround(size->first)),
                    static_cast<int>(std::lround(size->second)));
  return ok(nullptr);
}

CallResult set_position(Impl& w, ArgReader& r) {
  json record = r.record("position", "Position");
  if (!r) return r.failure();
  // No lower limit is applied, since a position may well be negative, as on a monitor to the left
  // of the origin.
  auto at = logical_pair(w, r.command(), record, "x", "y");
  if (!at) return std::unexpected(at.error());
  gtk_window_move(GTK_WINDOW(w.window), static_cast<int>(std::lround(at->first)),
                  static_cast<int>(std::lround(at->second)));
  return ok(nullptr);
}

CallResult set_theme(Impl&, ArgReader& r) {
  auto theme = r.optional_text("theme");
  if (r && theme && *theme != "light" && *theme != "dark")
    r.refuse("theme", "theme must be \"light\", \"dark\" or null");
  if (!r) return r.failure();
  // "light" and null both compare unequal to "dark" and set FALSE. The property belongs to the
  // default GtkSettings, so it reaches the whole application and not just one window.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", theme == "dark",
               nullptr);
  return ok(nullptr);
}

CallResult listen(Impl& w, ArgReader& r) {
  std::string event = r.text("event");
  if (r && event != "moved" && event != "resized" && event != "scale-changed") {
    r.refuse("event", "unknown event " + event);
  }
  desktop_shell::ChannelRef channel = r.channel("handler");
  if (!r) return r.failure();
  // The signal is connected once, on the first listen. The notify_geometry call records the
  // current geometry before the new listener is stored, so that listener hears of later changes
  // only, not of the state it started in.
  if (!w.configure_connected) {
    g_signal_connect(w.window, "configure-event", G_CALLBACK(&Impl::on_configure), &w);
    w.configure_connected = true;
    w.notify_geometry();
  }
  std::uint64_t id = w.next_listener++;
  w.listeners[id] = {event, channel};
  return ok(id);
}

CallResult unlisten(Impl& w, ArgReader& r) {
  std::uint64_t id = r.u64("id");
  if (!r) return r.failure();
  // An id that is not there erases nothing, so a repeated unlisten also answers null.
  w.listeners.erase(id);
  return ok(nullptr);
}

struct Builtin {
  std::string_view name;
  Handler handler;
};

// Names stand here without kBuiltinPrefix, as run_builtin receives them; it adds the prefix only
// for the reader's messages.
const Builtin kBuiltins[] = {
    {"current_monitor", current_monitor},
    {"scale_factor", scale_factor},
    {"inner_size", inner_size},
    {"outer_size", outer_size},
    {"outer_position", outer_position},
    {"is_maximized", is_maximized},
    {"is_minimized", is_minimized},
    {"maximize", maximize},
    {"unmaximize", unmaximize},
    {"center", center},
    {"set_min_size", set_min_size},
    {"set_max_size", set_max_size},
    {"set_size", set_size},
    {"set_position", set_position},
    {"set_theme", set_theme},
    {"listen", listen},
    {"unlisten", unlisten},
};

}  // namespace

CallResult Webview::Impl::run_builtin(std::string_view op, const json& args) {
  const std::string name(op);
  // With no builtin_allowed set, every command is refused. This comes before the lookup, so a name
  // that is not allowed gets the same answer whether or not it is in the table.
  if (!config.builtin_allowed || !config.builtin_allowed(op)) {
    return base::error("built-in command " + name + " is not allowed");
  }
  const auto* entry = std::ranges::find(kBuiltins, op, &Builtin::name);
  if (entry == std::end(kBuiltins))
    return base::error("built-in command " + name + " is not available");
  CommandArgs call{args, false, page_load.load()};
  ArgReader reader(std::string(kBuiltinPrefix) + name, call);
  return entry->handler(*this, reader);
}

std::optional<json> Webview::Impl::monitor_json() {
  GdkWindow* w = gtk_widget_get_window(window);
  // A window not yet realized has no GdkWindow and so no monitor; the result is then nullopt.
  GdkMonitor* m = w ? gdk_display_get_monitor_at_window(gdk_window_get_display(w), w) : nullptr;
  if (!m) return std::nullopt;
  GdkRectangle geo;
  gdk_monitor_get_geometry(m, &geo);
  int s = gdk_monitor_get_scale_factor(m);
  desktop_shell::MonitorInfo work = monitor_info(m);
  const char* model = gdk_monitor_get_model(m);
  // The model may be null, and building a JSON string from a null pointer is undefined, hence the
  // test. Geometry is in logical pixels and is multiplied out, so 1920 by 1080 at scale 2 gives
  // 3840 by 2160; the work area goes in as monitor_info returns it.
  return json{{"name", model ? json(model) : json()},
              {"position", {{"x", geo.x * s}, {"y", geo.y * s}}},
              {"size", size_json(geo.width * s, geo.height * s)},
              {"workArea",
               {{"position", {{"x", work.work_area_origin.x}, {"y", work.work_area_origin.y}}},
                {"size", size_json(work.work_area_size.width, work.work_area_size.height)}}},
              {"scaleFactor", s}};
}

GdkWindowState Webview::Impl::window_state() {
  GdkWindow* w = gtk_widget_get_window(window);
  return w ? gdk_window_get_state(w) : GdkWindowState(0);
}

gboolean Webview::Impl::on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Impl*>(data)->notify_geometry();
  // FALSE lets the event go on to GTK's own handling of it.
  return FALSE;
}

void Webview::Impl::notify_geometry() {
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(window), &x, &y);
  gtk_window_get_size(GTK_WINDOW(window), &w, &h);
  int s = static_cast<int>(scale());
  // All three comparisons must come before the last_ values are overwritten below. One event can
  // both move and resize the window, and then listeners of either kind are told.
  bool moved = x != last_x || y != last_y, resized = w != last_w || h != last_h,
       rescaled = s != last_scale;
  last_x = x, last_y = y, last_w = w, last_h = h, last_scale = s;
  for (const auto& [id, l] : listeners) {
    json payload;
    if (l.event == "moved" && moved) {
      payload = {{"x", x * s}, {"y", y * s}};
    } else if (l.event == "resized" && resized) {
      payload = size_json(w * s, h * s);
    } else if (l.event == "scale-changed" && rescaled) {
      payload = {{"scaleFactor", s}};
    } else {
      continue;
    }
    // Growing to 800 by 600 at scale 2 sends
    // {"event":"resized","payload":{"height":1200,"width":1600}}; the library writes keys in
    // sorted order.
    enqueue(l.channel, json{{"event", l.event}, {"payload", payload}}.dump(), false);
  }
}

}  // namespace tavrin::toolkit
