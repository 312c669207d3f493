/*
 * Each log call becomes at most one Record, and a line handler turns that into one string given to
 * its sink in one call. Logger::log asks the handler about the level first, then stamps the time
 * and joins the logger's base attributes with the call's own. The formatters share the quoting and
 * value helpers above them and leave off the newline, which LineHandler adds. Loggers are plain
 * values that share their handler by pointer, so the locks live in the handlers.
 */
#include "internal/base/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace tavrin::base {
namespace {

// slog's rule: quote empty texts and texts holding spaces, '=', '"',
// control characters or invalid UTF-8.
bool needs_quoting(std::string_view s) {
  if (s.empty()) return true;
  if (!is_valid_utf8(s)) return true;
  // Unsigned matters: where char is signed, bytes of 0x80 and up would be negative, pass the <= '
  // ' test and force quotes on valid non-ASCII text.
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
  }
  return false;
}

std::string text_string(std::string_view s) {
  return needs_quoting(s) ? go_quote(s) : std::string(s);
}

std::string text_value(const Attr::Value& v) {
  // The branches are picked at compile time by the stored type, since std::to_string would not
  // compile for a string. Only the two 64-bit integer types reach the last branch.
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>)
          return text_string(x);
        else if constexpr (std::is_same_v<T, bool>)
          return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, double>)
          return format_float_g(x);
        else
          return std::to_string(x);
      },
      v);
}

std::string json_value(const Attr::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>)
          return json::quote(x);
        else if constexpr (std::is_same_v<T, bool>)
          return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, double>)
          return json::marshal(json::Value(x));
        else
          return std::to_string(x);
      },
      v);
}

// Every pair brings its own leading space, so an empty list adds nothing. Keys are quoted by the
// same rule as string values: k=v as a key becomes "k=v" in quotes.
void text_attrs(std::string& out, const std::vector<Attr>& attrs) {
  for (const auto& a : attrs) {
    out += ' ';
    out += text_string(a.key);
    out += '=';
    out += text_value(a.value);
  }
}

// slog's text time: RFC 3339 local with milliseconds.
std::string text_time(SysTime t) {
  std::string full = format_rfc3339_local(std::chrono::floor<std::chrono::seconds>(t));
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  // The remainder is negative before 1970, while floor has already gone down a second. At -250 ms
  // the seconds part is -1 s and -250 becomes 750.
  if (ms < 0) ms += 1000;
  // full is "YYYY-MM-DDTHH:MM:SS" + zone.
  return full.substr(0, 19) + fmt::format(".{:03d}", ms) + full.substr(19);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only by a value cast from outside the four enumerators, such as 2.
  return "INFO";
}

// The descriptor number is captured by value, so it must stay open for as long as a handler uses
// the sink.
LogSink fd_sink(int fd) {
  return [fd](std::string_view line) -> Result<void> { return write_all(fd, line); };
}

std::string format_default_text(const Record& r) {
  std::string out = format_log_datetime(r.time);
  out += " ";
  out += level_name(r.level);
  out += " ";
  // The message goes in raw here, whereas format_text quotes it when needed.
  out += r.message;
  text_attrs(out, r.attrs);
  return out;
}

std::string format_text(const Record& r) {
  std::string out = "time=" + text_time(r.time) + " level=" + std::string(level_name(r.level)) +
                    " msg=" + text_string(r.message);
  text_attrs(out, r.attrs);
  return out;
}

std::string format_json(const Record& r) {
  std::string out = "{\"time\":" + json::quote(format_rfc3339_local(r.time)) +
                    ",\"level\":" + json::quote(level_name(r.level)) +
                    ",\"msg\":" + json::quote(r.message);
  // Written straight from the vector, so the order is kept and a repeated key appears twice.
  for (const auto& a : r.attrs) {
    out += ',';
    out += json::quote(a.key);
    out += ':';
    out += json_value(a.value);
  }
  out += '}';
  return out;
}

LineHandler::LineHandler(LogSink sink, Level min, Format format)
    : sink_(std::move(sink)), min_(min), format_(format) {}

void LineHandler::handle(const Record& r) {
  // Formatting happens before the lock, so threads wait for each other only during the sink call.
  // The mutex is not recursive: a sink must not log through its own handler.
  std::string line = format_(r) + "\n";
  std::lock_guard lock(mu_);
  if (sink_) (void)sink_(line);
}

void CaptureHandler::handle(const Record& r) {
  std::lock_guard lock(mu_);
  records_.push_back(r);
}
std::vector<Record> CaptureHandler::records() const {
  std::lock_guard lock(mu_);
  return records_;
}
void CaptureHandler::clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

Logger::Logger() : clock_(&system_clock()) {}
// The clock is borrowed, so it must outlive this logger and its copies.
Logger::Logger(std::shared_ptr<Handler> handler, const Clock* clock)
    : handler_(std::move(handler)), clock_(clock ? clock : &system_clock()) {}

Logger Logger::with(std::initializer_list<Attr> attrs) const {
  // Works on a copy, leaving this logger unchanged. Chained calls append in order, and an equal
  // key is added rather than replaced.
  Logger l = *this;
  l.base_.insert(l.base_.end(), attrs.begin(), attrs.end());
  return l;
}

Logger Logger::with_handler(std::shared_ptr<Handler> handler) const {
  Logger l = *this;
  l.handler_ = std::move(handler);
  return l;
}

bool Logger::enabled(Level level) const { return handler_ && handler_->enabled(level); }

void Logger::log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  // Leaves before the clock is read or anything is copied, and also covers a null handler. The
  // caller has already built the attributes by now.
  if (!enabled(level)) return;
  Record r;
  r.time = clock_->now();
  r.level = level;
  r.message = std::string(msg);
  r.attrs.reserve(base_.size() + attrs.size());
  r.attrs = base_;
  r.attrs.insert(r.attrs.end(), attrs.begin(), attrs.end());
  handler_->handle(r);
}

namespace {
Logger& default_slot() {
  // Never deleted, so destructors that run at exit can still log.
  static Logger* l = new Logger(std::make_shared<DefaultTextHandler>(fd_sink(2)));
  return *l;
}
}  // namespace

bool LogLimit::allow(std::int64_t key, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = last_.try_emplace(key, now);
  if (fresh) return true;
  // A refused call leaves the stored time alone, so steady retries still pass once a window. With
  // 60 s and a pass at 0, 59 is refused and 60 passes.
  if (now - it->second < window_) return false;
  it->second = now;
  return true;
}

const Logger& default_logger() { return default_slot(); }
// Assigns into the object default_logger() refers to, so references taken earlier see the new
// logger. No lock guards this.
void set_default_logger(Logger logger) { default_slot() = std::move(logger); }

}  // namespace tavrin::base
