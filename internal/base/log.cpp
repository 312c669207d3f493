#include "internal/base/log.h"

namespace tavrin::base {
std::string_view level_name(Level) { return "INFO"; }
LogSink fd_sink(int) { return [](std::string_view) -> Result<void> { return {}; }; }
std::string format_default_text(const Record&) { return {}; }
std::string format_text(const Record&) { return {}; }
std::string format_json(const Record&) { return {}; }
DefaultTextHandler::DefaultTextHandler(LogSink sink, Level min) : sink_(std::move(sink)), min_(min) {}
void DefaultTextHandler::handle(const Record&) {}
TextHandler::TextHandler(LogSink sink, Level min) : sink_(std::move(sink)), min_(min) {}
void TextHandler::handle(const Record&) {}
JsonHandler::JsonHandler(LogSink sink, Level min) : sink_(std::move(sink)), min_(min) {}
void JsonHandler::handle(const Record&) {}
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
Logger::Logger(std::shared_ptr<Handler> handler, const Clock* clock)
    : handler_(std::move(handler)), clock_(clock ? clock : &system_clock()) {}
Logger Logger::with(std::initializer_list<Attr> attrs) const {
  Logger l = *this;
  l.base_.insert(l.base_.end(), attrs.begin(), attrs.end());
  return l;
}
void Logger::log(Level, std::string_view, std::initializer_list<Attr>) const {}
bool Logger::enabled(Level level) const { return handler_ && handler_->enabled(level); }
const Logger& default_logger() {
  static Logger l;
  return l;
}
void set_default_logger(Logger) {}
}  // namespace tavrin::base
