#include "internal/base/read_buffer.h"

#include <gtest/gtest.h>

namespace tavrin::base {
namespace {

// Reads of every size, below and past the point where a buffer is large:
// what is there stays, and the read that follows fits without a move.
TEST(ReadBuffer, KeepsWhatIsThereAndMakesRoom) {
  std::string buf;
  std::string want;
  for (std::size_t more : {std::size_t{1}, std::size_t{100}, std::size_t{65536},
                           std::size_t{3} << 20, std::size_t{1}, std::size_t{9} << 20}) {
    reserve_for_read(buf, more);
    ASSERT_GE(buf.capacity(), buf.size() + more);
    const char* before = buf.data();
    const std::string piece(more, static_cast<char>('a' + buf.size() % 26));
    buf.append(piece);
    want.append(piece);
    EXPECT_EQ(buf.data(), before) << "the read moved the buffer";
    ASSERT_EQ(buf, want);
  }
}

}  // namespace
}  // namespace tavrin::base
