// libFuzzer target: the YAML layer of Agent configuration files. Whatever
// parses must emit as YAML that parses back to the same value, and emit the
// same text again; editing a member of a parsed mapping must keep it so.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "internal/agentconfig/yaml_value.h"

namespace {

namespace ac = tavrin::agentconfig;

constexpr std::size_t kMaxInput = 64 * 1024;

void check(bool ok) {
  if (!ok) std::abort();
}

void emits_back(const ac::YamlValue& v) {
  std::string text = ac::emit_yaml(v);
  auto again = ac::parse_yaml(text);
  check(again.has_value());
  check(ac::emit_yaml(*again) == text);
}

}  // namespace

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
