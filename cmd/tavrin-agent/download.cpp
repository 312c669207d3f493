// `tavrin-agent download`.

#include "cmd/tavrin-agent/subcommands.h"

namespace tavrin::agent {

base::Result<void> run_download(const Args&) { return not_available("download"); }

}  // namespace tavrin::agent
