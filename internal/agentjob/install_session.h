#pragma once
// The install session of an install or upgrade job: the choice of the
// platform's offering, the heartbeat that keeps the redeemed session alive
// while the workflow runs, the attempt report and finish call that close
// it, the Agent state reports, the diagnostic upload of a failed
// uninstall, and the before-install hook. The job driver (job.h) decides
// when each step runs; every call goes through the platform client.
//
// Reports that close a session run on time limits of their own, taken from
// a fresh context, so that they reach the platform also after the job was
// cancelled. Every error text is redacted before it is logged or sent.
//
// Threads: the heartbeat runs on a task of its own with its own copy of the
// session; everything else runs on the driver's thread.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/log.h"
#include "internal/platformclient/client.h"
#include "internal/platformclient/records.h"

namespace tavrin::agentjob {

struct JobRequest;

inline constexpr const char* kClientInterrupted = "client interrupted before installer result";

// The offering of (agent, operation, platform), all trimmed and compared
// exactly, among those with a non-blank offeringId: the highest revision,
// then a "stable" channel (any case), then the smallest offeringId. None:
// "no valid <operation> offering for <agent> on <platform>".
base::Result<platformclient::Offering> selectOffering(
    const std::vector<platformclient::Offering>& offerings, std::string_view agentId,
    std::string_view operation, std::string_view platform);

struct HeartbeatTiming {
  std::chrono::nanoseconds interval = std::chrono::seconds(45);  // first beat after one interval
  std::chrono::nanoseconds pause = std::chrono::seconds(2);      // between tries
  std::chrono::nanoseconds call_limit = std::chrono::seconds(15);
};

using HeartbeatCall = std::function<platformclient::CallResult<void>(const base::ContextPtr&)>;

// One heartbeat, at most 3 tries, each with `timing.call_limit` of its own.
// A platform answer below 500 other than 408 and 429 is final; every other
// failure is tried again after `timing.pause` (logged "install heartbeat
// temporarily unavailable; retrying"). The context's end stops it with the
// context's error.
base::Result<void> retryInstallHeartbeat(const base::ContextPtr& ctx, const HeartbeatCall& call,
                                         const HeartbeatTiming& timing, const base::Logger& log);

// Empty when `err` is empty or the context has ended; otherwise "install
// authorization heartbeat failed: <err>".
base::Error authorizationHeartbeatError(const base::ContextPtr& ctx, const base::Error& err);

// The heartbeat task: a beat every interval until the context ends. Gives
// its one result: success once the context ended, or the final failure,
// after it cancelled `cancel` (the job context, which ends the workflow).
base::Result<void> heartbeat(const base::ContextPtr& ctx, const platformclient::Client& client,
                             const platformclient::Session& session, const base::ContextPtr& cancel,
                             const base::Logger& log, const HeartbeatTiming& timing = {});

// The before-install step: only for "install" and with a hook; progress
// "preparing", then the hook. Errors: the context's, or "清理 Tavrin 中 %s
// 的 API 配置失败，尚未开始安装：<hook error>".
base::Result<void> resetAPIForInstall(const base::ContextPtr& ctx, const base::Logger& log,
                                      const JobRequest& request);

// What the attempt report says of a job's outcome.
struct AttemptFacts {
  base::Error error;            // empty: the job succeeded
  std::string installerSha256;  // of the last lifecycle script run
  std::string traceId;          // the request's, unredacted
  std::vector<platformclient::DiagnosticEvent> events;
};

// The attempt report of the session, with 20 s of its own.
base::Result<void> reportAttempt(const platformclient::Client& client,
                                 const platformclient::Session& session, const AttemptFacts& facts);
// The finish call ("complete" or "fail"), with 15 s of its own.
base::Result<void> finishSession(const platformclient::Client& client,
                                 const platformclient::Session& session, std::string_view state,
                                 std::string_view resultCode);

// The Agent state report of an install or upgrade ("installed" or
// "failed"), with 12 s of its own; a failure is only logged ("lifecycle
// state report failed").
void reportInstallState(const platformclient::Client& client, const base::Logger& log,
                        const JobRequest& request, std::string_view deviceId,
                        const base::Error& err);

// The state report of an uninstall ("not-installed" or "failed"), within
// the caller's context and 12 s; skipped without a client, an access token
// or the request's own deviceId. A failure is only logged.
void reportLifecycleState(const base::ContextPtr& ctx, const platformclient::Client* client,
                          const base::Logger& log, std::string_view status, const base::Error& err,
                          const JobRequest& request);

// The diagnostic upload of a failed uninstall (device registration, then
// the event), with 12 s of its own; skipped without an access token or the
// request's deviceId. Failures are only logged.
void reportUninstallFailure(const platformclient::Client& client, const base::Logger& log,
                            const JobRequest& request, const base::Error& err,
                            const std::vector<platformclient::DiagnosticEvent>& events);

}  // namespace tavrin::agentjob
