#pragma once
// The terminal screen model: an xterm-type terminal emulator that follows the
// program's output and can render its state as an escape-sequence stream.
//
// Not thread-safe: the session state's lock guards it. feed() and resize()
// never fail; formatted_state() may throw (std::bad_alloc, or anything an
// implementation reports), which the caller contains.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tavrin::sessionhost {

struct CursorPos {
  int row = 0;  // from 0
  int col = 0;  // from 0
};

class ScreenModel {
 public:
  virtual ~ScreenModel() = default;

  // Interprets any byte sequence; sequences split across calls are joined.
  virtual void feed(std::string_view bytes) = 0;
  // Any size, zero included (a zero size is recorded and the content kept).
  virtual void resize(std::uint16_t rows, std::uint16_t cols) = 0;

  // Cursor of the active screen, always inside the screen.
  virtual CursorPos cursor() const = 0;
  virtual bool alt_screen() const = 0;
  virtual bool cursor_hidden() const = 0;
  // Returns the view to the live screen (no scrollback offset).
  virtual void reset_view() = 0;

  // Written to a cleared terminal of the same size this reproduces: cursor
  // visibility, the visible rows of the active screen with attributes and
  // line wrapping, the cursor placement, the current drawing attributes and
  // the input modes (keypad, cursor keys, bracketed paste, mouse mode and
  // encoding), in that order.
  virtual std::string formatted_state() = 0;
};

inline constexpr std::size_t kScrollbackLines = 1000;

// libvterm's parser and state machine over our own cell grid (screen_model.cpp).
std::unique_ptr<ScreenModel> make_screen_model(std::uint16_t rows, std::uint16_t cols,
                                               std::size_t scrollback_lines = kScrollbackLines);

}  // namespace tavrin::sessionhost
