#pragma once
// Reading a JSON object into a record the way Go's encoding/json fills a
// struct: keys match member names under case folding (the last match
// wins), absent and null members leave the field as it was, and a member of
// the wrong kind is recorded as the first error while the rest is still
// read. Texts follow Go: "json: cannot unmarshal number into Go struct
// field Provider.providers.priority of type string".
//
// A RecordReader is a short-lived local; it is not thread-safe.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/json.h"

namespace tavrin::base::json {

class RecordReader {
 public:
  // `type` is the Go type name used in messages ("Provider"); `path` the
  // dotted member path leading to this object ("providers"), "" at the top.
  RecordReader(const Value& obj, std::string type, std::string path = "");

  void text(std::string_view key, std::string& out);
  void boolean(std::string_view key, bool& out);
  void int64(std::string_view key, std::int64_t& out);
  void texts(std::string_view key, std::vector<std::string>& out);
  void ints(std::string_view key, std::vector<std::int64_t>& out);
  void text_map(std::string_view key, std::map<std::string, std::string>& out);
  // An object member read by `fill` with a nested reader; absent or null
  // leaves `present` false.
  void object(std::string_view key, std::string_view type, bool& present,
              const std::function<void(RecordReader&)>& fill);
  // A list of objects, each read by `fill` into a fresh element.
  template <class T>
  void list(std::string_view key, std::string_view type, std::vector<T>& out,
            const std::function<void(RecordReader&, T&)>& fill) {
    const Value* v = member(key);
    if (v == nullptr) return;
    if (!v->is_array()) return mismatch(*v, key, "[]" + std::string(type));
    out.clear();
    for (const auto& item : *v) {
      T element{};
      if (item.is_object()) {
        RecordReader nested(item, std::string(type), field_path(key));
        fill(nested, element);
        if (nested.err_ && !err_) err_ = nested.err_;
      } else if (!item.is_null()) {
        mismatch(item, key, type);
      }
      out.push_back(std::move(element));
    }
  }

  // The first error met, if any.
  Result<void> result() const;

 private:
  const Value* member(std::string_view key) const;
  std::string field_path(std::string_view key) const;
  void mismatch(const Value& v, std::string_view key, std::string_view want);

  const Value& obj_;
  std::string type_;
  std::string path_;
  std::optional<Error> err_;
};

// The first JSON value of `document` as an object for a RecordReader; null
// reads as an empty object. Errors: the syntax error, or "json: cannot
// unmarshal <kind> into Go value of type <type_name>".
Result<Value> decode_record(std::string_view document, std::string_view type_name);

}  // namespace tavrin::base::json
