// `tavrin-agent attach`.

#include "cmd/tavrin-agent/subcommands.h"

namespace tavrin::agent {

base::Result<void> run_attach(const Args&) { return not_available("attach"); }

}  // namespace tavrin::agent
