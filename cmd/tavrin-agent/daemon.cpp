// `tavrin-agent daemon`.

#include "cmd/tavrin-agent/subcommands.h"

namespace tavrin::agent {

void run_daemon(const Args&) { not_available("daemon"); }

}  // namespace tavrin::agent
