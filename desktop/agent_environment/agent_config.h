#pragma once
// Reading and writing an Agent's own configuration file. The desktop opens
// no such file: it finds the Agent in the platform's catalog (30 s at most),
// takes the configuration adapter from the entry's runtime settings, checks
// an adapter id the caller names against it, and hands one request to
// `tavrin-agent config --stdin` (30 s at most), whose JSON answer is the
// answer. An entry without an adapter id has no configuration capability.
// Nothing is kept. Blocking; any thread but the UI thread; no lock.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/desktop_shell/app.h"
#include "internal/base/errors.h"

namespace tavrin::agent_environment {

using desktop_shell::App;

inline constexpr std::string_view kNoConfigCapability = "当前 Agent 尚未提供配置能力";
inline constexpr std::string_view kAdapterMismatch = "Agent 配置格式与服务目录不一致";

// The catalog's adapter id, trimmed. Failures: kNoConfigCapability (blank
// catalog id, whatever was requested), kAdapterMismatch (a requested id
// that is not blank and, trimmed, differs byte for byte).
base::Result<std::string> validated_config_adapter(std::string_view catalog_adapter_id,
                                                   const std::optional<std::string>& requested);

// The child's answer. Failures: the catalog's texts (server_agent_profile),
// those of validated_config_adapter and of config_helper_request.
base::Result<nlohmann::json> agent_config_read_blocking(
    App& app, const std::string& agent, const std::string& platform_api_url,
    const std::optional<std::string>& config_adapter_id);
base::Result<nlohmann::json> agent_config_write_blocking(
    App& app, const std::string& agent, const std::string& platform_api_url,
    const std::optional<std::string>& config_adapter_id, const nlohmann::json& input);
base::Result<nlohmann::json> agent_config_write_raw_blocking(
    App& app, const std::string& agent, const std::string& platform_api_url,
    const std::optional<std::string>& config_adapter_id, const std::string& content);

}  // namespace tavrin::agent_environment
