// `tavrin-agent catalog`.

#include "cmd/tavrin-agent/subcommands.h"

namespace tavrin::agent {

void run_catalog(const Args&) { not_available("catalog"); }

}  // namespace tavrin::agent
