// `tavrin-agent profile`.

#include "cmd/tavrin-agent/subcommands.h"

namespace tavrin::agent {

void run_profile(const Args&) { not_available("profile"); }

}  // namespace tavrin::agent
