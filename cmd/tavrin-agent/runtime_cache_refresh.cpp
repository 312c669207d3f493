// `tavrin-agent runtime-cache-refresh`.

#include "cmd/tavrin-agent/subcommands.h"

namespace tavrin::agent {

void run_runtime_cache_refresh(const Args&) { not_available("runtime-cache-refresh"); }

}  // namespace tavrin::agent
