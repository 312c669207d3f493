// `tavrin-agent runtime-profile`.

#include "cmd/tavrin-agent/subcommands.h"

namespace tavrin::agent {

base::Result<void> run_runtime_profile(const Args&) { return not_available("runtime-profile"); }

}  // namespace tavrin::agent
