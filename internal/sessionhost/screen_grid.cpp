#include "internal/sessionhost/screen_grid.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

namespace tavrin::sessionhost {

int Line::chars(int col, std::uint32_t out[kMaxCharsPerCell]) const {
  const Cell& c = cells[static_cast<std::size_t>(col)];
  if (c.ch == 0) return 0;
  out[0] = c.ch;
  if (!(c.flags & kCellExtra)) return 1;
  for (const auto& e : extras) {
    if (e.col != col) continue;
    std::copy_n(e.cps.begin(), e.count, out + 1);
    return 1 + e.count;
  }
  return 1;
}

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
  wrapped = false;
  if (cells.size() > n) {
    Cell& last = cells[n - 1];
    if (last.ch != 0 && last.ch != kRightHalf && cells[n].ch == kRightHalf) {
      last.ch = 0;
      last.flags = 0;
    }
    std::erase_if(extras, [&](const ExtraChars& e) { return e.col >= cols; });
  }
  cells.resize(n, Cell{});
}

void copy_cells(Line& dst, int dc, const Line& src, int sc, int n) {
  if (n <= 0) return;
  if (src.extras.empty() && dst.extras.empty()) {
    std::memmove(dst.cells.data() + dc, src.cells.data() + sc,
                 static_cast<std::size_t>(n) * sizeof(Cell));
    return;
  }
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

void Scrollback::push(Line& line) {
  if (limit_ == 0) return;
  if (size_ < ring_.size()) {
    std::swap(ring_[(head_ + size_) % ring_.size()], line);
    ++size_;
  } else if (ring_.size() < limit_) {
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

void Grid::scroll(int top, int bottom, int n, const Pen& p, Scrollback* sb) {
  assert(top >= 0 && top < bottom && bottom <= rows_ && n != 0 && std::abs(n) <= bottom - top);
  auto first = map_.begin() + top, last = map_.begin() + bottom;
  if (n > 0) {
    for (int i = 0; i < n; ++i) {
      Line& l = line(top + i);
      if (sb) sb->push(l);
      l.clear(cols_, p);
    }
    std::rotate(first, first + n, last);
  } else {
    for (int i = 0; i < -n; ++i) line(bottom - 1 - i).clear(cols_, p);
    std::rotate(first, last + n, last);
  }
}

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
