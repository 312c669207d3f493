#pragma once
// Platform-assisted recovery of a failed workflow step: the failure goes to
// the platform, which answers with recovery scripts; their results go back
// turn after turn until the platform declares the step recovered
// ("completed") or failed. Every text sent back is redacted and cut.
//
// Runs on the engine's thread, one request or script at a time. There is no
// turn limit of its own: the step's context ends a long conversation.

#include <string>
#include <string_view>
#include <vector>

#include "internal/agentjob/script_runner.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/log.h"
#include "internal/platformclient/records.h"

namespace tavrin::agentjob {

inline constexpr std::size_t kMaxRecoverySteps = 12;

struct RecoveryOutcome {
  bool attempted = false;
  base::Error error;  // empty when recovered; the action error when not attempted
};

// Attempted only when the action's aiEnabled is set and the request has an
// access token, device id and API address. The conversation's errors are
// joined onto the action error: "AI action fallback start failed: %w",
// "AI action plan invalid: %w", "submit AI action result failed: %w", the
// execution errors, and a failed answer's summary.
RecoveryOutcome runAIActionRecovery(const base::ContextPtr& ctx, std::string_view proxyUrl,
                                    const platformclient::Raw& runtimeConfig,
                                    const base::Error& actionError, const RunRequest& request,
                                    const platformclient::RuntimeAction& action,
                                    const std::vector<platformclient::RuntimeScript>& scripts,
                                    const platformclient::Value& failures, const base::Logger* log);

// One recovery plan's steps, run in order until one fails. Records are
// {interpreter, script (redacted, 12000), ok[, error (redacted, 8000)]}.
// Refusals: "AI 安装方案执行器不受支持" (schema, runner or step count),
// "AI 脚本解释器未注册: %s", "AI 脚本为空或过大".
struct RecoveryExecution {
  platformclient::Value steps = platformclient::Value::array();
  base::Error error;
};
RecoveryExecution executeAIRecoveryPlan(const base::ContextPtr& ctx, std::string_view proxyUrl,
                                        const base::Logger* log, const RunRequest& request,
                                        const platformclient::Value& plan);

}  // namespace tavrin::agentjob
