// The before-install hook of install tasks: clears everything the daemon
// saved about one Agent's API configuration, as one step under the main
// lock, and restores the router when anything fails.

#include <vector>

#include "internal/base/text.h"
#include "internal/taskdaemon/server.h"

namespace tavrin::taskdaemon {

Result<void> Server::resetAgentAPI(const base::ContextPtr& ctx, const std::string& agent_id) {
  std::lock_guard lock(mu_);
  if (ctx && ctx->done()) return base::error(ctx->err());
  if (base::is_blank(agent_id)) return base::error("agent is required");
  if (!store_) return base::error("local state is unavailable");
  if (routing_->agent_config_pending_locked(agent_id)) {
    return base::error("此 Agent 正在应用配置，请完成后重试安装");
  }
  auto undo = routing_->detach_agent_providers_locked(agent_id);
  if (!undo) return base::error(undo.error());
  if (auto r = store_->ResetAgentAPI(agent_id); !r) {
    std::vector<base::Error> errs{r.error()};
    if (auto restored = (*undo)(); !restored) errs.push_back(restored.error());
    return base::error(base::join(errs));
  }
  routing_->agent_api_reset_done_locked(agent_id);
  return {};
}

}  // namespace tavrin::taskdaemon
