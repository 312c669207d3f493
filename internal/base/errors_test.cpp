/*
 * Checks message chaining, marker handling and errno texts, with half() as a small function that
 * returns a Result.
 */
#include "internal/base/errors.h"

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

namespace tavrin::base {
namespace {

Result<int> half(int n) {
  if (n % 2) return error("odd number");
  return n / 2;
}

TEST(Errors, WrapKeepsMarkerAndChainsContext) {
  Error deadline("context deadline exceeded", ErrorKind::kDeadline);
  // Each wrap puts its context in front, so the outermost one reads first.
  Error e = wrap(wrap(deadline, "read reply"), "task daemon request");
  EXPECT_EQ(e.message(), "task daemon request: read reply: context deadline exceeded");
  EXPECT_TRUE(e.is(ErrorKind::kDeadline));
}

TEST(Errors, JoinSkipsEmptyAndKeepsFirstMarker) {
  // The leading empty error must not leave a newline at the start, and the unmarked "a" must not
  // settle the kind as kNone.
  std::vector<Error> errs{Error(""), Error("a"), Error("b", ErrorKind::kCancelled),
                          Error("c", ErrorKind::kDeadline)};
  Error e = join(errs);
  EXPECT_EQ(e.message(), "a\nb\nc");
  EXPECT_TRUE(e.is(ErrorKind::kCancelled));
  EXPECT_EQ(join(std::vector<Error>{}).message(), "");
}

TEST(Errors, ResultAndErrno) {
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3));
  EXPECT_EQ(half(3).error().message(), "odd number");
  // Passing ENOENT keeps the outcome independent of the current errno.
  EXPECT_EQ(errno_error("open /x", ENOENT).message(), "open /x: No such file or directory");
}

}  // namespace
}  // namespace tavrin::base
