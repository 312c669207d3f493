#pragma once
// The test seam of the webview toolkit: what a window test needs of the page
// and that the program never does (wait for a load, run script in the page,
// navigate, spin the loop). GTK main thread only; each call spins the loop
// until done. Tests only.

#include <cstdint>
#include <functional>
#include <string>

#include "desktop/toolkit/webview.h"
#include "internal/base/errors.h"

namespace tavrin::testing {

class WebviewProbe {
 public:
  explicit WebviewProbe(toolkit::Webview& view) : view_(view) {}

  // Waits until the current page has finished loading; false on timeout.
  bool wait_for_load(int timeout_ms);
  // Waits until a load of the top frame has begun (the page may start one
  // itself); false on timeout.
  bool wait_for_load_start(int timeout_ms);
  // Runs an async function body in the page's own world of the top frame
  // and answers its result as JSON text (a rejected promise, or no answer
  // within the timeout, as an error).
  base::Result<std::string> call_page(const std::string& body, int timeout_ms = 20000);
  // Loads a URI in the top frame (subject to the navigation guard).
  void load_uri(const std::string& uri);
  std::string current_uri();
  std::uint64_t page_load() const;
  // Spins the loop for about `ms` milliseconds.
  void pump(int ms);
  // Spins the loop until `done` answers true; false on timeout.
  bool pump_until(const std::function<bool()>& done, int timeout_ms);

 private:
  toolkit::Webview& view_;
};

}  // namespace tavrin::testing
