#pragma once
// One structured logger. A Logger sends Records (time, level, message,
// ordered key=value attributes) to a Handler; handlers format them:
//   DefaultTextHandler  "2006/01/02 15:04:05 INFO message key=value" — the
//                       process's default log on stderr (INFO and above);
//   TextHandler         "time=... level=INFO msg=message key=value";
//   JsonHandler         {"time":"<local RFC 3339>","level":"INFO","msg":...,
//                       then the attributes in order} and "\n" — task logs,
//                       job output, workflow logs;
//   CaptureHandler      keeps records in memory, for tests and diagnostics.
// Each record reaches its sink as ONE write call, so a capped file can drop
// or keep a record whole. Loggers and handlers are thread-safe.
//
// NEVER log a secret: tokens, API keys, Authorization headers, job requests,
// configuration contents. Log fixed texts and the names of things instead.

#include <cstdint>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/time.h"

namespace tavrin::base {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// One attribute. Values keep their type so that JSON lines write numbers and
// booleans as such; an Error is written as its message.
struct Attr {
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, bool, double>;

  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const Error& e) : key(std::move(k)), value(e.message()) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Attr(std::string k, I v)
      : key(std::move(k)) {
    if constexpr (std::is_signed_v<I>)
      value = static_cast<std::int64_t>(v);
    else
      value = static_cast<std::uint64_t>(v);
  }

  std::string key;
  Value value;
};

struct Record {
  SysTime time;
  Level level = Level::kInfo;
  std::string message;
  std::vector<Attr> attrs;
};

// Where formatted lines go. Called once per record with the whole line.
using LogSink = std::function<Result<void>(std::string_view line)>;
// A sink writing to a descriptor (not owned), e.g. stderr.
LogSink fd_sink(int fd);

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool enabled(Level level) const = 0;
  // Failures of the sink are dropped: logging never fails the caller.
  virtual void handle(const Record& record) = 0;
};

// Formats used by the handlers, exposed for tests and for writers that
// format a line themselves (no trailing newline).
std::string format_default_text(const Record& r);
std::string format_text(const Record& r);
std::string format_json(const Record& r);

// A handler that writes each record as one formatted line to a sink.
class LineHandler : public Handler {
 public:
  using Format = std::string (*)(const Record&);
  LineHandler(LogSink sink, Level min, Format format);
  bool enabled(Level level) const override { return level >= min_; }
  void handle(const Record& record) override;

 private:
  LogSink sink_;
  Level min_;
  Format format_;
  std::mutex mu_;  // serialises sink_ calls
};

class DefaultTextHandler : public LineHandler {
 public:
  explicit DefaultTextHandler(LogSink sink, Level min = Level::kInfo)
      : LineHandler(std::move(sink), min, format_default_text) {}
};

class TextHandler : public LineHandler {
 public:
  explicit TextHandler(LogSink sink, Level min = Level::kInfo)
      : LineHandler(std::move(sink), min, format_text) {}
};

class JsonHandler : public LineHandler {
 public:
  explicit JsonHandler(LogSink sink, Level min = Level::kInfo)
      : LineHandler(std::move(sink), min, format_json) {}
};

class CaptureHandler : public Handler {
 public:
  explicit CaptureHandler(Level min = Level::kDebug) : min_(min) {}
  bool enabled(Level level) const override { return level >= min_; }
  void handle(const Record& record) override;
  std::vector<Record> records() const;
  void clear();

 private:
  Level min_;
  mutable std::mutex mu_;
  std::vector<Record> records_;  // guarded by mu_
};

class Logger {
 public:
  // A logger whose handler drops everything.
  Logger();
  explicit Logger(std::shared_ptr<Handler> handler, const Clock* clock = nullptr);

  // A logger adding `attrs` before each record's own attributes.
  Logger with(std::initializer_list<Attr> attrs) const;
  // The same attributes and clock, sending to `handler` (a wrapper of this
  // logger's handler, for example).
  Logger with_handler(std::shared_ptr<Handler> handler) const;

  void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::kDebug, msg, attrs);
  }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::kInfo, msg, attrs);
  }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::kWarn, msg, attrs);
  }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::kError, msg, attrs);
  }
  bool enabled(Level level) const;
  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;
  const Clock* clock_;
  std::vector<Attr> base_;
};

// Lets a repeated log line through once per `window` for each key (a
// refused user's uid, say), so a client that retries in a loop leaves one
// line a window instead of one per attempt. Thread-safe.
class LogLimit {
 public:
  explicit LogLimit(std::chrono::steady_clock::duration window) : window_(window) {}
  // True the first time for `key` and again once `window` has passed.
  bool allow(std::int64_t key, std::chrono::steady_clock::time_point now =
                                   std::chrono::steady_clock::now());

 private:
  const std::chrono::steady_clock::duration window_;
  std::mutex mu_;
  std::map<std::int64_t, std::chrono::steady_clock::time_point> last_;  // guarded by mu_
};

// The process's default logger: DefaultTextHandler on stderr at INFO. Set it
// once at start-up, before threads log.
const Logger& default_logger();
void set_default_logger(Logger logger);

}  // namespace tavrin::base
