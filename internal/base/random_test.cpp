/*
 * Checks the sizes, digits and range of the random helpers, and that repeated draws differ.
 */
#include "internal/base/random.h"

#include <gtest/gtest.h>

#include <set>

namespace tavrin::base {
namespace {

TEST(Random, BytesAndHex) {
  auto hex = random_hex(16);
  ASSERT_TRUE(hex.has_value());
  EXPECT_EQ(hex->size(), 32u);
  EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);
  std::set<std::string> seen;
  // The set drops duplicates, so a size of 32 means no two draws matched.
  for (int i = 0; i < 32; ++i) seen.insert(*random_hex(16));
  EXPECT_EQ(seen.size(), 32u);
  EXPECT_EQ(random_bytes(0)->size(), 0u);
  EXPECT_EQ(random_bytes(1000)->size(), 1000u);
  for (int i = 0; i < 100; ++i) EXPECT_LT(*random_below(3), 3u);
}

}  // namespace
}  // namespace tavrin::base
