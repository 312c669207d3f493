#pragma once
// The screen model's cell store: compact cells, lines that own their cells,
// a screen buffer whose rows are indices into its lines (so scrolling a
// full-width region rotates indices and clears one line per scrolled row,
// never moving the other rows' cells), and a bounded scrollback ring that
// takes over the storage of the lines leaving the top.
//
// Not thread-safe; the screen model's owner guards it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrin::sessionhost {

// A colour: 0 is the terminal's default, kColorIndexed | n a palette entry,
// kColorRgb | 0xRRGGBB a direct colour.
inline constexpr std::uint32_t kColorIndexed = 1u << 24;
inline constexpr std::uint32_t kColorRgb = 2u << 24;
inline constexpr std::uint32_t kColorTagMask = 0xffu << 24;

// Attribute bits of a pen.
inline constexpr std::uint16_t kAttrBold = 1u << 0;
inline constexpr std::uint16_t kAttrItalic = 1u << 1;
// 3 bits: 0 off, 1 single, 2 double, 3 curly, 4 dotted, 5 dashed
inline constexpr int kAttrUnderlineShift = 2;
inline constexpr std::uint16_t kAttrBlink = 1u << 5;
inline constexpr std::uint16_t kAttrReverse = 1u << 6;
inline constexpr std::uint16_t kAttrStrike = 1u << 7;
inline constexpr int kAttrFontShift = 8;  // 4 bits: 0 primary, 1-9 alternates
inline constexpr std::uint16_t kAttrFaint = 1u << 12;
inline constexpr std::uint16_t kAttrConceal = 1u << 13;
inline constexpr std::uint16_t kAttrOverline = 1u << 14;

struct Pen {
  std::uint32_t fg = 0;
  std::uint32_t bg = 0;
  std::uint16_t attrs = 0;
  // The underline colour and hyperlink, as an entry of the model's style
  // table; 0 for neither.
  std::uint8_t style = 0;
  bool operator==(const Pen&) const = default;
};

// Marks the right half of a wide character (its left half is the cell before).
inline constexpr std::uint32_t kRightHalf = 0xffffffffu;
inline constexpr int kMaxCharsPerCell = 6;

inline constexpr std::uint8_t kCellExtra = 1u << 0;      // more code points in the line's extras
inline constexpr std::uint8_t kCellProtected = 1u << 1;  // kept by selective erase

struct Cell {
  std::uint32_t ch = 0;  // first code point; 0 when erased; kRightHalf
  std::uint32_t fg = 0;
  std::uint32_t bg = 0;
  std::uint16_t attrs = 0;
  std::uint8_t flags = 0;
  std::uint8_t style = 0;

  Pen pen() const { return {fg, bg, attrs, style}; }
  void set_pen(const Pen& p) {
    fg = p.fg;
    bg = p.bg;
    attrs = p.attrs;
    style = p.style;
  }
};
static_assert(sizeof(Cell) == 16);

// An erased cell carrying pen p; as in a terminal, no underline colour or
// hyperlink stays on it.
inline Cell erased_cell(const Pen& p) {
  Cell c;
  c.set_pen(p);
  c.style = 0;
  return c;
}

// Code points after the first of one cell (combining marks and the like).
struct ExtraChars {
  std::uint16_t col = 0;
  std::uint8_t count = 0;
  std::array<std::uint32_t, kMaxCharsPerCell - 1> cps{};
};

struct Line {
  std::vector<Cell> cells;
  std::vector<ExtraChars> extras;  // at most one per column; read only for cells flagged kCellExtra
  bool wrapped = false;            // continues the line above (an autowrap ended it)

  // Every code point of cell col into out; returns how many (0 when erased).
  int chars(int col, std::uint32_t out[kMaxCharsPerCell]) const;
  // Records cps[0..n) (n < kMaxCharsPerCell) as the extra code points of col.
  void set_extras(int col, const std::uint32_t* cps, int n);
  // cols erased cells with pen p; no extras, not wrapped. Reuses storage.
  void clear(int cols, const Pen& p);
  // True when no cell holds a character.
  bool blank() const;
  // Cuts or pads to cols cells (padding with default erased cells). A wide
  // character cut by the new edge keeps its left half. The wrap flag stays.
  void fit(int cols);
};

// Copies cells [sc, sc+n) of src onto [dc, dc+n) of dst with their extra
// code points; src and dst may be the same line and the ranges may overlap.
void copy_cells(Line& dst, int dc, const Line& src, int sc, int n);

// The newest lines that left the top of the primary screen, oldest first,
// at most `limit` of them. Storage of dropped lines is handed back for reuse.
class Scrollback {
 public:
  explicit Scrollback(std::size_t limit) : limit_(limit) {}

  // Takes line; line then holds storage to reuse (its content is stale).
  void push(Line& line);
  // Moves the newest line into out (out's old storage is kept for reuse);
  // false when empty.
  bool pop(Line& out);
  void clear();
  std::size_t size() const { return size_; }
  std::size_t limit() const { return limit_; }
  // Every line, oldest first; the scrollback is then empty.
  std::vector<Line> take_all();
  // i = 0 is the oldest. REQUIRES: i < size().
  const Line& at(std::size_t i) const { return ring_[(head_ + i) % ring_.size()]; }
  Line& at(std::size_t i) { return ring_[(head_ + i) % ring_.size()]; }

 private:
  std::size_t limit_;
  std::vector<Line> ring_;
  std::size_t head_ = 0;  // oldest
  std::size_t size_ = 0;
};

// One screen buffer of rows x cols cells.
class Grid {
 public:
  // REQUIRES: rows >= 1, cols >= 1 (and both below 65536).
  void init(int rows, int cols);
  bool empty() const { return lines_.empty(); }
  int rows() const { return rows_; }
  int cols() const { return cols_; }
  Line& line(int r) { return lines_[map_[static_cast<std::size_t>(r)]]; }
  const Line& line(int r) const { return lines_[map_[static_cast<std::size_t>(r)]]; }

  // Scrolls rows [top, bottom) up by n (n > 0) or down by -n, full width;
  // the vacated rows are cleared with pen p. Rows leaving the top of an
  // upward scroll go to sb when it is not null.
  // REQUIRES: 0 <= top < bottom <= rows(), 0 < |n| <= bottom - top.
  void scroll(int top, int bottom, int n, const Pen& p, Scrollback* sb);
  // Keeps the top-left part; new cells are default erased ones.
  void resize(int rows, int cols);
  // The rows become `lines` (at least one, each of `cols` cells).
  void assign(std::vector<Line> lines, int cols);

 private:
  int rows_ = 0;
  int cols_ = 0;
  std::vector<Line> lines_;
  std::vector<std::uint16_t> map_;  // screen row -> index in lines_
};

// The primary screen's lines as one buffer for a width change: the
// scrollback, then the screen's rows, with the cursor's place.
struct ReflowBuffer {
  std::vector<Line> lines;
  int ybase = 0;  // how many of the lines are scrollback
  int y = 0;      // the cursor's row on the screen
  std::size_t max_lines = 0;
};

// Rewraps the soft-wrapped lines of b from old_cols to new_cols as the
// window's terminal (xterm.js) does, and moves the screen and the cursor's
// row with them. The group of lines holding the cursor is left as it is (the
// program redraws it). On return b's lines are ybase + rows long, each of
// them new_cols cells.
void reflow(ReflowBuffer& b, int old_cols, int new_cols, int rows);

}  // namespace tavrin::sessionhost
