#pragma once
// The edge selector: when the install session names edges, a tunnel's TCP
// connection goes to an edge address chosen by measured throughput, while
// TLS and HTTP still name the worker host. The selector measures candidate
// edges with a fixed-size probe download, learns from the throughput of
// live tunnels, blocks failing edges for 30 s, keeps good edges across
// runs in a history file per network environment, and gives the dialer the
// order in which to try them. The empty address stands for the worker
// host's own name resolution, the last resort.
//
// Threads: every method may be called from any thread; mu_ guards all
// state. Only one probe round runs at a time (mu_ is released while its
// probes run); other callers of candidates() wait for its end. Lock order:
// a tunnel's read lock, then mu_, then the process-wide history-file lock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/time.h"
#include "internal/installedge/policy.h"

namespace tavrin::installproxy {

class EdgeSelector {
 public:
  // One probe of one address: the time it took, or its failure.
  using Probe = std::function<base::Result<std::chrono::nanoseconds>(const base::ContextPtr& ctx,
                                                                     const std::string& address)>;

  struct HistoryEntry {
    std::string address;
    double rate = 0;  // bytes per second
    base::SysTime observed{};
  };

  // The effective policy is `policy` when present (even empty), else one
  // whose addresses are `addresses`; null when it is empty. `history_dir`
  // empty: the user cache directory's Tavrin/cache/install-edges; no
  // history when that or the worker URL's host cannot be found.
  static std::shared_ptr<EdgeSelector> create(const std::optional<installedge::Policy>& policy,
                                              const std::vector<std::string>& addresses,
                                              const std::string& worker_host,
                                              const base::Clock& clock,
                                              const std::string& history_dir = "");

  // The current ranking (at most 16 addresses, possibly empty), after a
  // probe round when one is due. Ends early with an empty list when ctx
  // ends while another caller's round runs.
  std::vector<std::string> candidates(const base::ContextPtr& ctx, const Probe& probe);
  // A live tunnel's throughput report.
  void observe(const std::string& address, std::uint64_t bytes, std::chrono::nanoseconds duration);
  // A failure report: the address is blocked for 30 s and ranked last.
  void penalize(const std::string& address);

  const installedge::Policy& policy() const { return policy_; }
  std::string history_path() const { return history_path_; }
  // Bytes per second, the live rate while fresh, else the probe rate.
  double effective_rate(const std::string& address) const;
  bool blocked(const std::string& address) const;
  std::vector<HistoryEntry> history() const;

  EdgeSelector(installedge::Policy policy, std::string history_path, const base::Clock& clock);

 private:
  using Steady = base::SteadyPoint;
  // Durations are measured on the steady clock, so that setting the wall
  // clock neither keeps nor ends a penalty or a window; the wall time is
  // only for the history file's stamps.
  struct Now {
    base::SysTime wall;
    Steady steady;
    // The wall time at which steady time `t` was.
    base::SysTime wall_of(Steady t) const {
      return wall - std::chrono::duration_cast<std::chrono::nanoseconds>(steady - t);
    }
  };
  struct Quality {
    double rate = 0;
    Steady observed{};  // set while rate > 0
    std::optional<Steady> blocked_until;
  };

  Now now() const { return {clock_.now(), clock_.steady()}; }
  double effective_rate_locked(const std::string& address, Steady now) const;
  bool blocked_locked(const std::string& address, Steady now) const;
  bool fresh_history(const HistoryEntry& e, base::SysTime now) const;
  std::vector<std::string> next_batch_locked(const Now& now);
  bool needs_expansion_locked(Steady now) const;
  void rank_locked(Steady now);
  void save_history_locked(const Now& now);
  void load_history(base::SysTime now);

  const installedge::Policy policy_;
  const std::vector<std::string> addresses_;
  const std::string history_path_;
  const base::Clock& clock_;

  mutable std::mutex mu_;
  std::condition_variable round_end_;
  bool round_running_ = false;                 // guarded by mu_ ("ready")
  std::vector<HistoryEntry> history_;          // guarded by mu_
  std::optional<Steady> history_saved_;        // guarded by mu_
  std::size_t address_cursor_ = 0;             // guarded by mu_
  std::size_t prefix_cursor_ = 0;              // guarded by mu_
  std::map<std::string, Steady> recent_;       // guarded by mu_
  std::map<std::string, Steady> measured_at_;  // guarded by mu_
  std::optional<Steady> last_batch_;           // guarded by mu_
  std::optional<Steady> window_started_;       // guarded by mu_
  std::optional<Steady> degraded_at_;          // guarded by mu_
  int rounds_ = 0;                             // guarded by mu_
  std::vector<std::string> ranked_;            // guarded by mu_
  std::optional<Steady> expires_;              // guarded by mu_
  std::map<std::string, Quality> quality_;     // guarded by mu_
  std::map<std::string, double> probe_rates_;  // guarded by mu_
};

}  // namespace tavrin::installproxy
