// `tavrin-agent check-api`.

#include "cmd/tavrin-agent/subcommands.h"

namespace tavrin::agent {

void run_check_api(const Args&) { not_available("check-api"); }

}  // namespace tavrin::agent
