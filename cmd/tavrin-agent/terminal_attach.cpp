// `tavrin-agent terminal-attach`.

#include "cmd/tavrin-agent/subcommands.h"

namespace tavrin::agent {

void run_terminal_attach(const Args&) { not_available("terminal-attach"); }

}  // namespace tavrin::agent
