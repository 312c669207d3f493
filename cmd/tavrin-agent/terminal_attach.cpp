// `tavrin-agent terminal-attach`.

#include "cmd/tavrin-agent/subcommands.h"

namespace tavrin::agent {

base::Result<void> run_terminal_attach(const Args&) { return not_available("terminal-attach"); }

}  // namespace tavrin::agent
