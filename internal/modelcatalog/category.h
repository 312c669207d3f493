#pragma once
// Model categories as the platform publishes them: a category groups the
// models one applied API route may use and carries the mappings that turn a
// requested model name into one of its models. `Validate` checks (and trims)
// a category taken in from outside; `Resolve` picks the model a request for
// a name goes to.
//
// Pure functions and plain records; `Validate` changes the category it is
// given, so validate a copy no other thread reads.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/json_record.h"

namespace tavrin::modelcatalog {

struct Model {
  std::string id;  // exact model id sent upstream
  std::string displayName;
  bool enabled = false;
  std::int64_t sortOrder = 0;
  std::string sourceUrl;  // left out when empty

  static constexpr std::string_view kGoName = "Model";
  static constexpr std::string_view kGoType = "modelcatalog.Model";
  static constexpr auto go_fields() {
    namespace json = base::json;
    using T = Model;
    return std::tuple{json::field("id", &T::id), json::field("displayName", &T::displayName),
                      json::field("enabled", &T::enabled), json::field("sortOrder", &T::sortOrder),
                      json::omitempty("sourceUrl", &T::sourceUrl)};
  }
};

struct Mapping {
  std::string kind;       // left out when empty; picks the ordering family
  std::string matchType;  // "exact", "glob", else the older "*" wildcard
  std::string id;
  std::string source;      // requested-model pattern
  std::string target;      // id of a model of the category
  std::string visibility;  // "hidden" or "visible"; resolution ignores it
  std::int64_t priority = 0;
  bool enabled = false;

  static constexpr std::string_view kGoName = "Mapping";
  static constexpr std::string_view kGoType = "modelcatalog.Mapping";
  static constexpr auto go_fields() {
    namespace json = base::json;
    using T = Mapping;
    return std::tuple{json::omitempty("kind", &T::kind),
                      json::omitempty("matchType", &T::matchType),
                      json::field("id", &T::id),
                      json::field("source", &T::source),
                      json::field("target", &T::target),
                      json::field("visibility", &T::visibility),
                      json::field("priority", &T::priority),
                      json::field("enabled", &T::enabled)};
  }
};

struct Type {
  std::vector<std::string> protocols;  // left out when empty; carried
  std::string defaultProtocol;         // left out when empty; carried
  std::string key;
  std::string displayName;
  std::string description;
  std::string vendor;
  bool enabled = false;
  std::int64_t sortOrder = 0;
  std::vector<Model> models;
  std::vector<Mapping> mappings;

  static constexpr std::string_view kGoName = "Type";
  static constexpr std::string_view kGoType = "modelcatalog.Type";
  static constexpr auto go_fields() {
    namespace json = base::json;
    using T = Type;
    return std::tuple{json::omitempty("protocols", &T::protocols),
                      json::omitempty("defaultProtocol", &T::defaultProtocol),
                      json::field("key", &T::key),
                      json::field("displayName", &T::displayName),
                      json::field("description", &T::description),
                      json::field("vendor", &T::vendor),
                      json::field("enabled", &T::enabled),
                      json::field("sortOrder", &T::sortOrder),
                      json::field("models", &T::models),
                      json::field("mappings", &T::mappings)};
  }
};

// Trims and completes `category` and fails with the first rule it breaks:
// "a stable lowercase category key and display name are required",
// "category content exceeds the supported size",
// "models must be exact nonempty IDs up to 256 bytes", "duplicate model %q",
// "mapping IDs must be nonempty and unique",
// "mapping source must contain 1 to 256 bytes",
// "mapping visibility must be hidden or visible",
// "mapping target %q is not in this category",
// "enabled mapping target %q is disabled",
// "duplicate enabled mapping source %q".
// What was trimmed before a failure stays trimmed.
base::Result<void> Validate(Type& category);

struct Resolution {
  std::string target;  // the model the request goes to
  std::string rule;    // id of the mapping that applied; "" when none did
};

// The model a request for `requested` is sent to: the best matching enabled
// mapping's target, else the name itself; it must be an enabled model.
// Errors: "model category %q is disabled", "model %q is not enabled in
// category %q".
base::Result<Resolution> Resolve(const Type& category, std::string_view requested);

// Whether `mapping`'s source matches `requested` under its match type.
bool mappingMatch(std::string_view requested, const Mapping& mapping);

// The older wildcard match, by bytes: "*" matches any run, nothing else is
// special; prefix and suffix never overlap.
bool wildcardMatch(std::string_view pattern, std::string_view value);

// The "glob" match, by code points: "?" one character, "*" any run; no
// escapes.
bool globMatch(std::string_view pattern, std::string_view value);

// Whether mapping a is tried before mapping b.
bool mappingBefore(const Mapping& a, const Mapping& b);

// JSON in the published form: keys in declared order (go_fields above),
// optional members left out when empty.
base::json::Value to_json(const Model& m);
base::json::Value to_json(const Mapping& m);
base::json::Value to_json(const Type& t);

// Reads records the way Go decodes them (keys in any letter case, unknown
// keys ignored). Errors are Go's type-mismatch texts.
base::Result<Type> type_from_json(const base::json::Value& v);

}  // namespace tavrin::modelcatalog
