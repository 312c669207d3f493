// `tavrin-agent attach`.

#include "cmd/tavrin-agent/subcommands.h"

namespace tavrin::agent {

void run_attach(const Args&) { not_available("attach"); }

}  // namespace tavrin::agent
