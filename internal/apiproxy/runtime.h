#pragma once
// The local API router: a plain-HTTP server on a loopback address that
// Agents use as their model API. It finds the model a request really asks
// for, picks the configured upstream providers by priority and health,
// forwards the request unchanged but for the mapped model and the
// provider's credential, fails over on retryable failures, and relays the
// reply, event streams piece by piece as they arrive.
//
// Lifecycle: New → Start → (Reload any time) → Close. Start at most once.
// Threads: every method may be called from any thread. Each connection is
// served on a thread of its own; the configuration is one immutable
// snapshot that Reload swaps atomically, and requests keep the snapshot
// they began with. The health table has its own lock (health.h). One
// background thread probes tripped providers.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "internal/apiproxy/config.h"
#include "internal/apiproxy/exchange.h"
#include "internal/apiproxy/health.h"
#include "internal/apiproxy/loop_guard.h"
#include "internal/apiproxy/upstream_place.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/log.h"

namespace tavrin::apiproxy {

class Server;

inline constexpr std::size_t kMaxRequestBody = 64u << 20;

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  struct Options {
    HealthClock clock;  // for the health table; the steady clock when empty
  };

  // Fills in the default listen address and validates (config.h's
  // messages). Starts nothing. `logger` may be null: the default logger.
  static base::Result<std::shared_ptr<Runtime>> New(const base::Logger* logger, Config config,
                                                    Options options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Listens on the configured address ("listen local API proxy: %w"),
  // readies the HTTP layer (httpclient::prepare), serves in the background
  // and starts the probe loop. Cancelling `ctx`
  // shuts the server down (3 s grace) but leaves the probe loop to Close.
  // Returns "http://" + the bound host:port.
  base::Result<std::string> Start(const base::ContextPtr& ctx);

  // Replaces the configuration: an empty listen address keeps the current
  // one; a config that fails validation changes nothing. Health entries of
  // providers that are gone or whose base URL, key or protocol changed are
  // forgotten. The listener, the probe period and the probe client's limit
  // stay as they were.
  base::Result<void> Reload(Config config);

  // Stops the probe loop and shuts the server down gracefully within `ctx`
  // (its error when it ends first). Nothing happens before Start.
  base::Result<void> Close(const base::ContextPtr& ctx);

  // After Start, blocks until serving ends: success after a shutdown, the
  // serving error otherwise. Without Start, returns at once.
  base::Result<void> Wait();

  // Handles one request.
  void ServeHTTP(IncomingRequest& request, ReplyWriter& writer);

  // One probe pass over the tripped keys of enabled providers.
  void recoverProviders();

  bool providerEligible(const std::string& key) const { return health_.providerEligible(key); }
  HealthTable& health() { return health_; }
  std::shared_ptr<const Config> config() const { return config_.load(); }

 private:
  Runtime(const base::Logger* logger, Config config, Options options);
  void healthLoop(std::chrono::milliseconds period);
  void stop_health_loop();
  // Logs, once for each provider and address, that its requests come back.
  void note_loop(const std::string& provider_id, const std::string& base_url,
                 const std::string& group);

  base::Logger logger_;
  std::chrono::milliseconds client_limit_;  // fixed at New, used by probes
  std::atomic<std::shared_ptr<const Config>> config_;
  HealthTable health_;
  std::mutex reload_mu_;  // serialises Reload

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;             // guarded by mu_
  bool stop_health_ = false;         // guarded by mu_
  bool serving_done_ = false;        // guarded by mu_
  base::Result<void> serve_result_;  // guarded by mu_
  std::shared_ptr<Server> server_;   // set once by Start
  // What marks and recognises this router's own requests: the value of
  // the hop header it adds to requests for upstreams on this machine, and
  // the address it listens on (set by Start before any request is served).
  std::string hop_;
  std::optional<IpAddress> self_ip_;
  int self_port_ = 0;
  UpstreamPlaces places_;
  LoopGuard guard_;  // forwards under way to upstreams on this machine
  std::mutex loops_mu_;
  std::set<std::string> loops_noted_;  // guarded by loops_mu_
  std::thread serve_thread_;
  std::thread health_thread_;
  std::thread watch_thread_;
  base::ContextPtr watch_stop_;  // ends the context watcher
};

}  // namespace tavrin::apiproxy
