/*
 * Checks when eventually and stays_false_for return and what text a failure carries.
 */
#include "testing/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

TEST(Eventually, HoldsOnceTheConditionComesTrue) {
  int looks = 0;
  // The condition holds on the fifth look alone, so the count of 5 shows that looking stops there.
  EXPECT_TRUE(eventually("the fifth look", [&] { return ++looks == 5; }));
  EXPECT_EQ(looks, 5);

  // Set by another thread; the macro re-reads the expression on each look.
  std::atomic<bool> flag = false;
  std::thread setter([&] { flag = true; });
  ASSERT_EVENTUALLY(flag.load());
  setter.join();

  std::optional<int> value;
  // The counter goes on from 5: looks 6 and 7 return an empty optional, look 8 a filled one.
  EXPECT_TRUE(eventually("a value", [&] {
    if (++looks > 7) value = 1;
    return value;
  }));
}

TEST(Eventually, FailsNamingWhatItWaitedFor) {
  auto r = eventually(
      "the moon", [] { return false; }, 50ms);
  EXPECT_FALSE(r);
  EXPECT_STREQ(r.message(), "waited 50 ms for the moon");
}

TEST(StaysFalseFor, FailsAsSoonAsTheConditionHolds) {
  int looks = 0;
  // Ending at the third look keeps the 60 s window from being waited out.
  auto r = stays_false_for(60s, "a second request", [&] { return ++looks == 3; });
  EXPECT_FALSE(r);
  EXPECT_STREQ(r.message(), "a second request within 60 s");
  EXPECT_EQ(looks, 3);

  EXPECT_TRUE(stays_false_for(50ms, "nothing", [] { return false; }));
}

}  // namespace
}  // namespace tavrin::testing
