/*
 * Judges from recorded outcomes whether a key may be used and when a tripped key is due for a
 * probe. Successes and failures go into the key's window of events, and a trip sets retryAt. Its
 * mere presence keeps the key ineligible, however much time passes, until a success, a good probe
 * or removal clears it. Operations that need the time read the clock before taking the lock, so a
 * supplied clock never runs under it.
 */
#include "internal/apiproxy/health.h"

#include <algorithm>

namespace tavrin::apiproxy {

namespace {
using namespace std::chrono_literals;
constexpr auto kWindow = 10min;
constexpr int kTripFailures = 5;
constexpr std::size_t kTripEvents = 5;
}  // namespace

// The separators keep ("a", "bm") apart from ("ab", "m"), provided no part contains a NUL itself.
std::string health_key(std::string_view provider_id, std::string_view model,
                       std::string_view protocol) {
  std::string key;
  key.reserve(provider_id.size() + model.size() + protocol.size() + 2);
  key.append(provider_id);
  key.push_back('\0');
  key.append(model);
  key.push_back('\0');
  key.append(protocol);
  return key;
}

HealthTable::HealthTable(HealthClock clock) : clock_(std::move(clock)) {}

HealthTable::TimePoint HealthTable::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void HealthTable::appendHealthEvent(Entry& e, TimePoint now, bool failure) {
  auto cutoff = now - kWindow;
  auto drop_front = [&] {
    if (e.events.front().failure) --e.failures;
    e.events.pop_front();
  };
  while (!e.events.empty() && !(e.events.front().at > cutoff)) drop_front();
  // One removal is enough, since each call adds a single event.
  if (e.events.size() >= kMaxEvents) drop_front();
  e.events.push_back({now, failure});
  if (failure) ++e.failures;
}

// From 40 min the doubling gives 80, which is cut to 60.
HealthTable::Duration HealthTable::backoff_step(Duration backoff) {
  if (backoff <= Duration::zero()) return 5min;
  if (backoff >= 1h) return 1h;
  return std::min<Duration>(backoff * 2, 1h);
}

bool HealthTable::providerEligible(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() || !it->second.retryAt;
}

void HealthTable::providerUsed(const std::string& key) {
  auto t = now();
  std::lock_guard lock(mu_);
  entries_[key].lastUsed = t;
}

void HealthTable::providerSuccess(const std::string& key) {
  auto t = now();
  std::lock_guard lock(mu_);
  Entry& e = entries_[key];
  e.lastUsed = t;
  appendHealthEvent(e, t, false);
  // Only the run is reset; earlier failures stay in the window and still weigh in the ratio.
  e.consecutiveFailures = 0;
  if (e.retryAt) {
    e.retryAt.reset();
    e.backoff = Duration::zero();
  }
}

void HealthTable::providerFailure(const std::string& key) {
  auto t = now();
  std::lock_guard lock(mu_);
  Entry& e = entries_[key];
  e.lastUsed = t;
  e.consecutiveFailures += 1;
  appendHealthEvent(e, t, true);
  // Three failures in five (0.6) trip, three in six (0.5) do not. The minimum size stops a lone
  // first failure, 1 of 1, from tripping.
  bool trip = e.consecutiveFailures >= kTripFailures ||
              (e.events.size() >= kTripEvents &&
               static_cast<double>(e.failures) / static_cast<double>(e.events.size()) > 0.5);
  if (trip) {
    e.backoff = backoff_step(e.backoff);
    e.retryAt = t + e.backoff;
  }
}

bool HealthTable::providerNeedsProbe(const std::string& key) const {
  auto t = now();
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  return it != entries_.end() && it->second.retryAt && !(t < *it->second.retryAt);
}

// Erasing the entry also drops its old failures, which could otherwise trip the key again at the
// next one.
void HealthTable::providerProbeSuccess(const std::string& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

void HealthTable::providerProbeFailure(const std::string& key) {
  auto t = now();
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  // An entry removed while the probe ran is not created again.
  if (it == entries_.end()) return;
  it->second.backoff = backoff_step(it->second.backoff);
  it->second.retryAt = t + it->second.backoff;
}

std::vector<std::string> HealthTable::keys_of(std::string_view provider_id) const {
  std::string prefix(provider_id);
  prefix.push_back('\0');
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  // The map is sorted, so one provider's keys lie side by side.
  for (auto it = entries_.lower_bound(prefix);
       it != entries_.end() && it->first.starts_with(prefix); ++it) {
    out.push_back(it->first);
  }
  return out;
}

// `drop` runs with the lock held, so it must not call back into this table: the mutex is not
// recursive.
void HealthTable::remove_providers(const std::function<bool(std::string_view)>& drop) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const auto& kv) {
    std::string_view key = kv.first;
    return drop(key.substr(0, key.find('\0')));
  });
}

std::optional<HealthTable::Entry> HealthTable::entry(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tavrin::apiproxy
