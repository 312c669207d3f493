#pragma once
// The workflow engine: runs a runtime plan's published workflow step by
// step. Each step performs one action through its methods in order of
// preference (methodIndex, stable), each method a published lifecycle
// script run with its own time limit and retries; a failing step ends the
// run unless it may be passed over, and where the workflow allows it a
// failed step goes to platform-assisted recovery (sticky: once a step of a
// run went there, every later failed step does too).
//
// Time limits: a step's timeoutSeconds bounds the whole step and, when
// reached (or when the run is cancelled), ends the run whatever
// continueOnFailure says; a method's timeoutSeconds bounds each attempt and
// only fails that attempt.
//
// A run is sequential on the caller's thread; several runs in one process
// share nothing.

#include <string>
#include <string_view>

#include "internal/agentjob/runtime_plan.h"
#include "internal/agentjob/script_runner.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/log.h"

namespace tavrin::platformclient {
class Client;
}

namespace tavrin::agentjob {

// The operation of an action from the suffix of its key (".detect",
// ".start-session", ...); `fallback` when none matches.
std::string ActionOperation(std::string_view actionKey, std::string_view fallback);

// A plan's JSON as runtime-profile prints it; unknown keys are ignored.
// Errors are Go's decoding texts.
base::Result<RuntimeExecutionPlan> DecodeExecutionPlan(const platformclient::Value& v);

// Runs the plan's workflow with `request` (its ResultVars receive every
// script's results). `digest` receives the published sha256 of the last
// lifecycle script started. Errors: "lifecycle execution requires a
// published workflow", "published workflow %s has no executable steps",
// the step errors joined, "workflow action %s interrupted: %w" (marker of
// the context kept), or a script's restart-required error (marked
// ErrorKind::kRestartRequired), which ends the run at once.
base::Result<void> runWorkflowPlan(const base::ContextPtr& ctx, std::string_view proxyUrl,
                                   const base::Logger* log, RunRequest& request,
                                   const RuntimeExecutionPlan& plan, std::string* digest = nullptr);

// The profile entry: one operation of one Agent, never with recovery. The
// OS check runs for "install" and "upgrade". For "detect" (any case) the
// result {"status","path","version"} is written to `out` (standard output
// when -1) as one JSON line; STATUS must be "installed" or "not_installed"
// ("检测工作流没有返回有效的 STATUS 结果").
base::Result<void> RunRuntimePlan(const base::ContextPtr& ctx, std::string_view agentId,
                                  std::string_view operation, std::string_view proxyUrl,
                                  const base::Logger* log, const RuntimeExecutionPlan& plan,
                                  std::string* digest = nullptr, int out = 1);

// The job path: the runtime configuration for (agent, platform key, host
// OS, node and npm versions) from the cache, refreshed from the platform
// only for "install"; "load published runtime config: %w", "Agent
// 不支持当前系统", "published runtime config is empty", "published runtime
// config has no workflow for %s on platform %s".
base::Result<RuntimeExecutionPlan> resolveRuntimeWorkflowPlan(const base::ContextPtr& ctx,
                                                              const platformclient::Client& client,
                                                              std::string_view agentId,
                                                              std::string_view platformKey,
                                                              std::string_view operation);

}  // namespace tavrin::agentjob
