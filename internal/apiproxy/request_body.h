#pragma once
// The requested model of a request body and its replacement, on the raw
// bytes: the body is scanned once, not decoded into a tree, and a mapped
// model replaces only the bytes of the top-level "model" value, so every
// other member reaches the upstream exactly as the Agent wrote it (key
// order, spacing, unknown members, number forms). Pure functions.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace tavrin::apiproxy {

// The top-level "model" member of a body that is one JSON object (white
// space around it allowed), when that member is a text; the last one when
// the key repeats. Not an object, invalid JSON, or no text: nullopt.
std::optional<std::string> body_model(std::string_view body);

// `body` with the value of every top-level "model" member replaced by
// `model` as a JSON text (Go's escapes). An empty body, and an object
// without such a member, come back unchanged. Fails with "request body is
// not a JSON object" for anything else.
base::Result<std::string> replace_body_model(std::string_view body, std::string_view model);

}  // namespace tavrin::apiproxy
