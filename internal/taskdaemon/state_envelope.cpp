/*
 * Peels key/value wrappers off raw JSON text and re-encodes parsed JSON in a uniform form. The two
 * public functions share no state and never call each other: one works on text layer by layer, the
 * other rebuilds a value recursively, then sorts and marshals it.
 */
#include "internal/taskdaemon/state_envelope.h"

#include <map>

namespace tavrin::taskdaemon {

namespace json = base::json;

std::string unwrapStateEnvelope(std::string_view key, std::string_view raw) {
  std::string current(raw);
  for (int depth = 0; depth < 4; ++depth) {
    auto members = json::raw_members(current);
    if (!members) break;
    // As a map: a repeated name counts once, the last one wins.
    std::map<std::string, std::string_view> by_name;
    for (const auto& m : *members) by_name[m.key] = m.raw;
    // Distinct names are counted, so a doubled "key" still passes, while a third name ends the
    // peeling. Each break keeps the layers already taken off.
    if (by_name.size() != 2) break;
    auto k = by_name.find("key");
    auto v = by_name.find("value");
    if (k == by_name.end() || v == by_name.end()) break;
    auto name = json::decode_all(k->second);
    if (!name || !name->is_string() || name->get_ref<const std::string&>() != key) break;
    auto next = json::compact_go(v->second);
    if (!next) break;
    current = std::move(*next);
  }
  return current;
}

namespace {

json::Value as_generic(const json::Value& v) {
  if (v.is_object()) {
    json::Value out = json::Value::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = as_generic(it.value());
    return out;
  }
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& el : v) out.push_back(as_generic(el));
    return out;
  }
  // Integers above 2^53 are rounded here: 9007199254740993 becomes 9007199254740992.
  if (v.is_number()) return v.get<double>();
  return v;
}

}  // namespace

std::string regenericJSON(const json::Value& value) {
  return json::marshal(json::sorted(as_generic(value)));
}

}  // namespace tavrin::taskdaemon
