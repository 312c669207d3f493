// perform(), forwarded to the HTTP module.

#include "internal/httpclient/client.h"

#include "internal/httpclient/module_table.h"

namespace tavrin::httpclient {

namespace {

using detail::ModuleTable;

// The transfer code and libcurl's tree of libraries (TLS, Kerberos, LDAP,
// ...) live in a module, loaded on the first request, so that programs and
// subcommands that never make one start without them.
const base::Result<const ModuleTable*>& module() {
  return base::module_table<ModuleTable>(detail::kModuleFile, detail::kModuleEntry,
                                         detail::kModuleBuild, "HTTP layer");
}

}  // namespace

base::Result<void> ensure_loaded() {
  const auto& m = module();
  if (!m) return base::error(m.error());
  return {};
}

base::Result<void> prepare() {
  const auto& m = module();
  if (!m) return base::error(m.error());
  (*m)->prepare();
  return {};
}

base::Result<Response> perform(const Request& request) {
  const auto& m = module();
  if (!m) return base::error(m.error());
  return (*m)->perform(request);
}

}  // namespace tavrin::httpclient
