// `tavrin-agent api-proxy`.

#include "cmd/tavrin-agent/subcommands.h"

namespace tavrin::agent {

void run_api_proxy(const Args&) { not_available("api-proxy"); }

}  // namespace tavrin::agent
