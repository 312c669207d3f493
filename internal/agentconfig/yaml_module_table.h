#pragma once
// What the YAML module (tavrin-yaml.so, built from yaml_module/) hands
// yaml_value.cpp. yaml-cpp and its C++ stream start-up live there, so that
// programs start without them; only reading a YAML file loads it. Both
// sides are compiled from these headers in one build.

#include <string>
#include <string_view>
#include <vector>

#include "internal/agentconfig/yaml_value.h"
#include "internal/base/module.h"

namespace tavrin::agentconfig::detail {

inline constexpr const char* kYamlModuleFile = "tavrin-yaml.so";
inline constexpr const char* kYamlModuleEntry = "tavrin_yaml_module";

#ifndef TAVRIN_MODULE_BUILD
#error "TAVRIN_MODULE_BUILD names the build modules and programs come from"
#endif
inline constexpr const char* kYamlModuleBuild = TAVRIN_MODULE_BUILD;

struct YamlModuleTable {
  base::ModuleHeader header;
  // The first document of non-blank text.
  base::Result<YamlValue> (*parse)(std::string_view text);
  // Every document of non-blank text, in order.
  base::Result<std::vector<YamlValue>> (*parse_all)(std::string_view text);
};

// How a plain scalar resolves under the YAML 1.2 core schema.
YamlValue resolve_plain(const std::string& s);

}  // namespace tavrin::agentconfig::detail
