// libFuzzer target: the byte filter and the screen model under arbitrary
// program output, resizes (zero sizes included) and repaints. A repaint is
// also fed to a fresh model of the same size, which must survive it too.
// A second model that leaves all drawing to the emulator library follows
// the same input; both must render the same repaint every time, and show
// the same screen and scrollback at the end.
//
// Input layout: a stream of operations. Byte 0x00 followed by two bytes
// resizes (rows 0..63 and cols 0..127 from their low bits: zero and tiny
// sizes are where the library breaks, and small screens keep cases fast);
// 0x01 renders a repaint; any other byte n starts a write of the next
// (n & 0x3f) * 16 bytes.
//
// Built with -DTAVRIN_FUZZ_ROUND_TRIP, each repaint must also rebuild the
// same screen.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/sessionhost/screen_model.h"
#include "internal/sessionhost/screen_snapshot.h"

using tavrin::sessionhost::make_screen_model;
using tavrin::sessionhost::make_screen_model_drawing_all_through_library;
using tavrin::sessionhost::ScreenModel;
using tavrin::sessionhost::snapshot_of;

namespace {

// The repaint as the session host builds it.
std::string repaint(ScreenModel& m) {
  m.reset_view();
  auto c = m.cursor();
  std::string out = m.alt_screen() ? "\x1b[?1049h" : "\x1b[?1049l";
  out += "\x1b[2J\x1b[H";
  out += m.formatted_state();
  out += "\x1b[" + std::to_string(c.row + 1) + ";" + std::to_string(c.col + 1) + "H";
  out += m.cursor_hidden() ? "\x1b[?25l" : "\x1b[?25h";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint16_t rows = 24, cols = 80;
  auto model = make_screen_model(rows, cols);
  auto reference = make_screen_model_drawing_all_through_library(rows, cols);
  std::size_t i = 0;
  while (i < size) {
    std::uint8_t op = data[i++];
    if (op == 0x00) {
      if (i + 2 > size) break;
      rows = data[i] & 0x3f;
      cols = data[i + 1] & 0x7f;
      i += 2;
      model->resize(rows, cols);
      reference->resize(rows, cols);
    } else if (op == 0x01) {
      std::string drawn = repaint(*model);
      if (drawn != repaint(*reference)) __builtin_trap();
      auto fresh = make_screen_model(rows, cols);
      fresh->feed(drawn);
      (void)fresh->cursor();
#ifdef TAVRIN_FUZZ_ROUND_TRIP
      // Same screen after the repaint (wrap flags aside, which a repaint
      // cannot always draw).
      if (rows > 0 && cols > 0 &&
          !snapshot_of(*model).same_screen(snapshot_of(*fresh), nullptr, false))
        __builtin_trap();
#endif
    } else {
      std::size_t n = static_cast<std::size_t>(op & 0x3f) * 16;
      if (n > size - i) n = size - i;
      std::string_view bytes(reinterpret_cast<const char*>(data + i), n);
      model->feed(bytes);
      reference->feed(bytes);
      i += n;
    }
  }
  auto drawn = snapshot_of(*model), library = snapshot_of(*reference);
  if (!drawn.same_screen(library) || drawn.scrollback != library.scrollback) __builtin_trap();
  (void)repaint(*model);
  return 0;
}
