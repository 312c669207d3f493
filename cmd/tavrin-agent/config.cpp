// `tavrin-agent config`.

#include "cmd/tavrin-agent/subcommands.h"

namespace tavrin::agent {

void run_config(const Args&) { not_available("config"); }

}  // namespace tavrin::agent
