// `tavrin-agent check-api`: one API check (internal/apicheck) for the
// request on standard input, its result as one JSON line.

#include "cmd/tavrin-agent/stdin_input.h"
#include "cmd/tavrin-agent/subcommands.h"
#include "internal/apicheck/api_check.h"
#include "internal/base/files.h"
#include "internal/base/flags.h"

namespace tavrin::agent {

namespace {

constexpr std::size_t kRequestLimit = 1u << 20;

}  // namespace

base::Result<void> run_check_api(const Args& args) {
  base::FlagSet flags("check-api");
  if (auto parsed = flags.parse_args(args); !parsed) return parsed;

  auto req = apicheck::decode_check_request(read_stdin_limited(kRequestLimit));
  if (!req) return failure("decode API check: {}", req.error().message());
  auto result = apicheck::run_check(*req);
  if (!result) return base::error(result.error());
  // A result that cannot be written has nowhere else to go.
  (void)base::write_all(1, base::json::marshal_line(*result));
  return {};
}

}  // namespace tavrin::agent
