// The routing and session parts of this build: the least that lets the
// daemon core run. No shared router is started; routing actions and every
// session and runtime action answer a clear error; the account-session hook
// stores the value as given.

#include <map>

#include "internal/base/json.h"
#include "internal/base/netio.h"
#include "internal/taskdaemon/server.h"

namespace tavrin::taskdaemon {

namespace {

constexpr std::string_view kRoutingUnavailable =
    "model routing is not available in this build";
constexpr std::string_view kSessionsUnavailable =
    "Agent sessions are not available in this build";
constexpr std::string_view kRuntimesUnavailable =
    "Agent runtimes are not available in this build";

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

class StandInSessions : public SessionHooks {
 public:
  Result<void> load() override { return {}; }
  void run_recovery_refresh(const base::ContextPtr& ctx) override { ctx->wait(); }
  Response handle(const Request& request) override {
    return Response::failure(request.action.starts_with("runtime_") ? kRuntimesUnavailable
                                                                    : kSessionsUnavailable);
  }
  void stream(base::UniqueFd conn, const Request&) override {
    base::netio::Conn c{.fd = conn.get(), .peer = "unix session stream"};
    (void)base::netio::write_all(c, encode_response(Response::failure(kSessionsUnavailable)) + "\n");
  }
  void stop_for_shutdown() override {}
};

}  // namespace

std::unique_ptr<RoutingHooks> default_routing(Server& server) {
  return std::make_unique<StandInRouting>(server);
}

std::unique_ptr<SessionHooks> default_sessions(Server&) {
  return std::make_unique<StandInSessions>();
}

}  // namespace tavrin::taskdaemon
