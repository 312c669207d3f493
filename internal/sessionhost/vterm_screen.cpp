// The screen model over libvterm 0.1.4, behind VtFilter. Besides the
// filter, the library needs: a size of at least 1 row x 2 columns, a
// margin and cursor fix-up after each resize, writes of at most 4 KiB, its
// own answers discarded (the session host answers queries itself), and
// trackers for what it does not expose: line-wrap flags (built from its
// damage callbacks, which must stay per cell) and the scrollback ring (from
// its push-line callback).

#include <vterm.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <new>
#include <stdexcept>

#include "internal/base/text.h"
#include "internal/sessionhost/screen_model.h"
#include "internal/sessionhost/screen_snapshot.h"
#include "internal/sessionhost/unicode_width.h"
#include "internal/sessionhost/vt_filter.h"

namespace tavrin::sessionhost {
namespace {

constexpr std::uint32_t kRightHalf = 0xffffffffu;
// The emulator allocates every cell of both screens up front (about 36
// bytes each), so a size near 65535 x 65535 would fail to allocate and take
// the session down. Larger terminals are followed in their top-left part.
constexpr int kMaxModelRows = 1000;
constexpr int kMaxModelCols = 1000;

struct Pen {
  VTermScreenCellAttrs attrs{};
  VTermColor fg{};
  VTermColor bg{};
};

bool color_equal(const VTermColor& a, const VTermColor& b) {
  if (a.type != b.type) return false;
  if (VTERM_COLOR_IS_DEFAULT_FG(&a) || VTERM_COLOR_IS_DEFAULT_BG(&a)) return true;
  if (VTERM_COLOR_IS_INDEXED(&a)) return a.indexed.idx == b.indexed.idx;
  return a.rgb.red == b.rgb.red && a.rgb.green == b.rgb.green && a.rgb.blue == b.rgb.blue;
}

bool pen_equal(const Pen& a, const Pen& b) {
  return a.attrs.bold == b.attrs.bold && a.attrs.underline == b.attrs.underline &&
         a.attrs.italic == b.attrs.italic && a.attrs.blink == b.attrs.blink &&
         a.attrs.reverse == b.attrs.reverse && a.attrs.strike == b.attrs.strike &&
         a.attrs.font == b.attrs.font && color_equal(a.fg, b.fg) && color_equal(a.bg, b.bg);
}

void append_color(std::string& s, const VTermColor& c, bool fg) {
  if (fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return;
  if (VTERM_COLOR_IS_INDEXED(&c)) {
    int i = c.indexed.idx;
    if (i < 8) {
      (s += ';') += std::to_string((fg ? 30 : 40) + i);
    } else if (i < 16) {
      (s += ';') += std::to_string((fg ? 90 : 100) + i - 8);
    } else {
      s += (fg ? ";38;5;" : ";48;5;") + std::to_string(i);
    }
    return;
  }
  s += (fg ? ";38;2;" : ";48;2;") + std::to_string(c.rgb.red) + ";" + std::to_string(c.rgb.green) +
       ";" + std::to_string(c.rgb.blue);
}

std::string sgr(const Pen& p) {
  std::string s = "\x1b[0";
  if (p.attrs.bold) s += ";1";
  if (p.attrs.italic) s += ";3";
  switch (p.attrs.underline) {
    case VTERM_UNDERLINE_SINGLE:
      s += ";4";
      break;
    case VTERM_UNDERLINE_DOUBLE:
      s += ";21";
      break;
    case VTERM_UNDERLINE_CURLY:
      s += ";4:3";
      break;
    default:
      break;
  }
  if (p.attrs.blink) s += ";5";
  if (p.attrs.reverse) s += ";7";
  if (p.attrs.strike) s += ";9";
  if (p.attrs.font) (s += ';') += std::to_string(10 + p.attrs.font);
  append_color(s, p.fg, true);
  append_color(s, p.bg, false);
  s += "m";
  return s;
}

Pen pen_of(const VTermScreenCell& c) { return Pen{c.attrs, c.fg, c.bg}; }

// An erased cell shows only its background and reverse attribute.
bool blank_looks_default(const Pen& p) {
  return VTERM_COLOR_IS_DEFAULT_BG(&p.bg) && !p.attrs.reverse;
}

std::string csi(int n, char final) { return "\x1b[" + std::to_string(n) + final; }

// Cells whose width terminals disagree on; the renderer re-anchors after them.
bool risky_width(const VTermScreenCell& c) {
  if (c.chars[0] >= 0x1f000) return true;
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i]; ++i) {
    if (c.chars[i] == 0xfe0f) return true;
  }
  return false;
}

// ---- Scrollback rows, stored compactly: a pen record when the pen
// changes, then per cell either an erased marker or its code points as
// UTF-8 (extra code points and wide cells marked). Control bytes never
// occur in cell text, so they serve as markers.
constexpr char kPenMark = 0x01;
constexpr char kErasedMark = 0x02;
constexpr char kWideMark = 0x03;
constexpr char kExtraMark = 0x04;

void put_pen(std::string& s, const Pen& p) {
  s.push_back(kPenMark);
  char raw[sizeof(Pen)];
  std::memcpy(raw, &p, sizeof(Pen));
  s.append(raw, sizeof raw);
}

// Encodes into s (cleared first, its buffer reused).
void encode_row(int cols, const VTermScreenCell* cells, std::string& s) {
  int end = cols;
  while (end > 0 && cells[end - 1].chars[0] == 0 && blank_looks_default(pen_of(cells[end - 1]))) --end;
  s.clear();
  s.reserve(static_cast<std::size_t>(end) + sizeof(Pen) + 1);
  Pen cur{};
  bool have_pen = false;
  const VTermScreenCell* prev = nullptr;
  for (int c = 0; c < end; ++c) {
    const VTermScreenCell& cell = cells[c];
    if (cell.chars[0] == kRightHalf) continue;
    // Byte comparison on the hot path: a false difference (stale bytes of
    // an indexed colour) only costs a redundant pen record.
    if (!prev || std::memcmp(&cell.attrs, &prev->attrs, sizeof cell.attrs) != 0 ||
        std::memcmp(&cell.fg, &prev->fg, sizeof cell.fg) != 0 ||
        std::memcmp(&cell.bg, &prev->bg, sizeof cell.bg) != 0) {
      Pen p = pen_of(cell);
      if (!have_pen || !pen_equal(p, cur)) {
        put_pen(s, p);
        cur = p;
        have_pen = true;
      }
    }
    prev = &cell;
    if (cell.chars[0] == 0) {
      s.push_back(kErasedMark);
      continue;
    }
    if (cell.chars[0] < 0x80 && cell.chars[1] == 0 && cell.width == 1) {
      s.push_back(static_cast<char>(cell.chars[0]));
      continue;
    }
    if (cell.width == 2) s.push_back(kWideMark);
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i) {
      if (i > 0) s.push_back(kExtraMark);
      base::append_rune(s, static_cast<char32_t>(cell.chars[i]));
    }
  }
}

// Fills exactly `cols` cells. A wide cell cut by the right edge becomes
// erased, and at most five code points are kept per cell so the library's
// copy always meets a terminator.
void decode_row(const std::string& s, int cols, VTermScreenCell* cells, const Pen& blank) {
  for (int c = 0; c < cols; ++c) {
    std::memset(&cells[c], 0, sizeof(VTermScreenCell));
    cells[c].width = 1;
    cells[c].attrs = blank.attrs;
    cells[c].fg = blank.fg;
    cells[c].bg = blank.bg;
  }
  Pen cur = blank;
  int col = 0;
  std::size_t i = 0;
  while (i < s.size() && col < cols) {
    char m = s[i];
    if (m == kPenMark) {
      if (i + 1 + sizeof(Pen) > s.size()) break;
      std::memcpy(&cur, s.data() + i + 1, sizeof(Pen));
      i += 1 + sizeof(Pen);
      continue;
    }
    VTermScreenCell& cell = cells[col];
    cell.attrs = cur.attrs;
    cell.fg = cur.fg;
    cell.bg = cur.bg;
    if (m == kErasedMark) {
      ++i;
      ++col;
      continue;
    }
    bool wide = false;
    if (m == kWideMark) {
      wide = true;
      ++i;
    }
    int n = 0;
    std::uint32_t chars[VTERM_MAX_CHARS_PER_CELL] = {};
    for (;;) {
      if (i >= s.size()) break;
      base::Rune r = base::decode_rune(std::string_view(s).substr(i));
      if (n < VTERM_MAX_CHARS_PER_CELL - 1) chars[n++] = r.value;
      i += r.width;
      if (i < s.size() && s[i] == kExtraMark) {
        ++i;
        continue;
      }
      break;
    }
    if (wide && col + 1 >= cols) {
      ++col;  // cut by the edge: stays erased
      continue;
    }
    std::memcpy(cell.chars, chars, sizeof chars);
    cell.width = wide ? 2 : 1;
    if (wide) {
      cells[col + 1] = cell;
      cells[col + 1].chars[0] = kRightHalf;
      cells[col + 1].chars[1] = 0;
      cells[col + 1].width = 1;
    }
    col += wide ? 2 : 1;
  }
}

class VtermScreenModel final : public ScreenModel, private VtFilter::Sink {
 public:
  VtermScreenModel(std::uint16_t rows, std::uint16_t cols, std::size_t scrollback)
      : logical_rows_(rows),
        logical_cols_(cols),
        vt_rows_(std::clamp<int>(rows, 1, kMaxModelRows)),
        vt_cols_(std::clamp<int>(cols, 2, kMaxModelCols)),
        filter_(*this, vt_rows_, vt_cols_),
        scrollback_max_(scrollback) {
    vt_ = vterm_new(vt_rows_, vt_cols_);
    if (!vt_) throw std::bad_alloc();
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(vt_, &discard_output, nullptr);
    screen_ = vterm_obtain_screen(vt_);
    state_ = vterm_obtain_state(vt_);
    static const VTermScreenCallbacks callbacks = {
        &on_damage, &on_moverect, &on_movecursor, &on_settermprop, nullptr, nullptr,
        &on_sb_pushline, &on_sb_popline,
    };
    vterm_screen_set_callbacks(screen_, &callbacks, this);
    vterm_screen_set_damage_merge(screen_, VTERM_DAMAGE_CELL);
    vterm_screen_enable_altscreen(screen_, 1);
    resize_wrap_flags();
    vterm_screen_reset(screen_, 1);
    vterm_state_get_default_colors(state_, &default_fg_, &default_bg_);
  }

  ~VtermScreenModel() override { vterm_free(vt_); }

  void feed(std::string_view bytes) override { filter_.feed(bytes); }

  void resize(std::uint16_t rows, std::uint16_t cols) override {
    logical_rows_ = rows;
    logical_cols_ = cols;
    // A zero size keeps the content: the emulator keeps its last size.
    if (rows == 0 || cols == 0) return;
    int r = std::min<int>(rows, kMaxModelRows), c = std::clamp<int>(cols, 2, kMaxModelCols);
    if (r == vt_rows_ && c == vt_cols_) return;
    vterm_set_size(vt_, r, c);
    vt_rows_ = r;
    vt_cols_ = c;
    filter_.set_size(r, c);
    resize_wrap_flags();
    // 0.1.4 leaves the cursor and the margins out of range after a shrink.
    VTermPos pos;
    vterm_state_get_cursorpos(state_, &pos);
    pos.row = std::clamp(pos.row, 0, r - 1);
    pos.col = std::clamp(pos.col, 0, c - 1);
    std::string fix = "\x1b[r\x1b[s\x1b[" + std::to_string(pos.row + 1) + ";" +
                      std::to_string(pos.col + 1) + "H";
    vterm_input_write(vt_, fix.data(), fix.size());
    filter_.reset_scroll_region();
  }

  CursorPos cursor() const override {
    VTermPos pos;
    vterm_state_get_cursorpos(state_, &pos);
    return {std::clamp(pos.row, 0, vt_rows_ - 1), std::clamp(pos.col, 0, vt_cols_ - 1)};
  }

  bool alt_screen() const override { return alt_; }
  bool cursor_hidden() const override { return !cursor_visible_; }
  void reset_view() override {}

  std::string formatted_state() override;

  ScreenSnapshot snapshot();

 private:
  // ---- VtFilter::Sink ----
  void emit(std::string_view bytes) override { vterm_input_write(vt_, bytes.data(), bytes.size()); }
  void clear_scrollback() override { scrollback_.clear(); }

  void resize_wrap_flags() {
    for (auto& f : wrap_) f.assign(static_cast<std::size_t>(vt_rows_), 0);
    pending_row_ = -1;
  }

  // ---- libvterm callbacks; they run inside vterm_input_write and
  // vterm_set_size and must not call back into the library's input. ----
  static void discard_output(const char*, std::size_t, void*) {}

  static int on_damage(VTermRect r, void* user) {
    auto* self = static_cast<VtermScreenModel*>(user);
    self->damage(r);
    return 1;
  }
  static int on_moverect(VTermRect dest, VTermRect src, void* user) {
    static_cast<VtermScreenModel*>(user)->moverect(dest, src);
    return 1;
  }
  static int on_movecursor(VTermPos pos, VTermPos, int, void* user) {
    static_cast<VtermScreenModel*>(user)->movecursor(pos);
    return 1;
  }
  static int on_settermprop(VTermProp prop, VTermValue* val, void* user) {
    auto* self = static_cast<VtermScreenModel*>(user);
    if (prop == VTERM_PROP_CURSORVISIBLE) self->cursor_visible_ = val->boolean != 0;
    if (prop == VTERM_PROP_ALTSCREEN) {
      bool alt = val->boolean != 0;
      if (alt && !self->alt_) std::fill(self->wrap_[1].begin(), self->wrap_[1].end(), 0);
      self->alt_ = alt;
      self->pending_row_ = -1;
    }
    return 1;
  }
  static int on_sb_pushline(int cols, const VTermScreenCell* cells, void* user) {
    auto* self = static_cast<VtermScreenModel*>(user);
    if (self->scrollback_max_ == 0) return 1;
    std::string row;
    if (self->scrollback_.size() >= self->scrollback_max_) {
      row = std::move(self->scrollback_.front());
      self->scrollback_.pop_front();
    }
    encode_row(cols, cells, row);
    self->scrollback_.push_back(std::move(row));
    return 1;
  }
  static int on_sb_popline(int cols, VTermScreenCell* cells, void* user) {
    auto* self = static_cast<VtermScreenModel*>(user);
    if (self->scrollback_.empty()) return 0;
    Pen blank{};
    blank.fg = self->default_fg_;
    blank.bg = self->default_bg_;
    decode_row(self->scrollback_.back(), cols, cells, blank);
    self->scrollback_.pop_back();
    return 1;
  }

  // Wrap flags: a glyph at column 0 of row r+1 right after a glyph that
  // ended at the last column of row r (or a wide glyph after one that ended
  // a column short), with no cursor move between, is an autowrap.
  void damage(VTermRect r) {
    auto& flags = wrap_[alt_ ? 1 : 0];
    int h = r.end_row - r.start_row, w = r.end_col - r.start_col;
    if (h == 1 && (w == 1 || w == 2)) {
      // Only glyphs at the row's edges matter; reading a cell costs more
      // than the rest of this tracker, so leave the others unread.
      if (r.start_col != 0 && r.end_col < vt_cols_ - 1) {
        pending_row_ = -1;
        return;
      }
      VTermScreenCell cell;
      VTermPos p{r.start_row, r.start_col};
      if (vterm_screen_get_cell(screen_, p, &cell) && cell.chars[0] != 0 &&
          cell.chars[0] != kRightHalf) {
        int row = r.start_row;
        if (r.start_col == 0 && pending_row_ >= 0 && pending_row_ == row - 1 &&
            (!pending_short_ || w == 2) && row < static_cast<int>(flags.size())) {
          flags[row] = 1;
        }
        if (r.end_col == vt_cols_) {
          pending_row_ = row;
          pending_short_ = false;
        } else if (r.end_col == vt_cols_ - 1) {
          pending_row_ = row;
          pending_short_ = true;
        } else {
          pending_row_ = -1;
        }
        return;
      }
    }
    if (r.start_col == 0 && r.end_col == vt_cols_) {
      for (int row = std::max(r.start_row, 0); row < std::min<int>(r.end_row, flags.size()); ++row)
        flags[row] = 0;
    }
  }

  void moverect(VTermRect dest, VTermRect src) {
    if (src.start_col != 0 || src.end_col != vt_cols_) return;
    auto& flags = wrap_[alt_ ? 1 : 0];
    int n = src.end_row - src.start_row;
    std::vector<std::uint8_t> moved(static_cast<std::size_t>(std::max(n, 0)), 0);
    for (int i = 0; i < n; ++i) {
      int row = src.start_row + i;
      if (row >= 0 && row < static_cast<int>(flags.size())) moved[i] = flags[row];
    }
    for (int i = 0; i < n; ++i) {
      int row = dest.start_row + i;
      if (row >= 0 && row < static_cast<int>(flags.size())) flags[row] = moved[i];
    }
    if (pending_row_ >= src.start_row && pending_row_ < src.end_row)
      pending_row_ += dest.start_row - src.start_row;
  }

  void movecursor(VTermPos pos) {
    if (pending_row_ >= 0 && pos.row == pending_row_ && pos.col == vt_cols_ - 1) return;
    pending_row_ = -1;
  }

  Pen current_pen() const {
    Pen p{};
    VTermValue v;
    vterm_state_get_penattr(state_, VTERM_ATTR_BOLD, &v);
    p.attrs.bold = v.boolean ? 1 : 0;
    vterm_state_get_penattr(state_, VTERM_ATTR_UNDERLINE, &v);
    p.attrs.underline = static_cast<unsigned>(v.number) & 3;
    vterm_state_get_penattr(state_, VTERM_ATTR_ITALIC, &v);
    p.attrs.italic = v.boolean ? 1 : 0;
    vterm_state_get_penattr(state_, VTERM_ATTR_BLINK, &v);
    p.attrs.blink = v.boolean ? 1 : 0;
    vterm_state_get_penattr(state_, VTERM_ATTR_REVERSE, &v);
    p.attrs.reverse = v.boolean ? 1 : 0;
    vterm_state_get_penattr(state_, VTERM_ATTR_STRIKE, &v);
    p.attrs.strike = v.boolean ? 1 : 0;
    vterm_state_get_penattr(state_, VTERM_ATTR_FONT, &v);
    p.attrs.font = static_cast<unsigned>(v.number) & 15;
    vterm_state_get_penattr(state_, VTERM_ATTR_FOREGROUND, &v);
    p.fg = v.color;
    vterm_state_get_penattr(state_, VTERM_ATTR_BACKGROUND, &v);
    p.bg = v.color;
    return p;
  }

  void render_rows(std::string& out);

  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  VTermState* state_ = nullptr;
  std::uint16_t logical_rows_;
  std::uint16_t logical_cols_;
  int vt_rows_;
  int vt_cols_;
  VtFilter filter_;
  VTermColor default_fg_{};
  VTermColor default_bg_{};
  bool alt_ = false;
  bool cursor_visible_ = true;
  std::array<std::vector<std::uint8_t>, 2> wrap_;  // per row, primary and alternate
  int pending_row_ = -1;
  bool pending_short_ = false;
  std::deque<std::string> scrollback_;
  std::size_t scrollback_max_;
};

void VtermScreenModel::render_rows(std::string& out) {
  const int rows = std::min<int>(vt_rows_, logical_rows_);
  const int cols = std::min<int>(vt_cols_, logical_cols_);
  if (rows <= 0 || cols <= 0) return;
  const auto& flags = wrap_[alt_ ? 1 : 0];

  struct Cell {
    enum Kind { kBlank, kErased, kGlyph } kind = kBlank;
    int width = 1;
    VTermScreenCell raw{};
  };
  std::vector<Cell> cells(static_cast<std::size_t>(cols));
  Pen pen{};
  pen.fg = default_fg_;
  pen.bg = default_bg_;
  int prev_drawn = -1;
  bool prev_at_end = false;    // last row ended with a glyph in the last column
  bool prev_one_short = false;  // ... or one column short of it

  for (int r = 0; r < rows; ++r) {
    int last = -1;
    for (int c = 0; c < cols; ++c) {
      Cell& cell = cells[c];
      vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell.raw);
      const auto& raw = cell.raw;
      cell.width = 1;
      if (raw.chars[0] == kRightHalf) {
        bool covered = c > 0 && cells[c - 1].kind == Cell::kGlyph && cells[c - 1].width == 2;
        cell.kind = covered ? Cell::kBlank : Cell::kErased;
        if (covered) continue;
      } else if (raw.chars[0] == 0) {
        cell.kind = Cell::kErased;
      } else if ((raw.width == 1 && char_width(raw.chars[0]) == 2) ||
                 (raw.width == 2 && c + 1 >= cols)) {
        cell.kind = Cell::kErased;  // half of an overwritten or cut wide char
      } else {
        cell.kind = Cell::kGlyph;
        // A narrow char written over the left half of a wide one reads as
        // wide; the stale right half beside it is drawn as erased.
        cell.width = raw.width == 2 && char_width(raw.chars[0]) == 2 ? 2 : 1;
      }
      if (cell.kind == Cell::kErased && blank_looks_default(pen_of(raw))) cell.kind = Cell::kBlank;
      if (cell.kind != Cell::kBlank) last = c;
    }
    if (last < 0) {
      prev_drawn = -1;
      continue;
    }
    bool continued = flags.size() > static_cast<std::size_t>(r) && flags[r] && prev_drawn == r - 1 &&
                     cells[0].kind == Cell::kGlyph &&
                     (prev_at_end || (prev_one_short && cells[0].width == 2));
    int col = 0;
    if (!continued) out += "\x1b[" + std::to_string(r + 1) + "H";
    bool ended_glyph = false;
    for (int c = 0; c <= last;) {
      Cell& cell = cells[c];
      if (cell.kind == Cell::kBlank) {
        ++c;
        continue;
      }
      Pen p = pen_of(cell.raw);
      if (!pen_equal(p, pen)) {  // `pen` starts as the client's after ESC[m
        out += sgr(p);
        pen = p;
      }
      if (col != c) out += csi(c + 1, 'G');
      if (cell.kind == Cell::kErased) {
        int n = 1;
        while (c + n <= last && cells[c + n].kind == Cell::kErased && pen_equal(pen_of(cells[c + n].raw), p))
          ++n;
        out += csi(n, 'X');
        col = c;
        c += n;
        ended_glyph = false;
        continue;
      }
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.raw.chars[i]; ++i)
        base::append_rune(out, static_cast<char32_t>(cell.raw.chars[i]));
      col = c + cell.width;
      if (risky_width(cell.raw) && col < cols) out += csi(col + 1, 'G');
      c += cell.width;
      ended_glyph = true;
    }
    prev_drawn = r;
    prev_at_end = ended_glyph && col == cols;
    prev_one_short = ended_glyph && col == cols - 1;
  }
}

std::string VtermScreenModel::formatted_state() {
  const TrackedModes& m = filter_.modes();
  std::string out;
  out.reserve(4096);
  out += cursor_visible_ ? "\x1b[?25h" : "\x1b[?25l";
  out += "\x1b[m\x1b[H\x1b[J\x1b[?7h";
  render_rows(out);
  CursorPos c = cursor();
  out += "\x1b[" + std::to_string(c.row + 1) + ";" + std::to_string(c.col + 1) + "H";
  out += sgr(current_pen());
  out += m.keypad_application ? "\x1b=" : "\x1b>";
  out += m.cursor_keys_application ? "\x1b[?1h" : "\x1b[?1l";
  out += m.bracketed_paste ? "\x1b[?2004h" : "\x1b[?2004l";
  out += m.mouse_mode ? "\x1b[?" + std::to_string(m.mouse_mode) + "h" : std::string("\x1b[?1000l");
  if (m.mouse_encoding) out += "\x1b[?" + std::to_string(m.mouse_encoding) + "h";
  if (m.focus_events) out += "\x1b[?1004h";
  if (!m.autowrap) out += "\x1b[?7l";
  if (m.scroll_bottom >= 0)
    out += "\x1b[" + std::to_string(m.scroll_top + 1) + ";" + std::to_string(m.scroll_bottom) + "r";
  // With a top margin the final cursor move would land relative to it.
  if (m.origin && m.scroll_top == 0) out += "\x1b[?6h";
  return out;
}

std::string describe_color(const VTermColor& c, bool fg) {
  if (fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return "d";
  if (VTERM_COLOR_IS_INDEXED(&c)) return std::string("i").append(std::to_string(c.indexed.idx));
  return std::string("r").append(std::to_string(c.rgb.red)) + "," + std::to_string(c.rgb.green) + "," +
         std::to_string(c.rgb.blue);
}

ScreenSnapshot VtermScreenModel::snapshot() {
  ScreenSnapshot s;
  // What a terminal of the logical size shows: a one-column terminal does
  // not show the emulator's second column.
  s.rows = logical_rows_ ? std::min<int>(vt_rows_, logical_rows_) : vt_rows_;
  s.cols = logical_cols_ ? std::min<int>(vt_cols_, logical_cols_) : vt_cols_;
  for (int r = 0; r < s.rows; ++r) {
    std::string line;
    for (int c = 0; c < s.cols; ++c) {
      VTermScreenCell cell;
      vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell);
      Pen p = pen_of(cell);
      bool erased = cell.chars[0] == 0 ||
                    (cell.chars[0] == kRightHalf &&
                     !(c > 0 && [&] {
                       VTermScreenCell left;
                       vterm_screen_get_cell(screen_, VTermPos{r, c - 1}, &left);
                       return left.width == 2 && left.chars[0] != 0 && left.chars[0] != kRightHalf &&
                              char_width(left.chars[0]) == 2;
                     }())) ||
                    (cell.chars[0] != kRightHalf && cell.width == 1 && char_width(cell.chars[0]) == 2) ||
                    (cell.chars[0] != kRightHalf && cell.width == 2 && c + 1 >= s.cols);
      if (!erased && cell.width == 2 && char_width(cell.chars[0]) != 2) cell.width = 1;
      if (cell.chars[0] == kRightHalf && !erased) {
        line += "|>";
        continue;
      }
      if (erased) {
        if (blank_looks_default(p)) {
          line += "|_";
        } else {
          line += "|_bg" + describe_color(p.bg, false) + (p.attrs.reverse ? "R" : "");
        }
        continue;
      }
      line += "|";
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i)
        base::append_rune(line, static_cast<char32_t>(cell.chars[i]));
      (line += 'w') += std::to_string(static_cast<int>(cell.width));
      line += sgr(p).substr(2);
      line += describe_color(p.fg, true) + "/" + describe_color(p.bg, false);
    }
    s.lines.push_back(std::move(line));
    s.wrapped.push_back(wrap_[alt_ ? 1 : 0][static_cast<std::size_t>(r)] != 0);
  }
  s.cursor = cursor();
  s.alt_screen = alt_;
  s.cursor_hidden = !cursor_visible_;
  s.pen = sgr(current_pen());
  s.modes = filter_.modes();
  s.scrollback_lines = scrollback_.size();
  return s;
}

}  // namespace

bool ScreenSnapshot::same_screen(const ScreenSnapshot& o, std::string* why,
                                 bool compare_wraps) const {
  auto fail = [&](std::string what) {
    if (why) *why = std::move(what);
    return false;
  };
  if (rows != o.rows || cols != o.cols) return fail("size");
  for (int r = 0; r < rows; ++r) {
    if (lines[r] != o.lines[r]) return fail("row " + std::to_string(r) + ":\n  " + lines[r] + "\n  " + o.lines[r]);
  }
  // Row 0's flag continues a line that scrolled away; a repaint cannot draw it.
  for (int r = 1; compare_wraps && r < rows; ++r) {
    if (wrapped[r] != o.wrapped[r]) return fail("wrap flag of row " + std::to_string(r));
  }
  if (cursor.row != o.cursor.row || cursor.col != o.cursor.col) return fail("cursor");
  if (alt_screen != o.alt_screen) return fail("alternate screen");
  if (cursor_hidden != o.cursor_hidden) return fail("cursor visibility");
  if (pen != o.pen) return fail("pen " + pen + " vs " + o.pen);
  TrackedModes a = modes, b = o.modes;
  // Origin mode is not repainted under a top margin (see formatted_state).
  if (a.scroll_top > 0) a.origin = b.origin;
  if (!(a == b)) return fail("modes");
  return true;
}

ScreenSnapshot snapshot_of(ScreenModel& model) {
  return dynamic_cast<VtermScreenModel&>(model).snapshot();
}

std::unique_ptr<ScreenModel> make_screen_model(std::uint16_t rows, std::uint16_t cols,
                                               std::size_t scrollback_lines) {
  return std::make_unique<VtermScreenModel>(rows, cols, scrollback_lines);
}

}  // namespace tavrin::sessionhost
