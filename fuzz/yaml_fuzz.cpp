// libFuzzer target: the YAML layer of Agent configuration files. Whatever
// parses must emit as YAML that parses back to the same value, and emit the
// same text again; editing a member of a parsed mapping must keep it so.
// Bytes that are not UTF-8 are written as U+FFFD, so a value holding them
// comes back changed once, and from then on the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "internal/agentconfig/yaml_value.h"
#include "internal/base/text.h"

namespace {

namespace ac = tavrin::agentconfig;

constexpr std::size_t kMaxInput = 64 * 1024;

void check(bool ok) {
  if (!ok) std::abort();
}

bool all_utf8(const ac::YamlValue& v) {
  if (!tavrin::base::is_valid_utf8(v.text)) return false;
  for (const auto& item : v.seq) {
    if (!all_utf8(item)) return false;
  }
  for (const auto& [key, member] : v.map) {
    if (!tavrin::base::is_valid_utf8(key) || !all_utf8(member)) return false;
  }
  return true;
}

std::string emit_parse_emit(const std::string& text) {
  auto again = ac::parse_yaml(text);
  check(again.has_value());
  return ac::emit_yaml(*again);
}

void emits_back(const ac::YamlValue& v) {
  std::string text = ac::emit_yaml(v);
  std::string second = emit_parse_emit(text);
  if (all_utf8(v)) check(second == text);
  check(emit_parse_emit(second) == second);
}

}  // namespace

// Parsing lives in a module loaded on first use: load it before fuzzing so
// that its coverage is seen, and stop at once if it cannot load (every
// input would then fail to parse and nothing would be fuzzed).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  check(ac::parse_yaml("a: 1\n").has_value());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto v = ac::parse_yaml(input);
  if (!v) return 0;
  emits_back(*v);
  (void)ac::yaml_string(&*v);
  if (v->is_map()) {
    if (!v->map.empty()) (void)ac::yaml_string(v->find(v->map.front().first));
    // Texts that read as something else when written plain.
    static const char* const kTricky[] = {"yes",  "0x1F",  "1e3", "- a: b", "null", "~",   "#x",
                                          "a: b", " lead", "",    "'q'",    "\"",   "@at", "3.0"};
    v->set("model", ac::YamlValue::string(kTricky[size % std::size(kTricky)]));
    v->set("port", ac::YamlValue::integer(60011));
    emits_back(*v);
  }
  return 0;
}
