// The routing part of this build: the least that lets the daemon core run.
// No shared router is started; routing actions answer a clear error; the
// account-session hook stores the value as given. The session part is
// internal/agentsession.

#include <map>

#include "internal/base/json.h"
#include "internal/taskdaemon/server.h"

namespace tavrin::taskdaemon {

namespace {

constexpr std::string_view kRoutingUnavailable =
    "model routing is not available in this build";

class StandInRouting : public RoutingHooks {
 public:
  explicit StandInRouting(Server& server) : server_(server) {}

  Result<void> start_managed_api_proxy(const base::ContextPtr&) override { return {}; }
  void stop_managed_proxies() override {}
  void run_catalog_refresh(const base::ContextPtr& ctx) override { ctx->wait(); }

  Result<void> put_routing_state(std::string_view key, std::string_view value) override {
    std::lock_guard lock(server_.mu());
    return server_.store()->Put(key, value);
  }
  Result<std::string> ensure_agent_proxy(std::string_view,
                                         const std::optional<std::string>&) override {
    return base::error(std::string(kRoutingUnavailable));
  }
  std::string agent_proxy_status(std::string_view) override {
    return R"({"address":"","running":false,"token":""})";
  }
  Result<void> stop_agent_proxy(std::string_view) override {
    return base::error(std::string(kRoutingUnavailable));
  }
  Result<void> clear_agent_proxies() override {
    return base::error(std::string(kRoutingUnavailable));
  }
  Result<std::string> refresh_api_catalog(const base::ContextPtr&, std::string_view) override {
    return base::error(std::string(kRoutingUnavailable));
  }
  Result<std::string> routing_action(std::string_view,
                                     const std::optional<std::string>&) override {
    return base::error(std::string(kRoutingUnavailable));
  }

  bool agent_config_pending_locked(std::string_view) override { return false; }
  Result<Undo> detach_agent_providers_locked(std::string_view) override {
    // No router runs, so there is nothing to take out or put back.
    return Undo([]() -> Result<void> { return {}; });
  }
  void agent_api_reset_done_locked(std::string_view agent_id) override {
    ++routeAPIReset_[std::string(agent_id)];
  }

 private:
  Server& server_;
  std::map<std::string, std::uint64_t> routeAPIReset_;  // guarded by the server's mu
};

}  // namespace

std::unique_ptr<RoutingHooks> default_routing(Server& server) {
  return std::make_unique<StandInRouting>(server);
}

}  // namespace tavrin::taskdaemon
