/*
 * Sends the daemon its agent proxy, routing and catalog requests, and builds the provider
 * configuration the proxy receives. Each request passes through one helper that makes the daemon
 * ready before calling it, so any of them may block while a daemon starts. Callers that need data
 * turn an answer without a value into an error, while the stop and clear requests look only at
 * success.
 */
#include "desktop/daemon_client/router_client.h"

#include <array>

#include "desktop/daemon_client/daemon_request.h"
#include "desktop/daemon_client/readiness.h"

namespace tavrin::daemon_client {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The complete list of actions routing_command will forward; a new routing action has to be added
// here, and the array size raised with it.
constexpr std::array<std::string_view, 9> kRoutingActions = {
    "routing_snapshot",      "routing_verify",   "routing_refresh_candidate",
    "routing_refresh_types", "routing_prepare",  "routing_commit",
    "routing_finish",        "routing_rollback", "routing_ack_restart"};

base::Result<DaemonResponse> call(App& app, std::string_view action,
                                  const std::optional<json>& payload) {
  // Readiness is checked anew for each request, so callers hold no endpoint that a restart could
  // make stale.
  auto endpoint = ensure_task_daemon(app);
  if (!endpoint) return std::unexpected(endpoint.error());
  return task_daemon_call_raw(app, *endpoint, action, std::nullopt, payload);
}

template <class M>
ordered_json optional_map(const std::optional<M>& m) {
  // Absent and empty stay distinct: no map gives null, an empty map gives {}.
  if (!m) return nullptr;
  ordered_json out = ordered_json::object();
  for (const auto& [k, v] : *m) out[k] = v;
  return out;
}

template <class T>
ordered_json optional_text(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

}  // namespace

// Keeps the providers in the order given and leaves out none: a disabled one is still listed, with
// its enabled flag. An empty vector gives an empty array, not null.
ordered_json router_config(const std::vector<LocalApiProvider>& providers) {
  ordered_json list = ordered_json::array();
  for (const auto& p : providers) {
    ordered_json mappings = ordered_json::array();
    for (const auto& m : p.mappings) {
      mappings.push_back(base::strict::to_ordered(m));
    }
    // ordered_json keeps insertion order, so the members are written in the order listed here.
    // Optional fields that are unset appear as null and are not dropped.
    list.push_back(ordered_json{{"id", p.id},
                                {"agentId", p.agentId},
                                {"modelType", p.modelType},
                                {"mappings", std::move(mappings)},
                                {"name", p.name},
                                {"protocol", p.protocol},
                                {"requestProtocol", optional_text(p.requestProtocol)},
                                {"baseUrl", p.baseUrl},
                                {"apiKey", p.apiKey},
                                {"model", p.model},
                                {"enabled", p.enabled},
                                {"priority", p.priority},
                                {"models", p.models},
                                {"modelPatterns", p.modelPatterns},
                                {"forceModel", p.forceModel},
                                {"headers", optional_map(p.headers)},
                                {"authMode", optional_text(p.authMode)},
                                {"authName", optional_text(p.authName)},
                                {"query", optional_map(p.query)}});
  }
  return ordered_json{
      {"listenAddress", "127.0.0.1:60011"}, {"authToken", ""}, {"providers", std::move(list)}};
}

base::Result<json> daemon_agent_proxy_ensure(App& app, const std::string& agent_id,
                                             const ordered_json& config) {
  json payload = json::object();
  payload["agentId"] = agent_id;
  // The request payload is a plain json, a different type from ordered_json, so the configuration
  // is converted by way of its text. Plain json sorts object keys, so the member order built by
  // router_config does not survive; array order, and with it the provider order, does.
  payload["proxy"] = json::parse(config.dump());
  auto answer = call(app, "agent_proxy_ensure", payload);
  if (!answer) return std::unexpected(answer.error());
  if (!answer->value) return base::error("本地 API 路由未返回状态");
  return std::move(*answer->value);
}

// Returns the address and token of a running proxy. Success with both empty means it is not
// running or the answer had no usable object; only a failed request is an error. waiting may be
// null, and is written only when the answer carries an error string, so callers should clear it
// beforehand.
base::Result<std::pair<std::optional<std::string>, std::optional<std::string>>>
daemon_agent_proxy_status(App& app, const std::string& agent_id, std::string* waiting) {
  auto answer = call(app, "agent_proxy_status", json{{"agentId", agent_id}});
  if (!answer) return std::unexpected(answer.error());
  std::pair<std::optional<std::string>, std::optional<std::string>> out;
  const auto& v = answer->value;
  if (!v || !v->is_object()) return out;
  // Read before the running check, so the text also reaches the caller when the proxy is not
  // running and the function returns early below.
  if (auto e = v->find("error"); waiting && e != v->end() && e->is_string()) {
    *waiting = e->get<std::string>();
  }
  auto running = v->find("running");
  // A missing or non-boolean flag counts as not running; the type test must come first because
  // get<bool> throws on other types.
  if (running == v->end() || !running->is_boolean() || !running->get<bool>()) return out;
  // Address and token are taken independently, so one can be set while the other stays empty.
  if (auto a = v->find("address"); a != v->end() && a->is_string())
    out.first = a->get<std::string>();
  if (auto t = v->find("token"); t != v->end() && t->is_string())
    out.second = t->get<std::string>();
  return out;
}

base::Result<void> daemon_agent_proxy_stop(App& app, const std::string& agent_id) {
  auto answer = call(app, "agent_proxy_stop", json{{"agentId", agent_id}});
  if (!answer) return std::unexpected(answer.error());
  return {};
}

base::Result<void> daemon_agent_proxy_clear_all(App& app) {
  auto answer = call(app, "agent_proxy_clear_all", std::nullopt);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

bool is_routing_action(std::string_view action) {
  for (auto a : kRoutingActions) {
    if (a == action) return true;
  }
  return false;
}

base::Result<json> routing_command(App& app, const std::string& action, const json& value) {
  // Checked before the call, so an unlisted action is refused without starting or contacting a
  // daemon.
  if (!is_routing_action(action)) return base::error("不支持的路由操作");
  json payload = json::object();
  // The caller's value is nested under "value", never merged into the payload: {"x":1} is sent as
  // {"value":{"x":1}}.
  payload["value"] = value;
  auto answer = call(app, action, payload);
  if (!answer) return std::unexpected(answer.error());
  // Only a missing value is an error here; a JSON null that is present is returned as it is.
  if (!answer->value) return base::error("路由操作未返回数据");
  return std::move(*answer->value);
}

base::Result<json> api_catalog_refresh(App& app, const std::string& api_url) {
  json payload = json::object();
  // Uses the same "value" nesting as routing_command, but with a fixed action, so it needs no
  // check against the list.
  payload["value"] = json{{"apiUrl", api_url}};
  auto answer = call(app, "api_catalog_refresh", payload);
  if (!answer) return std::unexpected(answer.error());
  if (!answer->value) return base::error("目录刷新未返回数据");
  return std::move(*answer->value);
}

}  // namespace tavrin::daemon_client
