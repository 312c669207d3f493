#pragma once
// JSON readers shared by the files of this directory: stored documents and
// payloads read the way Go decodes them into a record, with Go's texts.
// Pure; thread-safe.

#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/base/json.h"

namespace tavrin::localstore::internal {

// The first JSON value of `document`, which must be an object; JSON null
// reads as an empty one. Errors: the syntax error, or Go's
// "json: cannot unmarshal <kind> into Go value of type <type_name>".
inline base::Result<base::json::Value> decode_object(std::string_view document,
                                                     std::string_view type_name) {
  auto v = base::json::decode(document);
  if (!v) return base::error(v.error());
  if (v->value.is_null()) return base::json::Value::object();
  if (!v->value.is_object()) {
    return base::error(base::json::unmarshal_error(base::json::kind_name(v->value), type_name));
  }
  return std::move(v->value);
}

// A member that counts only as a JSON text: its text, else "".
inline std::string string_member(const base::json::Value& obj, std::string_view name) {
  const base::json::Value* v = base::json::find_member(obj, name);
  if (v == nullptr || !v->is_string()) return {};
  return v->get<std::string>();
}

}  // namespace tavrin::localstore::internal
