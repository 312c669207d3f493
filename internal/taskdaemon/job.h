#pragma once
// What background tasks need of the Agent lifecycle job runner: the job
// request, its result and the Runner signature. The daemon calls whatever
// Runner it was given; default_runner() is the program's own, which fails
// every job with a clear error until the lifecycle jobs are built in.
//
// Thread rule: a Runner is called on the task's own thread; it must return
// soon after its context is done, and may call the request's progress
// callback and before-install hook from that thread.

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/log.h"

namespace tavrin::taskdaemon {

using base::Result;

struct JobRequest {
  std::string apiUrl;
  std::string agentId;
  std::string operation;
  std::string traceId;
  std::string accessToken;
  std::string accountId;
  std::string deviceId;
  bool removeUserData = false;

  // Never in JSON. progress(phase, message); beforeInstall(ctx) runs before
  // an install's workflow, and its error ends the job before it installs.
  std::function<void(std::string_view phase, std::string_view message)> progress;
  std::function<Result<void>(const base::ContextPtr&)> beforeInstall;
};

// Decodes a job request (Go's rules: the first value, unknown keys ignored,
// any letter case in names). JSON null reads as an empty request.
Result<JobRequest> decode_job_request(std::string_view text);
// JSON form: apiUrl, agentId, operation, then traceId, accessToken,
// accountId, deviceId, removeUserData left out when empty.
std::string encode_job_request(const JobRequest& request);

struct JobResult {
  std::string agentId;
  std::string operation;
  std::string status;  // "installed", "uninstalled" or "failed"
  std::string message;
  bool requiresReboot = false;
};

// A job's result together with its error; the result stays meaningful
// when the job failed (requiresReboot with the restart-required error).
struct JobOutcome {
  JobResult result;
  Result<void> status;
};

using Runner =
    std::function<JobOutcome(const base::ContextPtr&, JobRequest, const base::Logger&)>;

// The restart-required error of a job: carries ErrorKind::kRestartRequired.
inline constexpr std::string_view kRestartRequiredText =
    "Windows restart required to continue Agent installation";

// The program's runner: answers every job with "agent lifecycle jobs are not
// available in this build" and status "failed".
Runner default_runner();

}  // namespace tavrin::taskdaemon
