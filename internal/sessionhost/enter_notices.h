#pragma once
// The Enters typed into the terminal, told to the daemon as they happen
// (ENTERS): each is numbered from 1 in the order pressed and carries its
// time, the line as the host's editor kept it and whether the editor
// followed every key of it. The last kKept stay for a client that comes
// back, and nothing more: the lines are what the user typed.
//
// Not thread-safe: State's mutex guards it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/sessionhost/prompt_log.h"

namespace tavrin::sessionhost {

class EnterNotices {
 public:
  static constexpr std::size_t kKept = PromptLog::kKept;
  // Subscribers at once; a newer one pushes the oldest out (a client that
  // went away unseen is noticed only at the next notice).
  static constexpr std::size_t kMaxSubscribers = 8;

  // Numbers the presses and hands them to every subscriber; one that does
  // not take a notice within the subscriber write time-out is dropped.
  void add(std::vector<EnterPress> presses);
  // A new subscriber: the header line {"enters":N,"ok":true} (N: the
  // presses so far), then the kept notices numbered above `since`, written
  // whole within `limit`; false (and not subscribed) when that fails.
  bool subscribe(base::UniqueFd out, std::uint64_t since, std::chrono::milliseconds limit);

  // {"at":ms,"followed":bool,"n":N,"text":"..."} and a line feed.
  static std::string line(std::uint64_t n, const EnterPress& p);

  std::uint64_t count() const { return count_; }

 private:
  std::deque<std::pair<std::uint64_t, EnterPress>> kept_;
  std::uint64_t count_ = 0;
  std::vector<base::UniqueFd> subscribers_;
};

}  // namespace tavrin::sessionhost
