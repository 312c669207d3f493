#pragma once
// The desktop's side of the daemon's shared router and routing actions:
// the provider record the interface describes an upstream with, one daemon
// request per operation (through ensure_task_daemon and a `task` child),
// and nothing kept. Blocking; any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/desktop_shell/app.h"
#include "internal/base/errors.h"
#include "internal/base/strict_json.h"

namespace tavrin::daemon_client {

using desktop_shell::App;

// One upstream API provider of an Agent; the router's Provider without
// `probe`. Also read as an array of 9 to 19 values in field order.
struct LocalApiProvider {
  std::string id;
  std::string agentId;
  std::string modelType;
  std::vector<base::strict::Value> mappings;
  std::string name;
  std::string protocol;
  std::optional<std::string> requestProtocol;
  std::string baseUrl;
  std::string apiKey;
  std::string model;
  bool enabled = false;
  std::int32_t priority = 0;
  std::vector<std::string> models;
  std::vector<std::string> modelPatterns;
  bool forceModel = false;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::string> authMode;
  std::optional<std::string> authName;
  std::optional<std::map<std::string, std::string>> query;

  static constexpr std::string_view kStrictName = "LocalApiProvider";
  static constexpr std::size_t kStrictArrayMin = 9;
  static constexpr auto strict_fields() {
    using T = LocalApiProvider;
    namespace strict = base::strict;
    return std::tuple{strict::required("id", &T::id),
                      strict::field("agentId", &T::agentId),
                      strict::field("modelType", &T::modelType),
                      strict::field("mappings", &T::mappings),
                      strict::field("name", &T::name),
                      strict::field("protocol", &T::protocol),
                      strict::field("requestProtocol", &T::requestProtocol),
                      strict::required("baseUrl", &T::baseUrl),
                      strict::required("apiKey", &T::apiKey),
                      strict::field("model", &T::model),
                      strict::field("enabled", &T::enabled),
                      strict::field("priority", &T::priority),
                      strict::field("models", &T::models),
                      strict::field("modelPatterns", &T::modelPatterns),
                      strict::field("forceModel", &T::forceModel),
                      strict::field("headers", &T::headers),
                      strict::field("authMode", &T::authMode),
                      strict::field("authName", &T::authName),
                      strict::field("query", &T::query)};
  }
};

// The router configuration the desktop sends: listenAddress
// "127.0.0.1:60011", an empty authToken, the providers (all 19 keys each).
nlohmann::ordered_json router_config(const std::vector<LocalApiProvider>& providers);

// agent_proxy_ensure: the answer's value as the daemon sent it, or the
// daemon client's failure; no value: "本地 API 路由未返回状态".
base::Result<nlohmann::json> daemon_agent_proxy_ensure(App& app, const std::string& agent_id,
                                                       const nlohmann::ordered_json& config);
// agent_proxy_status: (address, token) when the answer's running is true
// (each only when a text), else both absent. `waiting`, when given, gets
// why the router is not running (its port is another program's), or empty.
base::Result<std::pair<std::optional<std::string>, std::optional<std::string>>>
daemon_agent_proxy_status(App& app, const std::string& agent_id, std::string* waiting = nullptr);
// agent_proxy_stop with {agentId}, agent_proxy_clear_all with no payload.
base::Result<void> daemon_agent_proxy_stop(App& app, const std::string& agent_id);
base::Result<void> daemon_agent_proxy_clear_all(App& app);

// One of the nine routing actions, exactly named ("不支持的路由操作"
// otherwise, before any child), with {"value": value}; the answer's value
// or "路由操作未返回数据".
bool is_routing_action(std::string_view action);
base::Result<nlohmann::json> routing_command(App& app, const std::string& action,
                                             const nlohmann::json& value);
// api_catalog_refresh with {"value":{"apiUrl":…}}; "目录刷新未返回数据".
base::Result<nlohmann::json> api_catalog_refresh(App& app, const std::string& api_url);

}  // namespace tavrin::daemon_client
