// `tavrin-agent job`: one install, upgrade or uninstall in the foreground,
// logging JSON lines on standard error and printing the job result.

#include <exception>
#include <memory>

#include "cmd/tavrin-agent/platform_common.h"
#include "cmd/tavrin-agent/subcommands.h"
#include "internal/agentjob/failure.h"
#include "internal/agentjob/job.h"
#include "internal/base/context.h"
#include "internal/base/flags.h"
#include "internal/base/log.h"

namespace tavrin::agent {

// Flags fill one JobRequest, agentjob::Run does the work, and its outcome goes one of two ways: a
// failed status becomes a log record on standard error, a good one becomes a single JSON document
// on standard output.
base::Result<void> run_job(const Args& args) {
  base::FlagSet flags("job");
  auto& api = flags.add_string("api", "", "platform API URL");
  auto& agent = flags.add_string("agent", "", "Agent ID");
  auto& operation = flags.add_string("operation", "install", "install or upgrade");
  auto& trace = flags.add_string("trace-id", "", "diagnostic trace ID");
  auto& token = flags.add_string("access-token", "", "account access token");
  auto& account = flags.add_string("account-id", "", "account ID");
  auto& device = flags.add_string("device-id", "", "device ID override");
  auto& remove = flags.add_bool("remove-user-data", false,
                                "also remove profile-declared Agent configuration and local data");
  // The parse error goes back unchanged because exit_status in main.cpp reads its kind: help exits
  // 0 and a usage error exits 2.
  if (auto parsed = flags.parse_args(args); !parsed) return parsed;
  // Only these two are required; operation falls back to "install" when the flag is left out, and
  // its value is not checked here.
  if (api.empty() || agent.empty()) {
    return failure(
        "usage: tavrin-agent job --api <url> --agent <id> --operation <install|upgrade>");
  }

  // The signals end the job in order: its reports still reach the platform.
  auto ctx = base::signal_context(base::Context::background());
  // Every record carries these three fields, and descriptor 2 keeps the log out of the result that
  // a caller reads from standard output.
  base::Logger log =
      base::Logger(std::make_shared<base::JsonHandler>(base::fd_sink(2), base::Level::kDebug))
          .with({{"traceId", trace}, {"agent", agent}, {"operation", operation}});
  agentjob::JobRequest request;
  request.apiUrl = api;
  request.agentId = agent;
  request.operation = operation;
  request.traceId = trace;
  request.accessToken = token;
  request.accountId = account;
  request.deviceId = device;
  request.removeUserData = remove;
  agentjob::JobOutcome outcome;
  // An exception is turned into a failed status, so it takes the same path as an ordinary failure:
  // logged, then a failing exit.
  try {
    outcome = agentjob::Run(ctx, std::move(request), &log);
  } catch (const std::exception& e) {
    outcome.status = base::error(std::string("agent job panic: ") + e.what());
  }
  if (!outcome.status) {
    // The error text passes through redactDiagnostic before it reaches the log.
    log.error("authorized Agent job failed",
              {{"error", agentjob::redactDiagnostic(outcome.status.error().message(),
                                                    agentjob::kPlatformErrorLimit)}});
    // Reported by the record above; nothing more on either stream.
    return base::error("");
  }
  return print_json(agentjob::encode(outcome.result), "encode Agent job result");
}

}  // namespace tavrin::agent
