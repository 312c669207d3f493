// Finding members by name, under Unicode case folding: apart from the rest
// of the JSON code, so that a program that only writes and reads values
// (the session host) links no case folding and so no ICU.

#include <cstdint>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace tavrin::base::json {

namespace {

// The member for a getter, or nullptr when absent or null.
const Value* member_or_null(const Value& obj, std::string_view name) {
  // A getter cannot tell absent from null after this; presence calls find_member directly because
  // it has to.
  const Value* m = find_member(obj, name);
  return (m && !m->is_null()) ? m : nullptr;
}

}  // namespace

const Value* find_member(const Value& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const Value* found = nullptr;
  // The loop runs to the end instead of returning at the first hit, so that the last match wins:
  // for {"ID":1,"id":2} and the name "id" the result points at 2.
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (equal_fold(it.key(), name)) found = &it.value();
  // This points into obj's own storage. ordered_json keeps its members in a vector, so adding or
  // erasing one can leave the pointer dangling.
  return found;
}

// Duplicates are still in this list, unlike in a decoded object, and the full scan settles them
// the same way. The result points into members and holds only while that vector is unchanged.
const RawMember* find_member(const std::vector<RawMember>& members, std::string_view name) {
  const RawMember* found = nullptr;
  for (const auto& m : members)
    if (equal_fold(m.key, name)) found = &m;
  return found;
}

Presence presence(const Value& obj, std::string_view name) {
  const Value* m = find_member(obj, name);
  if (!m) return Presence::kAbsent;
  return m->is_null() ? Presence::kNull : Presence::kPresent;
}

Result<std::optional<std::string>> get_string(const Value& obj, std::string_view name,
                                              std::string_view field) {
  const Value* m = member_or_null(obj, name);
  // An empty optional is a success, distinct from the error below, so callers must test the Result
  // first and the optional second.
  if (!m) return std::nullopt;
  if (!m->is_string()) return error(unmarshal_error(kind_name(*m), field, "string"));
  return m->get<std::string>();
}

Result<std::optional<bool>> get_bool(const Value& obj, std::string_view name,
                                     std::string_view field) {
  const Value* m = member_or_null(obj, name);
  if (!m) return std::nullopt;
  if (!m->is_boolean()) return error(unmarshal_error(kind_name(*m), field, "bool"));
  return m->get<bool>();
}

Result<std::optional<std::int64_t>> get_int64(const Value& obj, std::string_view name,
                                              std::string_view field) {
  const Value* m = member_or_null(obj, name);
  if (!m) return std::nullopt;
  // Kept number text passes this check though nlohmann sees no number in it. It then matches
  // neither integer branch and reaches the last line, whose error shows the number itself, such as
  // "number 5e9".
  if (!m->is_number() && !is_number_text(*m))
    return error(unmarshal_error(kind_name(*m), field, "int64"));
  // The range test comes before the cast: 9223372036854775807 is returned, while
  // 9223372036854775808 falls through to the error instead of turning negative.
  if (m->is_number_unsigned() && m->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(m->get<std::uint64_t>());
  // is_number_integer is also true for unsigned values, so these are excluded here; otherwise one
  // too large for the branch above would be accepted.
  if (m->is_number_integer() && !m->is_number_unsigned()) return m->get<std::int64_t>();
  return error(unmarshal_error("number " + marshal(*m), field, "int64"));
}

Result<std::optional<std::uint64_t>> get_uint64(const Value& obj, std::string_view name,
                                                std::string_view field) {
  const Value* m = member_or_null(obj, name);
  if (!m) return std::nullopt;
  if (!m->is_number() && !is_number_text(*m))
    return error(unmarshal_error(kind_name(*m), field, "uint64"));
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  // Only signed storage gets this far. Without the sign test, -1 would be cast to
  // 18446744073709551615.
  if (m->is_number_integer() && m->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(m->get<std::int64_t>());
  return error(unmarshal_error("number " + marshal(*m), field, "uint64"));
}

Result<std::optional<double>> get_double(const Value& obj, std::string_view name,
                                         std::string_view field) {
  const Value* m = member_or_null(obj, name);
  if (!m) return std::nullopt;
  // Kept text has to be handled before the kind check, which would reject it.
  if (is_number_text(*m)) return number_value(*m).get<double>();
  if (!m->is_number()) return error(unmarshal_error(kind_name(*m), field, "float64"));
  return m->get<double>();
}

}  // namespace tavrin::base::json
