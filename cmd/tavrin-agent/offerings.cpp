// `tavrin-agent offerings`.

#include "cmd/tavrin-agent/subcommands.h"

namespace tavrin::agent {

void run_offerings(const Args&) { not_available("offerings"); }

}  // namespace tavrin::agent
