// `tavrin-agent download`.

#include "cmd/tavrin-agent/subcommands.h"

namespace tavrin::agent {

void run_download(const Args&) { not_available("download"); }

}  // namespace tavrin::agent
