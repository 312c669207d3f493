#pragma once
// Helpers of the key-value state actions. Pure; thread-safe.

#include <string>
#include <string_view>

#include "internal/base/json.h"

namespace tavrin::taskdaemon {

// Takes up to four envelopes off a raw JSON value: an object with exactly
// the two members "key" (a JSON text equal to `key`) and "value" is
// replaced by its "value" member. Anything else comes back unchanged.
std::string unwrapStateEnvelope(std::string_view key, std::string_view raw);

// The value re-encoded the way a generic decode and encode does it: object
// members sorted by name, every number as a double in its shortest form.
std::string regenericJSON(const base::json::Value& value);

}  // namespace tavrin::taskdaemon
