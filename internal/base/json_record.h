#pragma once
// Records the way Go's encoding/json reads and writes structs.
//
// Reading: keys match member names under case folding (the last match
// wins), absent and null members leave the field as it was, and a member of
// the wrong kind is recorded as the first error while the rest is still
// read. Texts follow Go: "json: cannot unmarshal number into Go struct
// field Provider.providers.priority of type string".
//
// A record declares its members once, and that one list drives both
// reading and writing:
//
//   struct Task {
//     std::string taskId;
//     std::string phase;
//     std::int64_t progress = 0;
//     static constexpr std::string_view kGoName = "Task";             // "Task.phase"
//     static constexpr std::string_view kGoType = "taskdaemon.Task";  // "Go value of type ..."
//     static constexpr auto go_fields() {
//       return std::tuple{json::field("taskId", &Task::taskId),
//                         json::omitempty("phase", &Task::phase),
//                         json::field("progress", &Task::progress)};
//     }
//   };
//
// Member types: std::string, bool, the integer types, double,
// std::vector<T> and std::map<std::string, T> of those or of records,
// another record, std::optional<record>, and std::optional<Value> (any
// JSON passed on as received: a present null is kept, absent is nullopt).
// `.go_type("int")` names a member's Go type in errors where it is not the
// C++ one (for lists and maps, the element's type); `.time()` marks a
// std::string that holds RFC 3339 text ("time.Time" in errors, a text that
// does not parse fails, empty is written as the zero time).
//
// `.raw()` marks a std::optional<std::string> that carries a sub-document
// as JSON text, the way a json.RawMessage does: read as the member's source
// text, compacted (null kept as "null"), when the record is read from its
// document with decode_record (from a decoded value: the value re-encoded);
// written back verbatim, or as null when the text is not one JSON value, and
// left out as empty when it is "". With `.go_type("pkg.T")` the member is a
// record carried as text: it must be an object, and null leaves it unset. A
// raw std::vector<std::string> with a go_type is a list of such records, each
// kept re-encoded from its decoded value.
//
// Writing (`to_value`): members in declared order; an omitempty member is
// left out when empty ("", 0, false, no elements, nullopt), an optional
// one that is not omitempty is written as null when nullopt, and lists are
// written as [] when empty. Maps come out by ascending key, as Go writes them.
//
// A record may also declare `static constexpr json::GoRules kGoRules{...}`
// (see GoRules) where its readers have always differed from the default.
// A second form of a record (a subset of its members under another name)
// derives from it and declares its own names and table over the base's
// members.
//
// A RecordReader is a short-lived local; it is not thread-safe. The free
// functions are pure.

#include <cassert>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/json.h"

namespace tavrin::base::json {

// The zero time.Time as Go writes it.
inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// Where a record's reader differs from Go's defaults.
struct GoRules {
  // Read as a record that decodes itself: when nested, a value that is not
  // an object fails with "Go value of type <kGoType>" and errors inside
  // name the record alone ("Method.id", not "Action.methods.id").
  bool standalone = false;
  // Integer members also take whole numbers written as floats (3.0, 1e3).
  bool whole_floats = false;
};

template <class T, class M>
struct GoField {
  std::string_view key;
  M T::*ptr;
  bool omit_empty = false;
  std::string_view go = {};  // Go type in errors; "" for the member's own
  bool is_time = false;
  bool is_raw = false;

  constexpr GoField go_type(std::string_view name) const {
    GoField f = *this;
    f.go = name;
    return f;
  }
  constexpr GoField time() const {
    static_assert(std::is_same_v<M, std::string>, "a time member is text");
    GoField f = *this;
    f.is_time = true;
    return f;
  }
  constexpr GoField raw() const {
    static_assert(std::is_same_v<M, std::optional<std::string>> ||
                      std::is_same_v<M, std::vector<std::string>>,
                  "a raw member is JSON text");
    GoField f = *this;
    f.is_raw = true;
    return f;
  }
};

template <class T, class M>
constexpr GoField<T, M> field(std::string_view key, M T::*ptr) {
  return {key, ptr, false};
}
template <class T, class M>
constexpr GoField<T, M> omitempty(std::string_view key, M T::*ptr) {
  return {key, ptr, true};
}

template <class T>
concept GoRecord = requires {
  T::kGoName;
  T::kGoType;
  T::go_fields();
};

template <GoRecord T>
constexpr GoRules go_rules() {
  if constexpr (requires { T::kGoRules; })
    return T::kGoRules;
  else
    return GoRules{};
}

// Reads a declared record's members from an object under a name and path
// of the caller's choosing, where read_record's do not fit (a record read
// under a name of its own, or in a document with a check of its own first).
class RecordReader {
 public:
  // `type` is the Go type name used in messages ("Provider"); `path` the
  // dotted member path leading to this object ("providers"), "" at the top.
  // `raw`, when given, holds the members of obj as source text, for raw
  // members; it must outlive the reader.
  RecordReader(const Value& obj, std::string type, std::string path = "",
               const std::vector<RawMember>* raw = nullptr);

  // Every member of a declared record, in declared order.
  template <GoRecord T>
  void fields(T& out);

  // The first error met, if any.
  Result<void> result() const;

 private:
  template <GoRecord T>
  friend struct RecordIo;

  const Value* member(std::string_view key) const;
  std::string field_path(std::string_view key) const;
  void mismatch(const Value& v, std::string_view key, std::string_view want);
  void fail(Error e);

  // Scalar reads for declared members; `go` is the Go type in errors.
  void text_as(const Value& v, std::string_view key, std::string_view go, bool is_time,
               std::string& out);
  void boolean_as(const Value& v, std::string_view key, std::string_view go, bool& out);
  void double_as(const Value& v, std::string_view key, std::string_view go, double& out);
  // The integer in v when it is one within [lo, hi]; else records the error.
  std::optional<std::int64_t> signed_as(const Value& v, std::string_view key, std::string_view go,
                                        std::int64_t lo, std::int64_t hi, bool whole_floats);
  std::optional<std::uint64_t> unsigned_as(const Value& v, std::string_view key,
                                           std::string_view go, std::uint64_t hi,
                                           bool whole_floats);
  // A raw member's text: its source compacted, else the value re-encoded.
  void raw_as(const Value& v, std::string_view key, std::optional<std::string>& out);

  const Value& obj_;
  std::string type_;
  std::string path_;
  const std::vector<RawMember>* raw_ = nullptr;
  std::optional<Error> err_;
};

// The first JSON value of `document` as an object for a RecordReader; null
// reads as an empty object. Errors: the syntax error, or "json: cannot
// unmarshal <kind> into Go value of type <type_name>".
Result<Value> decode_record(std::string_view document, std::string_view type_name);

// ---- Declared records ----

// v as a T: null gives the default record; a value that is not an object
// fails with "json: cannot unmarshal <kind> into Go value of type
// <kGoType>"; else the first member error. `path` is the dotted member
// path of v inside a larger document, named in member errors.
template <GoRecord T>
Result<T> read_record(const Value& v, std::string_view path = "");

// A JSON array of T (null gives none); anything else fails with "[]<kGoType>".
// Each element reads as read_record does.
template <GoRecord T>
Result<std::vector<T>> read_records(const Value& v);

// The first JSON value of `document` read as a T (json.Decoder's rules);
// raw members take their text from the document.
template <GoRecord T>
Result<T> decode_record(std::string_view document);

// rec as a JSON object, members in declared order.
template <GoRecord T>
Value to_value(const T& rec);

// ---- Implementation ----

namespace record_detail {

template <class>
inline constexpr bool kIsOptional = false;
template <class X>
inline constexpr bool kIsOptional<std::optional<X>> = true;
template <class>
inline constexpr bool kIsContainer = false;
template <class E>
inline constexpr bool kIsContainer<std::vector<E>> = true;
template <class E>
inline constexpr bool kIsContainer<std::map<std::string, E>> = true;

template <class M>
constexpr bool plain_integer() {
  return std::is_integral_v<M> && !std::is_same_v<M, bool>;
}

// Go's name for a C++ member type.
template <class M>
constexpr std::string_view go_name() {
  if constexpr (std::is_same_v<M, std::string>)
    return "string";
  else if constexpr (std::is_same_v<M, bool>)
    return "bool";
  else if constexpr (std::is_same_v<M, double>)
    return "float64";
  else if constexpr (std::is_same_v<M, std::int64_t>)
    return "int64";
  else if constexpr (std::is_same_v<M, std::int32_t>)
    return "int32";
  else if constexpr (std::is_same_v<M, std::int16_t>)
    return "int16";
  else if constexpr (std::is_same_v<M, std::int8_t>)
    return "int8";
  else if constexpr (std::is_same_v<M, std::uint64_t>)
    return "uint64";
  else if constexpr (std::is_same_v<M, std::uint32_t>)
    return "uint32";
  else if constexpr (std::is_same_v<M, std::uint16_t>)
    return "uint16";
  else if constexpr (std::is_same_v<M, std::uint8_t>)
    return "uint8";
  else if constexpr (GoRecord<M>)
    return go_rules<M>().standalone ? M::kGoType : M::kGoName;
  else
    static_assert(sizeof(M) == 0, "no Go name for this member type");
}

inline bool is_empty_member(const std::string& s) { return s.empty(); }
inline bool is_empty_member(bool b) { return !b; }
inline bool is_empty_member(double d) { return d == 0; }
template <class I>
requires(plain_integer<I>()) bool is_empty_member(I i) { return i == 0; }
template <class E>
bool is_empty_member(const std::vector<E>& v) {
  return v.empty();
}
template <class E>
bool is_empty_member(const std::map<std::string, E>& m) {
  return m.empty();
}
template <class X>
bool is_empty_member(const std::optional<X>& o) {
  return !o.has_value();
}
// Go never leaves out a struct.
template <GoRecord R>
bool is_empty_member(const R&) {
  return false;
}

inline Value write_member(const std::string& s, bool is_time) {
  if (is_time && s.empty()) return std::string(kZeroTime);
  return s;
}
inline Value write_member(bool b, bool) { return b; }
inline Value write_member(double d, bool) { return d; }
template <class I>
requires(plain_integer<I>()) Value write_member(I i, bool) { return i; }
inline Value write_member(const Value& v, bool) { return v; }
template <GoRecord R>
Value write_member(const R& r, bool) {
  return to_value(r);
}
template <class E>
Value write_member(const std::vector<E>& v, bool is_time) {
  Value out = Value::array();
  for (const auto& e : v) out.push_back(write_member(e, is_time));
  return out;
}
template <class E>
Value write_member(const std::map<std::string, E>& m, bool is_time) {
  Value out = Value::object();  // std::map: ascending keys
  for (const auto& [k, e] : m) out[k] = write_member(e, is_time);
  return out;
}
template <class X>
Value write_member(const std::optional<X>& o, bool is_time) {
  if (!o) return nullptr;
  return write_member(*o, is_time);
}

}  // namespace record_detail

// Reads one declared member of each kind; a friend of RecordReader.
template <GoRecord Owner>
struct RecordIo {
  static constexpr GoRules kRules = go_rules<Owner>();

  template <class C, class M>
  static std::string_view go(const GoField<C, M>& f, std::string_view own) {
    return f.go.empty() ? own : f.go;
  }

  // One element or member value `v` of C++ type X (never null here).
  template <class X>
  static void value(RecordReader& r, const Value& v, std::string_view key, std::string_view go,
                    bool is_time, X& out) {
    if constexpr (std::is_same_v<X, std::string>) {
      r.text_as(v, key, go, is_time, out);
    } else if constexpr (std::is_same_v<X, bool>) {
      r.boolean_as(v, key, go, out);
    } else if constexpr (std::is_same_v<X, double>) {
      r.double_as(v, key, go, out);
    } else if constexpr (record_detail::plain_integer<X>()) {
      using L = std::numeric_limits<X>;
      if constexpr (std::is_signed_v<X>) {
        if (auto n = r.signed_as(v, key, go, L::min(), L::max(), kRules.whole_floats))
          out = static_cast<X>(*n);
      } else {
        if (auto n = r.unsigned_as(v, key, go, L::max(), kRules.whole_floats))
          out = static_cast<X>(*n);
      }
    } else if constexpr (GoRecord<X>) {
      nested(r, v, key, out);
    } else {
      static_assert(sizeof(X) == 0, "unsupported member type");
    }
  }

  // A nested record; the error texts follow the nested record's rules.
  template <GoRecord R>
  static void nested(RecordReader& r, const Value& v, std::string_view key, R& out) {
    constexpr bool standalone = go_rules<R>().standalone;
    if (!v.is_object()) {
      if constexpr (standalone)
        return r.fail(unmarshal_error(kind_name(v), R::kGoType));
      else
        return r.mismatch(v, key, R::kGoName);
    }
    RecordReader inner(v, std::string(R::kGoName), standalone ? std::string() : r.field_path(key));
    inner.fields(out);
    if (inner.err_) r.fail(*inner.err_);
  }

  template <class C, class M>
  static void member(RecordReader& r, const GoField<C, M>& f, M& out) {
    if constexpr (std::is_same_v<M, std::optional<std::string>>) {
      assert(f.is_raw && "optional text members are raw");
      raw(r, f, out);
    } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
      if (f.is_raw) {
        raw(r, f, out);
      } else if (const Value* v = r.member(f.key)) {
        container(r, *v, f, out);
      }
    } else if constexpr (std::is_same_v<M, std::optional<Value>>) {
      // Passed on as received: a present null is kept.
      if (const Value* v = find_member(r.obj_, f.key)) out = *v;
    } else if constexpr (record_detail::kIsOptional<M>) {
      using X = typename M::value_type;
      static_assert(GoRecord<X>, "optional members are records, values or raw text");
      const Value* v = r.member(f.key);
      if (v == nullptr) return;
      X element{};
      value(r, *v, f.key, go(f, record_detail::go_name<X>()), false, element);
      if (v->is_object()) out = std::move(element);
    } else if constexpr (record_detail::kIsContainer<M>) {
      if (const Value* v = r.member(f.key)) container(r, *v, f, out);
    } else {
      const Value* v = r.member(f.key);
      if (v == nullptr) return;
      std::string_view own = f.is_time ? "time.Time" : record_detail::go_name<M>();
      value(r, *v, f.key, go(f, own), f.is_time, out);
    }
  }

  // Any value (a present null kept), or with a Go type a record: an object,
  // null leaving it unset.
  template <class C>
  static void raw(RecordReader& r, const GoField<C, std::optional<std::string>>& f,
                  std::optional<std::string>& out) {
    const Value* v = find_member(r.obj_, f.key);
    if (v == nullptr) return;
    if (!f.go.empty()) {
      if (v->is_null()) return;
      if (!v->is_object()) return r.mismatch(*v, f.key, f.go);
    }
    r.raw_as(*v, f.key, out);
  }

  // A list of records, each kept as its decoded value re-encoded.
  template <class C>
  static void raw(RecordReader& r, const GoField<C, std::vector<std::string>>& f,
                  std::vector<std::string>& out) {
    const Value* v = r.member(f.key);
    if (v == nullptr) return;
    if (!v->is_array()) return r.mismatch(*v, f.key, "[]" + std::string(f.go));
    out.clear();
    for (const auto& item : *v) {
      if (!item.is_object() && !item.is_null()) return r.mismatch(item, f.key, f.go);
      out.push_back(marshal(item));
    }
  }

  template <class C, class E>
  static void container(RecordReader& r, const Value& v, const GoField<C, std::vector<E>>& f,
                        std::vector<E>& out) {
    std::string_view elem = go(f, record_detail::go_name<E>());
    if (!v.is_array()) return r.mismatch(v, f.key, "[]" + std::string(elem));
    out.clear();
    for (const auto& item : v) {
      E element{};
      if (!item.is_null()) value(r, item, f.key, elem, f.is_time, element);
      out.push_back(std::move(element));
    }
  }

  template <class C, class E>
  static void container(RecordReader& r, const Value& v,
                        const GoField<C, std::map<std::string, E>>& f,
                        std::map<std::string, E>& out) {
    std::string_view elem = go(f, record_detail::go_name<E>());
    if (!v.is_object()) return r.mismatch(v, f.key, "map[string]" + std::string(elem));
    for (const auto& [k, item] : v.items()) {
      E element{};
      if (!item.is_null()) value(r, item, f.key, elem, f.is_time, element);
      out[k] = std::move(element);
    }
  }
};

template <GoRecord T>
void RecordReader::fields(T& out) {
  std::apply([&](const auto&... f) { (RecordIo<T>::member(*this, f, out.*(f.ptr)), ...); },
             T::go_fields());
}

namespace record_detail {

template <GoRecord T>
Result<T> read(const Value& v, std::string_view path, const std::vector<RawMember>* raw) {
  T out{};
  if (v.is_null()) return out;
  if (!v.is_object()) return std::unexpected(unmarshal_error(kind_name(v), T::kGoType));
  RecordReader r(v, std::string(T::kGoName), std::string(path), raw);
  r.fields(out);
  if (auto ok = r.result(); !ok) return std::unexpected(ok.error());
  return out;
}

template <GoRecord T>
constexpr bool has_raw() {
  return std::apply([](const auto&... f) { return (f.is_raw || ...); }, T::go_fields());
}

}  // namespace record_detail

template <GoRecord T>
Result<T> read_record(const Value& v, std::string_view path) {
  return record_detail::read<T>(v, path, nullptr);
}

template <GoRecord T>
Result<T> decode_record(std::string_view document) {
  auto v = decode(document);
  if (!v) return std::unexpected(v.error());
  if constexpr (record_detail::has_raw<T>()) {
    if (v->value.is_object()) {
      auto raw = raw_members(document.substr(0, v->end));
      if (!raw) return std::unexpected(raw.error());
      return record_detail::read<T>(v->value, "", &*raw);
    }
  }
  return read_record<T>(v->value);
}

template <GoRecord T>
Result<std::vector<T>> read_records(const Value& v) {
  std::vector<T> out;
  if (v.is_null()) return out;
  if (!v.is_array())
    return std::unexpected(unmarshal_error(kind_name(v), "[]" + std::string(T::kGoType)));
  out.reserve(v.size());
  for (const auto& item : v) {
    auto one = read_record<T>(item);
    if (!one) return std::unexpected(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

namespace record_detail {

// A raw member as written: its text verbatim, null when it is not one
// JSON value.
inline Value write_raw(const std::string& text) {
  auto compact = compact_go(text);
  return compact ? raw_text(*compact) : Value(nullptr);
}

template <class C, class M>
bool leave_out(const GoField<C, M>& f, const M& m) {
  if (!f.omit_empty) return false;
  if constexpr (std::is_same_v<M, std::optional<std::string>>)
    if (f.is_raw) return !m || m->empty();
  return is_empty_member(m);
}

template <class C, class M>
Value write_field(const GoField<C, M>& f, const M& m) {
  if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    if (f.is_raw) return m ? write_raw(*m) : Value(nullptr);
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    if (f.is_raw) {
      Value out = Value::array();
      for (const auto& e : m) out.push_back(write_raw(e));
      return out;
    }
  }
  return write_member(m, f.is_time);
}

}  // namespace record_detail

template <GoRecord T>
Value to_value(const T& rec) {
  Value out = Value::object();
  std::apply(
      [&](const auto&... f) {
        (([&] {
           const auto& m = rec.*(f.ptr);
           if (record_detail::leave_out(f, m)) return;
           out[std::string(f.key)] = record_detail::write_field(f, m);
         }()),
         ...);
      },
      T::go_fields());
  return out;
}

}  // namespace tavrin::base::json
