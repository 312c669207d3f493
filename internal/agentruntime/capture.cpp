/*
 * Finds URL candidates in a runtime's output: a compiled pattern with one capturing group is run
 * over whole lines, and the matches pass from the writing thread to a waiting reader. One mutex
 * guards the unfinished line and the queue, and the condition variable wakes the reader.
 */
#include "internal/agentruntime/capture.h"

#include <re2/re2.h>

#include "internal/base/text.h"

namespace tavrin::agentruntime {

base::Result<std::shared_ptr<const re2::RE2>> compile_runtime_url_pattern(std::string_view text) {
  const std::string_view t = base::trim_space(text);
  if (t.empty()) return std::shared_ptr<const re2::RE2>();
  if (t.size() > kMaxURLPatternBytes) return base::error("runtime URL pattern is too long");
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(t.data(), t.size()), opts);
  if (!re->ok()) return base::error("invalid runtime URL pattern");
  if (re->NumberOfCapturingGroups() != 1) {
    return base::error("runtime URL pattern must contain exactly one capture");
  }
  return re;
}

base::Result<std::size_t> URLCapture::write(std::string_view data) {
  std::lock_guard lock(mu_);
  auto wrote = log_->write(data);
  const std::size_t took = wrote ? *wrote : 0;
  if (took == 0) return wrote;
  pending_.append(data.substr(0, took));
  // The oldest bytes go first: 65537 pending bytes lose one, and an overlong line is matched by
  // its tail.
  if (pending_.size() > kMaxPendingOutput) pending_.erase(0, pending_.size() - kMaxPendingOutput);
  bool offered = false;
  for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
    const std::string line = pending_.substr(0, nl + 1);
    pending_.erase(0, nl + 1);
    re2::StringPiece group;
    // A group that took no part in the match has null data and is no candidate; once eight wait,
    // further matches are dropped.
    if (re2::RE2::PartialMatch(line, *pattern_, &group) && group.data() != nullptr &&
        matches_.size() < kMaxURLMatches) {
      matches_.emplace_back(group.data(), group.size());
      offered = true;
    }
  }
  if (offered) ready_.notify_all();
  return wrote;
}

std::optional<std::string> URLCapture::next(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!ready_.wait_for(lock, limit, [this] { return !matches_.empty(); })) return std::nullopt;
  std::string out = std::move(matches_.front());
  matches_.pop_front();
  return out;
}

}  // namespace tavrin::agentruntime
