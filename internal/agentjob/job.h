#pragma once
// The job driver: one install, upgrade or uninstall of one Agent, from a
// job request to a job result. It checks the Agent against the platform's
// catalog, resolves the published workflow of the operation, and for
// install and upgrade obtains an install session, starts the loopback
// install proxy when the workflow asks for it, runs the workflow while a
// heartbeat keeps the session alive, and reports the outcome.
//
// Two callers: `tavrin-agent job` in the foreground and the task daemon's
// runner of an install task (with the task log as logger, the task id as
// traceId, and a progress callback that moves the task's phase).
//
// Once the session is redeemed, every way out of Run that has not had a
// successful finish call ends with the interrupted-attempt report ("fail",
// "client_interrupted"), also when the job ends through an exception.
//
// Threads: Run is sequential on the caller's thread and calls progress and
// beforeInstall from it. It starts at most two tasks, the heartbeat and the
// install proxy, which share only the job's context with it. Several jobs
// may run in one process at once.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "internal/agentjob/install_session.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/json_record.h"
#include "internal/base/log.h"
#include "internal/base/netio.h"
#include "internal/installproxy/proxy.h"

namespace tavrin::agentjob {

struct JobRequest {
  std::string apiUrl;
  std::string agentId;
  std::string operation;        // "install", "upgrade" or "uninstall", exactly
  std::string actionOperation;  // in process only
  std::string traceId;
  std::string accessToken;
  std::string accountId;  // replaces the identity's user id when not blank
  std::string deviceId;   // replaces the identity's device id when not blank
  std::map<std::string, std::string> ResultVars;  // in process only
  bool removeUserData = false;

  // In process only. progress(phase, message); beforeInstall(ctx) runs
  // before an install's workflow, and its error ends the job before it
  // installs.
  std::function<void(std::string_view phase, std::string_view message)> progress;
  std::function<base::Result<void>(const base::ContextPtr&)> beforeInstall;

  // The members that travel; the in-process ones do not.
  static constexpr std::string_view kGoName = "Request";
  static constexpr std::string_view kGoType = "agentjob.Request";
  static constexpr auto go_fields() {
    namespace json = base::json;
    using T = JobRequest;
    return std::tuple{json::field("apiUrl", &T::apiUrl),
                      json::field("agentId", &T::agentId),
                      json::field("operation", &T::operation),
                      json::omitempty("traceId", &T::traceId),
                      json::omitempty("accessToken", &T::accessToken),
                      json::omitempty("accountId", &T::accountId),
                      json::omitempty("deviceId", &T::deviceId),
                      json::omitempty("removeUserData", &T::removeUserData)};
  }
};

struct JobResult {
  std::string agentId;
  std::string operation;
  std::string status;  // "installed", "uninstalled" or "failed"
  std::string message;
  bool requiresReboot = false;

  static constexpr std::string_view kGoName = "Result";
  static constexpr std::string_view kGoType = "agentjob.Result";
  static constexpr auto go_fields() {
    namespace json = base::json;
    using T = JobResult;
    return std::tuple{json::field("agentId", &T::agentId), json::field("operation", &T::operation),
                      json::field("status", &T::status), json::field("message", &T::message),
                      json::omitempty("requiresReboot", &T::requiresReboot)};
  }
};

// {agentId, operation, status, message[, requiresReboot]}.
base::json::Value encode(const JobResult& result);

// A job's result together with its error; the result stays meaningful
// when the job failed (requiresReboot with the restart-required error).
struct JobOutcome {
  JobResult result;
  base::Result<void> status;
};

// What tests replace.
struct JobSeams {
  installproxy::RunOptions proxy;
  HeartbeatTiming heartbeat;
  std::chrono::nanoseconds proxy_stop_wait = std::chrono::seconds(6);
  // Starts the job's concurrent tasks; base::netio::start_detached when empty.
  base::netio::ThreadStarter start_task;
};

// Runs the job. The error is empty exactly when the status is "installed"
// or "uninstalled". A null logger means the process's default one.
JobOutcome Run(const base::ContextPtr& ctx, JobRequest request, const base::Logger* log,
               const JobSeams& seams = {});

}  // namespace tavrin::agentjob
