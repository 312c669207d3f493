// `tavrin-agent api-proxy`.

#include "cmd/tavrin-agent/subcommands.h"

namespace tavrin::agent {

base::Result<void> run_api_proxy(const Args&) { return not_available("api-proxy"); }

}  // namespace tavrin::agent
