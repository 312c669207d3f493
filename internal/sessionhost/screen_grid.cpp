/*
 * Stores terminal lines and scrollback, and rewraps them when the width changes. Grid rows reach
 * their lines through an index map, so a scroll clears the vacated lines and rotates the map,
 * while lines leaving the top are swapped into the Scrollback ring. For a width change the caller
 * empties the scrollback into a ReflowBuffer, appends the grid's rows, calls reflow, then pushes
 * the first ybase lines back and assigns the rest to the grid. The rewrap treats a line and its
 * wrapped followers as one text, repacks it in place, and inserts or erases whole rows only after
 * the walk over all groups.
 */
#include "internal/sessionhost/screen_grid.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <deque>
#include <utility>

#include "internal/sessionhost/unicode_width.h"

namespace tavrin::sessionhost {

int Line::chars(int col, std::uint32_t out[kMaxCharsPerCell]) const {
  const Cell& c = cells[static_cast<std::size_t>(col)];
  if (c.ch == 0) return 0;
  out[0] = c.ch;
  // The flag decides, not the list: overwriting a cell resets its flags but can leave its old
  // entry in extras, which must then be ignored.
  if (!(c.flags & kCellExtra)) return 1;
  for (const auto& e : extras) {
    if (e.col != col) continue;
    std::copy_n(e.cps.begin(), e.count, out + 1);
    return 1 + e.count;
  }
  return 1;
}

// Reuses the column's entry if there is one, which keeps extras at one entry per column. The
// caller must set kCellExtra on the cell itself, or chars() will not look here.
void Line::set_extras(int col, const std::uint32_t* cps, int n) {
  assert(n > 0 && n < kMaxCharsPerCell);
  ExtraChars* slot = nullptr;
  for (auto& e : extras) {
    if (e.col == col) slot = &e;
  }
  if (!slot) slot = &extras.emplace_back();
  slot->col = static_cast<std::uint16_t>(col);
  slot->count = static_cast<std::uint8_t>(n);
  std::copy_n(cps, n, slot->cps.begin());
}

void Line::clear(int cols, const Pen& p) {
  cells.assign(static_cast<std::size_t>(cols), erased_cell(p));
  extras.clear();
  wrapped = false;
}

bool Line::blank() const {
  return std::all_of(cells.begin(), cells.end(), [](const Cell& c) { return c.ch == 0; });
}

void Line::fit(int cols) {
  auto n = static_cast<std::size_t>(cols);
  if (cells.size() == n) return;
  if (cells.size() > n) {
    // A wide character cut by the new edge stays as the window's terminal
    // keeps it (drawn as erased; it still counts as two columns when the
    // line is rewrapped).
    std::erase_if(extras, [&](const ExtraChars& e) { return e.col >= cols; });
  }
  cells.resize(n, Cell{});
}

// Both ranges must lie inside their lines; nothing here checks that. With sc = 2, dc = 4 and n =
// 3, an extra at column 3 arrives at column 5, and whatever extras columns 4 to 6 of dst had are
// dropped.
void copy_cells(Line& dst, int dc, const Line& src, int sc, int n) {
  if (n <= 0) return;
  if (src.extras.empty() && dst.extras.empty()) {
    std::memmove(dst.cells.data() + dc, src.cells.data() + sc,
                 static_cast<std::size_t>(n) * sizeof(Cell));
    return;
  }
  // Collected before dst.extras is touched, because src and dst may be the same line and the erase
  // below could remove entries still to be copied.
  std::vector<ExtraChars> moved;
  for (const auto& e : src.extras) {
    if (e.col >= sc && e.col < sc + n) {
      moved.push_back(e);
      moved.back().col = static_cast<std::uint16_t>(e.col - sc + dc);
    }
  }
  std::memmove(dst.cells.data() + dc, src.cells.data() + sc,
               static_cast<std::size_t>(n) * sizeof(Cell));
  std::erase_if(dst.extras, [&](const ExtraChars& e) { return e.col >= dc && e.col < dc + n; });
  dst.extras.insert(dst.extras.end(), moved.begin(), moved.end());
}

// With limit 3 and a full ring A, B, C (head_ 0), pushing D puts it in slot 0, hands A's storage
// back through line and moves head_ to 1, so B is now the oldest. With limit 0 the line is left
// untouched.
void Scrollback::push(Line& line) {
  if (limit_ == 0) return;
  // pop() leaves its slot in the ring, so slots can be free before the ring has reached its limit.
  if (size_ < ring_.size()) {
    std::swap(ring_[(head_ + size_) % ring_.size()], line);
    ++size_;
  } else if (ring_.size() < limit_) {
    // head_ advances only once the ring is at its limit, and the ring shrinks only through
    // clear(), which resets head_. Appending at the back is therefore also the newest position.
    assert(head_ == 0);
    ring_.push_back(std::move(line));
    line = Line{};
    ++size_;
  } else {
    std::swap(ring_[head_], line);  // drops the oldest
    head_ = (head_ + 1) % ring_.size();
  }
}

bool Scrollback::pop(Line& out) {
  if (size_ == 0) return false;
  std::swap(out, ring_[(head_ + size_ - 1) % ring_.size()]);
  --size_;
  return true;
}

void Scrollback::clear() {
  // Swapping with an empty vector releases the lines' memory, which ring_.clear() would not do for
  // the ring's own storage. head_ must return to 0 for push() to grow the ring again.
  std::vector<Line>().swap(ring_);
  head_ = size_ = 0;
}

void Grid::init(int rows, int cols) {
  rows_ = rows;
  cols_ = cols;
  lines_.assign(static_cast<std::size_t>(rows), Line{});
  map_.resize(static_cast<std::size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    map_[static_cast<std::size_t>(r)] = static_cast<std::uint16_t>(r);
    lines_[static_cast<std::size_t>(r)].clear(cols, Pen{});
  }
}

// For four rows mapped 0,1,2,3, n = 1 clears row 0 and rotates the map to 1,2,3,0, so the cleared
// line becomes the bottom row; n = -1 clears row 3 and gives 3,0,1,2. Clearing comes before the
// rotation because line() looks rows up through the map.
void Grid::scroll(int top, int bottom, int n, const Pen& p, Scrollback* sb) {
  assert(top >= 0 && top < bottom && bottom <= rows_ && n != 0 && std::abs(n) <= bottom - top);
  auto first = map_.begin() + top, last = map_.begin() + bottom;
  if (n > 0) {
    for (int i = 0; i < n; ++i) {
      Line& l = line(top + i);
      // Topmost row first, so the scrollback stays oldest first. The push leaves stale content in
      // l, or the row itself when the limit is 0; the clear that follows covers both.
      if (sb) sb->push(l);
      l.clear(cols_, p);
    }
    std::rotate(first, first + n, last);
  } else {
    for (int i = 0; i < -n; ++i) line(bottom - 1 - i).clear(cols_, p);
    std::rotate(first, last + n, last);
  }
}

// Rows past the new height are discarded, not sent to the scrollback, so a caller that wants them
// kept must scroll first. line() needs the old map, so the members change only after every row has
// been moved out.
void Grid::resize(int rows, int cols) {
  std::vector<Line> lines(static_cast<std::size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    Line& l = lines[static_cast<std::size_t>(r)];
    if (r < rows_) {
      l = std::move(line(r));
      l.fit(cols);
    } else {
      l.clear(cols, Pen{});
    }
  }
  lines_ = std::move(lines);
  map_.resize(static_cast<std::size_t>(rows));
  for (int r = 0; r < rows; ++r) map_[static_cast<std::size_t>(r)] = static_cast<std::uint16_t>(r);
  rows_ = rows;
  cols_ = cols;
}

}  // namespace tavrin::sessionhost

namespace tavrin::sessionhost {

std::vector<Line> Scrollback::take_all() {
  std::vector<Line> out;
  out.reserve(size_);
  for (std::size_t i = 0; i < size_; ++i) out.push_back(std::move(ring_[(head_ + i) % ring_.size()]));
  clear();
  return out;
}

void Grid::assign(std::vector<Line> lines, int cols) {
  assert(!lines.empty());
  lines_ = std::move(lines);
  rows_ = static_cast<int>(lines_.size());
  cols_ = cols;
  map_.resize(lines_.size());
  for (std::size_t r = 0; r < map_.size(); ++r) map_[r] = static_cast<std::uint16_t>(r);
}

// ---- Reflow, after xterm.js's buffer reflow (the window's terminal): the
// same rules, on our lines, where a wide character's right half is a cell
// of its own. ----

namespace {

int line_cols(const Line& l) { return static_cast<int>(l.cells.size()); }

bool has_content(const Line& l, int c) {
  if (c < 0 || c >= line_cols(l)) return false;
  std::uint32_t ch = l.cells[static_cast<std::size_t>(c)].ch;
  return ch != 0 && ch != kRightHalf;
}

// 2 for a wide character (also one whose right half a cut took), 0 for a
// right half or outside the line, else 1.
int width_at(const Line& l, int c) {
  if (c < 0 || c >= line_cols(l)) return 0;
  std::uint32_t ch = l.cells[static_cast<std::size_t>(c)].ch;
  if (ch == kRightHalf) return 0;
  // The neighbour is asked before the character: a narrow character written over a wide one's left
  // half still counts as 2 while the old right half stands beside it.
  if (c + 1 < line_cols(l) && l.cells[static_cast<std::size_t>(c) + 1].ch == kRightHalf) return 2;
  return ch != 0 && char_width(ch) == 2 ? 2 : 1;
}

// Can exceed the line by one: in a 5-column line, a wide character at column 4 whose right half
// was cut gives 6. copy_span clamps such lengths to the real cells.
int trimmed_length(const Line& l) {
  for (int c = line_cols(l) - 1; c >= 0; --c) {
    if (has_content(l, c)) return c + std::max(width_at(l, c), 1);
  }
  return 0;
}

void erase_cells(Line& l, int from, int to) {
  from = std::max(from, 0);
  to = std::min(to, line_cols(l));
  if (from >= to) return;
  std::fill(l.cells.begin() + from, l.cells.begin() + to, Cell{});
  std::erase_if(l.extras, [&](const ExtraChars& e) { return e.col >= from && e.col < to; });
}

// A row of a wrapped line ends at the full width, but one column short
// when a wide character moved on to the next row.
int wrapped_length(const std::vector<Line*>& g, std::size_t i, int cols) {
  if (i == g.size() - 1) return trimmed_length(*g[i]);
  bool ends_in_null = !has_content(*g[i], cols - 1) && width_at(*g[i], cols - 1) == 1;
  bool next_starts_wide = width_at(*g[i + 1], 0) == 2;
  return ends_in_null && next_starts_wide ? cols - 1 : cols;
}

void copy_span(Line& dst, int dc, const Line& src, int sc, int n) {
  n = std::min({n, line_cols(dst) - dc, line_cols(src) - sc});
  if (n > 0 && dc >= 0 && sc >= 0) copy_cells(dst, dc, src, sc, n);
}

Line blank_line(int cols, bool wrapped) {
  Line l;
  l.clear(cols, Pen{});
  l.wrapped = wrapped;
  return l;
}

// Expects lines already padded to new_cols. Going from 4 to 6 columns, "abcd" + "ef" pulls "ef" up
// to columns 4 and 5, which leaves the second row empty and marks it for removal.
void reflow_larger(ReflowBuffer& b, int old_cols, int new_cols, int rows) {
  auto& lines = b.lines;
  const long cursor = static_cast<long>(b.ybase) + b.y;
  std::vector<std::pair<long, long>> remove;  // (first index, count)
  for (long y = 0; y + 1 < static_cast<long>(lines.size()); ++y) {
    long i = y + 1;
    if (!lines[static_cast<std::size_t>(i)].wrapped) continue;
    std::vector<Line*> g = {&lines[static_cast<std::size_t>(y)]};
    while (i < static_cast<long>(lines.size()) && lines[static_cast<std::size_t>(i)].wrapped)
      g.push_back(&lines[static_cast<std::size_t>(i++)]);
    // The program redraws the line it is on.
    if (cursor >= y && cursor < i) {
      y += static_cast<long>(g.size()) - 1;
      continue;
    }
    std::size_t dest = 0, src = 1;
    int dest_col = wrapped_length(g, 0, old_cols), src_col = 0;
    while (src < g.size()) {
      const int src_len = wrapped_length(g, src, old_cols);
      const int n = std::min(src_len - src_col, new_cols - dest_col);
      copy_span(*g[dest], dest_col, *g[src], src_col, n);
      dest_col += n;
      if (dest_col == new_cols) {
        ++dest;
        dest_col = 0;
      }
      src_col += n;
      if (src_col == src_len) {
        ++src;
        src_col = 0;
      }
      // A wide character does not end a row: it goes on to the next.
      if (dest_col == 0 && dest != 0 && width_at(*g[dest - 1], new_cols - 1) == 2) {
        // Only the left half fitted in the last column. If the source still has the right half, it
        // is the next cell to be copied and lands at column 1, beside its left half.
        copy_span(*g[dest], dest_col++, *g[dest - 1], new_cols - 1, 1);
        erase_cells(*g[dest - 1], new_cols - 1, new_cols);
      }
    }
    erase_cells(*g[dest], dest_col, new_cols);
    long count = 0;
    // Counts empty rows from the end of the group and stops at the first with text; the group's
    // first row always stays.
    for (std::size_t k = g.size() - 1; k > 0; --k) {
      if (k > dest || trimmed_length(*g[k]) == 0) {
        ++count;
      } else {
        break;
      }
    }
    if (count > 0) remove.emplace_back(y + static_cast<long>(g.size()) - count, count);
    y += static_cast<long>(g.size()) - 1;
  }
  long removed = 0;
  // Erased from the back, so the indices recorded for earlier groups stay valid.
  for (auto it = remove.rbegin(); it != remove.rend(); ++it) {
    lines.erase(lines.begin() + it->first, lines.begin() + it->first + it->second);
    removed += it->second;
  }
  // Each removed row pulls the screen up: a scrollback line moves onto it while there is one,
  // otherwise the cursor rises and a blank row fills the bottom if needed.
  while (removed-- > 0) {
    if (b.ybase == 0) {
      if (b.y > 0) --b.y;
      if (static_cast<int>(lines.size()) < rows) lines.push_back(blank_line(new_cols, false));
    } else {
      --b.ybase;
    }
  }
}

// The row lengths of a wrapped line at the narrower width.
std::vector<int> narrower_lengths(const std::vector<Line*>& g, int old_cols, int new_cols) {
  std::vector<int> out;
  int needed = 0;
  for (std::size_t i = 0; i < g.size(); ++i) needed += wrapped_length(g, i, old_cols);
  int src_col = 0, available = 0;
  std::size_t src_line = 0;
  while (available < needed) {
    if (needed - available < new_cols) {
      out.push_back(needed - available);
      break;
    }
    src_col += new_cols;
    const int old_len = wrapped_length(g, src_line, old_cols);
    if (src_col > old_len) {
      src_col -= old_len;
      ++src_line;
    }
    const bool ends_wide = src_line < g.size() && width_at(*g[src_line], src_col - 1) == 2;
    if (ends_wide) --src_col;
    const int length = ends_wide ? new_cols - 1 : new_cols;
    out.push_back(length);
    available += length;
  }
  return out;
}

void reflow_smaller(ReflowBuffer& b, int old_cols, int new_cols, int rows) {
  auto& lines = b.lines;
  const long max_lines = static_cast<long>(b.max_lines);
  struct Insert {
    long start;
    std::vector<Line> lines;
  };
  std::deque<Insert> inserts;
  long to_insert = 0;
  for (long y = static_cast<long>(lines.size()) - 1; y >= 0; --y) {
    // The cursor adjustment below can pop rows off the end, past where y stands.
    if (y >= static_cast<long>(lines.size())) continue;
    Line* next = &lines[static_cast<std::size_t>(y)];
    if (!next->wrapped && trimmed_length(*next) <= new_cols) continue;
    std::vector<Line*> g = {next};
    while (next->wrapped && y > 0) {
      next = &lines[static_cast<std::size_t>(--y)];
      g.insert(g.begin(), next);
    }
    // Computed afresh for each group, since handling a group below may have moved ybase and y.
    const long cursor = static_cast<long>(b.ybase) + b.y;
    if (cursor >= y && cursor < y + static_cast<long>(g.size())) continue;

    // Must be taken before blank rows join g, because wrapped_length trims only the group's last
    // row.
    const int last_length = trimmed_length(*g.back());
    const std::vector<int> dest_lengths = narrower_lengths(g, old_cols, new_cols);
    const long add = static_cast<long>(dest_lengths.size()) - static_cast<long>(g.size());
    long trimmed;
    if (b.ybase == 0 && b.y != static_cast<long>(lines.size()) - 1) {
      trimmed = std::max(0L, b.y - max_lines + add);
    } else {
      trimmed = std::max(0L, static_cast<long>(lines.size()) - max_lines + add);
    }
    const std::size_t sources = g.size();
    if (add > 0) {
      Insert& ins = inserts.emplace_back();
      // Counts the rows already queued for groups further down. Two lines that each gain a row
      // both get start 2, which the layout loop matches against from + inserted.
      ins.start = y + static_cast<long>(g.size()) + to_insert;
      for (long k = 0; k < add; ++k) ins.lines.push_back(blank_line(old_cols, true));
      // Pointers are taken only once ins.lines has its final size, as growing it could move the
      // lines.
      for (Line& l : ins.lines) g.push_back(&l);
      to_insert += add;
    }
    // Backwards, in place.
    long dest = static_cast<long>(dest_lengths.size()) - 1;
    int dest_col = dest_lengths[static_cast<std::size_t>(dest)];
    if (dest_col == 0) {
      --dest;
      dest_col = dest >= 0 ? dest_lengths[static_cast<std::size_t>(dest)] : 0;
    }
    long src = static_cast<long>(sources) - 1;
    int src_col = last_length;
    while (src >= 0 && dest >= 0 && dest < static_cast<long>(g.size())) {
      const int n = std::min(src_col, dest_col);
      copy_span(*g[static_cast<std::size_t>(dest)], dest_col - n, *g[static_cast<std::size_t>(src)],
                src_col - n, n);
      dest_col -= n;
      if (dest_col == 0) {
        --dest;
        if (dest < 0) break;
        dest_col = dest_lengths[static_cast<std::size_t>(dest)];
      }
      src_col -= n;
      if (src_col == 0) {
        --src;
        src_col = wrapped_length(g, static_cast<std::size_t>(std::max(src, 0L)), old_cols);
      }
    }
    // Where a wide character went on to the next row, the row ends short.
    for (std::size_t k = 0; k < g.size() && k < dest_lengths.size(); ++k) {
      if (dest_lengths[k] < new_cols) erase_cells(*g[k], dest_lengths[k], dest_lengths[k] + 1);
    }
    // Rows that the size limit will push off the top do not shift the screen; only the others move
    // the cursor down or, once it is on the last row, grow ybase.
    for (long adjust = add - trimmed; adjust > 0; --adjust) {
      if (b.ybase == 0) {
        if (b.y < rows - 1) {
          ++b.y;
          lines.pop_back();
        } else {
          ++b.ybase;
        }
      } else if (b.ybase < std::min(max_lines, static_cast<long>(lines.size()) + to_insert) - rows) {
        ++b.ybase;
      }
    }
  }
  if (inserts.empty()) return;
  // Lay the lines out once, the inserted rows after their wrapped lines;
  // what passes the buffer's size goes from the top.
  std::vector<Line> original = std::move(lines);
  const long original_length = static_cast<long>(original.size());
  // With 10 lines, 3 insertions and max_lines 12, the loop fills 12 slots from the bottom and the
  // oldest line is never placed.
  const long length = std::min(max_lines, original_length + to_insert);
  lines.assign(static_cast<std::size_t>(length), Line{});
  long from = original_length - 1, inserted = 0;
  std::size_t next = 0;
  for (long i = std::min(max_lines - 1, original_length + to_insert - 1); i >= 0; --i) {
    if (next < inserts.size() && inserts[next].start > from + inserted) {
      auto& added = inserts[next].lines;
      for (long k = static_cast<long>(added.size()) - 1; k >= 0 && i >= 0; --k)
        lines[static_cast<std::size_t>(i--)] = std::move(added[static_cast<std::size_t>(k)]);
      // The inner loop has already stepped past the last row it placed; this offsets the outer
      // loop's own decrement so that no slot is skipped.
      ++i;
      inserted += static_cast<long>(added.size());
      ++next;
    } else if (from >= 0) {
      lines[static_cast<std::size_t>(i)] = std::move(original[static_cast<std::size_t>(from--)]);
    }
  }
}

}  // namespace

// Rows are first brought to one width, the wider of the two, since the rewrap reads the old last
// column and writes up to the new one.
void reflow(ReflowBuffer& b, int old_cols, int new_cols, int rows) {
  if (old_cols != new_cols && !b.lines.empty()) {
    if (new_cols > old_cols) {
      for (Line& l : b.lines) l.fit(new_cols);
      reflow_larger(b, old_cols, new_cols, rows);
    } else {
      for (Line& l : b.lines) l.fit(old_cols);
      reflow_smaller(b, old_cols, new_cols, rows);
    }
  }
  for (Line& l : b.lines) l.fit(new_cols);
  while (static_cast<long>(b.lines.size()) < static_cast<long>(b.ybase) + rows)
    b.lines.push_back(blank_line(new_cols, false));
  // Whatever exceeds the screen height counts as scrollback: 30 lines with 24 rows give ybase 6,
  // even if the rewrap left it at 4.
  b.ybase = static_cast<int>(b.lines.size()) - rows;
  b.y = std::clamp(b.y, 0, rows - 1);
}

}  // namespace tavrin::sessionhost
