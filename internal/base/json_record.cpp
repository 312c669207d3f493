/*
 * Converts single decoded JSON values into C++ scalars for the record templates, which look up
 * each declared member and pass its value here. Failures do not stop the reading: the reader
 * stores the first error, leaves the affected field as it was and goes on to the next member. The
 * caller therefore runs fields() first and asks result() afterwards. Decoding a document into an
 * object is a separate step that comes before a reader is built.
 */
#include "internal/base/json_record.h"

#include <cmath>

#include "internal/base/time.h"

namespace tavrin::base::json {

// obj is held by reference, so it must outlive the reader; a temporary would dangle. The type and
// path are owned.
RecordReader::RecordReader(const Value& obj, std::string type, std::string path,
                           const std::vector<RawMember>* raw)
    : obj_(obj), type_(std::move(type)), path_(std::move(path)), raw_(raw) {}

const Value* RecordReader::member(std::string_view key) const {
  const Value* v = find_member(obj_, key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

// With path "providers" and key "priority" this gives "providers.priority"; callers put the type
// name and a dot in front.
std::string RecordReader::field_path(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

void RecordReader::mismatch(const Value& v, std::string_view key, std::string_view want) {
  // Returning early also saves building a message that fail would drop.
  if (err_) return;
  err_ = unmarshal_error(kind_name(v), type_ + "." + field_path(key), want);
}

void RecordReader::raw_as(const Value& v, std::string_view key, std::optional<std::string>& out) {
  // This lookup folds case and takes the last match just as the one that found v, so the source
  // text and v belong to the same member.
  const RawMember* m = raw_ != nullptr ? find_member(*raw_, key) : nullptr;
  // Readers for nested records are built without source members, so their raw members are
  // re-encoded from v here.
  if (m == nullptr) {
    out = marshal(v);
    return;
  }
  auto compact = compact_go(m->raw);
  if (!compact) return fail(compact.error());
  out = std::move(*compact);
}

void RecordReader::fail(Error e) {
  if (!err_) err_ = std::move(e);
}

void RecordReader::text_as(const Value& v, std::string_view key, std::string_view go, bool is_time,
                           std::string& out) {
  if (!v.is_string()) return mismatch(v, key, go);
  const auto& s = v.get_ref<const std::string&>();
  // The zero time is accepted without parsing. Text that passes is stored exactly as received, not
  // normalised.
  if (is_time && s != kZeroTime && !parse_rfc3339(s))
    return fail(Error("parsing time " + quote(s) + " as \"2006-01-02T15:04:05Z07:00\""));
  out = s;
}

void RecordReader::boolean_as(const Value& v, std::string_view key, std::string_view go,
                              bool& out) {
  if (!v.is_boolean()) return mismatch(v, key, go);
  out = v.get<bool>();
}

void RecordReader::double_as(const Value& v, std::string_view key, std::string_view go,
                             double& out) {
  if (!v.is_number() && !is_number_text(v)) return mismatch(v, key, go);
  out = number_value(v).get<double>();
}

namespace {

// A float that is a whole number within [lo, hi].
bool whole_within(double d, double lo, double hi) {
  // For whole d, d < hi + 1.0 means d <= hi when hi is exact as a double. INT64_MAX rounds up to
  // 2^63, where adding 1.0 changes nothing, so the strict comparison still shuts out 2^63, which
  // would overflow the later cast.
  return std::isfinite(d) && d == std::floor(d) && d >= lo && d < hi + 1.0;
}

}  // namespace

std::optional<std::int64_t> RecordReader::signed_as(const Value& v, std::string_view key,
                                                    std::string_view go, std::int64_t lo,
                                                    std::int64_t hi, bool whole_floats) {
  if (!v.is_number() && !is_number_text(v)) {
    mismatch(v, key, go);
    return std::nullopt;
  }
  // Kept text such as 1e3 becomes the double 1000 here, so it takes the float branch and is
  // accepted only under whole_floats.
  const Value n = number_value(v);
  if (n.is_number_unsigned()) {
    // lo needs no test here because callers pass the type's minimum, never above zero. For an int8
    // member, 200 exceeds 127 and drops to the error.
    if (n.get<std::uint64_t>() <= static_cast<std::uint64_t>(hi))
      return static_cast<std::int64_t>(n.get<std::uint64_t>());
  } else if (n.is_number_integer()) {
    if (n.get<std::int64_t>() >= lo && n.get<std::int64_t>() <= hi) return n.get<std::int64_t>();
  } else if (whole_floats &&
             whole_within(n.get<double>(), static_cast<double>(lo), static_cast<double>(hi))) {
    return static_cast<std::int64_t>(n.get<double>());
  }
  // The message is built from v, not n, so a kept number appears as it was written.
  fail(unmarshal_error("number " + marshal(v), type_ + "." + field_path(key), go));
  return std::nullopt;
}

std::optional<std::uint64_t> RecordReader::unsigned_as(const Value& v, std::string_view key,
                                                       std::string_view go, std::uint64_t hi,
                                                       bool whole_floats) {
  if (!v.is_number() && !is_number_text(v)) {
    mismatch(v, key, go);
    return std::nullopt;
  }
  const Value n = number_value(v);
  if (n.is_number_unsigned()) {
    if (n.get<std::uint64_t>() <= hi) return n.get<std::uint64_t>();
  } else if (n.is_number_integer()) {
    // The sign is tested before the cast, since -1 would become the largest uint64 and pass a
    // 64-bit hi.
    if (n.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(n.get<std::int64_t>()) <= hi)
      return static_cast<std::uint64_t>(n.get<std::int64_t>());
  } else if (whole_floats && whole_within(n.get<double>(), 0, static_cast<double>(hi))) {
    return static_cast<std::uint64_t>(n.get<double>());
  }
  fail(unmarshal_error("number " + marshal(v), type_ + "." + field_path(key), go));
  return std::nullopt;
}

Result<void> RecordReader::result() const {
  if (err_) return error(*err_);
  return {};
}

Result<Value> decode_record(std::string_view document, std::string_view type_name) {
  auto v = decode(document);
  if (!v) return error(v.error());
  // With an empty object the reader finds each member absent, so the fields keep their defaults.
  if (v->value.is_null()) return Value::object();
  if (!v->value.is_object()) {
    return error(unmarshal_error(kind_name(v->value), type_name));
  }
  // value is a member of the decoded result, so without the move the whole tree would be copied.
  return std::move(v->value);
}

}  // namespace tavrin::base::json
