#pragma once
// YAML documents as plain values, for the Agent configuration files that
// are YAML. Parsing keeps each scalar's type the way the YAML 1.2 core
// schema resolves it: a quoted "1" stays a string, a plain 1 is an integer,
// and numbers keep the text they were written with. Emitting writes block
// style with four-space indentation and every mapping's keys in ascending
// byte order; a string is quoted when its plain form would read back as
// something else, here or in an older (YAML 1.1) reader, and whenever it
// starts like a number. Comments and layout are not kept.
// Pure functions, thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors.h"

namespace tavrin::agentconfig {

struct YamlValue {
  enum class Type { kNull, kBool, kInt, kFloat, kString, kSeq, kMap };

  // Out of line: with some standard libraries the vector of pairs holding
  // this type is checked while the type is still incomplete.
  YamlValue();
  YamlValue(Type type, std::string text);
  YamlValue(const YamlValue&);
  YamlValue(YamlValue&&) noexcept;
  YamlValue& operator=(const YamlValue&);
  YamlValue& operator=(YamlValue&&) noexcept;
  ~YamlValue();

  Type type = Type::kNull;
  std::string text;  // scalars: "true"/"false" for bools, numbers as written
  std::vector<YamlValue> seq;
  std::vector<std::pair<std::string, YamlValue>> map;  // unique keys, in document order

  static YamlValue string(std::string s);
  static YamlValue integer(std::int64_t v);
  static YamlValue mapping();
  static YamlValue sequence();

  bool is_map() const { return type == Type::kMap; }
  bool is_seq() const { return type == Type::kSeq; }
  // The member of a mapping, nullptr when absent or not a mapping.
  const YamlValue* find(std::string_view key) const;
  YamlValue* find(std::string_view key);
  // Sets (or adds) a member. REQUIRES: is_map().
  void set(std::string_view key, YamlValue value);
  // The integer value of an integer scalar that fits int64.
  std::optional<std::int64_t> as_int() const;
};

// The first document of `text`. Blank text or an empty document is null.
// Errors carry the parser's text ("yaml: line 2, column 1: ...").
base::Result<YamlValue> parse_yaml(std::string_view text);

// Every document of `text`, in order (an empty document is null). Blank
// text has none.
base::Result<std::vector<YamlValue>> parse_yaml_documents(std::string_view text);

// Block YAML ending in a newline ("{}\n" for an empty mapping).
std::string emit_yaml(const YamlValue& value);

// Documents one after another: the first as emit_yaml writes it, each later
// one after a "---" line (an empty line's worth for a null one).
std::string emit_yaml_documents(const std::vector<YamlValue>& documents);

// The plain text form of a value: "" for null (and for absent, i.e.
// nullptr), "true"/"false", integers in decimal, other numbers and strings
// as they are; trimmed. Collections have no text form and give "".
std::string yaml_string(const YamlValue* value);

}  // namespace tavrin::agentconfig
