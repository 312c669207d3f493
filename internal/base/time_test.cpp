/*
 * Checks the time forms in both directions: instants built from a count of seconds and nanoseconds
 * since 1970 are formatted and compared with fixed text, and that text is parsed back to the same
 * instant. Tests of local time pin the zone through TZ, so their results do not depend on the
 * machine. The tests of the fake clock move time by hand, while two checks read the real clock and
 * require no more than that it is past a fixed instant.
 */
#include "internal/base/time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "testing/scoped_env.h"

namespace tavrin::base {
namespace {

using namespace std::chrono_literals;

// Nanoseconds count forward even when the seconds are negative: at(-1, 500'000'000) is half a
// second before the epoch, 23:59:59.5 on the last day of 1969.
SysTime at(std::int64_t secs, std::int64_t nanos = 0) {
  return SysTime(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos));
}

// Sets TZ for one test and restores it.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    env_.emplace("TZ", tz);
    // The C library keeps the zone it last read, so it has to be told that TZ has changed.
    tzset();
  }
  ~ScopedTz() {
    // The variable must be back before tzset() reads it. Left to the member's own destructor, it
    // would be restored after this body, and the test's zone would stay in force.
    env_.reset();
    tzset();
  }

 private:
  std::optional<tavrin::testing::ScopedEnv> env_;
};

TEST(Rfc3339, FormatUtc) {
  struct Case {
    const char* name;
    SysTime in;
    const char* want;
  };
  const Case cases[] = {
      {"whole second", at(1700000000), "2023-11-14T22:13:20Z"},
      {"trailing zeros dropped", at(1700000000, 120'000'000), "2023-11-14T22:13:20.12Z"},
      {"nine digits", at(1700000000, 1), "2023-11-14T22:13:20.000000001Z"},
      {"before epoch", at(-1, 500'000'000), "1969-12-31T23:59:59.5Z"},
      {"epoch", at(0), "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_rfc3339_utc(c.in), c.want);
    auto back = parse_rfc3339(c.want);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.in);
  }
}

TEST(Rfc3339, FormatLocalCarriesOffset) {
  {
    ScopedTz tz("UTC0");
    EXPECT_EQ(format_rfc3339_local(at(1700000000, 5'000'000)), "2023-11-14T22:13:20.005Z");
  }
  {
    // A POSIX TZ value counts hours west of Greenwich as positive, so "-5:30" lies ahead of UTC:
    // 22:13:20 becomes 03:43:20 on the next day. "YST3" below is three hours behind.
    ScopedTz tz("XST-5:30");
    std::string s = format_rfc3339_local(at(1700000000));
    EXPECT_EQ(s, "2023-11-15T03:43:20+05:30");
    EXPECT_EQ(*parse_rfc3339(s), at(1700000000));
    EXPECT_EQ(format_log_datetime(at(1700000000)), "2023/11/15 03:43:20");
  }
  {
    ScopedTz tz("YST3");
    EXPECT_EQ(format_rfc3339_local(at(1700000000)), "2023-11-14T19:13:20-03:00");
  }
}

TEST(Rfc3339, ParseRejects) {
  const char* bad[] = {"",
                       "2023-11-14",
                       "2023-11-14T22:13:20",
                       "2023-11-14 22:13:20Z",
                       "2023-13-14T22:13:20Z",
                       "2023-02-29T22:13:20Z",
                       "2023-11-14T24:00:00Z",
                       "2023-11-14T22:13:20.Z",
                       "2023-11-14T22:13:20+0100",
                       "2023-11-14T22:13:20Zjunk"};
  for (const char* s : bad) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(parse_rfc3339(s).has_value());
  }
  EXPECT_EQ(*parse_rfc3339("2024-02-29t00:00:00.1234567891z"),
            *parse_rfc3339("2024-02-29T00:00:00.123456789Z"));
}

TEST(Rfc3339, FarDatesFailInsteadOfWrapping) {
  // The last text is one nanosecond past the largest signed 64-bit count, 9223372036854775807. The
  // check after the loop parses that count itself and must succeed.
  for (const char* s :
       {"9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z", "2262-04-11T23:47:16.854775808Z"}) {
    SCOPED_TRACE(s);
    auto got = parse_rfc3339(s);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), fmt::format("parse time \"{}\": out of range", s));
  }
  EXPECT_EQ(format_rfc3339_utc(*parse_rfc3339("2262-04-11T23:47:16.854775807Z")),
            "2262-04-11T23:47:16.854775807Z");
}

TEST(TimeForms, MillisAndSqlite) {
  EXPECT_EQ(unix_millis(at(1700000000, 999'999'999)), 1700000000999);
  // Exactly one millisecond before the epoch, so the result is -1 and not 0.
  EXPECT_EQ(unix_millis(at(-1, 999'000'000)), -1);
  EXPECT_EQ(from_unix_millis(1700000000123), at(1700000000, 123'000'000));
  EXPECT_EQ(from_unix_millis(INT64_MAX), SysTime::max());
  EXPECT_EQ(from_unix_millis(INT64_MIN), SysTime::min());
  EXPECT_EQ(format_sqlite_timestamp(at(1700000000, 900'000'000)), "2023-11-14 22:13:20");
  EXPECT_EQ(*parse_sqlite_timestamp("2023-11-14 22:13:20"), at(1700000000));
  EXPECT_FALSE(parse_sqlite_timestamp("2023-11-14T22:13:20").has_value());
  EXPECT_EQ(parse_sqlite_timestamp("9999-12-31 23:59:59").error().message(),
            "parse time \"9999-12-31 23:59:59\": out of range");
}

TEST(FakeClock, SetAndAdvance) {
  FakeClock clock(at(100));
  clock.advance(1500ms);
  EXPECT_EQ(clock.now(), at(101, 500'000'000));
  clock.set(at(5));
  EXPECT_EQ(clock.now(), at(5));
  EXPECT_GT(system_clock().now(), at(1700000000));
}

TEST(FakeClock, UnixMillisNowIsNeverNegative) {
  FakeClock clock(at(1700000000, 123'456'789));
  EXPECT_EQ(unix_millis_now(clock), 1700000000123);
  clock.set(at(-1, 999'000'000));
  EXPECT_EQ(unix_millis_now(clock), 0);
  EXPECT_GT(unix_millis_now(), 1700000000000);
}

}  // namespace
}  // namespace tavrin::base
