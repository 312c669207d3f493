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
constexpr auto kPortWatchInterval = std::chrono::milliseconds(500);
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

Result<std::shared_ptr<Routing::ManagedRouter>> Routing::startRouterLocked(
    const base::ContextPtr& parent, apiproxy::Config config) {
  base::ContextPtr run = base::Context::with_cancel(parent);
  auto runtime = apiproxy::Runtime::New(&server_.log(), config);
  if (!runtime) {
    run->cancel();
    return base::error(runtime.error());
  }
  auto address = startAPIRouterWithRecovery(run, **runtime, kRouterAddress, probe_);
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

Result<void> Routing::startOrWaitLocked(const base::ContextPtr& parent, apiproxy::Config config) {
  auto router = startRouterLocked(parent, config);
  if (router) {
    apiRouter_ = std::move(*router);
    portBlocked_.clear();
    return {};
  }
  if (!isRouterPortTaken(router.error())) return base::error(router.error());
  if (portBlocked_ != router.error().message()) {
    server_.log().warn("the shared API router waits for its port; everything else is served",
                       {{"error", router.error().message()}});
  }
  portBlocked_ = router.error().message();
  config.providers.clear();
  blockedConfig_ = std::move(config);
  blockedParent_ = parent;
  if (!portWatchCtx_ || portWatchDone_) {
    // A finished watcher takes mu no more: joining it here cannot block.
    if (portWatch_.joinable()) portWatch_.join();
    portWatchCtx_ = base::Context::with_cancel(base::Context::background());
    portWatchDone_ = false;
    portWatch_ = std::thread([this, watch = portWatchCtx_] { watch_port(watch); });
  }
  return base::error(router.error());
}

void Routing::watch_port(base::ContextPtr watch) {
  while (!watch->wait_for(kPortWatchInterval)) {
    {
      // An ensure may have started it meanwhile.
      std::lock_guard lock(server_.mu());
      if (apiRouter_) break;
    }
    // Someone still listens: only who it is may change.
    auto holder = probe_.holder(kRouterPort);
    if (holder && *holder) {
      if (**holder == ::getuid()) continue;
      std::lock_guard lock(server_.mu());
      const std::string text = portOfOtherUserText(**holder);
      if (portBlocked_ != text) {
        server_.log().warn("the shared API router waits for its port; everything else is served",
                           {{"error", text}});
        portBlocked_ = text;
      }
      continue;
    }
    std::lock_guard lock(server_.mu());
    if (watch->done()) break;
    if (apiRouter_) {
      portWatchDone_ = true;
      return;
    }
    apiproxy::Config config = blockedConfig_;
    config.providers = allAPIProvidersLocked();
    auto router = startRouterLocked(blockedParent_, std::move(config));
    if (router) {
      apiRouter_ = std::move(*router);
      portBlocked_.clear();
      server_.log().info("the shared API router listens on its port again");
      portWatchDone_ = true;
      return;
    }
    if (portBlocked_ != router.error().message()) {
      server_.log().warn("the shared API router waits for its port; everything else is served",
                         {{"error", router.error().message()}});
      portBlocked_ = router.error().message();
    }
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
  std::lock_guard lock(server_.mu());
  if (apiRouter_) return {};
  // apiProviders_ is empty at the daemon's start; taking it keeps the two
  // in step should a router ever start later.
  apiproxy::Config config = shared_config({});
  config.providers = allAPIProvidersLocked();
  auto started = startOrWaitLocked(ctx, std::move(config));
  // A port held by someone else stops routing only; the watcher takes the
  // port once it is free.
  if (!started && !isRouterPortTaken(started.error())) return started;
  return {};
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

void Routing::stop_managed_proxies() {
  end_port_watch();
  std::shared_ptr<ManagedRouter> router;
  {
    std::lock_guard lock(server_.mu());
    router = std::exchange(apiRouter_, nullptr);
    apiProviders_.clear();
    portBlocked_.clear();
  }
  if (!router) return;
  router->cancel->cancel();
  (void)router->runtime->Close(
      base::Context::with_timeout(base::Context::background(), kCloseLimit));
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
  // While the port is someone else's the Agent's providers are kept: the
  // router serves them once it has the port.
  if (auto started = startOrWaitLocked(base::Context::background(), std::move(config)); !started) {
    if (!isRouterPortTaken(started.error())) put_back();
    return base::error(started.error());
  }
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
