#pragma once
// The daemon's key-value state for the desktop and the interface: one
// `state_get` or `state_put` request each, after ensure_task_daemon. The
// desktop keeps no copy; every read goes to the daemon. Reads and writes
// take no lock here; callers that read, merge and write back one key
// serialise that themselves. Blocking; any thread but the UI thread.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/desktop_shell/app.h"
#include "internal/base/errors.h"

namespace tavrin::daemon_client {

using desktop_shell::App;

// Envelopes {"key": <the key>, "value": v} (exactly those two members)
// removed, at most four.
nlohmann::json unwrap_state_envelopes(nlohmann::json value, const std::string& key);

// The stored value (envelopes of this key removed), nullopt when nothing is
// stored. Failures: the texts of ensure_task_daemon and of the request.
base::Result<std::optional<nlohmann::json>> task_daemon_state_get(App& app, const std::string& key);

// Stores `value` under `key`; durable once this returns.
base::Result<void> task_daemon_state_put(App& app, const std::string& key,
                                         const nlohmann::json& value);

}  // namespace tavrin::daemon_client
