// `tavrin-agent runtime-cache-refresh`.

#include "cmd/tavrin-agent/subcommands.h"

namespace tavrin::agent {

base::Result<void> run_runtime_cache_refresh(const Args&) { return not_available("runtime-cache-refresh"); }

}  // namespace tavrin::agent
