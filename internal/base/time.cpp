/*
 * Converts time points to and from RFC 3339, SQLite and log text, and to and from Unix
 * milliseconds. Formatting splits the nanosecond count into floored seconds and a remainder, lets
 * the C library break the seconds into calendar fields and lays them out in one shared routine.
 * Parsing goes the other way without the C library: a fixed 19-byte date and time becomes seconds
 * by integer arithmetic, then the offset and fraction are applied under overflow checks. The
 * current time is read through a Clock, so callers can pass their own.
 */
#include "internal/base/time.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <fmt/format.h>

namespace tavrin::base {
namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;

struct Split {
  std::int64_t secs;   // floor seconds since epoch
  std::int64_t nanos;  // 0..999999999
};

// Integer division rounds toward zero, so a negative remainder borrows one second. For -1 ns, s is
// 0 and r is -1, which become -1 and 999999999.
Split split(SysTime t) {
  std::int64_t ns = t.time_since_epoch().count();
  std::int64_t s = ns / 1'000'000'000;
  std::int64_t r = ns % 1'000'000'000;
  if (r < 0) {
    r += 1'000'000'000;
    --s;
  }
  return {s, r};
}

// Two decimal digits of v (0..99) at p.
void put_two(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// ".123" with trailing zeros dropped; empty for whole seconds.
std::string fraction(std::int64_t nanos) {
  if (nanos == 0) return {};
  char buf[10] = {'.'};
  // Fills the digits from the right, keeping leading zeros: 120000000 gives ".120000000", cut to
  // ".12" below. The zero-trimming loop stops before the dot because nanos is not 0 here.
  for (int i = 9; i >= 1; --i, nanos /= 10) buf[i] = static_cast<char>('0' + nanos % 10);
  std::size_t n = 10;
  while (buf[n - 1] == '0') --n;
  return std::string(buf, n);
}

std::string date_time(const struct tm& tm, char date_sep, char mid) {
  const int year = tm.tm_year + 1900;
  // put_two writes exactly two digits, so the fixed layout below holds only for four-digit years.
  if (year < 0 || year > 9999) {
    return fmt::format("{:04d}{}{:02d}{}{:02d}{}{:02d}:{:02d}:{:02d}", year, date_sep,
                       tm.tm_mon + 1, date_sep, tm.tm_mday, mid, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  // Stamps are written for every entry of large lists: no format parsing.
  char buf[19];
  put_two(buf, year / 100);
  put_two(buf + 2, year % 100);
  buf[4] = buf[7] = date_sep;
  put_two(buf + 5, tm.tm_mon + 1);
  put_two(buf + 8, tm.tm_mday);
  buf[10] = mid;
  put_two(buf + 11, tm.tm_hour);
  buf[13] = buf[16] = ':';
  put_two(buf + 14, tm.tm_min);
  put_two(buf + 17, tm.tm_sec);
  // buf has no terminating NUL, so the length must be given.
  return std::string(buf, sizeof buf);
}

// Checks the length before reading, so callers may pass a pos near the end of s. out is meaningful
// only when the result is true.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the year before, which puts the leap day at the end of
  // the counted year.
  y -= m <= 2;
  // Years are grouped in blocks of 400, which have 146097 days each, and the block number is
  // floored for negative years. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080;
  // 4 * 146097 + 135080 - 719468 gives 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool valid_date(int y, int m, int d) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes kDays.
  if (m < 1 || m > 12 || d < 1) return false;
  int max = kDays[m - 1];
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) max = 29;
  return d <= max;
}

Result<SysTime> bad(std::string_view text) {
  return error(fmt::format("parse time {:?}: not RFC 3339", std::string(text)));
}

// Seconds since the epoch of the "YYYY-MM-DD?HH:MM:SS" that starts s, ?
// being one of `mid`; nullopt unless those 19 bytes are a valid date and time.
std::optional<std::int64_t> civil_seconds(std::string_view s, std::string_view mid) {
  int y, mo, d, h, mi, se;
  // The size test comes first, as the fixed positions are read without further checks. Bytes after
  // the 19th are ignored here and left to the callers.
  if (s.size() < 19 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || mid.find(s[10]) == std::string_view::npos || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  // Second 60 is refused, so a leap second does not parse.
  if (!valid_date(y, mo, d) || h > 23 || mi > 59 || se > 59) return std::nullopt;
  return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se;
}

// secs and nanos as a SysTime; "out of range" past what it can hold.
Result<SysTime> to_sys_time(std::int64_t secs, std::int64_t nanos, std::string_view text) {
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(secs, std::int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, nanos, &ns))
    return error(fmt::format("parse time {:?}: out of range", std::string(text)));
  return SysTime(nanoseconds(ns));
}

}  // namespace

// One nanosecond before the epoch prints as 1969-12-31T23:59:59.999999999Z, because the seconds
// are floored and the fraction counts forward from them.
std::string format_rfc3339_utc(SysTime t) {
  Split s = split(t);
  time_t secs = static_cast<time_t>(s.secs);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  std::string out = date_time(tm, '-', 'T');
  out += fraction(s.nanos);
  out += 'Z';
  return out;
}

std::string format_rfc3339_local(SysTime t) {
  Split s = split(t);
  time_t secs = static_cast<time_t>(s.secs);
  struct tm tm {};
  localtime_r(&secs, &tm);
  std::string out = date_time(tm, '-', 'T') + fraction(s.nanos);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off before dividing, so that hours and minutes are both positive: -12600
  // becomes "-03:30".
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
}

Result<SysTime> parse_rfc3339(std::string_view text) {
  auto civil = civil_seconds(text, "Tt");
  if (!civil) return bad(text);
  size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    int scale = 100'000'000;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      // ".25" adds 2 * 100000000 and 5 * 10000000. After nine digits scale has dropped to 0, so
      // further digits are accepted but add nothing.
      nanos += (text[pos] - '0') * static_cast<std::int64_t>(scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad(text);
  }
  // A zone is required; text that ends after the seconds or the fraction is refused.
  if (pos >= text.size()) return bad(text);
  std::int64_t offset = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int oh, om;
    if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, om) || oh > 23 || om > 59)
      return bad(text);
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad(text);
  }
  if (pos != text.size()) return bad(text);
  // The text gives local time, so the offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00
  // UTC.
  return to_sys_time(*civil - offset, nanos, text);
}

std::int64_t unix_millis(SysTime t) {
  // Floors rather than truncates, so 1 ns before the epoch is -1 ms and not 0.
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

SysTime from_unix_millis(std::int64_t ms) {
  constexpr std::int64_t kPerMs = 1'000'000;
  std::int64_t ns = 0;
  // Saturates at the nearer end of the range instead of reporting an error.
  if (__builtin_mul_overflow(ms, kPerMs, &ns)) return ms < 0 ? SysTime::min() : SysTime::max();
  return SysTime(nanoseconds(ns));
}

std::string format_sqlite_timestamp(SysTime t) {
  // The fraction is dropped, so parsing the result gives back the start of that second.
  time_t secs = static_cast<time_t>(split(t).secs);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  return date_time(tm, '-', ' ');
}

Result<SysTime> parse_sqlite_timestamp(std::string_view text) {
  auto civil = civil_seconds(text, " ");
  // Exactly 19 bytes: no fraction or zone may follow, and the fields are read as UTC, as the
  // formatter writes them.
  if (text.size() != 19 || !civil)
    return error(fmt::format("parse time {:?}: not a timestamp", std::string(text)));
  return to_sys_time(*civil, 0, text);
}

// Local time without an offset, so the text alone does not fix the instant.
std::string format_log_datetime(SysTime t) {
  time_t secs = static_cast<time_t>(split(t).secs);
  struct tm tm {};
  localtime_r(&secs, &tm);
  return date_time(tm, '/', ' ');
}

namespace {
class SystemClock : public Clock {
 public:
  SysTime now() const override {
    // The system clock's own tick differs between platforms, hence the cast to nanoseconds.
    return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
  }
};
}  // namespace

// Never destroyed: threads that log while the process exits still read it.
const Clock& system_clock() {
  static const SystemClock* clock = new SystemClock;
  return *clock;
}

std::int64_t unix_millis_now(const Clock& clock) {
  // A clock set before 1970 gives 0, so callers never get a negative value.
  return std::max<std::int64_t>(0, unix_millis(clock.now()));
}

}  // namespace tavrin::base
