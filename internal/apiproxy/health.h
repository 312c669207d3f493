#pragma once
// Health of each provider/model/protocol combination a router has used.
// Repeated failures trip a key out of rotation for a back-off time; it comes
// back only through a successful probe (or a success of an attempt already
// under way). The table lives in memory for the router's lifetime.
//
// Threads: every operation takes the table's one lock for its own duration
// only and never waits on anything else; any thread may call any of them.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::apiproxy {

using HealthClock = std::function<std::chrono::steady_clock::time_point()>;

// provider id, NUL, model, NUL, protocol.
std::string health_key(std::string_view provider_id, std::string_view model,
                       std::string_view protocol);

class HealthTable {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  struct Event {
    TimePoint at;
    bool failure = false;
  };
  // A busy key sees thousands of outcomes in ten minutes; the window keeps
  // the latest of them so that memory and the time of each outcome stay
  // bounded.
  static constexpr std::size_t kMaxEvents = 4096;

  struct Entry {
    int consecutiveFailures = 0;
    std::deque<Event> events;  // last 10 minutes (at most kMaxEvents), oldest first
    std::size_t failures = 0;  // failures among `events`
    std::optional<TimePoint> retryAt;
    Duration backoff{0};
    TimePoint lastUsed;
  };

  // `clock` defaults to the steady clock.
  explicit HealthTable(HealthClock clock = {});

  // No entry, or an entry not tripped.
  bool providerEligible(const std::string& key) const;
  void providerUsed(const std::string& key);
  void providerSuccess(const std::string& key);
  // Counts the failure, then trips the key when 5 failed in a row or more
  // than half of at least 5 recent outcomes failed.
  void providerFailure(const std::string& key);
  // Tripped and its retry time has come.
  bool providerNeedsProbe(const std::string& key) const;
  void providerProbeSuccess(const std::string& key);
  void providerProbeFailure(const std::string& key);

  // The keys of one provider (those beginning with id + NUL).
  std::vector<std::string> keys_of(std::string_view provider_id) const;
  // Removes every entry whose provider id (the key up to its first NUL)
  // `drop` answers true for.
  void remove_providers(const std::function<bool(std::string_view provider_id)>& drop);

  std::optional<Entry> entry(const std::string& key) const;  // for tests and reports

  // Drops the events not after now - 10 min (and the oldest past
  // kMaxEvents), then appends the new one.
  static void appendHealthEvent(Entry& entry, TimePoint now, bool failure);
  // 0 → 5 min; ≥ 1 h stays 1 h; else doubled, capped at 1 h.
  static Duration backoff_step(Duration backoff);

 private:
  TimePoint now() const;

  HealthClock clock_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mu_
};

}  // namespace tavrin::apiproxy
