#pragma once
// The desktop's strict JSON records. A pull reader over bytes that reads
// declared records exactly: listed keys typed, unknown keys skipped, a
// listed key repeated is an error, required keys must be present, numbers
// must fit their width, and only white space may follow the document. Error
// texts are fixed and end with " at line L column C": L counts lines from 1;
// C counts the bytes of that line read so far (so an error about a byte just
// read names its 1-based column, an error about a byte only looked at names
// the column after the last byte read plus one, and an error at the start
// of a line names column 0).
//
// Texts: "missing field `ok`", "duplicate field `ok`", "invalid type: null,
// expected a sequence", "invalid type: string \"x\", expected u8", "invalid
// value: integer `256`, expected u8", "trailing characters", "EOF while
// parsing a value", "recursion limit exceeded" (the 128th nested array or
// object, counting the outermost).
//
// A record type declares itself in a few lines:
//
//   struct DaemonAttach {
//     std::string endpoint;
//     std::string token;
//     static constexpr std::string_view kStrictName = "DaemonAttach";
//     static constexpr auto strict_fields() {
//       return std::tuple{strict::required("endpoint", &DaemonAttach::endpoint),
//                         strict::required("token", &DaemonAttach::token)};
//     }
//   };
//
// Field types: bool, std::string, uint8_t/uint16_t/uint32_t/uint64_t,
// int32_t/int64_t, double, std::optional<T> (null reads as none),
// std::vector<T>, std::map<std::string, T>, another record, and Value (any
// JSON kept as a tree with sorted keys; the last of repeated keys wins).
// An absent non-required field keeps the value it was initialised with.
// A record that also accepts its array form (the field values in declared
// order) declares `static constexpr std::size_t kStrictArrayMin = N;`: the
// array holds at least N and at most all values; missing trailing values
// keep their defaults.
//
// Writing: `to_value` gives a record as an ordered tree with every field in
// declared order (none as null); `write` prints trees compactly or pretty
// (two spaces, ": ", line break after "{"/"[" and before "}"/"]", empty
// containers as "{}"/"[]", no final newline). Numbers: integers exact,
// floats in shortest form with ".0" on whole numbers ("1.0", "1e21").
//
// Thread rule: a Reader belongs to one thread; the free functions are pure.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/errors.h"

namespace tavrin::base::strict {

using Value = nlohmann::json;                 // generic values: sorted keys
using OrderedValue = nlohmann::ordered_json;  // written records: declared order

inline constexpr int kRecursionLimit = 128;

// A number as read: exactly one of the three kinds.
struct Number {
  enum Kind { kUnsigned, kSigned, kFloat } kind = kUnsigned;
  std::uint64_t u = 0;  // kUnsigned
  std::int64_t i = 0;   // kSigned (always negative)
  double f = 0;         // kFloat
};

class Reader {
 public:
  explicit Reader(std::string_view src) : src_(src) {}

  // Skips white space (space, tab, line feed, carriage return) and returns
  // the next byte without reading it; nullopt at the end.
  std::optional<unsigned char> peek_ws();

  // msg plus the position suffix of the last byte read.
  Error error(std::string_view msg) const;
  // msg plus the position suffix of the byte looked at next.
  Error peek_error(std::string_view msg) const;

  // Reads the scalar (or notes the container) at the current byte and gives
  // "invalid type: <found>, expected <expected>". Syntax errors inside the
  // value are given instead.
  Error invalid_type(std::string_view expected);

  // Depth guard for one array or object: fails with "recursion limit
  // exceeded" at the opening byte.
  Result<void> enter();
  void leave() { ++remaining_depth_; }

  // REQUIRES: the next byte (after white space) is '"'.
  Result<std::string> parse_string();
  // REQUIRES: the next byte is '-' or a digit.
  Result<Number> parse_number();
  // Reads "null"; REQUIRES: the next byte is 'n'.
  Result<void> parse_null();
  Result<bool> parse_bool(std::string_view expected = "a boolean");

  // Object walk: begin_object() after checking '{' and enter(); then
  // next_key(first) gives the next key or nullopt at '}' (which
  // end_object() then reads); colon() reads the ':' before the value.
  Result<void> begin_object();
  Result<std::optional<std::string>> next_key(bool first);
  Result<void> colon();
  Result<void> end_object();
  // Array walk, the same way: has_element(first) tells whether another
  // element follows; end_array() reads ']' ("trailing characters" when
  // more elements follow).
  Result<void> begin_array();
  Result<bool> has_element(bool first);
  Result<void> end_array();

  // Reads past one value of any kind. Skipped values are not held to the
  // nesting limit: nothing is built from them, and the walk does not recurse.
  Result<void> skip_value();
  // One value as a generic tree (nesting limit applies).
  Result<Value> parse_value();
  // After the document: only white space ("trailing characters").
  Result<void> end();

  std::size_t offset() const { return index_; }

 private:
  Error error_at(std::string_view msg, std::size_t index) const;
  Result<void> expect_literal(std::string_view rest);

  std::string_view src_;
  std::size_t index_ = 0;
  int remaining_depth_ = kRecursionLimit;
};

// ---- Field declarations ----

template <class T, class M>
struct FieldDef {
  std::string_view key;
  M T::*member;
  bool required;
};

template <class T, class M>
constexpr FieldDef<T, M> field(std::string_view key, M T::*member) {
  return {key, member, false};
}
template <class T, class M>
constexpr FieldDef<T, M> required(std::string_view key, M T::*member) {
  return {key, member, true};
}

template <class T>
concept Record = requires {
  T::kStrictName;
  T::strict_fields();
};

template <class T>
concept HasArrayForm = Record<T> && requires {
  T::kStrictArrayMin;
};

// ---- Reading by type ----

Result<void> read_into(Reader& r, bool& out);
Result<void> read_into(Reader& r, std::string& out);
Result<void> read_into(Reader& r, std::uint8_t& out);
Result<void> read_into(Reader& r, std::uint16_t& out);
Result<void> read_into(Reader& r, std::uint32_t& out);
Result<void> read_into(Reader& r, std::uint64_t& out);
Result<void> read_into(Reader& r, std::int32_t& out);
Result<void> read_into(Reader& r, std::int64_t& out);
Result<void> read_into(Reader& r, double& out);
Result<void> read_into(Reader& r, Value& out);

template <Record T>
Result<void> read_into(Reader& r, T& out);

template <class T>
Result<void> read_into(Reader& r, std::optional<T>& out) {
  auto c = r.peek_ws();
  if (c && *c == 'n') {
    out.reset();
    return r.parse_null();
  }
  T v{};
  if (auto ok = read_into(r, v); !ok) return ok;
  out = std::move(v);
  return {};
}

template <class T>
Result<void> read_into(Reader& r, std::vector<T>& out) {
  auto c = r.peek_ws();
  if (!c) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (*c != '[') return std::unexpected(r.invalid_type("a sequence"));
  if (auto ok = r.enter(); !ok) return ok;
  if (auto ok = r.begin_array(); !ok) return ok;
  out.clear();
  for (bool first = true;; first = false) {
    auto more = r.has_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    T v{};
    if (auto ok = read_into(r, v); !ok) return ok;
    out.push_back(std::move(v));
  }
  r.leave();
  return r.end_array();
}

template <class T>
Result<void> read_into(Reader& r, std::map<std::string, T>& out) {
  auto c = r.peek_ws();
  if (!c) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (*c != '{') return std::unexpected(r.invalid_type("a map"));
  if (auto ok = r.enter(); !ok) return ok;
  if (auto ok = r.begin_object(); !ok) return ok;
  out.clear();
  for (bool first = true;; first = false) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    if (auto ok = r.colon(); !ok) return ok;
    T v{};
    if (auto ok = read_into(r, v); !ok) return ok;
    out.insert_or_assign(std::move(**key), std::move(v));
  }
  r.leave();
  return r.end_object();
}

namespace detail {

template <Record T>
Result<void> read_record_object(Reader& r, T& out) {
  constexpr auto fields = T::strict_fields();
  constexpr std::size_t n = std::tuple_size_v<decltype(fields)>;
  bool seen[n == 0 ? 1 : n] = {};
  for (bool first = true;; first = false) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    bool matched = false;
    Result<void> status;
    std::size_t idx = 0;
    std::apply(
        [&](const auto&... f) {
          (([&] {
             if (!matched && f.key == **key) {
               matched = true;
               if (seen[idx]) {
                 status = std::unexpected(r.error("duplicate field `" + std::string(f.key) + "`"));
               } else {
                 seen[idx] = true;
                 status = r.colon();
                 if (status) status = read_into(r, out.*(f.member));
               }
             }
             ++idx;
           }()),
           ...);
        },
        fields);
    if (!matched) {
      status = r.colon();
      if (status) status = r.skip_value();
    }
    if (!status) return status;
  }
  if (auto ok = r.end_object(); !ok) return ok;
  Result<void> missing;
  std::size_t idx = 0;
  std::apply(
      [&](const auto&... f) {
        (([&] {
           if (missing && f.required && !seen[idx])
             missing = std::unexpected(r.error("missing field `" + std::string(f.key) + "`"));
           ++idx;
         }()),
         ...);
      },
      fields);
  return missing;
}

// "invalid length N, expected struct X with M elements".
Error invalid_length(const Reader& r, std::size_t got, std::string_view name, std::size_t fields);

template <Record T>
Result<void> read_record_array(Reader& r, T& out) {
  constexpr auto fields = T::strict_fields();
  constexpr std::size_t n = std::tuple_size_v<decltype(fields)>;
  static_assert(T::kStrictArrayMin <= n, "array form needs at most all fields");
  std::size_t count = 0;
  bool done = false;
  Result<void> status;
  std::apply(
      [&](const auto&... f) {
        (([&] {
           if (done || !status) return;
           auto more = r.has_element(count == 0);
           if (!more) {
             status = std::unexpected(more.error());
             return;
           }
           if (!*more) {
             done = true;
             return;
           }
           status = read_into(r, out.*(f.member));
           ++count;
         }()),
         ...);
      },
      fields);
  if (!status) return status;
  if (count < T::kStrictArrayMin) {
    if (auto ok = r.end_array(); !ok) return ok;
    return std::unexpected(invalid_length(r, count, T::kStrictName, n));
  }
  return r.end_array();
}

}  // namespace detail

template <Record T>
Result<void> read_into(Reader& r, T& out) {
  const std::string expected = "struct " + std::string(T::kStrictName);
  auto c = r.peek_ws();
  if (!c) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (*c == '{') {
    if (auto ok = r.enter(); !ok) return ok;
    if (auto ok = r.begin_object(); !ok) return ok;
    auto ok = detail::read_record_object(r, out);
    r.leave();
    return ok;
  }
  if constexpr (HasArrayForm<T>) {
    if (*c == '[') {
      if (auto ok = r.enter(); !ok) return ok;
      if (auto ok = r.begin_array(); !ok) return ok;
      auto ok = detail::read_record_array(r, out);
      r.leave();
      return ok;
    }
  }
  return std::unexpected(r.invalid_type(expected));
}

// The whole of src is one T, with only white space after it.
template <class T>
Result<T> read(std::string_view src) {
  Reader r(src);
  T out{};
  if (auto ok = read_into(r, out); !ok) return std::unexpected(ok.error());
  if (auto ok = r.end(); !ok) return std::unexpected(ok.error());
  return out;
}

// ---- Writing ----

inline OrderedValue to_value(bool v) { return v; }
inline OrderedValue to_value(const std::string& v) { return v; }
template <class T>
requires std::is_arithmetic_v<T> OrderedValue to_value(T v) { return v; }
OrderedValue to_value(const Value& v);
template <Record T>
OrderedValue to_value(const T& rec);

// A generic value as it reads back once written: keys in its sorted order,
// text that is not UTF-8 with U+FFFD in place, NaN and infinities as null.
// The desktop answers its callers with generic values in this form.
OrderedValue to_ordered(const Value& v);

template <class T>
OrderedValue to_value(const std::optional<T>& v) {
  if (!v) return nullptr;
  return to_value(*v);
}
template <class T>
OrderedValue to_value(const std::vector<T>& v) {
  OrderedValue a = OrderedValue::array();
  for (const auto& e : v) a.push_back(to_value(e));
  return a;
}
template <class T>
OrderedValue to_value(const std::map<std::string, T>& m) {
  OrderedValue o = OrderedValue::object();
  for (const auto& [k, e] : m) o[k] = to_value(e);
  return o;
}
template <Record T>
OrderedValue to_value(const T& rec) {
  OrderedValue o = OrderedValue::object();
  std::apply([&](const auto&... f) { ((o[std::string(f.key)] = to_value(rec.*(f.member))), ...); },
             T::strict_fields());
  return o;
}

enum class Style { kCompact, kPretty };

// Prints v with the standard escapes (\" \\ \b \f \n \r \t, other control
// bytes as \u00xx, everything else as is). Invalid UTF-8 is replaced by
// U+FFFD. NaN and infinities are written as null.
std::string write(const OrderedValue& v, Style style = Style::kCompact);
std::string write(const Value& v, Style style = Style::kCompact);

// A float as written: "1.0", "0.5", "1e21", "1e-7".
std::string format_float(double x);

}  // namespace tavrin::base::strict
