#include "internal/base/json.h"

namespace tavrin::base::json {
std::string marshal(const Value& v) { return v.dump(); }
std::string marshal_line(const Value& v) { return marshal(v) + "\n"; }
std::string marshal_indent(const Value& v, std::string_view, std::string_view) { return v.dump(2); }
std::string format_float(double) { return "0"; }
std::string quote(std::string_view s) { return Value(std::string(s)).dump(); }
Value sorted(Value v) { return v; }
bool is_empty(const Value&) { return false; }
void set_omitempty(Value& obj, std::string_view key, Value v) { obj[std::string(key)] = std::move(v); }
Result<std::string> compact_go(std::string_view raw) { return std::string(raw); }
Result<Decoded> decode(std::string_view) { return error("not implemented"); }
Result<Value> decode_all(std::string_view) { return error("not implemented"); }
Result<std::vector<RawMember>> raw_members(std::string_view, std::string_view) {
  return error("not implemented");
}
const Value* find_member(const Value&, std::string_view) { return nullptr; }
const RawMember* find_member(const std::vector<RawMember>&, std::string_view) { return nullptr; }
Presence presence(const Value&, std::string_view) { return Presence::kAbsent; }
std::string_view kind_name(const Value&) { return "null"; }
Result<std::optional<std::string>> get_string(const Value&, std::string_view, std::string_view) {
  return std::nullopt;
}
Result<std::optional<bool>> get_bool(const Value&, std::string_view, std::string_view) {
  return std::nullopt;
}
Result<std::optional<std::int64_t>> get_int64(const Value&, std::string_view, std::string_view) {
  return std::nullopt;
}
Result<std::optional<std::uint64_t>> get_uint64(const Value&, std::string_view, std::string_view) {
  return std::nullopt;
}
Result<std::optional<double>> get_double(const Value&, std::string_view, std::string_view) {
  return std::nullopt;
}
}  // namespace tavrin::base::json
