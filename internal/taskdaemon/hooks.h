#pragma once
// The daemon's seams to the parts that live beside its core: model routing
// with the shared local API router, and Agent sessions with runtimes. The
// Server owns one of each, made by the factories below, and calls them at
// fixed points of its life and for the actions they serve. default_routing
// is the routing part of internal/taskrouting, default_sessions the session
// part of internal/agentsession, default_runtimes that of
// internal/agentruntime.
//
// Thread rule: methods are called from connection and task threads at
// once; those named *_locked are called with the server's main mutex held
// and must not take it. The others take it themselves when they need it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/files.h"
#include "internal/taskdaemon/protocol.h"

namespace tavrin::taskdaemon {

class Server;

class RoutingHooks {
 public:
  virtual ~RoutingHooks() = default;

  // Starts the shared router before the server accepts; an error stops the
  // start-up ("start shared API router: ..."). A port held by another
  // program is no error: the daemon serves and routing waits for the port.
  virtual Result<void> start_managed_api_proxy(const base::ContextPtr& ctx) = 0;
  // Stops it while the server closes, after tasks and loops have ended.
  virtual void stop_managed_proxies() = 0;
  // The catalog refresh loop; returns once ctx is done.
  virtual void run_catalog_refresh(const base::ContextPtr& ctx) = 0;

  // Stores account_auth_session or an "agent-api-config-cache:" key (the
  // value unwrapped, raw JSON) and keeps the routing state in step.
  virtual Result<void> put_routing_state(std::string_view key, std::string_view value) = 0;
  // agent_proxy_ensure / agent_proxy_reload: the answer's raw JSON value.
  virtual Result<std::string> ensure_agent_proxy(std::string_view agent_id,
                                                 const std::optional<std::string>& proxy) = 0;
  // agent_proxy_status: never fails.
  virtual std::string agent_proxy_status(std::string_view agent_id) = 0;
  virtual Result<void> stop_agent_proxy(std::string_view agent_id) = 0;
  virtual Result<void> clear_agent_proxies() = 0;
  // api_catalog_refresh: the refreshed snapshot as raw JSON.
  virtual Result<std::string> refresh_api_catalog(const base::ContextPtr& ctx,
                                                  std::string_view api_url) = 0;
  // The routing_* actions: the answer's raw JSON value; errors pass on as
  // they are.
  virtual Result<std::string> routing_action(std::string_view action,
                                             const std::optional<std::string>& value) = 0;

  // ---- the API reset before an install ----

  // Whether a routing plan of the Agent is pending (plans older than 15
  // minutes are dropped on the way).
  virtual bool agent_config_pending_locked(std::string_view agent_id) = 0;
  // Takes the Agent's providers out of the shared router and reloads it
  // without them. On failure everything is as before and the error (joined
  // with any restoring error) comes back. On success the returned function
  // undoes it (providers back, previous configuration reloaded) and gives
  // the restoring error, if any.
  using Undo = std::function<Result<void>()>;
  virtual Result<Undo> detach_agent_providers_locked(std::string_view agent_id) = 0;
  // After a successful reset: drops the Agent's verified candidates and
  // raises its reset counter.
  virtual void agent_api_reset_done_locked(std::string_view agent_id) = 0;

  // ---- sessions ----

  // Why a session of the Agent must not start now: its requests are routed
  // to the shared router's port and another user's program listens there.
  // Takes the main mutex.
  virtual std::optional<std::string> session_start_refusal(std::string_view agent_id) {
    (void)agent_id;
    return std::nullopt;
  }
  // Whether a session of the Agent starting now sends its model requests
  // to the shared router (the Agent has providers there): what its record
  // keeps, so that a later daemon that adopts it knows.
  virtual bool routes_agent_locked(std::string_view agent_id) {
    (void)agent_id;
    return false;
  }
  // What a running session of the Agent shows while its requests go to a
  // router port that another user's program holds; empty otherwise.
  // `routed`: the session's record says it started routed.
  virtual std::string routed_session_warning_locked(std::string_view agent_id, bool routed) {
    (void)agent_id;
    (void)routed;
    return {};
  }
};

class SessionHooks {
 public:
  virtual ~SessionHooks() = default;

  // Loads sessions, the recovery index and runtimes at creation, after the
  // tasks. An error stops the start-up.
  virtual Result<void> load() = 0;
  // The recovery index loop; returns once ctx is done.
  virtual void run_recovery_refresh(const base::ContextPtr& ctx) = 0;
  // Every "session_*" action of the table but session_stream.
  virtual Response handle(const Request& request) = 0;
  // session_stream with protocol 17: writes the header line and relays.
  virtual void stream(base::UniqueFd conn, const Request& request) = 0;
  // An operating-system shutdown: stops running and stopping sessions
  // before the store closes.
  virtual void stop_for_shutdown() = 0;
  struct RunningSession {
    std::string sessionId, agentId;
    bool routed = false;  // its record says it started routed
  };
  // The running sessions.
  virtual std::vector<RunningSession> running_sessions_locked() { return {}; }
};

class RuntimeHooks {
 public:
  virtual ~RuntimeHooks() = default;

  // Loads the stored runtimes at creation, after the sessions; takes over,
  // stops or gives up the processes they name. An error stops the start-up.
  virtual Result<void> load() = 0;
  // Every "runtime_*" action of the table.
  virtual Response handle(const Request& request) = 0;
  // An operating-system shutdown: stops every runtime before the store
  // closes.
  virtual void stop_all() = 0;
};

using RoutingFactory = std::function<std::unique_ptr<RoutingHooks>(Server&)>;
using SessionFactory = std::function<std::unique_ptr<SessionHooks>(Server&)>;
using RuntimeFactory = std::function<std::unique_ptr<RuntimeHooks>(Server&)>;

// The program's own parts.
std::unique_ptr<RoutingHooks> default_routing(Server& server);
std::unique_ptr<SessionHooks> default_sessions(Server& server);
std::unique_ptr<RuntimeHooks> default_runtimes(Server& server);

}  // namespace tavrin::taskdaemon
