// `tavrin-agent offerings`: the install and upgrade offerings of every
// catalog Agent.

#include <chrono>

#include "cmd/tavrin-agent/platform_common.h"
#include "cmd/tavrin-agent/subcommands.h"
#include "internal/agentjob/offerings.h"
#include "internal/base/flags.h"

namespace tavrin::agent {

base::Result<void> run_offerings(const Args& args) {
  base::FlagSet flags("offerings");
  auto& api = flags.add_string("api", "", "platform API URL");
  if (auto parsed = flags.parse_args(args); !parsed) return parsed;
  // Only an empty flag is refused here; blanks fail as an invalid address.
  if (api.empty()) return failure("usage: tavrin-agent offerings --api <url>");

  auto ctx = base::Context::with_timeout(base::Context::background(), std::chrono::seconds(30));
  auto offerings = agentjob::ListOfferings(ctx, api);
  if (!offerings) return failure("load offerings: {}", offerings.error().message());
  return print_json(platformclient::encode_list(*offerings), "encode offerings");
}

}  // namespace tavrin::agent
