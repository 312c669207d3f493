#pragma once
// A comparable picture of a screen model's visible state: every cell of the
// active screen (text, width, attributes, colours; only background and
// reverse for erased cells, which is all a terminal shows of them), the
// cursor, the alternate screen, cursor visibility, the current pen, the
// tracked input modes and the line-wrap flags. Used by tests and the fuzz
// target to check that a repaint rebuilds the same screen.

#include <string>
#include <vector>

#include "internal/sessionhost/screen_model.h"
#include "internal/sessionhost/vt_filter.h"

namespace tavrin::sessionhost {

struct ScreenSnapshot {
  int rows = 0;
  int cols = 0;
  std::vector<std::string> lines;  // one readable description per row
  std::vector<bool> wrapped;       // row continues the one above
  std::vector<std::string>
      text;  // each row's characters, erased cells as spaces, trailing ones cut
  CursorPos cursor;
  bool alt_screen = false;
  bool cursor_hidden = false;
  std::string pen;
  TrackedModes modes;
  std::vector<std::string> scrollback;  // plain text of each line, oldest first

  // Row 0's wrap flag is never compared (it continues a row that scrolled
  // away, which no repaint can draw); with compare_wraps false none are.
  bool same_screen(const ScreenSnapshot& o, std::string* why = nullptr,
                   bool compare_wraps = true) const;
};

// REQUIRES: model came from make_screen_model or the function below.
ScreenSnapshot snapshot_of(ScreenModel& model);

// The model with every character drawn by the emulator library, the
// reference that the model's own drawing of plain text must match.
std::unique_ptr<ScreenModel> make_screen_model_drawing_all_through_library(std::uint16_t rows,
                                                                           std::uint16_t cols);

}  // namespace tavrin::sessionhost
