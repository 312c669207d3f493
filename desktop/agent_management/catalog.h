#pragma once
// The Agent catalog as the desktop learns it: `tavrin-agent catalog` run as
// a short-lived child (30 s at most; the child keeps its own cache file in
// the cache directory's `catalog`, which the desktop only creates), of whose
// entries the desktop keeps the id, the capabilities and the runtime
// settings; and the base profile of one Agent built from its entry.
//
// Nothing is kept between calls: the catalog is fetched afresh each time.
// Failures are the fixed Chinese texts below, returned as values; the
// child's standard error is never shown. Blocking; any thread but the UI
// thread; no lock, no shared state.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/desktop_shell/app.h"
#include "internal/base/errors.h"
#include "internal/base/strict_json.h"

namespace tavrin::agent_management {

using desktop_shell::App;

inline constexpr std::string_view kInstallServiceUnavailable = "安装服务暂时不可用";
inline constexpr std::string_view kCatalogUnreachable = "暂时无法获取 Agent 目录";
inline constexpr std::string_view kCatalogFailed = "Agent 目录暂时不可用";
inline constexpr std::string_view kCatalogInvalid = "Agent 目录格式无效";
inline constexpr std::string_view kCatalogEmpty = "Agent 目录暂时为空";
inline constexpr std::string_view kAgentIdBlank = "Agent ID 不能为空";
inline constexpr std::string_view kAgentNotInCatalog = "当前 Agent 不在服务目录中";

// One catalog entry as the desktop reads it; every other key is skipped
// unread, a repeated key makes the whole output invalid.
struct CatalogAgentKey {
  std::string agentId;
  nlohmann::json capabilities;     // null when absent
  nlohmann::json runtimeSettings;  // null when absent

  static constexpr std::string_view kStrictName = "CatalogAgentKey";
  static constexpr auto strict_fields() {
    using T = CatalogAgentKey;
    namespace strict = base::strict;
    return std::tuple{strict::required("agentId", &T::agentId),
                      strict::field("capabilities", &T::capabilities),
                      strict::field("runtimeSettings", &T::runtimeSettings)};
  }
};

// How to run one Agent. The catalog fills the adapter id, icon key, API
// check, adapter and capabilities; the runtime-profile merge completes it.
struct CatalogAgentProfile {
  std::string agentId;
  std::string platform;
  std::string runnerKind;
  std::string configAdapterId;
  std::string iconKey;
  nlohmann::json apiCheck;
  nlohmann::json capabilities;
  nlohmann::json configAdapter;
  nlohmann::json config;
  std::vector<nlohmann::json> configFiles;
  std::vector<nlohmann::json> scripts;
  std::optional<nlohmann::json> workflow;
  std::optional<std::string> cachePath;
};

// The platform word every profile carries (the child's default too).
inline constexpr std::string_view kProfilePlatform = "macos-x86_64";

// The thirteen keys in order, none as null, written compactly: the document
// `tavrin-agent profile` reads on its standard input.
nlohmann::ordered_json profile_to_json(const CatalogAgentProfile& profile);
std::string write_profile(const CatalogAgentProfile& profile);

// Only the id (byte for byte) and the platform; capabilities an empty
// object, the rest empty or null. Never fails.
CatalogAgentProfile empty_runtime_profile_base(std::string_view agent_id);

// Reads the child's whole standard output: one JSON array of entries,
// white space around it allowed. kCatalogInvalid or kCatalogEmpty.
base::Result<std::vector<CatalogAgentKey>> read_catalog_output(std::string_view out);

// The catalog's entries in its order. Failures: kInstallServiceUnavailable
// (blank URL, before anything else), "无法确定 Tavrin 缓存目录：…",
// "无法准备目录缓存：…", helper_executable's text, kCatalogUnreachable (not
// started, or stopped at 30 s), kCatalogFailed (no clean exit 0), and the
// texts of read_catalog_output.
base::Result<std::vector<CatalogAgentKey>> server_catalog(const App& app,
                                                          const std::string& platform_api_url);

// The first entry whose trimmed id equals the trimmed `agent_id`, and the
// base profile filled from it (the profile keeps `agent_id` as given).
// Failures: server_catalog's (first), kAgentIdBlank, kAgentNotInCatalog.
base::Result<std::pair<CatalogAgentKey, CatalogAgentProfile>> server_agent_profile(
    const App& app, const std::string& platform_api_url, const std::string& agent_id);

// The profile built from one entry (step shared with tests).
CatalogAgentProfile profile_from_entry(std::string_view agent_id, const CatalogAgentKey& entry);

}  // namespace tavrin::agent_management
