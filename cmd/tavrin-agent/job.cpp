// `tavrin-agent job`.

#include "cmd/tavrin-agent/subcommands.h"

namespace tavrin::agent {

base::Result<void> run_job(const Args&) { return not_available("job"); }

}  // namespace tavrin::agent
