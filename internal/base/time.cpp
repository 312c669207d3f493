#include "internal/base/time.h"

namespace tavrin::base {
std::string format_rfc3339_utc(SysTime) { return {}; }
std::string format_rfc3339_local(SysTime) { return {}; }
Result<SysTime> parse_rfc3339(std::string_view) { return error("not implemented"); }
std::int64_t unix_millis(SysTime) { return 0; }
SysTime from_unix_millis(std::int64_t) { return {}; }
std::string format_sqlite_timestamp(SysTime) { return {}; }
Result<SysTime> parse_sqlite_timestamp(std::string_view) { return error("not implemented"); }
std::string format_log_datetime(SysTime) { return {}; }
namespace {
class SystemClock : public Clock {
 public:
  SysTime now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace
const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}
}  // namespace tavrin::base
