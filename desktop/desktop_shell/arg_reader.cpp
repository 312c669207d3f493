/*
 * Decodes a command's arguments one key at a time. The typed readers fetch their value through
 * lookup, check its JSON kind, and either convert it or call fail, which stores the error in
 * failure_. Once that is set, lookup answers null, so later reads yield defaults such as 0 or an
 * empty string, and the caller must test the reader before using what it read. The integer readers
 * share decode_unsigned for range checks, and record_text goes back to the raw argument text
 * through json_member_text.
 */
#include "desktop/desktop_shell/arg_reader.h"

#include <cmath>
#include <limits>

#include "internal/base/strict_json.h"

namespace tavrin::desktop_shell {
namespace {

using nlohmann::json;

std::string invalid_type(const json& v, std::string_view expected) {
  return "invalid type: " + describe_json_value(v) + ", expected " + std::string(expected);
}

// Decodes an unsigned integer no larger than `max`; nullopt after filling
// `cause`.
std::optional<uint64_t> decode_unsigned(const json& v, uint64_t max, std::string_view kind,
                                        std::string& cause) {
  // This test comes first because is_number_integer also holds for unsigned values, and reading
  // 9223372036854775808 as int64_t would turn it negative.
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n <= max) return n;
    cause = "invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(kind);
    return std::nullopt;
  }
  // The JSON parser stores non-negative integers as unsigned, but a value built in code from an
  // int is signed, so 5 can arrive in either form.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    uint64_t n = static_cast<uint64_t>(v.get<int64_t>());
    if (n <= max) return n;
    cause = "invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(kind);
    return std::nullopt;
  }
  // Only negative integers are left here: -1 read as u16 gives "invalid value: integer `-1`,
  // expected u16". A fraction such as 1.5 falls through to the "invalid type" wording.
  if (v.is_number_integer()) {
    cause = "invalid value: integer `" + std::to_string(v.get<int64_t>()) + "`, expected " +
            std::string(kind);
    return std::nullopt;
  }
  cause = invalid_type(v, kind);
  return std::nullopt;
}

}  // namespace

// Scans on after a match, so the last duplicate wins: for {"a":1,"a":2} and key a the answer is 2.
// Malformed text later in the object still gives nullopt. The result is a view into `object` and
// must not outlive its buffer.
std::optional<std::string_view> json_member_text(std::string_view object, std::string_view key) {
  base::strict::Reader r(object);
  auto c = r.peek_ws();
  if (!c || *c != '{' || !r.enter() || !r.begin_object()) return std::nullopt;
  std::optional<std::string_view> found;
  for (bool first = true;; first = false) {
    auto k = r.next_key(first);
    if (!k) return std::nullopt;
    if (!*k) return found;
    if (!r.colon() || !r.peek_ws()) return std::nullopt;
    const std::size_t from = r.offset();
    if (!r.skip_value()) return std::nullopt;
    if (**k == key) found = object.substr(from, r.offset() - from);
  }
}

std::string describe_json_value(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::string:
      // dump adds the quotes and escapes; the replace handler substitutes U+FFFD for invalid
      // UTF-8, where the default handler would throw.
      return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// Keeps the first error and ignores later ones. For command c, a missing key k reads "invalid args
// `k` for command `c`: command c missing required key k".
void ArgReader::fail(std::string_view key, std::string_view cause) {
  if (failure_) return;
  failure_ = "invalid args `" + std::string(key) + "` for command `" + command_ +
             "`: " + std::string(cause);
}

const json* ArgReader::lookup(std::string_view key, bool optional) {
  if (failure_) return nullptr;
  // Comes before the key is searched, so a bytes payload fails optional arguments as well.
  if (args_.bytes_payload) {
    fail(key, "command " + command_ + " expected a value for key " + std::string(key) +
                  " but the IPC call used a bytes payload");
    return nullptr;
  }
  const json& obj = args_.value;
  const json* found = nullptr;
  // A payload that is no object, such as the null of a call without arguments, counts as having no
  // keys.
  if (obj.is_object()) {
    auto it = obj.find(std::string(key));
    if (it != obj.end()) found = &*it;
  }
  if (found == nullptr) {
    if (!optional) fail(key, "command " + command_ + " missing required key " + std::string(key));
    return nullptr;
  }
  // A null under a required key is returned as present, so text() reports "invalid type: null,
  // expected a string" instead of a missing key.
  if (optional && found->is_null()) return nullptr;
  return found;
}

std::string ArgReader::text(std::string_view key) {
  const json* v = lookup(key, false);
  if (v == nullptr) return {};
  if (!v->is_string()) {
    fail(key, invalid_type(*v, "a string"));
    return {};
  }
  return v->get<std::string>();
}

// nullopt stands for an absent argument and for a failed read alike; the reader's own state tells
// them apart.
std::optional<std::string> ArgReader::optional_text(std::string_view key) {
  const json* v = lookup(key, true);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) {
    fail(key, invalid_type(*v, "a string"));
    return std::nullopt;
  }
  return v->get<std::string>();
}

bool ArgReader::boolean(std::string_view key) {
  const json* v = lookup(key, false);
  if (v == nullptr) return false;
  if (!v->is_boolean()) {
    fail(key, invalid_type(*v, "a boolean"));
    return false;
  }
  return v->get<bool>();
}

std::optional<bool> ArgReader::optional_boolean(std::string_view key) {
  const json* v = lookup(key, true);
  if (v == nullptr) return std::nullopt;
  if (!v->is_boolean()) {
    fail(key, invalid_type(*v, "a boolean"));
    return std::nullopt;
  }
  return v->get<bool>();
}

uint64_t ArgReader::usize(std::string_view key) {
  const json* v = lookup(key, false);
  if (v == nullptr) return 0;
  std::string cause;
  auto n = decode_unsigned(*v, std::numeric_limits<uint64_t>::max(), "usize", cause);
  if (!n) fail(key, cause);
  return n.value_or(0);
}

uint16_t ArgReader::u16(std::string_view key) {
  const json* v = lookup(key, false);
  if (v == nullptr) return 0;
  std::string cause;
  auto n = decode_unsigned(*v, std::numeric_limits<uint16_t>::max(), "u16", cause);
  if (!n) fail(key, cause);
  // The cast loses nothing, since decode_unsigned has already refused values above 65535, such as
  // 70000.
  return static_cast<uint16_t>(n.value_or(0));
}

uint64_t ArgReader::u64(std::string_view key) {
  const json* v = lookup(key, false);
  if (v == nullptr) return 0;
  std::string cause;
  auto n = decode_unsigned(*v, std::numeric_limits<uint64_t>::max(), "u64", cause);
  if (!n) fail(key, cause);
  return n.value_or(0);
}

std::optional<uint64_t> ArgReader::optional_u64(std::string_view key) {
  const json* v = lookup(key, true);
  if (v == nullptr) return std::nullopt;
  std::string cause;
  auto n = decode_unsigned(*v, std::numeric_limits<uint64_t>::max(), "u64", cause);
  if (!n) fail(key, cause);
  return n;
}

double ArgReader::number(std::string_view key) {
  const json* v = lookup(key, false);
  if (v == nullptr) return 0;
  // Integers are accepted too and converted to double, which is exact up to 2^53. NaN and
  // infinities get the wrong-type error.
  if (!v->is_number() || !std::isfinite(v->get<double>())) {
    fail(key, invalid_type(*v, "a number"));
    return 0;
  }
  return v->get<double>();
}

// A null result may be the caller's own null or a failed read, so check the reader before relying
// on it.
json ArgReader::value(std::string_view key) {
  const json* v = lookup(key, false);
  return v == nullptr ? json() : *v;
}

std::vector<std::string> ArgReader::text_list(std::string_view key) {
  const json* v = lookup(key, false);
  if (v == nullptr) return {};
  if (!v->is_array()) {
    fail(key, invalid_type(*v, "a sequence"));
    return {};
  }
  std::vector<std::string> out;
  for (const json& item : *v) {
    // One bad element voids the whole list. The cause describes that element, while the error
    // names the argument's key.
    if (!item.is_string()) {
      fail(key, invalid_type(item, "a string"));
      return {};
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::map<std::string, std::string> ArgReader::text_map(std::string_view key) {
  const json* v = lookup(key, false);
  if (v == nullptr) return {};
  if (!v->is_object()) {
    fail(key, invalid_type(*v, "a map"));
    return {};
  }
  std::map<std::string, std::string> out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it->is_string()) {
      fail(key, invalid_type(*it, "a string"));
      return {};
    }
    out.emplace(it.key(), it->get<std::string>());
  }
  return out;
}

// Checks no more than that the value is an object; its fields are left to the caller. A failure
// answers an empty object, not null.
json ArgReader::record(std::string_view key, std::string_view record) {
  const json* v = lookup(key, false);
  if (v == nullptr) return json::object();
  if (!v->is_object()) {
    fail(key, invalid_type(*v, "struct " + std::string(record)));
    return json::object();
  }
  return *v;
}

// Calls record first for the presence and type checks, then prefers the slice of the sent text. If
// there is no such text, or no slice can be taken from it, the parsed value is serialized again.
std::string ArgReader::record_text(std::string_view key, std::string_view record_name) {
  json v = record(key, record_name);
  if (failure_) return {};
  if (!args_.text.empty()) {
    if (auto sent = json_member_text(args_.text, key)) return std::string(*sent);
  }
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<json> ArgReader::optional_record(std::string_view key, std::string_view record) {
  const json* v = lookup(key, true);
  if (v == nullptr) return std::nullopt;
  if (!v->is_object()) {
    fail(key, invalid_type(*v, "struct " + std::string(record)));
    return std::nullopt;
  }
  return *v;
}

// The empty vector after a failure makes the loop in record_list run zero times.
std::vector<json> ArgReader::list(std::string_view key) {
  const json* v = lookup(key, false);
  if (v == nullptr) return {};
  if (!v->is_array()) {
    fail(key, invalid_type(*v, "a sequence"));
    return {};
  }
  return std::vector<json>(v->begin(), v->end());
}

ChannelRef ArgReader::channel(std::string_view key) {
  const json* v = lookup(key, false);
  if (v == nullptr) return {};
  const std::string id_key(kChannelKey);
  // The contains check must precede the const operator[] below, which requires that the key
  // exists.
  if (!v->is_object() || !v->contains(id_key)) {
    fail(key, invalid_type(*v, "a channel"));
    return {};
  }
  std::string cause;
  auto id =
      decode_unsigned((*v)[id_key], std::numeric_limits<uint64_t>::max(), "a channel id", cause);
  if (!id) {
    fail(key, cause);
    return {};
  }
  return ChannelRef{args_.page_load, *id};
}

}  // namespace tavrin::desktop_shell
