#pragma once
// What background tasks need of the Agent lifecycle job runner: the job
// request, its result and the Runner signature (the types are the job
// driver's own). The daemon calls whatever Runner it was given;
// default_runner() is the program's own, the job driver of
// internal/agentjob.
//
// Thread rule: a Runner is called on the task's own thread; it must return
// soon after its context is done, and may call the request's progress
// callback and before-install hook from that thread.

#include <functional>
#include <string>
#include <string_view>

#include "internal/agentjob/job.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/log.h"

namespace tavrin::taskdaemon {

using base::Result;

using JobRequest = agentjob::JobRequest;
using JobResult = agentjob::JobResult;
// A job's result together with its error; the result stays meaningful
// when the job failed (requiresReboot with the restart-required error).
using JobOutcome = agentjob::JobOutcome;

// Decodes a job request (Go's rules: the first value, unknown keys ignored,
// any letter case in names). JSON null reads as an empty request. `path`
// names the job inside a larger document in errors ("Request.job.agentId"
// for "job"); empty: the job alone ("Request.agentId").
Result<JobRequest> decode_job_request(std::string_view text, std::string_view path = {});
// JSON form: apiUrl, agentId, operation, then traceId, accessToken,
// accountId, deviceId, removeUserData left out when empty.
std::string encode_job_request(const JobRequest& request);

using Runner = std::function<JobOutcome(const base::ContextPtr&, JobRequest, const base::Logger&)>;

// The restart-required error of a job: carries ErrorKind::kRestartRequired.
inline constexpr std::string_view kRestartRequiredText =
    "Windows restart required to continue Agent installation";

// The program's runner: agentjob::Run with the task's context and log.
Runner default_runner();

}  // namespace tavrin::taskdaemon
