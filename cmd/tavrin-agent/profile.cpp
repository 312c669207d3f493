// `tavrin-agent profile`.

#include "cmd/tavrin-agent/subcommands.h"

namespace tavrin::agent {

base::Result<void> run_profile(const Args&) { return not_available("profile"); }

}  // namespace tavrin::agent
