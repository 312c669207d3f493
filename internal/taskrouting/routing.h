#pragma once
// The daemon's model routing: the shared router on 127.0.0.1:60011 fed with
// every Agent's providers, the account's stored routing plans kept in step
// with the router, and the hooks the daemon core calls (hooks.h).
//
// Thread rule: every field below is guarded by the server's main mutex
// (server_.mu()), as are the methods named *Locked. Reloads run under that
// mutex; what may wait (the port recovery, the watcher's tries and
// lookups, network work, scripts) runs without it and checks its
// preconditions again after.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/apiproxy/config.h"
#include "internal/apiproxy/runtime.h"
#include "internal/base/time.h"
#include "internal/routingplan/plan.h"
#include "internal/taskdaemon/server.h"
#include "internal/taskrouting/routes.h"

namespace tavrin::taskrouting {

struct Options {
  ListenerProbe probe;  // system_listener_probe() when its members are empty
};

// The account session as the routing code reads it.
struct AccountSession {
  std::string accountId, accessToken;

  static constexpr std::string_view kGoName = "accountSession";
  static constexpr std::string_view kGoType = "taskrouting.accountSession";
  static constexpr auto go_fields() {
    namespace json = base::json;
    return std::tuple{json::field("accountId", &AccountSession::accountId),
                      json::field("accessToken", &AccountSession::accessToken)};
  }
};

class Routing : public taskdaemon::RoutingHooks {
 public:
  // Settles the configuration runs a dead daemon left
  // (configscript::RecoverAbandoned) before anything else runs.
  Routing(taskdaemon::Server& server, Options options);
  ~Routing() override;

  // ---- hooks ----
  Result<void> start_managed_api_proxy(const base::ContextPtr& ctx) override;
  void stop_managed_proxies() override;
  void run_catalog_refresh(const base::ContextPtr& ctx) override;
  Result<void> put_routing_state(std::string_view key, std::string_view value) override;
  Result<std::string> ensure_agent_proxy(std::string_view agent_id,
                                         const std::optional<std::string>& proxy) override;
  std::string agent_proxy_status(std::string_view agent_id) override;
  Result<void> stop_agent_proxy(std::string_view agent_id) override;
  Result<void> clear_agent_proxies() override;
  Result<std::string> refresh_api_catalog(const base::ContextPtr& ctx,
                                          std::string_view api_url) override;
  Result<std::string> routing_action(std::string_view action,
                                     const std::optional<std::string>& value) override;
  bool agent_config_pending_locked(std::string_view agent_id) override;
  Result<Undo> detach_agent_providers_locked(std::string_view agent_id) override;
  void agent_api_reset_done_locked(std::string_view agent_id) override;
  std::optional<std::string> session_start_refusal(std::string_view agent_id) override;
  bool routes_agent_locked(std::string_view agent_id) override;
  std::string routed_session_warning_locked(std::string_view agent_id, bool routed) override;

  // ---- shared by the routing sources ----

  // The account session in the store; empty when none decodes.
  AccountSession accountSessionLocked();
  // The account's category catalog (routes.cpp rules); never fails.
  Catalog routeCatalogLocked(std::string_view api_url);
  // The account's stored plans, keys opened, and its active map.
  Result<std::pair<std::vector<routingplan::Plan>, std::map<std::string, std::string>>>
  storedRoutesLocked(std::string_view account_id);
  // Stores the plans and active map and brings the router's providers in
  // line; everything stays as it was when the reload or the write fails.
  Result<void> replaceRoutesLocked(std::string_view account_id,
                                   std::vector<routingplan::Plan> plans,
                                   const std::map<std::string, std::string>& active);
  // Reconciles every stored routed plan with the catalog and stores them.
  Result<void> reconcileRoutesLocked(std::string_view account_id, const Catalog& catalog);
  // The merged provider list of apiProviders_.
  std::vector<apiproxy::Provider> allAPIProvidersLocked() const;
  // The configuration the running router serves now; null without one.
  std::shared_ptr<const apiproxy::Config> routerConfigLocked() const;

  // The status record of an Agent's active plan (status.cpp).
  base::json::Value routeStatusLocked(const routingplan::Plan& plan) const;
  // Re-runs the configuration script of every installed Agent whose active
  // routed plan the catalog changed, one at a time (status.cpp).
  void refreshManagedRouteConfigs();
  bool managedRouteStillCurrentLocked(std::string_view account_id, const routingplan::Plan& plan);

 private:
  struct ManagedRouter {
    std::shared_ptr<apiproxy::Runtime> runtime;
    base::ContextPtr cancel;  // the run context given to Start
    std::string address;      // "http://127.0.0.1:60011"
    apiproxy::Config config;  // last applied
  };

  using SteadyTime = std::chrono::steady_clock::time_point;

  // Reloads the running router with `config`'s settings and the merged
  // providers; records it on success. No router: nothing.
  Result<void> reloadProvidersLocked();
  // A router started on the fixed address, with the port recovery or with
  // one try that waits for nothing. Needs no lock: it touches no field.
  Result<std::shared_ptr<ManagedRouter>> startRouter(const base::ContextPtr& parent,
                                                     apiproxy::Config config, bool recover);
  // Ends a router that is not (or no longer) apiRouter_; without the lock.
  void closeRouter(const std::shared_ptr<ManagedRouter>& router);
  // Makes `router` the shared router with the providers registered now,
  // unless one runs already: then `router` comes back, for closeRouter.
  std::shared_ptr<ManagedRouter> installRouterLocked(std::shared_ptr<ManagedRouter> router);
  // Records why the port is not ours (logged when it changed) and, for
  // another user's listener, names each running routed session once.
  void notePortBlockedLocked(const std::string& text, std::optional<uid_t> squatter);
  // Starts the watcher unless it runs; `config` is what it starts with.
  void watchPortLocked(const base::ContextPtr& parent, apiproxy::Config config);
  // A start or the watcher will take the port: no other try is made.
  bool routerComingLocked() const;
  // Another user's listener on the port, if any.
  std::optional<uid_t> squatter() const;
  // What holds the port, for the user, once a try failed with `bind_error`:
  // another user's listener, a program of ours (one of our stale daemons
  // is stopped), a connection or TIME_WAIT. Nullopt while a stopped daemon
  // is still letting go.
  std::optional<std::string> describePort(const base::Error& bind_error,
                                          std::optional<SteadyTime>& stopped_at,
                                          std::optional<uid_t>& squatter);
  // The watcher: tries the port every 100 ms and says who holds it once
  // its sockets changed, all without the main mutex, until the router runs
  // or the watch is ended.
  void watch_port(base::ContextPtr watch);
  // Ends the watcher and waits for it; call without the main mutex.
  void end_port_watch();

  // An open routing transaction, or the marker of a background
  // configuration run (only Account, Plan and Created set).
  struct RoutePending {
    std::string Account, APIURL;
    routingplan::Plan Plan;
    std::vector<routingplan::Plan> Before;
    std::map<std::string, std::string> Active;
    bool Committed = false;
    base::SysTime Created;
  };
  // An own API that passed verification, with its key.
  struct RouteVerified {
    std::string Account, AgentID;
    routingplan::Candidate Candidate;
    base::SysTime Created;
  };
  struct RoutingRequest;

  // transactions.cpp
  struct TransactionScope;
  Result<std::string> transactionLocked(std::string_view action, const RoutingRequest& req);
  RoutePending* pendingLocked(const TransactionScope& scope, const std::string& token);
  Result<std::string> prepareRouteLocked(TransactionScope& scope, const RoutingRequest& req);
  Result<void> resolveOwnCandidatesLocked(const TransactionScope& scope, routingplan::Plan& plan,
                                          bool direct);
  Result<std::string> commitRouteLocked(TransactionScope& scope, const RoutingRequest& req);
  Result<std::string> finishRouteLocked(TransactionScope& scope, const RoutingRequest& req);
  Result<std::string> rollbackRouteLocked(TransactionScope& scope, const RoutingRequest& req);
  Result<std::string> routeSnapshotLocked(TransactionScope& scope, const RoutingRequest& req);
  Result<std::string> ackRouteRestartLocked(TransactionScope& scope, const RoutingRequest& req);
  void dropExpiredLocked();
  bool usableRouterEligible(const std::string& provider_id, const std::string& model,
                            const std::string& protocol) const;

  // route_verify.cpp: own APIs, network work without the main lock.
  Result<std::string> verifyRouteAPI(std::string agent_id, routingplan::Candidate c);
  Result<std::string> refreshRouteCandidate(const std::string& id, const routingplan::Plan& plan);
  Result<std::string> discoverRouteAPI(const std::string& account, const std::string& agent_id,
                                       std::uint64_t generation, routingplan::Candidate c);
  // model_types.cpp
  Result<std::string> refreshRouteTypes(std::string_view api_url);
  Result<void> revokePlatformRoutes(std::string_view account_id, std::string_view access_token);
  // catalog.cpp
  Result<void> applyCatalogSnapshotLocked(std::string_view api_url, const AccountSession& session,
                                          std::string_view snapshot);
  bool prepareCatalogKeys(const base::ContextPtr& ctx, const std::string& base_url,
                          const AccountSession& session, const Catalog& published);

  taskdaemon::Server& server_;
  ListenerProbe probe_;
  std::mutex configRefreshMu_;  // serialises background configuration runs; taken before mu
  std::mutex catalogMu_;        // serialises catalog refreshes; taken before mu

  std::shared_ptr<ManagedRouter> apiRouter_;
  bool routerStarting_ = false;  // the daemon's start is trying the port
  // While no router runs because its port is taken: why, whose listener
  // holds it when that is another user's, the settings to start it with
  // and the context to start it under.
  std::string portBlocked_;
  std::optional<uid_t> portSquatter_;
  std::set<std::string> squatterNoted_;  // routed sessions logged as exposed
  std::string portSockets_;  // the port's sockets (ListenerProbe::socket_set) when last named
  apiproxy::Config blockedConfig_;
  base::ContextPtr blockedParent_;
  base::ContextPtr portWatchCtx_;  // the watcher's; null when none runs
  bool portWatchDone_ = false;     // the watcher no longer takes mu
  std::thread portWatch_;          // joined without mu
  std::map<std::string, std::vector<apiproxy::Provider>> apiProviders_;
  std::map<std::string, std::uint64_t> routeAPIReset_;
  std::map<std::string, RoutePending> routePending_;
  std::map<std::string, RouteVerified> routeVerified_;
};

}  // namespace tavrin::taskrouting
