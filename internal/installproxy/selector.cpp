/*
 * Ranks edge addresses by measured speed, so that tunnels try the fastest first. candidates()
 * probes a small batch in rounds, at most three in a five-minute window, and hands out the last
 * ranking between them. Finished or failing tunnels report through observe() and penalize(), which
 * reorder the ranking and can bring the next round forward. Good rates are kept in a history file
 * for each network, domain and policy, and seed the first batches of a later process. Everything
 * shared is guarded by mu_, which is released while probes run; methods ending in _locked expect
 * the caller to hold it.
 */
#include "internal/installproxy/selector.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/random.h"
#include "internal/platform/dirs.h"

namespace tavrin::installproxy {

namespace {

using namespace std::chrono_literals;
using base::SysTime;

constexpr auto kWindow = 5min;
// An early round, started because the ranking has become poor, comes at least this long after the
// previous one.
constexpr auto kUrgentGap = 15s;
constexpr int kMaxRounds = 3;
constexpr std::size_t kBatchMax = 8;
constexpr std::size_t kRankedMax = 16;
constexpr std::size_t kHistoryMax = 32;
constexpr std::size_t kHistoryFileMax = 65536;
constexpr auto kHistoryAge = 24h;
// A rate seen on a real tunnel outranks a probe's for this long; after that the probe's counts
// again.
constexpr auto kLiveRateAge = 2min;
constexpr auto kPenalty = 30s;
constexpr auto kSaveGap = 30s;
// In bytes per second, thus 128 KiB/s. Slower than this counts as degraded.
constexpr double kSlowRate = 131072;
constexpr double kProbeBytes = 262144;
constexpr std::uint64_t kObserveMinBytes = 262144;
constexpr auto kObserveMinTime = 10s;
constexpr auto kProbeLimit = 4s;
constexpr int kProbeConcurrency = 4;

// Serialises every read and write of history files in the process.
std::mutex& history_file_mu() {
  // Never deleted, so it stays usable for threads that still save history while the process exits.
  static auto* mu = new std::mutex;
  return *mu;
}

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// "name:address/length" of every address of every interface that is up and
// not a loopback interface, in byte order.
std::vector<std::string> network_environment() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // On failure the list is empty, which still gives a usable, if less specific, history key.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    int bits = 0;
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
      if (i->ifa_netmask) {
        bits = __builtin_popcount(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
      }
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf,
                sizeof buf);
      if (i->ifa_netmask) {
        const auto& m = reinterpret_cast<sockaddr_in6*>(i->ifa_netmask)->sin6_addr;
        for (auto byte : m.s6_addr) bits += __builtin_popcount(byte);
      }
    } else {
      continue;
    }
    out.push_back(std::string(i->ifa_name) + ":" + buf + "/" + std::to_string(bits));
  }
  freeifaddrs(list);
  // The interface order is up to the system. Sorting keeps the hash of the same network the same.
  std::sort(out.begin(), out.end());
  return out;
}

base::json::Value strings(const std::vector<std::string>& v) {
  base::json::Value a = base::json::Value::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// The history file of this network environment, worker domain and policy.
std::string history_file(const std::string& worker_host, const installedge::Policy& policy,
                         const std::string& dir_override) {
  std::string dir = dir_override;
  if (dir.empty()) {
    auto cache = platform::user_cache_dir();
    if (!cache) return "";
    dir = base::join_path(*cache, "Tavrin/cache/install-edges");
  }
  auto dot = worker_host.find('.');
  if (worker_host.empty()) return "";
  base::json::Value key = base::json::Value::object();
  // Only the part after the first dot counts, so "a.example.test" and "b.example.test" share their
  // history.
  key["Host"] = dot == std::string::npos ? "" : worker_host.substr(dot + 1);
  key["Networks"] = strings(network_environment());
  base::json::Value p = base::json::Value::object();
  p["addresses"] = strings(policy.addresses);
  p["prefixes"] = strings(policy.prefixes);
  p["excluded"] = strings(policy.excluded);
  key["Policy"] = std::move(p);
  // Any change of network, domain or policy gives another hash and so another file; rates measured
  // elsewhere are never mixed in.
  return base::join_path(dir, base::sha256_hex(base::json::marshal(key)) + ".json");
}

}  // namespace

std::shared_ptr<EdgeSelector> EdgeSelector::create(const std::optional<installedge::Policy>& policy,
                                                   const std::vector<std::string>& addresses,
                                                   const std::string& worker_host,
                                                   const base::Clock& clock,
                                                   const std::string& history_dir) {
  // A given policy replaces `addresses` entirely; they are used only when there is none. An empty
  // result gives null, so callers must be ready for having no selector.
  installedge::Policy effective = policy ? *policy : installedge::Policy{addresses, {}, {}};
  if (effective.empty()) return nullptr;
  std::string path = history_file(worker_host, effective, history_dir);
  return std::make_shared<EdgeSelector>(std::move(effective), std::move(path), clock);
}

EdgeSelector::EdgeSelector(installedge::Policy policy, std::string history_path,
                           const base::Clock& clock)
    : policy_(std::move(policy)),
      addresses_(policy_.addresses),
      history_path_(std::move(history_path)),
      clock_(clock) {
  if (!policy_.prefixes.empty()) {
    std::uint8_t b[2];
    // A random start spreads different processes over the prefixes. If no random bytes are to be
    // had, the cursor keeps its initial value.
    if (base::fill_random(b, 2)) prefix_cursor_ = ((b[0] << 8) | b[1]) % policy_.prefixes.size();
  }
  load_history(clock_.now());
}

bool EdgeSelector::fresh_history(const HistoryEntry& e, SysTime now) const {
  // An entry dated in the future is refused too, as happens after the clock was set back.
  return e.observed <= now && now - e.observed < kHistoryAge;
}

void EdgeSelector::load_history(SysTime now) {
  if (history_path_.empty()) return;
  std::lock_guard file_lock(history_file_mu());
  auto text = base::read_file_if_exists(history_path_, kHistoryFileMax);
  if (!text || !*text) return;
  auto doc = base::json::decode_all(**text);
  if (!doc || !doc->is_array()) return;
  std::vector<HistoryEntry> out;
  for (const auto& item : *doc) {
    // A malformed entry discards the whole file and leaves history_ as it was, whereas an entry
    // that is merely old, disallowed or without a rate is skipped on its own.
    if (!item.is_object()) return;
    auto address = base::json::get_string(item, "Address", "edgeHistoryEntry.Address");
    auto rate = base::json::get_double(item, "Rate", "edgeHistoryEntry.Rate");
    auto observed = base::json::get_string(item, "Observed", "edgeHistoryEntry.Observed");
    if (!address || !rate || !observed) return;
    HistoryEntry e;
    e.address = address->value_or("");
    e.rate = rate->value_or(0);
    if (observed->has_value()) {
      auto t = base::parse_rfc3339(**observed);
      if (!t) return;
      e.observed = *t;
    }
    if (e.address.empty() || !policy_.Allows(e.address) || e.rate <= 0 || !fresh_history(e, now)) {
      continue;
    }
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.rate > b.rate; });
  if (out.size() > kHistoryMax) out.resize(kHistoryMax);
  std::lock_guard lock(mu_);
  history_ = std::move(out);
}

void EdgeSelector::save_history_locked(const Now& now) {
  if (history_path_.empty()) return;
  // Limits writing to once in 30 s. Callers reset history_saved_ first when an address has to
  // leave the file without delay.
  if (history_saved_ && now.steady - *history_saved_ < kSaveGap) return;
  std::map<std::string, HistoryEntry> merged;
  for (const auto& e : history_) {
    if (fresh_history(e, now.wall) && policy_.Allows(e.address) &&
        !blocked_locked(e.address, now.steady)) {
      merged[e.address] = e;
    }
  }
  // Rates known in this process replace the loaded ones, and a blocked address is dropped even if
  // history had it.
  for (const auto& [address, probe_rate] : probe_rates_) {
    if (address.empty() || !policy_.Allows(address)) continue;
    if (blocked_locked(address, now.steady)) {
      merged.erase(address);
      continue;
    }
    double rate = effective_rate_locked(address, now.steady);
    std::optional<Steady> when;
    if (auto m = measured_at_.find(address); m != measured_at_.end()) when = m->second;
    if (auto q = quality_.find(address); q != quality_.end() && q->second.rate > 0) {
      // The entry is dated by the newer of probe and tunnel observation, then converted to wall
      // time, because steady times mean nothing to another process.
      when = when ? std::max(*when, q->second.observed) : q->second.observed;
    }
    if (rate > 0 && when) merged[address] = {address, rate, now.wall_of(*when)};
  }
  std::vector<HistoryEntry> list;
  for (auto& [_, e] : merged) list.push_back(std::move(e));
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.rate > b.rate; });
  if (list.size() > kHistoryMax) list.resize(kHistoryMax);
  base::json::Value doc = base::json::Value::array();
  for (const auto& e : list) {
    base::json::Value o = base::json::Value::object();
    o["Address"] = e.address;
    o["Rate"] = e.rate;
    o["Observed"] = base::format_rfc3339_utc(e.observed);
    doc.push_back(std::move(o));
  }
  std::string text = base::json::marshal(doc);

  std::lock_guard file_lock(history_file_mu());
  std::string dir = base::parent_dir(history_path_);
  if (!base::make_dirs(dir, 0700)) return;
  auto suffix = base::random_hex(8);
  if (!suffix) return;
  // Written beside the target and then renamed over it, so a reader sees either the old file or
  // the new one, never half of one.
  std::string tmp = base::join_path(dir, ".history-" + *suffix);
  bool ok = false;
  if (auto fd = base::create_exclusive(tmp, 0600)) {
    ok = bool(base::write_all(fd->get(), text));
    fd->reset();
    ok = ok && std::rename(tmp.c_str(), history_path_.c_str()) == 0;
  }
  // After a successful rename the name no longer exists and this does nothing; after a failure it
  // clears the leftover.
  std::remove(tmp.c_str());
  // A failed save leaves history_saved_ alone, so the next call tries again without waiting out
  // the gap.
  if (ok) {
    history_saved_ = now.steady;
    history_ = std::move(list);
  }
}

double EdgeSelector::effective_rate_locked(const std::string& address, Steady now) const {
  if (auto q = quality_.find(address);
      q != quality_.end() && q->second.rate > 0 && now - q->second.observed < kLiveRateAge) {
    return q->second.rate;
  }
  auto p = probe_rates_.find(address);
  // An address that was never measured has rate 0 and sorts behind every measured one.
  return p == probe_rates_.end() ? 0 : p->second;
}

bool EdgeSelector::blocked_locked(const std::string& address, Steady now) const {
  auto q = quality_.find(address);
  return q != quality_.end() && q->second.blocked_until && now < *q->second.blocked_until;
}

double EdgeSelector::effective_rate(const std::string& address) const {
  std::lock_guard lock(mu_);
  return effective_rate_locked(address, clock_.steady());
}

bool EdgeSelector::blocked(const std::string& address) const {
  std::lock_guard lock(mu_);
  return blocked_locked(address, clock_.steady());
}

std::vector<EdgeSelector::HistoryEntry> EdgeSelector::history() const {
  std::lock_guard lock(mu_);
  return history_;
}

std::vector<std::string> EdgeSelector::next_batch_locked(const Now& clock) {
  const Steady now = clock.steady;
  std::erase_if(recent_, [&](const auto& kv) { return now - kv.second >= kWindow; });
  // The empty address leads every batch without passing the checks in `add`, so it is probed even
  // while blocked or recently tried.
  std::vector<std::string> batch = {""};
  bool restricted = !policy_.addresses.empty() || !policy_.prefixes.empty();
  auto add = [&](const std::string& address, bool fresh_only) {
    if (std::find(batch.begin(), batch.end(), address) != batch.end()) return;
    if (batch.size() >= kBatchMax) return;
    if (!address.empty() && restricted && !policy_.Allows(address)) return;
    if (blocked_locked(address, now)) return;
    // Addresses probed within the last five minutes are passed over, which makes successive rounds
    // explore new ones.
    if (fresh_only) {
      auto r = recent_.find(address);
      if (r != recent_.end() && now - r->second < kWindow) return;
    }
    batch.push_back(address);
    recent_[address] = now;
  };
  // Places are shared out in stages: ranked addresses and then history fill the batch to 3,
  // configured addresses to 5, sampled prefixes to 8. Places still open go to configured addresses
  // again, this time even if recently tried.
  for (const auto& r : ranked_) {
    if (batch.size() >= 3) break;
    add(r, false);
  }
  for (const auto& h : history_) {
    if (batch.size() >= 3) break;
    if (fresh_history(h, clock.wall)) add(h.address, true);
  }
  for (std::size_t step = 0; step < addresses_.size() && batch.size() < 5; ++step) {
    add(addresses_[address_cursor_++ % addresses_.size()], true);
  }
  const auto& prefixes = policy_.prefixes;
  // Samples can repeat or be refused, so there are more attempts than places, but not endlessly: 3
  // prefixes give 24 tries, 40 give 256.
  std::size_t steps = std::min<std::size_t>(8 * prefixes.size(), 256);
  for (std::size_t step = 0; step < steps && batch.size() < kBatchMax; ++step) {
    auto sample = installedge::Sample(prefixes[prefix_cursor_++ % prefixes.size()]);
    if (sample) add(*sample, true);
  }
  for (std::size_t step = 0; step < addresses_.size() && batch.size() < kBatchMax; ++step) {
    add(addresses_[address_cursor_++ % addresses_.size()], false);
  }
  return batch;
}

bool EdgeSelector::needs_expansion_locked(Steady now) const {
  // A slowdown or penalty since the last batch is enough. Otherwise one unblocked address at
  // kSlowRate or better suffices to leave the ranking alone.
  if (degraded_at_ && (!last_batch_ || *degraded_at_ > *last_batch_)) return true;
  if (ranked_.empty()) return true;
  for (const auto& r : ranked_) {
    if (!blocked_locked(r, now) && effective_rate_locked(r, now) >= kSlowRate) return false;
  }
  return true;
}

void EdgeSelector::rank_locked(Steady now) {
  // Blocked addresses go last whatever their rate, and equal ones keep their order.
  std::stable_sort(ranked_.begin(), ranked_.end(), [&](const auto& a, const auto& b) {
    bool ba = blocked_locked(a, now), bb = blocked_locked(b, now);
    if (ba != bb) return !ba;
    return effective_rate_locked(a, now) > effective_rate_locked(b, now);
  });
}

std::vector<std::string> EdgeSelector::candidates(const base::ContextPtr& ctx, const Probe& probe) {
  std::unique_lock lock(mu_);
  Now now;
  for (;;) {
    now = this->now();
    // A poor ranking starts a round before the window ends, but only 15 s after the last one and
    // while fewer than three have run.
    bool urgent = last_batch_ && needs_expansion_locked(now.steady) &&
                  now.steady - *last_batch_ >= kUrgentGap && rounds_ < kMaxRounds;
    if (expires_ && now.steady < *expires_ && !urgent) {
      rank_locked(now.steady);
      return ranked_;
    }
    if (!round_running_) break;
    while (round_running_) {
      if (ctx && ctx->done()) return {};
      // Waits in short steps because a cancelled context does not wake this condition variable.
      // Once the round is over, the outer loop checks again and normally returns its ranking.
      round_end_.wait_for(lock, 20ms);
    }
  }
  round_running_ = true;
  if (!window_started_ || now.steady - *window_started_ >= kWindow) {
    window_started_ = now.steady;
    rounds_ = 0;
  }
  ++rounds_;
  last_batch_ = now.steady;
  std::vector<std::string> batch = next_batch_locked(now);
  // Probes can take seconds; observe(), penalize() and blocked() must not wait for them.
  // round_running_ keeps a second round out meanwhile.
  lock.unlock();

  // At most kProbeConcurrency probes at a time, started in batch order.
  struct Outcome {
    bool started = false, ok = false, failed = false;
    std::chrono::nanoseconds elapsed{0};
  };
  std::vector<Outcome> outcomes(batch.size());
  std::mutex round_mu;
  std::condition_variable slot_free;
  int running = 0;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    {
      std::unique_lock rl(round_mu);
      while (running >= kProbeConcurrency && !(ctx && ctx->done())) slot_free.wait_for(rl, 20ms);
      if (ctx && ctx->done()) break;
      ++running;
      outcomes[i].started = true;
    }
    threads.emplace_back([&, i] {
      auto pctx = base::Context::with_timeout(ctx ? ctx : base::Context::background(), kProbeLimit);
      auto r = probe(pctx, batch[i]);
      std::lock_guard rl(round_mu);
      if (r) {
        outcomes[i].ok = true;
        outcomes[i].elapsed = *r;
      } else if (!(ctx && ctx->done())) {
        outcomes[i].failed = true;
      }
      --running;
      slot_free.notify_all();
    });
  }
  for (auto& t : threads) t.join();

  lock.lock();
  now = this->now();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!outcomes[i].failed) continue;
    const auto& address = batch[i];
    auto removed = std::erase_if(history_, [&](const auto& e) { return e.address == address; });
    // A known address that failed should leave the file now, so the save gap is lifted.
    if (removed > 0 || probe_rates_.contains(address)) history_saved_.reset();
  }
  auto stale = [&](const std::string& address) {
    auto m = measured_at_.find(address);
    bool old = m == measured_at_.end() || now.steady - m->second >= kWindow;
    return old || std::find(batch.begin(), batch.end(), address) != batch.end();
  };
  // Each address in the batch loses its old rate here and gets a new one below only if its probe
  // succeeded. This must come before measured_at_ is pruned, since `stale` reads it.
  std::erase_if(probe_rates_, [&](const auto& kv) { return stale(kv.first); });
  std::erase_if(measured_at_, [&](const auto& kv) {
    return now.steady - kv.second >= kWindow ||
           std::find(batch.begin(), batch.end(), kv.first) != batch.end();
  });
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!outcomes[i].ok || outcomes[i].elapsed.count() <= 0) continue;
    // For example, 0.5 s for 262,144 bytes gives 524,288 bytes a second. A time of zero was
    // skipped above, as it would divide by zero.
    probe_rates_[batch[i]] = kProbeBytes / seconds(outcomes[i].elapsed);
    measured_at_[batch[i]] = now.steady;
  }
  ranked_.clear();
  for (const auto& [address, _] : probe_rates_) ranked_.push_back(address);  // byte order
  rank_locked(now.steady);
  if (ranked_.size() > kRankedMax) ranked_.resize(kRankedMax);
  save_history_locked(now);
  // Counted from the start of the window, so an early round in between does not extend it.
  expires_ = *window_started_ + kWindow;
  round_running_ = false;
  round_end_.notify_all();
  return ranked_;
}

void EdgeSelector::observe(const std::string& address, std::uint64_t bytes,
                           std::chrono::nanoseconds duration) {
  // Short or small transfers are ignored, since their rate says little about the edge.
  if (duration < kObserveMinTime || bytes < kObserveMinBytes) return;
  std::lock_guard lock(mu_);
  Now now = this->now();
  double rate = static_cast<double>(bytes) / seconds(duration);
  Quality& q = quality_[address];
  // A recent rate is averaged with the new one: 200,000 followed by 100,000 gives 150,000. An
  // older one is replaced.
  if (q.rate > 0 && now.steady - q.observed < kLiveRateAge) rate = q.rate / 2 + rate / 2;
  q.rate = rate;
  q.observed = now.steady;
  if (rate < kSlowRate) degraded_at_ = now.steady;
  rank_locked(now.steady);
  save_history_locked(now);
}

void EdgeSelector::penalize(const std::string& address) {
  std::lock_guard lock(mu_);
  Now now = this->now();
  // Must precede the save, which leaves out blocked addresses.
  quality_[address].blocked_until = now.steady + kPenalty;
  degraded_at_ = now.steady;
  auto removed = std::erase_if(history_, [&](const auto& e) { return e.address == address; });
  if (removed > 0 || probe_rates_.contains(address)) history_saved_.reset();
  save_history_locked(now);
  auto it = std::find(ranked_.begin(), ranked_.end(), address);
  if (it != ranked_.end()) {
    ranked_.erase(it);
    // Moved to the end rather than removed, so it remains as a last resort.
    ranked_.push_back(address);
  }
}

}  // namespace tavrin::installproxy
