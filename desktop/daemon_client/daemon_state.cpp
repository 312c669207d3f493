/*
 * Reads and writes single values in the task daemon's key-value store. Both directions get an
 * endpoint from ensure_task_daemon first and then send one request, passing on an error from
 * either step unchanged. Only reads strip envelopes, so a value stored already wrapped under its
 * own key comes back bare.
 */
#include "desktop/daemon_client/daemon_state.h"

#include "desktop/daemon_client/daemon_request.h"
#include "desktop/daemon_client/readiness.h"

namespace tavrin::daemon_client {

using nlohmann::json;

json unwrap_state_envelopes(json value, const std::string& key) {
  // With key "a", {"key":"a","value":{"key":"a","value":5}} takes two rounds and gives 5, while
  // {"key":"b","value":5} is returned untouched.
  for (int i = 0; i < 4; ++i) {
    if (!value.is_object() || value.size() != 2) break;
    auto k = value.find("key");
    if (k == value.end() || !k->is_string() || k->get_ref<const std::string&>() != key) break;
    auto v = value.find("value");
    if (v == value.end()) break;
    // Moved to a local first, because v points into value and the assignment replaces the object
    // it points into.
    json inner = std::move(*v);
    value = std::move(inner);
  }
  return value;
}

base::Result<std::optional<json>> task_daemon_state_get(App& app, const std::string& key) {
  auto endpoint = ensure_task_daemon(app);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto answer = task_daemon_call_raw(app, *endpoint, "state_get", std::nullopt, json{{"key", key}});
  if (!answer) return std::unexpected(answer.error());
  // Tested before unwrapping: a bare null counts as nothing stored, but an envelope around null
  // yields an optional holding null.
  if (!answer->value || answer->value->is_null()) return std::optional<json>();
  return std::optional<json>(unwrap_state_envelopes(std::move(*answer->value), key));
}

base::Result<void> task_daemon_state_put(App& app, const std::string& key, const json& value) {
  auto endpoint = ensure_task_daemon(app);
  if (!endpoint) return std::unexpected(endpoint.error());
  json payload = json::object();
  payload["key"] = key;
  payload["value"] = value;
  auto answer = task_daemon_call_raw(app, *endpoint, "state_put", std::nullopt, payload);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

}  // namespace tavrin::daemon_client
