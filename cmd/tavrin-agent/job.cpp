// `tavrin-agent job`.

#include "cmd/tavrin-agent/subcommands.h"

namespace tavrin::agent {

void run_job(const Args&) { not_available("job"); }

}  // namespace tavrin::agent
