/*
 * Drives the page by running the default GLib main context in non-blocking steps on the calling
 * thread, with short sleeps between them. Load events and script results can arrive only during
 * those steps, so each wait polls a flag against a steady-clock deadline. Load waits share the
 * view's load_finished flag, which load_uri clears; call_page waits on a state of its own.
 */
#include "testing/desktop/webview_probe.h"

#include <chrono>
#include <memory>
#include <thread>

#include "desktop/toolkit/webview_impl.h"

namespace tavrin::testing {

// The condition is tested before the deadline, so one that already holds succeeds even with a zero
// timeout, and one met by the last step still counts.
bool WebviewProbe::pump_until(const std::function<bool()>& done, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool WebviewProbe::wait_for_load(int timeout_ms) {
  return pump_until([this] { return view_.impl_->load_finished; }, timeout_ms);
}

bool WebviewProbe::wait_for_load_start(int timeout_ms) {
  return pump_until([this] { return !view_.impl_->load_finished; }, timeout_ms);
}

base::Result<std::string> WebviewProbe::call_page(const std::string& body, int timeout_ms) {
  struct State {
    bool done = false;
    base::Result<std::string> result = base::error("no result");
  };
  // The engine may answer after the timeout, or never when the document
  // goes away: the callback owns its own reference to the state.
  auto state = std::make_shared<State>();
  // No cancellable is passed: a timeout ends only the wait, and the script may run on.
  webkit_web_view_call_async_javascript_function(
      view_.impl_->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr,
      nullptr,
      [](GObject* obj, GAsyncResult* res, gpointer data) {
        // Takes back the heap-allocated reference passed as user data, so it is freed on either
        // path.
        std::unique_ptr<std::shared_ptr<State>> owned(static_cast<std::shared_ptr<State>*>(data));
        State& st = **owned;
        GError* err = nullptr;
        JSCValue* v =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &err);
        if (!v) {
          st.result = base::error(err ? err->message : "script failed");
          if (err) g_error_free(err);
        } else {
          // Undefined has no JSON form, so a body that returns nothing answers "null".
          char* json = jsc_value_is_undefined(v) ? g_strdup("null") : jsc_value_to_json(v, 0);
          st.result = std::string(json ? json : "null");
          g_free(json);
          g_object_unref(v);
        }
        st.done = true;
      },
      new std::shared_ptr<State>(state));
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!state->done) {
    if (std::chrono::steady_clock::now() > end) return base::error("page script timed out");
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return state->result;
}

void WebviewProbe::load_uri(const std::string& uri) {
  // Cleared by hand so that a wait_for_load right after this call cannot succeed on the previous
  // page's flag.
  view_.impl_->load_finished = false;
  webkit_web_view_load_uri(view_.impl_->view, uri.c_str());
}

std::string WebviewProbe::current_uri() {
  const char* uri = webkit_web_view_get_uri(view_.impl_->view);
  // WebKit gives a null URI before anything is loaded, and a std::string cannot be built from
  // null.
  return uri ? uri : "";
}

std::uint64_t WebviewProbe::page_load() const { return view_.impl_->page_load.load(); }

void WebviewProbe::pump(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace tavrin::testing
