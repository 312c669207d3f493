// `tavrin-agent task`.

#include "cmd/tavrin-agent/subcommands.h"

namespace tavrin::agent {

void run_task(const Args&) { not_available("task"); }

}  // namespace tavrin::agent
