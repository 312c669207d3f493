/*
 * Compares whole output lines byte for byte, which works because the fixture fixes both the clock
 * and the time zone. Handlers write into a vector through the fixture's sink, and the capture test
 * reads records instead. The LogLimit test passes its own time points and never sleeps.
 */
#include "internal/base/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <thread>

#include "testing/scoped_env.h"

namespace tavrin::base {
namespace {

// Local time pinned to a fixed offset for exact lines.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // POSIX offsets count westward, so XST-2 is two hours ahead of UTC, and 22:13:20 UTC prints as
    // 00:13:20 the next day. tzset makes the C library read the changed variable.
    tz_.emplace("TZ", "XST-2");
    tzset();
  }
  void TearDown() override {
    tz_.reset();
    tzset();
  }
  std::optional<tavrin::testing::ScopedEnv> tz_;
  // The 123.45 ms fraction tells the formats apart: none in the default text, .123 in slog text,
  // .12345 in JSON.
  FakeClock clock_{
      SysTime(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(123'450'000))};
  std::vector<std::string> lines_;
  // The line is copied because the view points at a string local to LineHandler::handle. The
  // vector has no lock of its own.
  LogSink sink() {
    return [this](std::string_view l) -> Result<void> {
      lines_.emplace_back(l);
      return {};
    };
  }
};

TEST_F(LogTest, DefaultTextLine) {
  Logger log(std::make_shared<DefaultTextHandler>(sink()), &clock_);
  log.debug("hidden");
  log.info("task started", {{"task", "task-1"}, {"attempt", 2}, {"ok", true}});
  // The space and the empty text each force quotes, while task-1 above stays bare.
  log.warn("bad path", {{"path", "/a b"}, {"err", Error("open: denied")}, {"empty", ""}});
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0], "2023/11/15 00:13:20 INFO task started task=task-1 attempt=2 ok=true\n");
  EXPECT_EQ(lines_[1],
            "2023/11/15 00:13:20 WARN bad path path=\"/a b\" err=\"open: denied\" empty=\"\"\n");
}

TEST_F(LogTest, TextHandlerLine) {
  Logger log(std::make_shared<TextHandler>(sink(), Level::kDebug), &clock_);
  log.debug("x=y", {{"ratio", 0.25}, {"n", -3}, {"k=v", "a\"b"}});
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0],
            "time=2023-11-15T00:13:20.123+02:00 level=DEBUG msg=\"x=y\" ratio=0.25 n=-3 "
            "\"k=v\"=\"a\\\"b\"\n");
}

TEST_F(LogTest, JsonLineKeepsAttributeOrderAndTypes) {
  Logger log = Logger(std::make_shared<JsonHandler>(sink()), &clock_).with({{"job", "j1"}});
  // zeta before alpha shows that keys are not sorted, and the lone 0xff byte, invalid as UTF-8,
  // comes out as the replacement character.
  log.error(
      "fail <x> & y",
      {{"zeta", 1}, {"alpha", 1.5}, {"flag", false}, {"big", 1e21}, {"bad", std::string("\xff")}});
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0],
            "{\"time\":\"2023-11-15T00:13:20.12345+02:00\",\"level\":\"ERROR\","
            "\"msg\":\"fail \\u003cx\\u003e \\u0026 y\",\"job\":\"j1\",\"zeta\":1,"
            "\"alpha\":1.5,\"flag\":false,\"big\":1e+21,\"bad\":\"\\ufffd\"}\n");
}

TEST_F(LogTest, CaptureAndLevels) {
  auto cap = std::make_shared<CaptureHandler>(Level::kWarn);
  Logger log(cap, &clock_);
  EXPECT_FALSE(log.enabled(Level::kInfo));
  log.info("no");
  log.warn("yes", {{"n", 1u}});
  auto recs = cap->records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "yes");
  EXPECT_EQ(recs[0].level, Level::kWarn);
  // An unsigned argument must be stored as uint64_t; std::get would throw if it held int64_t.
  EXPECT_EQ(std::get<std::uint64_t>(recs[0].attrs[0].value), 1u);
  EXPECT_EQ(level_name(Level::kError), "ERROR");
  Logger none;
  none.error("dropped");  // no handler: nothing happens
}

// Four threads push 200 records each through one handler, whose mutex alone protects lines_. The
// join comes before the vector is read.
TEST_F(LogTest, ConcurrentRecordsStayWhole) {
  Logger log(std::make_shared<JsonHandler>(sink()), &clock_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) log.info("m", {{"i", i}});
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(lines_.size(), 800u);
  for (const auto& l : lines_) {
    ASSERT_EQ(l.front(), '{');
    ASSERT_EQ(l.substr(l.size() - 2), "}\n");
  }
}

}  // namespace
}  // namespace tavrin::base

namespace tavrin::base {
namespace {

TEST(LogLimitTest, OncePerWindowForEachKey) {
  LogLimit limit(std::chrono::seconds(60));
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  EXPECT_TRUE(limit.allow(1000, t0));
  EXPECT_FALSE(limit.allow(1000, t0 + std::chrono::seconds(59)));
  EXPECT_TRUE(limit.allow(0, t0 + std::chrono::seconds(59)));  // another key
  EXPECT_TRUE(limit.allow(1000, t0 + std::chrono::seconds(60)));
  // The pass at 60 s restarted the window, so only one second has gone by here.
  EXPECT_FALSE(limit.allow(1000, t0 + std::chrono::seconds(61)));
}

}  // namespace
}  // namespace tavrin::base
