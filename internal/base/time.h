#pragma once
// Time stamps in the forms the system writes and reads:
//  - RFC 3339 with up to nine fraction digits, trailing zeros dropped, either
//    "Z" (UTC, daemon records) or the local offset (log lines);
//  - Unix milliseconds;
//  - SQLite's CURRENT_TIMESTAMP form "YYYY-MM-DD HH:MM:SS" (UTC, whole s);
//  - "YYYY/MM/DD HH:MM:SS" local, the date and time of plain log lines.
// Clock lets tests pin "now". All functions are thread-safe.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace tavrin::base {

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// "2006-01-02T15:04:05.999999999Z" (trailing fraction zeros dropped).
std::string format_rfc3339_utc(SysTime t);
// As above in local time with the offset, "+01:00" (or "Z" when the local
// zone is UTC).
std::string format_rfc3339_local(SysTime t);
// Accepts "T" or "t", "Z"/"z" or "+hh:mm"/"-hh:mm", any number of fraction
// digits (beyond nine truncated). Errors name the text; a time outside
// SysTime's range (about 1678 to 2262) fails with "... out of range".
Result<SysTime> parse_rfc3339(std::string_view text);

std::int64_t unix_millis(SysTime t);
// Values past SysTime's range are clamped to its first or last instant.
SysTime from_unix_millis(std::int64_t ms);

// "2006-01-02 15:04:05", UTC, seconds truncated.
std::string format_sqlite_timestamp(SysTime t);
Result<SysTime> parse_sqlite_timestamp(std::string_view text);

// "2006/01/02 15:04:05" in local time.
std::string format_log_datetime(SysTime t);

using SteadyPoint = std::chrono::steady_clock::time_point;

// A source of the current wall time; system_clock() by default. steady()
// is the monotonic time that durations are measured with: it never steps
// when the wall clock is set.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime now() const = 0;
  virtual SteadyPoint steady() const { return std::chrono::steady_clock::now(); }
};

// The real clock; lives for the whole process.
const Clock& system_clock();

// The clock's time in Unix milliseconds, 0 before 1970: for stamps and ids
// that are never negative.
std::int64_t unix_millis_now(const Clock& clock = system_clock());

// A settable clock for tests; thread-safe. advance() lets time pass on
// both clocks; set() steps the wall clock alone, as setting the system's
// time does.
class FakeClock : public Clock {
 public:
  explicit FakeClock(SysTime start) : now_(start) {}
  SysTime now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  SteadyPoint steady() const override {
    std::lock_guard lock(mu_);
    return steady_;
  }
  void set(SysTime t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
    steady_ += std::chrono::duration_cast<SteadyPoint::duration>(d);
  }

 private:
  mutable std::mutex mu_;
  SysTime now_;                                                 // guarded by mu_
  SteadyPoint steady_ = SteadyPoint{} + std::chrono::hours(1);  // guarded by mu_
};

}  // namespace tavrin::base
