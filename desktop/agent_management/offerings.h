#pragma once
// Two short-lived tavrin-agent children the interface drives: the list of
// what the platform offers for installing and upgrading the catalog's
// Agents, and a refresh of the agent program's own runtime configuration
// cache for the installed versions of the signed-in account's Agents (the
// cache runtime profiles and session starts read). The desktop keeps
// nothing; failures are single Chinese texts. Block the calling thread up
// to the child's limit; no locks; any thread.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "desktop/desktop_shell/app.h"
#include "internal/base/errors.h"
#include "internal/base/strict_json.h"

namespace tavrin::agent_management {

using desktop_shell::App;

inline constexpr std::uint64_t kOfferingsSeconds = 30;
inline constexpr std::uint64_t kCacheRefreshSeconds = 150;

inline constexpr std::string_view kOfferingsUnavailable = "安装服务暂时不可用";
inline constexpr std::string_view kOfferingsFailed = "暂时无法获取安装信息";
inline constexpr std::string_view kOfferingsInvalid = "安装信息格式无效";
inline constexpr std::string_view kCacheRefreshNeedsAccount =
    "刷新 Agent 本地配置需要有效的账户和 API 连接";

// One offering, passed to the interface with exactly these keys.
struct AgentOffering {
  std::string offeringId;
  std::string agentId;
  std::string operation;
  std::string platform;
  std::string channel;

  static constexpr std::string_view kStrictName = "AgentOffering";
  static constexpr auto strict_fields() {
    using T = AgentOffering;
    namespace s = base::strict;
    return std::tuple{s::required("offeringId", &T::offeringId),
                      s::required("agentId", &T::agentId), s::required("operation", &T::operation),
                      s::required("platform", &T::platform), s::required("channel", &T::channel)};
  }
};

// `tavrin-agent offerings --api URL` (the URL as given). Failures:
// kOfferingsUnavailable (blank URL), helper_executable's text,
// kOfferingsFailed (no start, over the limit, exit not 0; output not shown),
// kOfferingsInvalid (stdout is no array of offerings).
base::Result<std::vector<AgentOffering>> agent_offerings_blocking(App& app,
                                                                  const std::string& api_url);

// `tavrin-agent runtime-cache-refresh --api URL --agent-versions JSON` with
// the token in TAVRIN_ACCESS_TOKEN; answers the child's trimmed stdout.
// Failures: kCacheRefreshNeedsAccount (blank URL or token, before any
// child), helper_executable's text, "刷新 Agent 本地配置失败：<cause>" (start
// or wait failure, or the failure summary of the child's output),
// "Agent 配置刷新结果无效：<cause>" (stdout not UTF-8).
base::Result<std::string> refresh_agent_runtime_cache_blocking(
    App& app, const std::string& api_url, const std::string& access_token,
    const std::map<std::string, std::string>& agent_versions);

}  // namespace tavrin::agent_management
