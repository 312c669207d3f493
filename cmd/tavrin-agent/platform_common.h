#pragma once
// What the platform subcommands (catalog, runtime-profile,
// runtime-cache-refresh, offerings) share: the client from --api, the
// access token, and printing one JSON document.

#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/platformclient/client.h"

namespace tavrin::agent {

// --token when not blank, else $TAVRIN_ACCESS_TOKEN, trimmed either way.
std::string access_token(std::string_view flag);

// The client for `api`; failure: "create platform client: <cause>".
base::Result<platformclient::Client> platform_client(std::string_view api);

// The document and one newline on standard output; a failed write:
// "<what>: write: <cause>".
base::Result<void> print_json(const base::json::Value& v, std::string_view what);

}  // namespace tavrin::agent
