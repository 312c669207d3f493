// `tavrin-agent catalog`.

#include "cmd/tavrin-agent/subcommands.h"

namespace tavrin::agent {

base::Result<void> run_catalog(const Args&) { return not_available("catalog"); }

}  // namespace tavrin::agent
