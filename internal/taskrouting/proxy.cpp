// The shared router: start and stop with the daemon, the agent_proxy_*
// actions, and the merge of every Agent's providers into its one
// configuration.

#include <unistd.h>

#include <algorithm>

#include "internal/apiproxy/url_parts.h"
#include "internal/base/json_record.h"
#include "internal/base/text.h"
#include "internal/taskrouting/routing.h"

namespace tavrin::taskrouting {

namespace json = base::json;
using json::Value;

namespace {

constexpr auto kCloseLimit = std::chrono::seconds(3);
// How often a router waiting for its port looks whether it came free.
constexpr auto kPortWatchInterval = std::chrono::milliseconds(100);
// How often it compares the sockets that hold it with those it last named.
constexpr auto kPortDescribeInterval = std::chrono::seconds(1);
// How long a stopped daemon of ours may take to let go of the port.
constexpr auto kReleaseLimit = std::chrono::seconds(2);
constexpr int kRouterPort = 60011;

std::string serves_answer(const std::string& address) {
  return json::marshal(Value{{"address", address}, {"running", true}, {"token", ""}});
}

std::string direct_answer() {
  return json::marshal(
      Value{{"address", ""}, {"connectionMode", "direct"}, {"running", false}, {"token", ""}});
}

apiproxy::Config shared_config(apiproxy::Config c) {
  c.listenAddress = std::string(kRouterAddress);
  c.requireAgentPath = true;
  c.authToken.clear();
  return c;
}

}  // namespace

std::vector<apiproxy::Provider> Routing::allAPIProvidersLocked() const {
  return mergeProviders(apiProviders_);
}

std::shared_ptr<const apiproxy::Config> Routing::routerConfigLocked() const {
  return apiRouter_ ? apiRouter_->runtime->config() : nullptr;
}

Result<void> Routing::reloadProvidersLocked() {
  if (!apiRouter_) return {};
  apiproxy::Config next = apiRouter_->config;
  next.providers = allAPIProvidersLocked();
  if (auto r = apiRouter_->runtime->Reload(next); !r) return r;
  apiRouter_->config = std::move(next);
  return {};
}

Result<std::shared_ptr<Routing::ManagedRouter>> Routing::startRouter(const base::ContextPtr& parent,
                                                                     apiproxy::Config config,
                                                                     bool recover) {
  base::ContextPtr run = base::Context::with_cancel(parent);
  auto runtime = apiproxy::Runtime::New(&server_.log(), config);
  if (!runtime) {
    run->cancel();
    return base::error(runtime.error());
  }
  auto address = recover ? startAPIRouterWithRecovery(run, **runtime, kRouterAddress, probe_)
                         : (*runtime)->Start(run);
  if (!address) {
    run->cancel();
    (void)(*runtime)->Close(base::Context::with_timeout(base::Context::background(), kCloseLimit));
    return base::error(address.error());
  }
  auto router = std::make_shared<ManagedRouter>();
  router->runtime = std::move(*runtime);
  router->cancel = run;
  router->address = std::move(*address);
  router->config = std::move(config);
  return router;
}

void Routing::closeRouter(const std::shared_ptr<ManagedRouter>& router) {
  if (!router) return;
  router->cancel->cancel();
  (void)router->runtime->Close(
      base::Context::with_timeout(base::Context::background(), kCloseLimit));
}

std::shared_ptr<Routing::ManagedRouter> Routing::installRouterLocked(
    std::shared_ptr<ManagedRouter> router) {
  if (apiRouter_) return router;
  // Providers registered while it started go in now.
  apiproxy::Config config = router->config;
  config.providers = allAPIProvidersLocked();
  if (auto r = router->runtime->Reload(config); r) router->config = std::move(config);
  apiRouter_ = std::move(router);
  portBlocked_.clear();
  portSquatter_.reset();
  portSockets_.clear();
  return nullptr;
}

void Routing::notePortBlockedLocked(const std::string& text, std::optional<uid_t> squatter) {
  if (portBlocked_ != text) {
    server_.log().warn("the shared API router waits for its port; everything else is served",
                       {{"error", text}});
  }
  portBlocked_ = text;
  portSquatter_ = squatter;
  if (!squatter) return;
  // Sessions routed to the port send their prompts to whoever listens
  // there now: each is named once.
  for (const auto& s : server_.sessions().running_sessions_locked()) {
    if (!s.routed && !routes_agent_locked(s.agentId)) continue;
    if (!squatterNoted_.insert(s.sessionId).second) continue;
    server_.log().warn(
        "another user's program holds the router's port; this routed session's model requests "
        "may reach it",
        {{"sessionId", s.sessionId}, {"agentId", s.agentId}, {"uid", static_cast<int64_t>(*squatter)}});
  }
}

void Routing::watchPortLocked(const base::ContextPtr& parent, apiproxy::Config config) {
  config.providers.clear();
  blockedConfig_ = std::move(config);
  blockedParent_ = parent;
  if (portWatchCtx_ && !portWatchDone_) return;
  // A finished watcher takes mu no more: joining it here cannot block.
  if (portWatch_.joinable()) portWatch_.join();
  portWatchCtx_ = base::Context::with_cancel(base::Context::background());
  portWatchDone_ = false;
  portWatch_ = std::thread([this, watch = portWatchCtx_] { watch_port(watch); });
}

bool Routing::routerComingLocked() const {
  return routerStarting_ || (portWatchCtx_ && !portWatchDone_);
}

std::optional<std::string> Routing::describePort(const base::Error& bind_error,
                                                 std::optional<SteadyTime>& stopped_at,
                                                 std::optional<uid_t>& squatter) {
  squatter.reset();
  auto holder = probe_.holder(kRouterPort);
  if (holder && *holder) {
    if (**holder != ::getuid()) {
      squatter = **holder;
      return portOfOtherUserText(**holder);
    }
    // Ours: a stale daemon of this state directory is stopped, anything
    // else left alone; another tavrin-agent of the user's is named.
    std::vector<pid_t> left;
    auto stopped = stopAPIListener(kRouterAddress, probe_, &left);
    if (!stopped) {
      for (pid_t pid : left) {
        if (auto text = probe_.listener_text(pid); !text.empty()) return text;
      }
      return bind_error.message() +
             "; could not release the fixed Tavrin API port: " + stopped.error().message();
    }
    const auto now = std::chrono::steady_clock::now();
    if (*stopped && !stopped_at) stopped_at = now;
    if (stopped_at) {
      if (now - *stopped_at < kReleaseLimit) return std::nullopt;  // it is going
      return bind_error.message() +
             "; Tavrin API listener did not release the port: address remains in use";
    }
  }
  if (auto users = portUsersText(probe_.users(kRouterPort))) return *users;
  return bind_error.message();
}

std::optional<uid_t> Routing::squatter() const {
  auto holder = probe_.holder(kRouterPort);
  if (holder && *holder && **holder != ::getuid()) return **holder;
  return std::nullopt;
}

void Routing::watch_port(base::ContextPtr watch) {
  std::string seen;  // the port's sockets when its holder was last named
  {
    std::lock_guard lock(server_.mu());
    seen = portSockets_;
  }
  auto look_at = std::chrono::steady_clock::now();  // when they are next compared
  std::optional<SteadyTime> stopped_at;  // when a stale daemon of ours was stopped
  bool again = seen.empty();             // name the holder whatever the sockets
  while (!watch->wait_for(kPortWatchInterval)) {
    const auto now = std::chrono::steady_clock::now();
    if (!addressBindable(kRouterAddress)) {
      // Still held. Who holds it is looked up (a walk of every process's
      // descriptors) only once its sockets changed.
      if (stopped_at && now - *stopped_at < kReleaseLimit) continue;  // ours, and going
      if (!again && now < look_at) continue;
      look_at = now + kPortDescribeInterval;
      std::string sockets = probe_.socket_set(kRouterPort);
      if (!again && sockets == seen) continue;
      seen = std::move(sockets);
    }
    apiproxy::Config config;
    base::ContextPtr parent;
    {
      std::lock_guard lock(server_.mu());
      if (apiRouter_) break;  // an ensure started it meanwhile
      config = blockedConfig_;
      config.providers = allAPIProvidersLocked();
      parent = blockedParent_;
    }
    // Tried, and the holder looked up, without the main mutex: nothing that
    // waits for the port holds up the daemon's other work.
    auto router = startRouter(parent, std::move(config), false);
    if (router) {
      std::shared_ptr<ManagedRouter> extra;
      {
        std::lock_guard lock(server_.mu());
        if (watch->done()) {
          extra = std::move(*router);
        } else {
          extra = installRouterLocked(std::move(*router));
          if (!extra) server_.log().info("the shared API router listens on its port again");
        }
      }
      closeRouter(extra);
      break;
    }
    if (!isAddressInUse(router.error())) {
      std::lock_guard lock(server_.mu());
      notePortBlockedLocked(router.error().message(), std::nullopt);
      continue;
    }
    std::optional<uid_t> squatter;
    const auto text = describePort(router.error(), stopped_at, squatter);
    again = !text;
    if (!text) continue;
    std::lock_guard lock(server_.mu());
    if (watch->done() || apiRouter_) break;
    notePortBlockedLocked(*text, squatter);
    portSockets_ = seen;
  }
  std::lock_guard lock(server_.mu());
  portWatchDone_ = true;
}

void Routing::end_port_watch() {
  std::thread watcher;
  {
    std::lock_guard lock(server_.mu());
    if (portWatchCtx_) portWatchCtx_->cancel();
    watcher = std::move(portWatch_);
  }
  if (watcher.joinable()) watcher.join();
  std::lock_guard lock(server_.mu());
  portWatchCtx_ = nullptr;
  portWatchDone_ = false;
}

Result<void> Routing::start_managed_api_proxy(const base::ContextPtr& ctx) {
  apiproxy::Config config = shared_config({});
  {
    std::lock_guard lock(server_.mu());
    if (apiRouter_ || routerComingLocked()) return {};
    // apiProviders_ is empty at the daemon's start; taking it keeps the two
    // in step should a router ever start later.
    config.providers = allAPIProvidersLocked();
    routerStarting_ = true;
  }
  // The recovery (a stale daemon of ours stopped, up to 2 s for its port)
  // runs without the main mutex.
  auto router = startRouter(ctx, config, true);
  const bool taken = !router && isRouterPortTaken(router.error());
  std::optional<uid_t> other = taken ? squatter() : std::nullopt;
  // Said from the start as the watcher says it: which program of ours, or
  // which connection, holds the port.
  std::string blocked = router ? std::string() : router.error().message();
  std::string sockets;
  if (taken && !other) {
    sockets = probe_.socket_set(kRouterPort);
    std::optional<SteadyTime> stopped_at;
    if (auto text = describePort(router.error(), stopped_at, other)) blocked = *text;
  }
  std::shared_ptr<ManagedRouter> extra;
  Result<void> out;
  {
    std::lock_guard lock(server_.mu());
    routerStarting_ = false;
    if (router) {
      extra = installRouterLocked(std::move(*router));
    } else if (taken) {
      // A port held by someone else stops routing only; the watcher takes
      // the port once it is free.
      notePortBlockedLocked(blocked, other);
      portSockets_ = sockets;
      watchPortLocked(ctx, std::move(config));
    } else {
      out = base::error(router.error());
    }
  }
  closeRouter(extra);
  return out;
}

std::optional<std::string> Routing::session_start_refusal(std::string_view agent_id) {
  {
    std::lock_guard lock(server_.mu());
    if (apiRouter_) return std::nullopt;
    auto it = apiProviders_.find(std::string(agent_id));
    if (it == apiProviders_.end() || it->second.empty()) return std::nullopt;
  }
  // Its requests would go to whoever listens on the port now.
  auto holder = probe_.holder(kRouterPort);
  if (holder && *holder && **holder != ::getuid()) return portOfOtherUserText(**holder);
  return std::nullopt;
}

bool Routing::routes_agent_locked(std::string_view agent_id) {
  auto it = apiProviders_.find(std::string(agent_id));
  return it != apiProviders_.end() && !it->second.empty();
}

std::string Routing::routed_session_warning_locked(std::string_view agent_id, bool routed) {
  if (apiRouter_ || !portSquatter_) return {};
  if (!routed && !routes_agent_locked(agent_id)) return {};
  return routedSessionWarningText(*portSquatter_);
}

void Routing::stop_managed_proxies() {
  end_port_watch();
  std::shared_ptr<ManagedRouter> router;
  {
    std::lock_guard lock(server_.mu());
    router = std::exchange(apiRouter_, nullptr);
    apiProviders_.clear();
    portBlocked_.clear();
    portSquatter_.reset();
    portSockets_.clear();
  }
  closeRouter(router);
}

Result<std::string> Routing::ensure_agent_proxy(std::string_view agent_id_in,
                                                const std::optional<std::string>& proxy) {
  if (base::is_blank(agent_id_in)) return base::error("agent id is required");
  const std::string agent_id(agent_id_in);
  if (!proxy || proxy->empty()) return base::error("invalid API router configuration");
  auto decoded = apiproxy::ConfigFromJSON(*proxy);
  if (!decoded) return base::error("invalid API router configuration");
  apiproxy::Config config = shared_config(std::move(*decoded));

  std::lock_guard lock(server_.mu());
  if (const auto& store = server_.store()) {
    const AccountSession session = accountSessionLocked();
    if (!session.accountId.empty()) {
      auto routes = storedRoutesLocked(session.accountId);
      if (!routes) return base::error(routes.error());
      auto& [plans, active] = *routes;
      if (auto it = active.find(agent_id); it != active.end()) {
        auto plan = std::find_if(plans.begin(), plans.end(), [&](const routingplan::Plan& p) {
          return p.agentId == agent_id && p.modelType == it->second;
        });
        if (plan != plans.end() && routingplan::IsDirect(*plan)) return direct_answer();
        if (auto r = replaceRoutesLocked(session.accountId, plans, active); !r) {
          return base::error(r.error());
        }
        if (!apiRouter_) {
          if (!portBlocked_.empty()) return base::error(portBlocked_);
          return base::error("local API router is unavailable");
        }
        return serves_answer(apiRouter_->address);
      }
      auto flag = store->GetValue("agent-api-reset:" + agent_id);
      if (!flag) return base::error(flag.error());
      if (*flag && (*flag)->is_boolean() && (*flag)->get<bool>() && !config.providers.empty()) {
        return base::error("请先为此 Agent 应用 API 配置");
      }
    }
  }

  std::optional<std::vector<apiproxy::Provider>> previous;
  if (auto it = apiProviders_.find(agent_id); it != apiProviders_.end()) previous = it->second;
  auto put_back = [&] {
    if (previous) {
      apiProviders_[agent_id] = *previous;
    } else {
      apiProviders_.erase(agent_id);
    }
  };
  apiProviders_[agent_id] = config.providers;
  config.providers = allAPIProvidersLocked();

  if (apiRouter_) {
    if (auto r = apiRouter_->runtime->Reload(config); !r) {
      put_back();
      return base::error(r.error());
    }
    apiRouter_->config = std::move(config);
    return serves_answer(apiRouter_->address);
  }
  // While the port is held the Agent's providers are kept, the answer is
  // the port's state as the watcher last saw it, and the router serves
  // them once it has the port.
  if (routerComingLocked()) {
    return base::error(portBlocked_.empty() ? "local API router is unavailable" : portBlocked_);
  }
  // No router and none coming: one try at the port, which waits for
  // nothing; the watcher takes over when it is held.
  auto router = startRouter(base::Context::background(), config, false);
  if (!router) {
    if (!isAddressInUse(router.error())) {
      put_back();
      return base::error(router.error());
    }
    const std::optional<uid_t> other = squatter();
    const std::string text = other ? portOfOtherUserText(*other) : router.error().message();
    notePortBlockedLocked(text, other);
    watchPortLocked(base::Context::background(), std::move(config));
    return base::error(text);
  }
  apiRouter_ = std::move(*router);
  portBlocked_.clear();
  portSquatter_.reset();
  portSockets_.clear();
  return serves_answer(apiRouter_->address);
}

std::string Routing::agent_proxy_status(std::string_view agent_id) {
  std::lock_guard lock(server_.mu());
  auto it = apiProviders_.find(std::string(agent_id));
  if (apiRouter_ && it != apiProviders_.end() && !it->second.empty()) {
    return json::marshal(Value{
        {"address", apiRouter_->address + "/agents/" + apiproxy::path_segment_escape(agent_id)},
        {"running", true},
        {"token", ""}});
  }
  if (!apiRouter_ && !portBlocked_.empty()) {
    return json::marshal(Value{{"address", ""}, {"error", portBlocked_}, {"running", false}});
  }
  return json::marshal(Value{{"address", ""}, {"running", false}});
}

Result<void> Routing::stop_agent_proxy(std::string_view agent_id) {
  std::lock_guard lock(server_.mu());
  apiProviders_.erase(std::string(agent_id));
  return reloadProvidersLocked();
}

Result<void> Routing::clear_agent_proxies() {
  std::lock_guard lock(server_.mu());
  apiProviders_.clear();
  return reloadProvidersLocked();
}

Result<Routing::Undo> Routing::detach_agent_providers_locked(std::string_view agent_id_in) {
  const std::string agent_id(agent_id_in);
  std::optional<std::vector<apiproxy::Provider>> previous;
  if (auto it = apiProviders_.find(agent_id); it != apiProviders_.end()) previous = it->second;
  auto put_back = [this, agent_id, previous] {
    if (previous) {
      apiProviders_[agent_id] = *previous;
    } else {
      apiProviders_.erase(agent_id);
    }
  };
  apiProviders_.erase(agent_id);
  if (auto r = reloadProvidersLocked(); !r) {
    put_back();
    return base::error(r.error());
  }
  // Runs under the main mutex as well: the reset that calls it holds it.
  return Undo([this, put_back]() -> Result<void> {
    put_back();
    return reloadProvidersLocked();
  });
}

}  // namespace tavrin::taskrouting
