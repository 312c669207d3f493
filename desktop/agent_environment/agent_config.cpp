/*
 * Turns a read or a write of an Agent's configuration into one JSON request for the helper child.
 * The three public calls differ only in the operation and the payload key they pass, and all meet
 * in config_request. It looks up the profile, checks the adapter id and only then sends, so a
 * failure at either step returns before any request goes out.
 */
#include "desktop/agent_environment/agent_config.h"

#include "desktop/agent_management/catalog.h"
#include "desktop/daemon_client/config_request.h"
#include "internal/base/text.h"

namespace tavrin::agent_environment {
namespace {

using nlohmann::json;

// Keys of the request sort alphabetically: json keeps its keys sorted.
base::Result<json> config_request(App& app, const std::string& agent,
                                  const std::string& platform_api_url,
                                  const std::optional<std::string>& config_adapter_id,
                                  const char* operation, const char* field, json value) {
  auto found = agent_management::server_agent_profile(app, platform_api_url, agent);
  if (!found) return std::unexpected(found.error());
  // Bound by reference, so `found` must outlive the building of the request.
  const auto& profile = found->second;
  auto adapter_id = validated_config_adapter(profile.configAdapterId, config_adapter_id);
  if (!adapter_id) return std::unexpected(adapter_id.error());
  // The adapter comes from the profile alone; a caller's id is only checked, never used to choose
  // another one.
  json request = {{"adapter", profile.configAdapter},
                  {"adapterId", *adapter_id},
                  {"agent", agent},
                  {"operation", operation}};
  // A null `field` marks a read, which sends just the four keys above; a write adds a fifth,
  // "input" or "rawInput".
  if (field) request[field] = std::move(value);
  return daemon_client::config_helper_request(app, request);
}

}  // namespace

base::Result<std::string> validated_config_adapter(std::string_view catalog_adapter_id,
                                                   const std::optional<std::string>& requested) {
  const std::string_view catalog = base::trim_space(catalog_adapter_id);
  // Tested before the requested id, since a blank catalog id would otherwise be returned as a
  // valid empty one.
  if (catalog.empty()) return base::error(std::string(kNoConfigCapability));
  if (requested) {
    const std::string_view wanted = base::trim_space(*requested);
    if (!wanted.empty() && wanted != catalog) return base::error(std::string(kAdapterMismatch));
  }
  return std::string(catalog);
}

base::Result<json> agent_config_read_blocking(App& app, const std::string& agent,
                                              const std::string& platform_api_url,
                                              const std::optional<std::string>& config_adapter_id) {
  return config_request(app, agent, platform_api_url, config_adapter_id, "read", nullptr, nullptr);
}

base::Result<json> agent_config_write_blocking(App& app, const std::string& agent,
                                               const std::string& platform_api_url,
                                               const std::optional<std::string>& config_adapter_id,
                                               const json& input) {
  return config_request(app, agent, platform_api_url, config_adapter_id, "write", "input", input);
}

base::Result<json> agent_config_write_raw_blocking(
    App& app, const std::string& agent, const std::string& platform_api_url,
    const std::optional<std::string>& config_adapter_id, const std::string& content) {
  // The text travels as one JSON string under its own key and is not parsed here.
  return config_request(app, agent, platform_api_url, config_adapter_id, "write", "rawInput",
                        content);
}

}  // namespace tavrin::agent_environment
