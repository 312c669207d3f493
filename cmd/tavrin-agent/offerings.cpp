// `tavrin-agent offerings`.

#include "cmd/tavrin-agent/subcommands.h"

namespace tavrin::agent {

base::Result<void> run_offerings(const Args&) { return not_available("offerings"); }

}  // namespace tavrin::agent
