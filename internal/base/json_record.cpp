#include "internal/base/json_record.h"

namespace tavrin::base::json {

RecordReader::RecordReader(const Value& obj, std::string type, std::string path)
    : obj_(obj), type_(std::move(type)), path_(std::move(path)) {}

const Value* RecordReader::member(std::string_view key) const {
  const Value* v = find_member(obj_, key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

std::string RecordReader::field_path(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

void RecordReader::mismatch(const Value& v, std::string_view key, std::string_view want) {
  if (err_) return;
  err_ = unmarshal_error(kind_name(v), type_ + "." + field_path(key), want);
}

void RecordReader::text(std::string_view key, std::string& out) {
  const Value* v = member(key);
  if (v == nullptr) return;
  if (!v->is_string()) return mismatch(*v, key, "string");
  out = v->get<std::string>();
}

void RecordReader::boolean(std::string_view key, bool& out) {
  const Value* v = member(key);
  if (v == nullptr) return;
  if (!v->is_boolean()) return mismatch(*v, key, "bool");
  out = v->get<bool>();
}

void RecordReader::int64(std::string_view key, std::int64_t& out) {
  const Value* v = member(key);
  if (v == nullptr) return;
  auto got = get_int64(obj_, key, type_ + "." + field_path(key));
  if (!got) {
    if (!err_) err_ = got.error();
    return;
  }
  if (*got) out = **got;
}

void RecordReader::texts(std::string_view key, std::vector<std::string>& out) {
  const Value* v = member(key);
  if (v == nullptr) return;
  if (!v->is_array()) return mismatch(*v, key, "[]string");
  out.clear();
  for (const auto& item : *v) {
    if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else {
      if (!item.is_null()) mismatch(item, key, "string");
      out.emplace_back();
    }
  }
}

void RecordReader::ints(std::string_view key, std::vector<std::int64_t>& out) {
  const Value* v = member(key);
  if (v == nullptr) return;
  if (!v->is_array()) return mismatch(*v, key, "[]int");
  out.clear();
  for (const auto& item : *v) {
    Value holder = Value::object();
    holder["v"] = item;
    std::int64_t n = 0;
    auto got = get_int64(holder, "v", type_ + "." + field_path(key));
    if (!got) {
      if (!err_) err_ = got.error();
    } else if (*got) {
      n = **got;
    }
    out.push_back(n);
  }
}

void RecordReader::text_map(std::string_view key, std::map<std::string, std::string>& out) {
  const Value* v = member(key);
  if (v == nullptr) return;
  if (!v->is_object()) return mismatch(*v, key, "map[string]string");
  for (const auto& [k, item] : v->items()) {
    if (item.is_string()) {
      out[k] = item.get<std::string>();
    } else if (item.is_null()) {
      out[k] = "";
    } else {
      mismatch(item, key, "string");
    }
  }
}

void RecordReader::object(std::string_view key, std::string_view type, bool& present,
                          const std::function<void(RecordReader&)>& fill) {
  const Value* v = member(key);
  if (v == nullptr) return;
  if (!v->is_object()) return mismatch(*v, key, type);
  present = true;
  RecordReader nested(*v, std::string(type), field_path(key));
  fill(nested);
  if (nested.err_ && !err_) err_ = nested.err_;
}

Result<void> RecordReader::result() const {
  if (err_) return error(*err_);
  return {};
}

Result<Value> decode_record(std::string_view document, std::string_view type_name) {
  auto v = decode(document);
  if (!v) return error(v.error());
  if (v->value.is_null()) return Value::object();
  if (!v->value.is_object()) {
    return error(unmarshal_error(kind_name(v->value), type_name));
  }
  return std::move(v->value);
}

}  // namespace tavrin::base::json
