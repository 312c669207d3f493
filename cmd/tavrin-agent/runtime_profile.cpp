// `tavrin-agent runtime-profile`.

#include "cmd/tavrin-agent/subcommands.h"

namespace tavrin::agent {

void run_runtime_profile(const Args&) { not_available("runtime-profile"); }

}  // namespace tavrin::agent
