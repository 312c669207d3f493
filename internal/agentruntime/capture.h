#pragma once
// The output writer of a runtime with a URL pattern: every byte goes to the
// log first; whole lines (newline included) are searched for the pattern,
// and the group's text of each match is offered to a queue of 8 candidates
// that never blocks the writer. An unfinished line keeps at most its last
// 65536 bytes.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/capped_log.h"
#include "internal/base/errors.h"

namespace re2 {
class RE2;
}

namespace tavrin::agentruntime {

inline constexpr std::size_t kMaxPendingOutput = 65536;
inline constexpr std::size_t kMaxURLMatches = 8;
inline constexpr std::size_t kMaxURLPatternBytes = 2048;

// Empty pattern: null. Errors: "runtime URL pattern is too long", "invalid
// runtime URL pattern", "runtime URL pattern must contain exactly one
// capture".
base::Result<std::shared_ptr<const re2::RE2>> compile_runtime_url_pattern(std::string_view text);

class URLCapture {
 public:
  URLCapture(std::shared_ptr<base::CappedLog> log, std::shared_ptr<const re2::RE2> pattern)
      : log_(std::move(log)), pattern_(std::move(pattern)) {}

  // The log's result.
  base::Result<std::size_t> write(std::string_view data);
  // The next candidate, waiting up to `limit`.
  std::optional<std::string> next(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::shared_ptr<base::CappedLog> log_;
  std::shared_ptr<const re2::RE2> pattern_;
  std::string pending_;
  std::deque<std::string> matches_;
};

}  // namespace tavrin::agentruntime
