#pragma once
// What the HTTP module (tavrin-http.so, built from module/) hands the
// always-linked forwarding layer (client.cpp). Both sides are compiled from
// these headers in one build.

#include <cstddef>

#include "internal/base/module.h"
#include "internal/httpclient/client.h"

namespace tavrin::httpclient::detail {

inline constexpr const char* kModuleFile = "tavrin-http.so";
inline constexpr const char* kModuleEntry = "tavrin_http_module";

#ifndef TAVRIN_MODULE_BUILD
#error "TAVRIN_MODULE_BUILD names the build modules and programs come from"
#endif
inline constexpr const char* kModuleBuild = TAVRIN_MODULE_BUILD;

struct ModuleTable {
  base::ModuleHeader header;
  base::Result<Response> (*perform)(const Request& request);
  void (*prepare)();
};

}  // namespace tavrin::httpclient::detail
