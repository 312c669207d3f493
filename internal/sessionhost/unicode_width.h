#pragma once
// Display width of a code point, shared by the screen model and the byte
// filter: glibc's wcwidth (current Unicode, so newer emoji are two columns),
// never negative: unprintable and unassigned code points count as one.
// unicode_width.cpp also defines the two functions libvterm uses for widths,
// so the statically linked library follows this table.
//
// Thread-safe.

#include <cstdint>

namespace tavrin::sessionhost {

// 0 for combining and zero-width code points, 1 or 2 otherwise.
int char_width(std::uint32_t cp);

}  // namespace tavrin::sessionhost
