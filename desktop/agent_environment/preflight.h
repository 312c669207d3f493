#pragma once
// The install preflight: before an Agent is installed, whether it is there
// already (one detect run of its published workflow, 45 s at most), which
// version its runtime configuration offers, which of the user's tools that
// configuration requires and how each stands (a fresh environment check,
// not the cached snapshot), the conflicts that matter for those tools, and
// whether the free disk space reaches what the install needs. It informs
// and enforces nothing. A step that fails records one diagnostic context
// (operation "preflight"). Keeps nothing; calls may overlap. Blocking; any
// thread but the UI thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/agent_environment/environment_report.h"
#include "desktop/desktop_shell/app.h"
#include "internal/base/errors.h"

namespace tavrin::agent_environment {

using desktop_shell::App;

inline constexpr std::uint64_t kDetectSeconds = 45;
inline constexpr std::uint64_t kDefaultInstallBytes = 2'147'483'648;

struct AgentPreflight {
  std::string agentId;
  std::string runnerKind;
  bool installed = false;
  std::optional<std::string> currentVersion;
  std::optional<std::string> targetVersion;
  std::optional<std::uint32_t> nodeMinimumMajor;  // always none: only "workflow" runs detect
  std::uint64_t estimatedSpaceBytes = kDefaultInstallBytes;
  std::optional<std::uint64_t> availableSpaceBytes;
  bool diskCompatible = false;
  EnvironmentReport environment;
  std::vector<EnvironmentConflict> conflicts;
  std::vector<RequiredEnvironmentTool> requiredTools;

  static constexpr std::string_view kStrictName = "AgentPreflight";
  static constexpr auto strict_fields() {
    using T = AgentPreflight;
    namespace strict = base::strict;
    return std::tuple{strict::required("agentId", &T::agentId),
                      strict::required("runnerKind", &T::runnerKind),
                      strict::required("installed", &T::installed),
                      strict::field("currentVersion", &T::currentVersion),
                      strict::field("targetVersion", &T::targetVersion),
                      strict::field("nodeMinimumMajor", &T::nodeMinimumMajor),
                      strict::required("estimatedSpaceBytes", &T::estimatedSpaceBytes),
                      strict::field("availableSpaceBytes", &T::availableSpaceBytes),
                      strict::required("diskCompatible", &T::diskCompatible),
                      strict::required("environment", &T::environment),
                      strict::required("conflicts", &T::conflicts),
                      strict::required("requiredTools", &T::requiredTools)};
  }
};

// The required tool ids of a runtime configuration: the string elements of
// "/requirements" (trimmed, ASCII lower-cased, blank and repeated ones
// skipped), then "node" and "npm" when a member "/node" exists.
std::vector<std::string> required_tool_ids(const nlohmann::json& config);

// The version the configuration names ("/agent/version", else, only when
// that member is absent, "/node/version"; a non-blank string, else none)
// and the bytes the install needs ("/installer/minimumFreeBytes" when it is
// a non-negative integer, else kDefaultInstallBytes).
std::optional<std::string> target_version(const nlohmann::json& config);
std::uint64_t estimated_space_bytes(const nlohmann::json& config);

// One record per id the tool table knows (node, npm, python/python3, uv,
// git, ffmpeg, rg/ripgrep), in the order of the ids.
std::vector<RequiredEnvironmentTool> required_environment_tools(const std::vector<std::string>& ids,
                                                                const EnvironmentReport& report);

// The conflicts that matter for the ids, in order (node_* and npm_missing
// for node or npm; python_* and multiple_python_installations for python or
// python3; uv_* for uv; other npm_* for npm; every other code dropped).
std::vector<EnvironmentConflict> filter_environment_conflicts(
    const std::vector<EnvironmentConflict>& conflicts, const std::vector<std::string>& ids);

// The whole preflight. Failures: the texts of the catalog, the runtime
// profile and the detect command unchanged, "无法检查 <agent>：<cause>" when
// the detect run fails; each after recording its context.
base::Result<AgentPreflight> agent_preflight_blocking(
    App& app, const std::string& agent, const std::string& platform_api_url,
    const std::optional<std::string>& access_token);

// The command's work: agent_preflight_blocking as JSON; a preflight that
// ends abnormally fails with "安装检查任务异常：<cause>" and records it.
base::Result<nlohmann::ordered_json> agent_preflight(
    App& app, const std::string& agent, const std::string& platform_api_url,
    const std::optional<std::string>& access_token);

}  // namespace tavrin::agent_environment
