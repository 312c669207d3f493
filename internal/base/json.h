#pragma once
// JSON as the agent program writes and reads it, following the rules of Go's
// encoding/json so that peers built on those rules see the same bytes.
//
// Writing: values are nlohmann::ordered_json trees. Members come out in the
// order they were added (records: declared order); build map-like objects
// with `sorted` or insert keys in ascending order. Output is compact, with
// Go's escapes (<, >, &, U+2028, U+2029 as \u003c \u003e \u0026 \u2028
// \u2029; no escaping of "/"), numbers as Go prints float64 and exact 64-bit
// integers, and invalid UTF-8 replaced by U+FFFD. Writers never throw.
//
// Reading: `decode` takes the first JSON value of a text (leading white
// space skipped, what follows ignored) the way json.Decoder does;
// `decode_all` also demands that only white space follows. Integers that
// fit int64/uint64 stay integers; other numbers become doubles. Duplicate
// keys: the last one wins. Invalid UTF-8 inside strings becomes U+FFFD.
// Record members are found with `find_member`, which matches keys the way
// Go fills a struct field: every key equal to the name under Unicode simple
// case folding sets the field, so the last such key in the document wins.
//
// All functions are pure and thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/errors.h"

namespace tavrin::base::json {

using Value = nlohmann::ordered_json;

// ---- Writing ----

// Compact Go encoding of v. NaN and infinities (which Go refuses) are
// written as null.
std::string marshal(const Value& v);

// marshal(v) followed by one "\n": one document on a stream.
std::string marshal_line(const Value& v);

// Go's MarshalIndent: each element on its own line, `prefix` at the start of
// every line after the first, `indent` once per level; empty objects and
// arrays stay "{}" and "[]"; ": " after keys. No trailing newline.
std::string marshal_indent(const Value& v, std::string_view prefix = "",
                           std::string_view indent = "  ");

// A number as Go's encoding/json prints a float64: shortest round-trip
// digits; plain decimal for 1e-6 <= |x| < 1e21 (no ".0" on whole numbers),
// else exponent form ("1e+21", "1e-7"). -0 is "-0".
std::string format_float(double x);

// A string as a Go JSON string literal, quotes included.
std::string quote(std::string_view s);
// quote(s) appended to out.
void append_quoted(std::string& out, std::string_view s);

// v with the keys of every object, at every depth, in ascending byte order:
// the order Go uses for maps.
Value sorted(Value v);

// Go's omitempty test: "", 0, false, null, empty array, empty object.
bool is_empty(const Value& v);

// obj[key] = v unless v is empty (omitempty members).
// REQUIRES: obj is an object or null.
void set_omitempty(Value& obj, std::string_view key, Value v);

// A value the writers emit as `text` exactly, as Go writes a
// json.RawMessage that is already compact (marshal_indent leaves it as it
// is): for building documents only, readers see it as null.
// REQUIRES: text is one compact JSON value.
Value raw_text(std::string_view text);

// A raw document re-emitted the way Go marshals a json.RawMessage:
// compacted, with the HTML escapes applied inside strings. Fails when raw is
// not exactly one JSON value.
Result<std::string> compact_go(std::string_view raw);

// Appends one compact object to `out` member by member, byte for byte as
// marshal writes an object holding the same members in the same order:
// for records written often, without building a Value first. The *_omitempty
// calls leave a member out as set_omitempty would.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  void string(std::string_view key, std::string_view value);
  void string_omitempty(std::string_view key, std::string_view value) {
    if (!value.empty()) string(key, value);
  }
  void boolean(std::string_view key, bool value);
  void boolean_omitempty(std::string_view key, bool value) {
    if (value) boolean(key, value);
  }
  void integer(std::string_view key, std::int64_t value);
  void integer_omitempty(std::string_view key, std::int64_t value) {
    if (value != 0) integer(key, value);
  }
  void strings(std::string_view key, const std::vector<std::string>& values);
  void value(std::string_view key, const Value& v);
  // Ends the object; nothing may be added after.
  void close() { out_.push_back('}'); }

 private:
  void key(std::string_view k);
  std::string& out_;
  bool first_ = true;
};

// ---- Reading ----

struct Decoded {
  Value value;
  std::size_t end = 0;  // offset in the source just past the value
};

// Numbers as written. A document decoded with keep_number_text keeps each
// number that is not an integer literal fitting int64 or uint64 (one with
// a fraction or an exponent, or a wider integer) as the text it was
// written in, the way a Go json.RawMessage keeps it: the writers emit that
// text unchanged, so a published 5e9 stays 5e9 and 12345678901234567890123
// is not rounded. nlohmann does not see such a value as a number: test it
// with is_number_text and read it with number_value or the typed getters,
// which take it as float64 would. Without the option nothing changes.
struct DecodeOptions {
  bool keep_number_text = false;
};
bool is_number_text(const Value& v);
// The float64 value of a kept number; any other value as it is.
Value number_value(const Value& v);

// First JSON value of src; trailing bytes are not looked at (json.Decoder).
// Errors: "EOF" when src holds only white space, "unexpected EOF" when the
// value is cut short, "invalid character 'x' looking for beginning of value"
// and the other texts of Go's scanner, "exceeded max depth" past 1000
// nested arrays and objects.
Result<Decoded> decode(std::string_view src);
Result<Decoded> decode(std::string_view src, DecodeOptions options);

// The text of the first JSON value of src: from the start of src (leading
// white space included) to the end of the value, as a json.Decoder over src
// hands it on. Errors as decode's ("EOF" for white space alone).
Result<std::string_view> first_value(std::string_view src);

// Like decode, but only white space may follow the value ("invalid character
// 'x' after top-level value"), and a cut-short or empty text gives
// "unexpected end of JSON input" (json.Unmarshal).
Result<Value> decode_all(std::string_view src);
Result<Value> decode_all(std::string_view src, DecodeOptions options);

// A member of an object with the byte span of its value in the source.
struct RawMember {
  std::string key;       // decoded key
  std::string_view raw;  // exact source bytes of the value, a view into src
};

// Members of the object that is the first value of src, in document order
// (duplicates kept). A null first value gives no members. Fails when the
// first value is another non-object ("json: cannot unmarshal <kind> into Go
// value of type <type_name>") or on syntax errors.
Result<std::vector<RawMember>> raw_members(
    std::string_view src, std::string_view type_name = "map[string]json.RawMessage");

// Go's field matching: the last member whose key equals name under Unicode
// simple case folding (decoded objects keep each key at the place of its
// last occurrence, so this is the last matching key of the document).
// nullptr when absent or when obj is not an object.
const Value* find_member(const Value& obj, std::string_view name);
const RawMember* find_member(const std::vector<RawMember>& members, std::string_view name);

// Absent, JSON null, or a value.
enum class Presence { kAbsent, kNull, kPresent };
Presence presence(const Value& obj, std::string_view name);

// Kind of a value in Go's error texts: "string", "number", "bool", "array",
// "object", "null".
std::string_view kind_name(const Value& v);

// Go's UnmarshalTypeError texts, for a value of the wrong kind. `what` names
// the value as Go does: kind_name(v), or "number 70000" where Go shows the
// number (one out of a field's range).
// "json: cannot unmarshal <what> into Go value of type <go_type>"
Error unmarshal_error(std::string_view what, std::string_view go_type);
// "json: cannot unmarshal <what> into Go struct field <field> of type
// <go_type>", where `field` is "Request.action".
Error unmarshal_error(std::string_view what, std::string_view field, std::string_view go_type);

// Typed getters. nullopt when the member is absent or null (Go leaves the
// field unchanged then). A value of the wrong kind fails with Go's text:
// "json: cannot unmarshal number into Go struct field Request.action of type
// string", where `field` is "Request.action". Integers: a fraction, exponent
// form that is not whole, or a value out of range fails ("json: cannot
// unmarshal number 1.5 into Go struct field X.y of type int64").
Result<std::optional<std::string>> get_string(const Value& obj, std::string_view name,
                                              std::string_view field);
Result<std::optional<bool>> get_bool(const Value& obj, std::string_view name,
                                     std::string_view field);
Result<std::optional<std::int64_t>> get_int64(const Value& obj, std::string_view name,
                                              std::string_view field);
Result<std::optional<std::uint64_t>> get_uint64(const Value& obj, std::string_view name,
                                                std::string_view field);
Result<std::optional<double>> get_double(const Value& obj, std::string_view name,
                                         std::string_view field);

}  // namespace tavrin::base::json
