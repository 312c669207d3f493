// The YAML module: parsing on yaml-cpp. Loaded by yaml_value.cpp on the
// first parse; exports only tavrin_yaml_module().

#include <yaml-cpp/yaml.h>

#include "internal/agentconfig/yaml_module_table.h"

namespace tavrin::agentconfig {

namespace {

using Type = YamlValue::Type;
using detail::resolve_plain;

// Aliases share nodes in the parser but are copied here; this bounds what a
// small file of nested aliases can expand to.
constexpr size_t kMaxNodes = 1'000'000;

base::Result<YamlValue> convert(const YAML::Node& node, size_t& count) {
  if (++count > kMaxNodes) return base::error("yaml: document expands to too many nodes");
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return YamlValue{};
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return YamlValue::string(node.Scalar());
      YamlValue v = resolve_plain(node.Scalar());
      if (tag == "tag:yaml.org,2002:null" && v.type != Type::kNull) {
        return YamlValue::string(node.Scalar());
      }
      return v;
    }
    case YAML::NodeType::Sequence: {
      YamlValue out = YamlValue::sequence();
      for (const auto& item : node) {
        auto v = convert(item, count);
        if (!v) return v;
        out.seq.push_back(std::move(*v));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      YamlValue out = YamlValue::mapping();
      for (const auto& kv : node) {
        if (!kv.first.IsScalar() && !kv.first.IsNull()) {
          return base::error("yaml: mapping keys must be scalars");
        }
        std::string key = kv.first.IsNull() ? "" : kv.first.Scalar();
        auto v = convert(kv.second, count);
        if (!v) return v;
        out.set(key, std::move(*v));
      }
      return out;
    }
  }
  return YamlValue{};
}

base::Result<YamlValue> module_parse(std::string_view text) {
  try {
    YAML::Node node = YAML::Load(std::string(text));
    size_t count = 0;
    return convert(node, count);
  } catch (const YAML::Exception& e) {
    std::string msg = e.what();
    if (msg.starts_with("yaml-cpp: ")) msg = msg.substr(10);
    return base::error("yaml: " + msg);
  }
}

}  // namespace

}  // namespace tavrin::agentconfig

extern "C" __attribute__((visibility("default"))) const tavrin::base::ModuleHeader*
tavrin_yaml_module() {
  using namespace tavrin::agentconfig;
  static const detail::YamlModuleTable table = {
      {sizeof(detail::YamlModuleTable), detail::kYamlModuleBuild},
      &module_parse,
  };
  return &table.header;
}
