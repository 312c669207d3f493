// The screen model: libvterm 0.1.4's parser and state machine, behind
// VtFilter, drawing into our own cell grid (screen_grid.h) through the
// state layer's callbacks. The library's screen layer is not used: it
// moves the whole buffer for every scrolled line and copies lines out cell
// by cell for the scrollback.
//
// Besides the filter, the library needs: a size of at least 1 row x 2
// columns, a margin and cursor fix-up after each resize, writes of at most
// 4 KiB, and its own answers discarded (the session host answers queries
// itself). Line-wrap flags are ours: 0.1.4's line info has none, so an
// autowrap is recognised from the order of glyph and cursor callbacks.

#include <vterm.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "internal/base/text.h"
#include "internal/sessionhost/screen_grid.h"
#include "internal/sessionhost/screen_model.h"
#include "internal/sessionhost/screen_snapshot.h"
#include "internal/sessionhost/unicode_width.h"
#include "internal/sessionhost/vt_filter.h"

namespace tavrin::sessionhost {
namespace {

// A huge terminal is followed in its top-left part, so that both screens
// stay a bounded allocation.
constexpr int kMaxModelRows = 1000;
constexpr int kMaxModelCols = 1000;

std::uint32_t pack_color(const VTermColor& c, bool fg) {
  if (fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return 0;
  if (VTERM_COLOR_IS_INDEXED(&c)) return kColorIndexed | c.indexed.idx;
  return kColorRgb | (std::uint32_t{c.rgb.red} << 16) | (std::uint32_t{c.rgb.green} << 8) |
         c.rgb.blue;
}

void set_bit(std::uint16_t& attrs, std::uint16_t bit, bool on) {
  attrs = static_cast<std::uint16_t>(on ? attrs | bit : attrs & ~bit);
}

void set_field(std::uint16_t& attrs, int shift, unsigned mask, unsigned value) {
  attrs = static_cast<std::uint16_t>((attrs & ~(mask << shift)) | ((value & mask) << shift));
}

unsigned underline_of(const Pen& p) { return (p.attrs >> kAttrUnderlineShift) & 7u; }
unsigned font_of(const Pen& p) { return (p.attrs >> kAttrFontShift) & 15u; }

void append_color(std::string& s, std::uint32_t c, bool fg) {
  std::uint32_t tag = c & kColorTagMask;
  if (tag == 0) return;
  if (tag == kColorIndexed) {
    int i = static_cast<int>(c & 0xff);
    if (i < 8) {
      (s += ';') += std::to_string((fg ? 30 : 40) + i);
    } else if (i < 16) {
      (s += ';') += std::to_string((fg ? 90 : 100) + i - 8);
    } else {
      s += (fg ? ";38;5;" : ";48;5;") + std::to_string(i);
    }
    return;
  }
  s += (fg ? ";38;2;" : ";48;2;") + std::to_string((c >> 16) & 0xff) + ";" +
       std::to_string((c >> 8) & 0xff) + ";" + std::to_string(c & 0xff);
}

// Underline colours and hyperlinks are few: each distinct pair is one
// entry, named by a pen's one-byte style. When all are taken, the entries
// that the shown screens and the pen no longer name are taken again (the
// scrollback's cells lose theirs); when all are shown, a new pair is not
// held (its cells get neither).
class StyleTable {
 public:
  struct Entry {
    std::uint32_t underline_color = 0;
    std::string link;
  };
  static constexpr std::size_t kEntries = 256;  // entry 0 is "none"

  StyleTable() : entries_(1) {}
  const Entry& at(std::uint8_t style) const { return entries_[style]; }
  // Cells were cleared: the next miss looks for free entries again.
  void cells_cleared() { misses_ = 0; }

  // The style of the pair; `in_use` marks the styles still needed and lets
  // go of the others (called only when no entry is free).
  template <typename InUse>
  std::uint8_t find_or_add(std::uint32_t color, const std::string& link, InUse in_use) {
    if (color == 0 && link.empty()) return 0;
    for (std::size_t i = 1; i < entries_.size(); ++i) {
      if (live_[i] && entries_[i].underline_color == color && entries_[i].link == link)
        return static_cast<std::uint8_t>(i);
    }
    std::size_t slot = 0;
    if (entries_.size() < kEntries) {
      slot = entries_.size();
      entries_.emplace_back();
    } else {
      if (free_.empty() && misses_-- == 0) {
        std::array<bool, kEntries> used{};
        in_use(used);
        for (std::size_t i = 1; i < kEntries; ++i)
          if (!used[i]) free_.push_back(static_cast<std::uint8_t>(i));
        for (std::size_t i = 1; i < kEntries; ++i) live_[i] = used[i];
        // Nothing to take: try again only after some more misses.
        misses_ = free_.empty() ? 64 : 0;
      }
      if (free_.empty()) return 0;
      slot = free_.back();
      free_.pop_back();
    }
    entries_[slot] = {color, link};
    live_[slot] = true;
    return static_cast<std::uint8_t>(slot);
  }

 private:
  std::vector<Entry> entries_;
  std::array<bool, kEntries> live_{};
  std::vector<std::uint8_t> free_;
  unsigned misses_ = 0;
};

std::string sgr(const Pen& p, const StyleTable& styles) {
  std::string s = "\x1b[0";
  if (p.attrs & kAttrBold) s += ";1";
  if (p.attrs & kAttrFaint) s += ";2";
  if (p.attrs & kAttrItalic) s += ";3";
  switch (underline_of(p)) {
    case 1:
      s += ";4";
      break;
    case 2:
      s += ";21";
      break;
    case 3:
      s += ";4:3";
      break;
    case 4:
      s += ";4:4";
      break;
    case 5:
      s += ";4:5";
      break;
    default:
      break;
  }
  if (p.attrs & kAttrBlink) s += ";5";
  if (p.attrs & kAttrReverse) s += ";7";
  if (p.attrs & kAttrConceal) s += ";8";
  if (p.attrs & kAttrStrike) s += ";9";
  if (unsigned f = font_of(p)) (s += ';') += std::to_string(10 + f);
  if (p.attrs & kAttrOverline) s += ";53";
  append_color(s, p.fg, true);
  append_color(s, p.bg, false);
  if (std::uint32_t ul = styles.at(p.style).underline_color) {
    // The semicolon forms, which every terminal reads alike.
    if ((ul & kColorTagMask) == kColorIndexed) {
      s += ";58;5;" + std::to_string(ul & 0xff);
    } else {
      s += ";58;2;" + std::to_string((ul >> 16) & 0xff) + ";" + std::to_string((ul >> 8) & 0xff) +
           ";" + std::to_string(ul & 0xff);
    }
  }
  s += "m";
  return s;
}

// OSC 8: opens the link ("params;uri"), or closes the open one when empty.
std::string osc8(const std::string& link) {
  return "\x1b]8;" + (link.empty() ? std::string(";") : link) + "\x1b\\";
}

std::string describe_color(std::uint32_t c) {
  std::uint32_t tag = c & kColorTagMask;
  if (tag == 0) return "d";
  std::string out(1, tag == kColorIndexed ? 'i' : 'r');
  if (tag == kColorIndexed) return out += std::to_string(c & 0xff);
  return out += std::to_string((c >> 16) & 0xff) + "," + std::to_string((c >> 8) & 0xff) + "," +
                std::to_string(c & 0xff);
}

// An erased cell shows only its background and reverse attribute.
bool blank_looks_default(const Pen& p) { return p.bg == 0 && !(p.attrs & kAttrReverse); }

std::string csi(int n, char final) { return "\x1b[" + std::to_string(n) + final; }

// One cell as a terminal shows it.
struct CellView {
  std::uint32_t chars[kMaxCharsPerCell] = {};
  int count = 0;  // code points; 0 when erased
  bool right_half = false;
  int width = 1;  // 2 when the next cell is a right half
  Pen pen;
};

// Cells whose width terminals disagree on; the renderer re-anchors after them.
bool risky_width(const CellView& c) {
  if (c.count == 0) return false;
  if (c.chars[0] >= 0x1f000) return true;
  return std::find(c.chars, c.chars + c.count, 0xfe0fu) != c.chars + c.count;
}

class GridScreenModel final : public ScreenModel, private VtFilter::Sink {
 public:
  GridScreenModel(std::uint16_t rows, std::uint16_t cols, std::size_t scrollback, bool draw_text)
      : draw_text_(draw_text),
        logical_rows_(rows),
        logical_cols_(cols),
        vt_rows_(std::clamp<int>(rows, 1, kMaxModelRows)),
        vt_cols_(std::clamp<int>(cols, 2, kMaxModelCols)),
        filter_(*this, vt_rows_, vt_cols_),
        scrollback_(scrollback) {
    primary_.init(vt_rows_, vt_cols_);
    vt_ = vterm_new(vt_rows_, vt_cols_);
    if (!vt_) throw std::bad_alloc();
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(vt_, &discard_output, nullptr);
    state_ = vterm_obtain_state(vt_);
    static const VTermStateCallbacks callbacks = {
        &on_putglyph,   &on_movecursor,  &on_scrollrect, &on_moverect, &on_erase,       nullptr,
        &on_setpenattr, &on_settermprop, nullptr,        &on_resize,   &on_setlineinfo,
    };
    vterm_state_set_callbacks(state_, &callbacks, this);
    vterm_state_reset(state_, 1);
  }

  ~GridScreenModel() override { vterm_free(vt_); }

  void feed(std::string_view bytes) override { filter_.feed(bytes); }

  void resize(std::uint16_t rows, std::uint16_t cols) override {
    logical_rows_ = rows;
    logical_cols_ = cols;
    // A zero size keeps the content: the emulator keeps its last size.
    if (rows == 0 || cols == 0) return;
    int r = std::min<int>(rows, kMaxModelRows), c = std::clamp<int>(cols, 2, kMaxModelCols);
    if (r == vt_rows_ && c == vt_cols_) return;
    vterm_set_size(vt_, r, c);  // on_resize reshapes the grids
    filter_.set_size(r, c);
    // 0.1.4 leaves the margins out of range after a shrink; resetting them
    // homes the cursor, so put it back.
    CursorPos pos = cursor();
    std::string fix =
        "\x1b[r\x1b[s\x1b[" + std::to_string(pos.row + 1) + ";" + std::to_string(pos.col + 1) + "H";
    vterm_input_write(vt_, fix.data(), fix.size());
    filter_.cursor_saved();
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

  ScreenSnapshot snapshot() const;

 private:
  // ---- VtFilter::Sink ----
  void emit(std::string_view bytes, std::span<const TextRun> plain_runs) override {
    std::size_t done = 0;
    if (draw_text_) {
      for (const TextRun& run : plain_runs) {
        if (run.length < kMinDrawnRun) continue;
        write(bytes.substr(done, run.offset - done));
        done = run.offset + draw_text(bytes.substr(run.offset, run.length));
      }
    }
    write(bytes.substr(done));
  }

  void clear_scrollback() override {
    scrollback_.clear();
    styles_.cells_cleared();
  }

  void pen_extras(const PenExtras& x) override {
    set_bit(pen_.attrs, kAttrFaint, x.faint);
    set_bit(pen_.attrs, kAttrConceal, x.conceal);
    set_bit(pen_.attrs, kAttrOverline, x.overline);
    underline_style_ = x.underline_style;
    apply_underline();
    pen_.style = styles_.find_or_add(x.underline_color, x.link, [&](auto& used) {
      // The shown screens and the pen keep theirs; the scrollback, never
      // drawn, gives up the others.
      used[pen_.style] = true;
      auto mark = [&](const Line& l) {
        for (const Cell& c : l.cells) used[c.style] = true;
      };
      for (int r = 0; r < primary_.rows(); ++r) mark(primary_.line(r));
      for (int r = 0; !alt_grid_.empty() && r < alt_grid_.rows(); ++r) mark(alt_grid_.line(r));
      for (std::size_t i = 0; i < scrollback_.size(); ++i) {
        for (Cell& c : scrollback_.at(i).cells)
          if (!used[c.style]) c.style = 0;
      }
    });
  }

  // Dotted and dashed underlines reach the library as a single one.
  void apply_underline() {
    unsigned u = library_underline_;
    if (u == 1 && underline_style_ != 0) u = underline_style_;
    set_field(pen_.attrs, kAttrUnderlineShift, 7u, u);
  }

  void write(std::string_view bytes) {
    if (!bytes.empty()) vterm_input_write(vt_, bytes.data(), bytes.size());
  }

  // Plain text, cell by cell, is where the emulator spends its time. Of a
  // run the filter marked plain, the emulator draws the first character of
  // each row stretch (which settles a pending wrap) and the last one (which
  // sets the next pending wrap and the cell that combining marks join);
  // the characters between, which can neither wrap nor scroll, are written
  // here, and the cursor is moved past them. Returns how much of t was
  // handled: the rest (at least the last character) goes to the emulator
  // with the bytes after it, so that combining marks after the run join it
  // there as they would in one write.
  std::size_t draw_text(std::string_view t) {
    std::size_t i = 0;
    while (t.size() - i > 2) {
      const std::uint64_t before = glyph_count_;
      write(t.substr(i++, 1));
      if (glyph_count_ != before + 1 || last_glyph_.ch != static_cast<unsigned char>(t[i - 1]) ||
          last_glyph_.width != 1 || last_glyph_.dwl)
        break;
      VTermPos pos;
      vterm_state_get_cursorpos(state_, &pos);
      // At the last column the next character wraps: the emulator's turn.
      if (pos.row != last_glyph_.row || pos.col != last_glyph_.col + 1 || !inside(pos.row, pos.col))
        continue;
      const int n = std::min<int>(static_cast<int>(t.size() - i) - 1, vt_cols_ - 1 - pos.col);
      if (n <= 0) continue;
      Line& line = active().line(pos.row);
      Cell cell = erased_cell(pen_);
      cell.style = pen_.style;
      cell.flags = last_glyph_.protected_cell ? kCellProtected : 0;
      Cell* out = line.cells.data() + pos.col;
      for (int k = 0; k < n; ++k) {
        cell.ch = static_cast<unsigned char>(t[i + static_cast<std::size_t>(k)]);
        out[k] = cell;
      }
      i += static_cast<std::size_t>(n);
      track_glyph(line, pos.row, pos.col + n - 1, pos.col + n);
      char cha[16];
      int len = std::snprintf(cha, sizeof cha, "\x1b[%dG", pos.col + n + 1);
      write(std::string_view(cha, static_cast<std::size_t>(len)));
    }
    return i;
  }

  Grid& active() { return alt_ ? alt_grid_ : primary_; }
  const Grid& active() const { return alt_ ? alt_grid_ : primary_; }

  // The cell at (line, c) as libvterm's screen layer would report it: a
  // wide character is one whose next cell is a right half.
  CellView view(const Line& line, int c) const {
    CellView v;
    const Cell& cell = line.cells[static_cast<std::size_t>(c)];
    v.pen = cell.pen();
    if (global_reverse_) v.pen.attrs ^= kAttrReverse;
    if (cell.ch == kRightHalf) {
      v.right_half = true;
    } else {
      v.count = line.chars(c, v.chars);
    }
    if (c + 1 < vt_cols_ && line.cells[static_cast<std::size_t>(c) + 1].ch == kRightHalf)
      v.width = 2;
    return v;
  }

  // ---- libvterm state callbacks; they run inside vterm_input_write and
  // vterm_set_size and must not call back into the library's input. ----
  static void discard_output(const char*, std::size_t, void*) {}

  static GridScreenModel& self(void* user) { return *static_cast<GridScreenModel*>(user); }

  static int on_putglyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
    self(user).put_glyph(*info, pos);
    return 1;
  }
  static int on_movecursor(VTermPos pos, VTermPos, int, void* user) {
    auto& m = self(user);
    if (m.pending_row_ >= 0 && pos.row == m.pending_row_ && pos.col == m.pending_col_) return 1;
    m.pending_row_ = -1;
    return 1;
  }
  static int on_scrollrect(VTermRect rect, int downward, int rightward, void* user) {
    self(user).scroll_rect(rect, downward, rightward);
    return 1;
  }
  static int on_moverect(VTermRect dest, VTermRect src, void* user) {
    self(user).move_rect(dest, src);
    return 1;
  }
  static int on_erase(VTermRect rect, int selective, void* user) {
    self(user).erase_rect(rect, selective != 0);
    return 1;
  }
  static int on_setpenattr(VTermAttr attr, VTermValue* val, void* user) {
    self(user).set_pen_attr(attr, *val);
    return 1;
  }
  static int on_settermprop(VTermProp prop, VTermValue* val, void* user) {
    auto& m = self(user);
    switch (prop) {
      case VTERM_PROP_CURSORVISIBLE:
        m.cursor_visible_ = val->boolean != 0;
        break;
      case VTERM_PROP_REVERSE:
        m.global_reverse_ = val->boolean != 0;
        break;
      case VTERM_PROP_ALTSCREEN:
        // Allocated on first use; the library erases it on every entry.
        if (val->boolean && m.alt_grid_.empty()) m.alt_grid_.init(m.vt_rows_, m.vt_cols_);
        if (val->boolean && !m.alt_) m.primary_row_ = m.cursor().row;
        m.alt_ = val->boolean != 0;
        m.pending_row_ = -1;
        break;
      default:
        break;
    }
    return 1;
  }
  // Accepting the change is what makes the library keep a double-width
  // line (which then wraps at half the width); the half it no longer shows
  // is erased.
  static int on_setlineinfo(int row, const VTermLineInfo* now, const VTermLineInfo* before,
                            void* user) {
    auto& m = self(user);
    bool changed =
        now->doublewidth != before->doublewidth || now->doubleheight != before->doubleheight;
    if (changed && now->doublewidth && row >= 0 && row < m.vt_rows_) {
      Line& line = m.active().line(row);
      std::fill(line.cells.begin() + m.vt_cols_ / 2, line.cells.end(), erased_cell(m.pen_));
    }
    return 1;
  }
  static int on_resize(int rows, int cols, VTermPos* delta, void* user) {
    self(user).resize_grids(rows, cols, *delta);
    return 1;
  }

  bool inside(int row, int col) const {
    return row >= 0 && row < vt_rows_ && col >= 0 && col < vt_cols_;
  }

  void put_glyph(const VTermGlyphInfo& g, VTermPos pos) {
    ++glyph_count_;
    last_glyph_ = {g.chars[0], pos.row, pos.col, g.width, g.dwl != 0, g.protected_cell != 0};
    // Combining marks with no character to join (the cursor moved since)
    // are dropped: as a cell of their own no terminal would show them
    // there, and no repaint could place them. One that autowrapped still
    // began a continued row.
    if (g.width == 0) {
      if (pos.col == 0 && pending_row_ >= 0 && pos.row == pending_row_ + 1 && !pending_short_ &&
          inside(pos.row, 0))
        active().line(pos.row).wrapped = true;
      return;
    }
    if (!inside(pos.row, pos.col)) return;
    Line& line = active().line(pos.row);
    Cell& cell = line.cells[static_cast<std::size_t>(pos.col)];
    cell.ch = g.chars[0];
    cell.set_pen(pen_);
    cell.flags = g.protected_cell ? kCellProtected : 0;
    if (g.chars[0] != 0 && g.chars[1] != 0) {
      int n = 1;
      while (n < kMaxCharsPerCell && g.chars[n] != 0) ++n;
      line.set_extras(pos.col, g.chars + 1, n - 1);
      cell.flags |= kCellExtra;
    }
    for (int k = 1; k < g.width && pos.col + k < vt_cols_; ++k) {
      Cell& half = line.cells[static_cast<std::size_t>(pos.col + k)];
      half.ch = kRightHalf;
      half.flags = cell.flags & kCellProtected;
    }
    track_glyph(line, pos.row, pos.col, pos.col + g.width);
  }

  // Wrap flags: a glyph at column 0 of row r+1 right after a glyph that
  // ended at the last column of row r (or a wide glyph after one that ended
  // a column short), with the cursor not moved away between, is an
  // autowrap.
  void track_glyph(Line& line, int row, int start_col, int end_col) {
    if (start_col != 0 && end_col < vt_cols_ - 1) {
      pending_row_ = -1;
      return;
    }
    if (start_col == 0 && pending_row_ >= 0 && pending_row_ == row - 1 &&
        (!pending_short_ || end_col - start_col == 2))
      line.wrapped = true;
    // The cursor stays on the glyph that filled the row (a pending wrap),
    // or moves to the last column.
    if (end_col == vt_cols_) {
      pending_row_ = row;
      pending_col_ = start_col;
      pending_short_ = false;
    } else if (end_col == vt_cols_ - 1) {
      pending_row_ = row;
      pending_col_ = end_col;
      pending_short_ = true;
    } else {
      pending_row_ = -1;
    }
  }

  // Mirrors the library's own rectangle scroll: more than the area erases
  // it; a full-width vertical scroll rotates lines (a region starting at the
  // top of the primary screen hands its leaving lines to the scrollback);
  // anything else moves cells, then erases what was vacated.
  void scroll_rect(VTermRect rect, int downward, int rightward) {
    styles_.cells_cleared();
    rect.start_row = std::max(rect.start_row, 0);
    rect.end_row = std::min(rect.end_row, vt_rows_);
    rect.start_col = std::max(rect.start_col, 0);
    rect.end_col = std::min(rect.end_col, vt_cols_);
    int h = rect.end_row - rect.start_row, w = rect.end_col - rect.start_col;
    if (h <= 0 || w <= 0) return;
    if (std::abs(downward) >= h || std::abs(rightward) >= w) {
      erase_rect(rect, false);
      return;
    }
    if (rightward == 0 && rect.start_col == 0 && rect.end_col == vt_cols_) {
      if (downward == 0) return;
      Scrollback* sb = (!alt_ && rect.start_row == 0 && downward > 0) ? &scrollback_ : nullptr;
      active().scroll(rect.start_row, rect.end_row, downward, pen_, sb);
      // The pending autowrap row moves with its line.
      int src_start = rect.start_row + std::max(downward, 0);
      int src_end = rect.end_row + std::min(downward, 0);
      if (pending_row_ >= src_start && pending_row_ < src_end) pending_row_ -= downward;
      return;
    }
    VTermRect src = rect, dest = rect;
    if (rightward >= 0) {
      dest.end_col = rect.end_col - rightward;
      src.start_col = rect.start_col + rightward;
    } else {
      dest.start_col = rect.start_col - rightward;
      src.end_col = rect.end_col + rightward;
    }
    if (downward >= 0) {
      dest.end_row = rect.end_row - downward;
      src.start_row = rect.start_row + downward;
    } else {
      dest.start_row = rect.start_row - downward;
      src.end_row = rect.end_row + downward;
    }
    move_rect(dest, src);
    VTermRect vacated = rect;
    if (downward > 0) vacated.start_row = rect.end_row - downward;
    if (downward < 0) vacated.end_row = rect.start_row - downward;
    if (rightward > 0) vacated.start_col = rect.end_col - rightward;
    if (rightward < 0) vacated.end_col = rect.start_col - rightward;
    erase_rect(vacated, false);
  }

  void move_rect(VTermRect dest, VTermRect src) {
    int h = dest.end_row - dest.start_row, w = dest.end_col - dest.start_col;
    if (h <= 0 || w <= 0 || h != src.end_row - src.start_row || w != src.end_col - src.start_col)
      return;
    if (!inside(dest.start_row, dest.start_col) || !inside(dest.end_row - 1, dest.end_col - 1) ||
        !inside(src.start_row, src.start_col) || !inside(src.end_row - 1, src.end_col - 1))
      return;
    Grid& g = active();
    bool downward = dest.start_row > src.start_row;
    for (int i = 0; i < h; ++i) {
      int k = downward ? h - 1 - i : i;
      copy_cells(g.line(dest.start_row + k), dest.start_col, g.line(src.start_row + k),
                 src.start_col, w);
    }
  }

  void erase_rect(VTermRect rect, bool selective) {
    styles_.cells_cleared();
    rect.start_row = std::max(rect.start_row, 0);
    rect.end_row = std::min(rect.end_row, vt_rows_);
    rect.start_col = std::max(rect.start_col, 0);
    rect.end_col = std::min(rect.end_col, vt_cols_);
    int h = rect.end_row - rect.start_row, w = rect.end_col - rect.start_col;
    if (h <= 0 || w <= 0) return;
    // A short erase inside a row ends a pending autowrap like a glyph there.
    if (h == 1 && w <= 2 && rect.start_col != 0 && rect.end_col < vt_cols_ - 1) pending_row_ = -1;
    bool full_width = rect.start_col == 0 && rect.end_col == vt_cols_;
    Grid& g = active();
    const Cell blank = erased_cell(pen_);
    for (int r = rect.start_row; r < rect.end_row; ++r) {
      Line& line = g.line(r);
      if (full_width && !selective) {
        line.clear(vt_cols_, pen_);
        continue;
      }
      for (int c = rect.start_col; c < rect.end_col; ++c) {
        Cell& cell = line.cells[static_cast<std::size_t>(c)];
        if (selective && (cell.flags & kCellProtected)) continue;
        cell = blank;
      }
      if (full_width) line.wrapped = false;
    }
  }

  void set_pen_attr(VTermAttr attr, const VTermValue& v) {
    switch (attr) {
      case VTERM_ATTR_BOLD:
        set_bit(pen_.attrs, kAttrBold, v.boolean);
        break;
      case VTERM_ATTR_UNDERLINE:
        library_underline_ = static_cast<unsigned>(v.number) & 3u;
        apply_underline();
        break;
      case VTERM_ATTR_ITALIC:
        set_bit(pen_.attrs, kAttrItalic, v.boolean);
        break;
      case VTERM_ATTR_BLINK:
        set_bit(pen_.attrs, kAttrBlink, v.boolean);
        break;
      case VTERM_ATTR_REVERSE:
        set_bit(pen_.attrs, kAttrReverse, v.boolean);
        break;
      case VTERM_ATTR_STRIKE:
        set_bit(pen_.attrs, kAttrStrike, v.boolean);
        break;
      case VTERM_ATTR_FONT:
        set_field(pen_.attrs, kAttrFontShift, 15u, static_cast<unsigned>(v.number));
        break;
      case VTERM_ATTR_FOREGROUND:
        pen_.fg = pack_color(v.color, true);
        break;
      case VTERM_ATTR_BACKGROUND:
        pen_.bg = pack_color(v.color, false);
        break;
      default:
        break;
    }
  }

  // Heights change as the window's terminal changes them. Shrinking the
  // primary screen first drops the rows below its cursor, from the bottom
  // (text there included), and only then scrolls top rows into the
  // scrollback, the cursor ending on the last row; behind the alternate
  // screen too, by the primary's own cursor. Growing the shown primary
  // screen brings the newest scrollback lines back on top while its cursor
  // is on the last row, and otherwise adds blank rows below; behind the
  // alternate screen it is padded, so that the cursor the program saved
  // still matches its text. A width change then rewraps the
  // primary screen's soft-wrapped lines, scrollback included, as the
  // window's terminal does. The alternate screen is cut or padded. The
  // cursor follows its text and never leaves the screen.
  void resize_grids(int rows, int cols, VTermPos& delta) {
    const int old_rows = vt_rows_, old_cols = vt_cols_;
    pending_row_ = -1;
    VTermPos cur;
    vterm_state_get_cursorpos(state_, &cur);
    if (rows < old_rows) {
      // Behind the alternate screen the cursor is not the primary's.
      const int cursor_row = std::clamp(alt_ ? primary_row_ : cur.row, 0, old_rows - 1);
      const int dropped = std::min(old_rows - rows, old_rows - 1 - cursor_row);
      const int excess = old_rows - rows - dropped;
      if (excess > 0) {
        primary_.scroll(0, old_rows, excess, Pen{}, &scrollback_);
        if (!alt_) delta.row -= std::min(excess, std::max(cur.row, 0));
        if (alt_) primary_row_ -= std::min(excess, primary_row_);
      }
    }
    primary_.resize(rows, old_cols);
    if (!alt_grid_.empty()) alt_grid_.resize(rows, cols);
    vt_rows_ = rows;
    vt_cols_ = cols;
    if (!alt_ && cur.row == old_rows - 1) {
      for (int k = rows - old_rows; k > 0 && scrollback_.size() > 0; --k) {
        primary_.scroll(0, rows, -1, Pen{}, nullptr);
        scrollback_.pop(primary_.line(0));
        primary_.line(0).fit(old_cols);
        ++delta.row;
      }
    }
    if (cols != old_cols) {
      ReflowBuffer b;
      b.lines = scrollback_.take_all();
      b.ybase = static_cast<int>(b.lines.size());
      for (int r = 0; r < rows; ++r) b.lines.push_back(std::move(primary_.line(r)));
      b.y = std::clamp(alt_ ? primary_row_ : cur.row + delta.row, 0, rows - 1);
      b.max_lines = scrollback_.limit() + static_cast<std::size_t>(rows);
      reflow(b, old_cols, cols, rows);
      for (int i = 0; i < b.ybase; ++i) scrollback_.push(b.lines[static_cast<std::size_t>(i)]);
      primary_.assign(std::vector<Line>(std::make_move_iterator(b.lines.begin() + b.ybase),
                                        std::make_move_iterator(b.lines.end())),
                      cols);
      if (alt_) {
        primary_row_ = b.y;
      } else {
        delta.row = b.y - cur.row;
      }
    }
    primary_.resize(rows, cols);
  }

  void render_rows(std::string& out) const;

  // Runs shorter than this are not worth the emulator's extra calls.
  static constexpr std::uint32_t kMinDrawnRun = 8;

  struct Glyph {
    std::uint32_t ch = 0;
    int row = 0, col = 0, width = 0;
    bool dwl = false, protected_cell = false;
  };

  const bool draw_text_;
  std::uint64_t glyph_count_ = 0;
  Glyph last_glyph_;
  VTerm* vt_ = nullptr;
  VTermState* state_ = nullptr;
  std::uint16_t logical_rows_;
  std::uint16_t logical_cols_;
  int vt_rows_;
  int vt_cols_;
  VtFilter filter_;
  Grid primary_;
  Grid alt_grid_;
  Scrollback scrollback_;
  Pen pen_;
  StyleTable styles_;
  unsigned library_underline_ = 0;    // as the library has it: 0 to 3
  std::uint8_t underline_style_ = 0;  // 4 dotted, 5 dashed, from the filter
  bool alt_ = false;
  int primary_row_ = 0;  // behind the alternate screen: the primary's cursor row
  bool cursor_visible_ = true;
  bool global_reverse_ = false;  // DECSCNM
  int pending_row_ = -1;         // row whose last column a glyph just filled
  bool pending_short_ = false;   // ... or the column before it
  int pending_col_ = 0;          // where the cursor is then
};

void GridScreenModel::render_rows(std::string& out) const {
  const int rows = std::min<int>(vt_rows_, logical_rows_);
  const int cols = std::min<int>(vt_cols_, logical_cols_);
  if (rows <= 0 || cols <= 0) return;
  const Grid& grid = active();

  struct Drawn {
    enum Kind { kBlank, kErased, kGlyph } kind = kBlank;
    int width = 1;
    CellView v;
  };
  std::vector<Drawn> cells(static_cast<std::size_t>(cols));
  Pen pen{};
  std::string link;  // open on the client
  int prev_drawn = -1;
  int prev_col = 0;             // where the drawing of the last row ended
  bool prev_at_end = false;     // last row ended with a glyph in the last column
  bool prev_one_short = false;  // ... or one column short of it
  std::vector<Drawn> prev_cells;
  struct Fixup {
    int row, from, to;
    std::vector<Drawn> cells;
  };
  std::vector<Fixup> fixups;

  for (int r = 0; r < rows; ++r) {
    const Line& line = grid.line(r);
    int last = -1;
    for (int c = 0; c < cols; ++c) {
      Drawn& cell = cells[static_cast<std::size_t>(c)];
      cell.v = view(line, c);
      const CellView& v = cell.v;
      cell.width = 1;
      if (v.right_half) {
        bool covered = c > 0 && cells[c - 1].kind == Drawn::kGlyph && cells[c - 1].width == 2;
        cell.kind = covered ? Drawn::kBlank : Drawn::kErased;
        if (covered) continue;
      } else if (v.count == 0) {
        cell.kind = Drawn::kErased;
      } else if ((v.width == 1 && char_width(v.chars[0]) == 2) || (v.width == 2 && c + 1 >= cols)) {
        cell.kind = Drawn::kErased;  // half of an overwritten or cut wide char
      } else {
        cell.kind = Drawn::kGlyph;
        // A narrow char written over the left half of a wide one reads as
        // wide; the stale right half beside it is drawn as erased.
        cell.width = v.width == 2 && char_width(v.chars[0]) == 2 ? 2 : 1;
      }
      if (cell.kind == Drawn::kErased && blank_looks_default(v.pen)) cell.kind = Drawn::kBlank;
      if (cell.kind != Drawn::kBlank) last = c;
    }
    // Written straight on, the client's own autowrap sets the flag; not for
    // a lone combining mark, which would join the cell before it.
    const bool first_glyph = cells[0].kind == Drawn::kGlyph;
    const bool first_joins = first_glyph && char_width(cells[0].v.chars[0]) == 0;
    bool continued = line.wrapped && prev_drawn == r - 1 && first_glyph && !first_joins &&
                     (prev_at_end || (prev_one_short && cells[0].width == 2));
    // A continued row whose row above does not reach the last column (as a
    // rewrap leaves them): that row is filled up with spaces, taken back at
    // the end, so that the client's autowrap marks this one all the same.
    const bool forced = line.wrapped && r > 0 && !continued && !first_joins;
    if (last < 0 && !forced) {
      prev_drawn = -1;
      prev_cells = cells;
      continue;
    }
    int col = 0;
    if (forced) {
      const int from = prev_drawn == r - 1 ? prev_col : 0;
      if (prev_drawn != r - 1) out += "\x1b[" + std::to_string(r) + "H";
      if (!(pen == Pen{})) {
        out += sgr(Pen{}, styles_);
        pen = Pen{};
      }
      if (!link.empty()) {
        link.clear();
        out += osc8(link);
      }
      if (from < cols) {
        out.append(static_cast<std::size_t>(cols - from), ' ');
        fixups.push_back({r - 1, from, cols, prev_cells});
      }
      if (!first_glyph) {
        out += ' ';
        col = 1;
        if (cells[0].kind == Drawn::kBlank) fixups.push_back({r, 0, 1, cells});
      }
    } else if (!continued) {
      out += "\x1b[" + std::to_string(r + 1) + "H";
    }
    bool ended_glyph = false;
    for (int c = 0; c <= last;) {
      const Drawn& cell = cells[static_cast<std::size_t>(c)];
      if (cell.kind == Drawn::kBlank) {
        ++c;
        continue;
      }
      const Pen& p = cell.v.pen;
      if (!(p == pen)) {  // `pen` starts as the client's after ESC[m
        out += sgr(p, styles_);
        pen = p;
      }
      // Only characters carry a link; erased cells take none anyway.
      if (cell.kind == Drawn::kGlyph && styles_.at(p.style).link != link) {
        link = styles_.at(p.style).link;
        out += osc8(link);
      }
      if (col != c) out += csi(c + 1, 'G');
      if (cell.kind == Drawn::kErased) {
        int n = 1;
        while (c + n <= last && cells[c + n].kind == Drawn::kErased && cells[c + n].v.pen == p) ++n;
        out += csi(n, 'X');
        col = c;
        c += n;
        ended_glyph = false;
        continue;
      }
      for (int i = 0; i < cell.v.count; ++i)
        base::append_rune(out, static_cast<char32_t>(cell.v.chars[i]));
      col = c + cell.width;
      if (risky_width(cell.v) && col < cols) out += csi(col + 1, 'G');
      c += cell.width;
      ended_glyph = true;
    }
    prev_drawn = r;
    prev_col = col;
    prev_at_end = ended_glyph && col == cols;
    prev_one_short = ended_glyph && col == cols - 1;
    prev_cells = cells;
  }
  if (!link.empty()) out += osc8("");
  // The spaces that carried a wrap go again, as the cells they stood for.
  for (const Fixup& f : fixups) {
    out += "\x1b[" + std::to_string(f.row + 1) + ";" + std::to_string(f.from + 1) + "H";
    const int end = std::min<int>(f.to, static_cast<int>(f.cells.size()));
    for (int c = f.from; c < end;) {
      const Pen p = f.cells[static_cast<std::size_t>(c)].kind == Drawn::kErased
                        ? f.cells[static_cast<std::size_t>(c)].v.pen
                        : Pen{};
      int n = 1;
      while (c + n < end) {
        const Drawn& d = f.cells[static_cast<std::size_t>(c + n)];
        if (!((d.kind == Drawn::kErased ? d.v.pen : Pen{}) == p)) break;
        ++n;
      }
      if (!(p == pen)) {
        out += sgr(p, styles_);
        pen = p;
      }
      if (c != f.from) out += csi(c + 1, 'G');
      out += csi(n, 'X');
      c += n;
    }
  }
}

std::string GridScreenModel::formatted_state() {
  const TrackedModes& m = filter_.modes();
  std::string out;
  out.reserve(4096);
  out += cursor_visible_ ? "\x1b[?25h" : "\x1b[?25l";
  // A link left open on the client would take in everything drawn.
  out += "\x1b[m" + osc8("") + "\x1b[H\x1b[J\x1b[?7h";
  render_rows(out);
  CursorPos c = cursor();
  out += "\x1b[" + std::to_string(c.row + 1) + ";" + std::to_string(c.col + 1) + "H";
  out += sgr(pen_, styles_);
  if (const std::string& link = styles_.at(pen_.style).link; !link.empty()) out += osc8(link);
  out += m.keypad_application ? "\x1b=" : "\x1b>";
  out += m.cursor_keys_application ? "\x1b[?1h" : "\x1b[?1l";
  out += m.bracketed_paste ? "\x1b[?2004h" : "\x1b[?2004l";
  out += m.mouse_mode ? "\x1b[?" + std::to_string(m.mouse_mode) + "h" : std::string("\x1b[?1000l");
  if (m.mouse_encoding) out += "\x1b[?" + std::to_string(m.mouse_encoding) + "h";
  if (m.focus_events) out += "\x1b[?1004h";
  if (!m.autowrap) out += "\x1b[?7l";
  if (m.insert) out += "\x1b[4h";  // after the rows, which it would push aside
  if (m.scroll_bottom >= 0)
    out += "\x1b[" + std::to_string(m.scroll_top + 1) + ";" + std::to_string(m.scroll_bottom) + "r";
  // With a top margin the final cursor move would land relative to it.
  if (m.origin && m.scroll_top == 0) out += "\x1b[?6h";
  return out;
}

// A line's text with erased cells as spaces and trailing blanks trimmed.
std::string plain_text(const Line& line) {
  std::string s;
  std::uint32_t cps[kMaxCharsPerCell];
  for (int c = 0; c < static_cast<int>(line.cells.size()); ++c) {
    if (line.cells[static_cast<std::size_t>(c)].ch == kRightHalf) continue;
    int n = line.chars(c, cps);
    if (n == 0) s += ' ';
    for (int i = 0; i < n; ++i) base::append_rune(s, static_cast<char32_t>(cps[i]));
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

ScreenSnapshot GridScreenModel::snapshot() const {
  ScreenSnapshot s;
  // What a terminal of the logical size shows: a one-column terminal does
  // not show the emulator's second column.
  s.rows = logical_rows_ ? std::min<int>(vt_rows_, logical_rows_) : vt_rows_;
  s.cols = logical_cols_ ? std::min<int>(vt_cols_, logical_cols_) : vt_cols_;
  const Grid& grid = active();
  for (int r = 0; r < s.rows; ++r) {
    const Line& l = grid.line(r);
    std::string line;
    for (int c = 0; c < s.cols; ++c) {
      CellView v = view(l, c);
      bool erased = false;
      if (v.right_half) {
        erased = true;
        if (c > 0) {
          CellView left = view(l, c - 1);
          erased = !(left.width == 2 && left.count > 0 && char_width(left.chars[0]) == 2);
        }
      } else {
        erased = v.count == 0 || (v.width == 1 && char_width(v.chars[0]) == 2) ||
                 (v.width == 2 && c + 1 >= s.cols);
      }
      if (!erased && !v.right_half && v.width == 2 && char_width(v.chars[0]) != 2) v.width = 1;
      if (v.right_half && !erased) {
        line += "|>";
        continue;
      }
      if (erased) {
        if (blank_looks_default(v.pen)) {
          line += "|_";
        } else {
          line += "|_bg" + describe_color(v.pen.bg) + ((v.pen.attrs & kAttrReverse) ? "R" : "");
        }
        continue;
      }
      line += "|";
      for (int i = 0; i < v.count; ++i) base::append_rune(line, static_cast<char32_t>(v.chars[i]));
      (line += 'w') += std::to_string(v.width);
      line += sgr(v.pen, styles_).substr(2);
      if (const std::string& link = styles_.at(v.pen.style).link; !link.empty())
        line += "link(" + link + ")";
      line += describe_color(v.pen.fg) + "/" + describe_color(v.pen.bg);
    }
    s.lines.push_back(std::move(line));
    s.wrapped.push_back(l.wrapped);
    s.text.push_back(plain_text(l));
  }
  s.cursor = cursor();
  s.alt_screen = alt_;
  s.cursor_hidden = !cursor_visible_;
  s.pen = sgr(pen_, styles_) + styles_.at(pen_.style).link;
  s.modes = filter_.modes();
  for (std::size_t i = 0; i < scrollback_.size(); ++i)
    s.scrollback.push_back(plain_text(scrollback_.at(i)));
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
    if (lines[r] != o.lines[r])
      return fail("row " + std::to_string(r) + ":\n  " + lines[r] + "\n  " + o.lines[r]);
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
  return dynamic_cast<GridScreenModel&>(model).snapshot();
}

std::unique_ptr<ScreenModel> make_screen_model(std::uint16_t rows, std::uint16_t cols,
                                               std::size_t scrollback_lines) {
  return std::make_unique<GridScreenModel>(rows, cols, scrollback_lines, true);
}

std::unique_ptr<ScreenModel> make_screen_model_drawing_all_through_library(std::uint16_t rows,
                                                                           std::uint16_t cols) {
  return std::make_unique<GridScreenModel>(rows, cols, kScrollbackLines, false);
}

}  // namespace tavrin::sessionhost
