#include "internal/base/strict_json.h"

namespace tavrin::base::strict {
std::optional<unsigned char> Reader::peek_ws() { return std::nullopt; }
Error Reader::error(std::string_view msg) const { return Error(std::string(msg)); }
Error Reader::peek_error(std::string_view msg) const { return Error(std::string(msg)); }
Error Reader::invalid_type(std::string_view expected) { return Error(std::string(expected)); }
Result<void> Reader::enter() { return {}; }
Result<std::string> Reader::parse_string() { return base::error("not implemented"); }
Result<Number> Reader::parse_number() { return base::error("not implemented"); }
Result<void> Reader::parse_null() { return base::error("not implemented"); }
Result<bool> Reader::parse_bool(std::string_view) { return base::error("not implemented"); }
Result<void> Reader::begin_object() { return {}; }
Result<std::optional<std::string>> Reader::next_key(bool) { return std::nullopt; }
Result<void> Reader::end_object() { return {}; }
Result<void> Reader::begin_array() { return {}; }
Result<bool> Reader::has_element(bool) { return false; }
Result<void> Reader::end_array() { return {}; }
Result<void> Reader::skip_value() { return {}; }
Result<Value> Reader::parse_value() { return base::error("not implemented"); }
Result<void> Reader::end() { return {}; }
Error Reader::error_at(std::string_view msg, std::size_t) const { return Error(std::string(msg)); }
Result<void> Reader::expect_literal(std::string_view) { return {}; }
Error detail::invalid_length(const Reader&, std::size_t, std::string_view, std::size_t,
                             std::size_t) {
  return Error("invalid length");
}
Result<void> read_into(Reader&, bool&) { return {}; }
Result<void> read_into(Reader&, std::string&) { return {}; }
Result<void> read_into(Reader&, std::uint8_t&) { return {}; }
Result<void> read_into(Reader&, std::uint16_t&) { return {}; }
Result<void> read_into(Reader&, std::uint32_t&) { return {}; }
Result<void> read_into(Reader&, std::uint64_t&) { return {}; }
Result<void> read_into(Reader&, std::int32_t&) { return {}; }
Result<void> read_into(Reader&, std::int64_t&) { return {}; }
Result<void> read_into(Reader&, double&) { return {}; }
Result<void> read_into(Reader&, Value&) { return {}; }
OrderedValue to_value(const Value& v) { return OrderedValue::parse(v.dump()); }
std::string write(const OrderedValue& v, Style) { return v.dump(); }
std::string write(const Value& v, Style) { return v.dump(); }
std::string format_float(double) { return "0.0"; }
}  // namespace tavrin::base::strict
