/*
 * Resolves a published runtime configuration to a plan and runs the plan's workflow step by step.
 * RunRuntimePlan checks its arguments and hands a RunRequest to runWorkflowPlan, which looks up
 * the action of each enabled step and passes it to run_action; there the methods are tried in
 * index order, with retries, until one succeeds. The RunRequest is shared by the whole run, so
 * results left by one script reach later ones and the final detect output. Contexts nest as run,
 * step and attempt. A failed action may go to AI recovery before its step counts as failed.
 */
#include "internal/agentjob/workflow.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "internal/agentjob/recovery.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/platform/wire_words.h"
#include "internal/platformclient/runtime_cache.h"
#include "internal/systemcompat/host_probe.h"
#include "internal/systemcompat/os_compat.h"

namespace tavrin::agentjob {

namespace pc = platformclient;
namespace json = base::json;

namespace {

using Clock = std::chrono::steady_clock;

// Falls back to the default logger for a null pointer. The result is a reference, so a logger
// passed in must outlive its use.
const base::Logger& logger_or_default(const base::Logger* log) {
  return log ? *log : base::default_logger();
}

// Releases a context when the scope ends.
struct Release {
  base::ContextPtr ctx;
  // Runs on each way out of the scope, early returns included. ctx is used without a check and
  // must not be null.
  ~Release() { ctx->cancel(); }
};

// Makes a child context that ends with its parent at the latest. 30 gives it a limit of 30
// seconds; 0 or a negative number means no limit of its own, but the child can still be cancelled,
// so callers treat both kinds alike.
base::ContextPtr limited(const base::ContextPtr& parent, std::int64_t seconds) {
  if (seconds > 0) return base::Context::with_timeout(parent, base::saturating_seconds(seconds));
  return base::Context::with_cancel(parent);
}

// Rounds down, so 2.9 seconds are logged as 2. The steady clock keeps the result right when the
// system time is changed during a script.
std::int64_t whole_seconds(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - since).count();
}

// Takes its cause from ctx->err(), so call it once the context is done; the callers here check
// done() first.
base::Error interrupted(const pc::RuntimeAction& action, const base::ContextPtr& ctx) {
  return base::wrap(ctx->err(), "workflow action " + action.actionKey + " interrupted");
}

// timedOut is read from the error's kind, so a passed deadline must already be part of err when
// this is called.
void logWorkflowMethodFailure(const base::Logger& log, Clock::time_point began,
                              const base::Error& err, bool willTryNext) {
  log.warn("workflow action method failed", {{"elapsedSeconds", whole_seconds(began)},
                                             {"timedOut", err.is(base::ErrorKind::kDeadline)},
                                             {"willTryNext", willTryNext},
                                             {"error", err}});
}

// Turns one workflow method into a plan of kind "script" that runRegisteredScript can run. A
// script that is not found or has no content is returned as an error, which run_action treats as a
// failure of that method and not of the whole action.
base::Result<RuntimeExecutionPlan> workflowMethodProfile(const pc::RuntimeActionMethod& method,
                                                         const RuntimeExecutionPlan& plan) {
  std::string id(base::trim_space(method.scriptId));
  const pc::RuntimeScript* found = nullptr;
  for (const auto& s : plan.scripts) {
    if (s.scriptId == id) {
      found = &s;
      break;
    }
  }
  if (!found)
    return base::error("script " + base::go_quote(id) + " is not published for this platform");
  if (found->content.empty()) return base::error("script " + base::go_quote(id) + " is incomplete");
  RuntimeExecutionPlan profile;
  profile.runnerKind = "script";
  // The script goes under the key "script", which is where the runner decodes it from.
  profile.config = pc::Value{{"script", pc::encode(*found)}};
  profile.scripts = plan.scripts;
  // The plan's configuration is handed on as permissions; the permission profiles for the script's
  // arguments are looked up there.
  profile.permissions = plan.config;
  return profile;
}

// How one step's action went.
struct ActionRun {
  base::Error error;      // empty on success
  bool ends_run = false;  // interrupted or restart required: no further step
};

// Runs one action through its methods and returns at the first success, which drops the errors of
// methods that failed before it. last_digest is overwritten by each attempt that reaches the
// runner, so after the call it belongs to the last one.
ActionRun run_action(const base::ContextPtr& step_ctx, std::string_view proxyUrl,
                     const base::Logger& log, RunRequest& request, const RuntimeExecutionPlan& plan,
                     const pc::RuntimeAction& action, std::string& last_digest) {
  const pc::RuntimeWorkflow& wf = *plan.workflow;
  std::vector<const pc::RuntimeActionMethod*> candidates;
  for (const auto& m : action.methods) {
    if (!m.enabled || base::is_blank(m.scriptId)) continue;
    bool published =
        std::any_of(plan.scripts.begin(), plan.scripts.end(),
                    [&](const pc::RuntimeScript& s) { return s.scriptId == m.scriptId; });
    if (published) candidates.push_back(&m);
  }
  // Methods with the same index keep their published order: indexes 2, 1, 1 run as the first 1,
  // the second 1, then 2.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](auto* a, auto* b) { return a->methodIndex < b->methodIndex; });
  // Having no usable method is an ordinary failure: ends_run stays false, so recovery or a later
  // step can still follow.
  if (candidates.empty()) {
    return {base::Error("workflow action " + action.actionKey + " has no method for platform " +
                        std::string(platform::kPlatformWord)),
            false};
  }
  const std::string operation = ActionOperation(action.actionKey, request.operation);
  // Kept so that the request can be put back after each script. Without that, recovery and later
  // actions would see the operation of a finished one, and ActionOperation's fallback would no
  // longer match the request.
  const std::string own_action_operation = request.actionOperation;
  std::vector<base::Error> method_errors;
  const auto count = static_cast<std::int64_t>(candidates.size());
  for (std::int64_t i = 0; i < count; ++i) {
    const pc::RuntimeActionMethod& method = *candidates[i];
    const bool willTryNext = i + 1 < count;
    base::Logger mlog = log.with({{"action", action.actionKey},
                                  {"operation", operation},
                                  {"methodId", method.methodId},
                                  {"scriptId", method.scriptId},
                                  {"methodIndex", method.methodIndex},
                                  {"methodNumber", i + 1},
                                  {"methodCount", count},
                                  {"timeoutSeconds", method.timeoutSeconds}});
    if (step_ctx->done()) return {interrupted(action, step_ctx), true};
    const auto began = Clock::now();
    auto profile = workflowMethodProfile(method, plan);
    // A count of -1 would give 0 attempts: the loop below would not run and the method would be
    // passed over without leaving an error.
    if (profile && method.retryCount < 0) {
      profile = base::error("workflow action method " + base::go_quote(method.methodId) +
                            " has an invalid retry count " + std::to_string(method.retryCount));
    }
    if (!profile) {
      logWorkflowMethodFailure(mlog, began, profile.error(), willTryNext);
      method_errors.push_back(profile.error());
      continue;
    }
    // retryCount counts the repeats after the first attempt, so 2 means up to 3 attempts.
    const std::int64_t attempts = method.retryCount + 1;
    for (std::int64_t attempt = 1; attempt <= attempts; ++attempt) {
      // Checked again for each attempt, because the step's time can run out while an earlier
      // attempt is being retried.
      if (step_ctx->done()) return {interrupted(action, step_ctx), true};
      // A child of the step's context: a method limit of 600 seconds inside a step with 60 left
      // still ends after 60.
      base::ContextPtr attempt_ctx = limited(step_ctx, method.timeoutSeconds);
      mlog.info("workflow action method started",
                {{"attempt", attempt}, {"attemptCount", attempts}});
      // The proxy is passed on when both the workflow and the method ask for it; otherwise the
      // runner gets an empty string.
      std::string proxy =
          wf.requiresProxy && method.useProxy ? std::string(base::trim_space(proxyUrl)) : "";
      base::Error err;
      if (profile->runnerKind == "script") {
        request.actionOperation = operation;
        std::string digest;
        auto ran = runRegisteredScript(attempt_ctx, proxy, &mlog, request, *profile, &digest);
        request.actionOperation = own_action_operation;
        last_digest = digest;
        if (!ran) err = ran.error();
      } else {
        err = base::Error("workflow action method resolved unsupported runner " +
                          base::go_quote(profile->runnerKind));
      }
      // Both values must be read before cancel(), which ends the context itself and would make a
      // finished attempt look as if it had been cut off.
      const bool attempt_ended = attempt_ctx->done();
      const base::Error attempt_err = attempt_ctx->err();
      attempt_ctx->cancel();
      // Tested before the step's context, so that a restart request is not reported as an
      // interruption when the step's time runs out at the same moment.
      if (err.is(base::ErrorKind::kRestartRequired)) return {err, true};
      // The user ended the Agent in its terminal: no retry, no other method.
      if (isInterruptedSessionScript(err)) {
        logWorkflowMethodFailure(mlog, began, err, false);
        return {base::wrap(err, "workflow action " + action.actionKey + " failed"), true};
      }
      // Comes before the test for success: once the step has ended, even a script that finished
      // without an error is reported as interrupted.
      if (step_ctx->done()) {
        mlog.warn("workflow action method interrupted",
                  {{"elapsedSeconds", whole_seconds(began)},
                   {"timedOut", step_ctx->err().is(base::ErrorKind::kDeadline)}});
        return {interrupted(action, step_ctx), true};
      }
      // Adds the reason the attempt ended, such as its deadline, to the script's own error, so
      // that the log can show timedOut. A script that succeeded just as its time ran out has no
      // error and stays a success.
      if (!err.message().empty() && attempt_ended) {
        err = base::join(std::vector<base::Error>{err, attempt_err});
      }
      if (err.message().empty()) {
        mlog.info("workflow action method completed", {{"elapsedSeconds", whole_seconds(began)}});
        return {};
      }
      // Errors of earlier attempts go to the log alone; the error of the last attempt is what gets
      // collected for the method.
      if (attempt < attempts) {
        mlog.warn("workflow action method retrying",
                  {{"timedOut", err.is(base::ErrorKind::kDeadline)}, {"error", err}});
        continue;
      }
      logWorkflowMethodFailure(mlog, began, err, willTryNext);
      method_errors.push_back(err);
    }
  }
  if (step_ctx->done()) return {interrupted(action, step_ctx), true};
  // Reached when no method succeeded. The action's error joins one entry per failed method, in the
  // order they were tried.
  return {base::wrap(base::join(method_errors), "workflow action " + action.actionKey + " failed"),
          false};
}

}  // namespace

// Takes the operation from the end of an action key: "demo.install" gives "install". A key without
// a known ending, or one that is just "install" with nothing before it, gives the fallback.
std::string ActionOperation(std::string_view actionKey, std::string_view fallback) {
  static constexpr std::string_view kSuffixes[] = {
      "prepare-node", "detect",          "install",     "upgrade",       "uninstall",
      "launch-app",   "stop-app",        "restart-app", "start-session", "resume-session",
      "stop-session", "restart-session", "verify"};
  for (auto s : kSuffixes) {
    // The dot keeps longer words apart: "demo.restart-session" also ends in "start-session", but
    // an "e" stands before that, so the search goes on to "restart-session". The size test comes
    // first, so the index of the character before the suffix cannot wrap below zero.
    if (actionKey.size() > s.size() && actionKey.ends_with(s) &&
        actionKey[actionKey.size() - s.size() - 1] == '.') {
      return std::string(s);
    }
  }
  return std::string(fallback);
}

base::Result<RuntimeExecutionPlan> DecodeExecutionPlan(const pc::Value& v) {
  return json::read_record<RuntimeExecutionPlan>(v);
}

// Runs the enabled steps in their published order. A failed step ends the run unless it has
// continueOnFailure, and even then its error is part of the final result: the steps after it run,
// but the run as a whole still fails.
base::Result<void> runWorkflowPlan(const base::ContextPtr& ctx, std::string_view proxyUrl,
                                   const base::Logger* logger, RunRequest& request,
                                   const RuntimeExecutionPlan& plan, std::string* digest) {
  const base::Logger& log = logger_or_default(logger);
  if (plan.runnerKind != "workflow" || !plan.workflow) {
    return base::error("lifecycle execution requires a published workflow");
  }
  const pc::RuntimeWorkflow& wf = *plan.workflow;
  if (wf.steps.empty()) {
    return base::error("published workflow " + wf.operation + " has no executable steps");
  }
  std::map<std::string, const pc::RuntimeAction*> actions;
  // Points into plan.workflow, which must stay unchanged during the run. If two actions share an
  // id, the later one is used.
  for (const auto& a : wf.actions) actions[a.actionId] = &a;

  std::vector<base::Error> step_errors;
  std::string last_digest;
  bool recovery_used = false;
  // Hands out the last digest on success and failure alike. The checks above return without it, so
  // *digest is left as it was when the plan is refused.
  auto finish = [&](base::Result<void> r) {
    if (digest) *digest = last_digest;
    return r;
  };
  for (const auto& step : wf.steps) {
    if (!step.enabled) continue;
    // Created anew for each step and cancelled when the iteration is left, so one step's limit
    // does not run on into the next.
    Release step_ctx{limited(ctx, step.timeoutSeconds)};
    auto found = actions.find(step.actionId);
    base::Error step_err;
    // A missing or disabled action counts as a failed step and follows continueOnFailure; it does
    // not go to AI recovery.
    if (found == actions.end() || !found->second->enabled) {
      step_err = base::Error("workflow action " + step.actionId + " is unavailable");
    } else {
      const pc::RuntimeAction& action = *found->second;
      ActionRun ran = run_action(step_ctx.ctx, proxyUrl, log, request, plan, action, last_digest);
      // An interruption, a restart request or a session ended by the user passes over both
      // recovery and continueOnFailure.
      if (ran.ends_run) return finish(base::error(ran.error));
      step_err = ran.error;
      // Once recovery has been called for one step, later failures go to it too, even for steps
      // without aiEnabled. If step 1 has it and fails, a failure in step 3 is also sent there.
      if (!step_err.message().empty() && (step.aiEnabled || recovery_used)) {
        recovery_used = true;
        // Runs under the step's context, so recovery shares whatever time the failed action has
        // left.
        RecoveryOutcome rec = runAIActionRecovery(step_ctx.ctx, proxyUrl, plan.config, step_err,
                                                  request, action, plan.scripts, nullptr, &log);
        // An empty error from recovery turns the step into a success. If recovery was not
        // attempted, the action's own error stands.
        if (rec.attempted) step_err = rec.error;
      }
    }
    if (step_err.message().empty()) continue;
    step_errors.push_back(step_err);
    if (!step.continueOnFailure) return finish(base::error(base::join(step_errors)));
  }
  if (step_errors.empty()) return finish({});
  return finish(base::error(base::join(step_errors)));
}

// Entry point that runs a plan for one Agent. For the operation "detect" it also writes the result
// as JSON to the descriptor out; other operations write nothing there.
base::Result<void> RunRuntimePlan(const base::ContextPtr& ctx, std::string_view agentId,
                                  std::string_view operation, std::string_view proxyUrl,
                                  const base::Logger* logger, const RuntimeExecutionPlan& plan,
                                  std::string* digest, int out) {
  const base::Logger& log = logger_or_default(logger);
  const std::string op(base::trim_space(operation));
  if (base::is_blank(agentId) || op.empty()) {
    return base::error("Agent ID and operation are required");
  }
  if (plan.runnerKind != "workflow" || !plan.workflow) {
    return base::error("lifecycle execution requires a published workflow");
  }
  // The host is checked before a script can change anything, and just for the operations that put
  // software on it. A plan without a configuration is checked with an empty string.
  if (op == "install" || op == "upgrade") {
    std::string config = plan.config ? json::marshal(*plan.config) : "";
    if (auto c = systemcompat::CheckCurrent(config); !c) return c;
  }
  RunRequest request;
  request.agentId = std::string(agentId);
  request.operation = op;
  if (auto r = runWorkflowPlan(ctx, proxyUrl, &log, request, plan, digest); !r) return r;
  if (base::unicode_lower(op) != "detect") return {};

  // Looking up a missing key yields an empty string, so a workflow that set no STATUS fails the
  // check below like one that set a wrong value.
  std::string status(base::trim_space(request.ResultVars["STATUS"]));
  if (status != "installed" && status != "not_installed") {
    return base::error("检测工作流没有返回有效的 STATUS 结果");
  }
  pc::Value result = pc::Value::object();
  result["status"] = status;
  // Unlike STATUS, the path and the version are not checked; a detection without them is still
  // valid.
  json::set_omitempty(result, "path",
                      std::string(base::trim_space(request.ResultVars["COMMAND_PATH"])));
  json::set_omitempty(result, "version",
                      std::string(base::trim_space(request.ResultVars["VERSION"])));
  // A failed write is returned as an error although the workflow succeeded, because the caller
  // would otherwise be left without a result.
  if (auto w = base::write_all(out, json::marshal_line(result)); !w) {
    return base::error(base::wrap(w.error(), "encode detection result"));
  }
  return {};
}

// Describes this host to the platform, loads the matching configuration and picks the workflow for
// the operation. The plan it returns also carries the scripts that runWorkflowPlan needs.
base::Result<RuntimeExecutionPlan> resolveRuntimeWorkflowPlan(const base::ContextPtr& ctx,
                                                              const pc::Client& client,
                                                              std::string_view agentId,
                                                              std::string_view platformKey,
                                                              std::string_view operation) {
  auto os = systemcompat::CurrentOSVersion();
  auto host = systemcompat::InspectRuntimeVersions(ctx);
  pc::RuntimeConfigRequest req;
  req.agentId = std::string(agentId);
  req.platform = std::string(platformKey);
  // An unknown system version is sent as an empty string and does not stop the request.
  req.osVersion = os ? *os : "";
  req.arch = std::string(platform::kGoarchWord);
  req.versions = {host.node.version, host.npm.version};
  // Asks for a refresh on install, also when written as " Install "; other operations leave the
  // flag false.
  req.refresh = base::equal_fold(base::trim_space(operation), "install");
  auto config = pc::GetRuntimeConfigCached(client, ctx, req);
  if (!config) return base::error(base::wrap(config.error(), "load published runtime config"));
  // Tested before the configuration is looked at, so an unsupported system gets its own message
  // and not the one for an empty configuration.
  if (!config->supported) return base::error("Agent 不支持当前系统");
  if (!config->effectiveConfig || config->effectiveConfig->is_null()) {
    return base::error("published runtime config is empty");
  }
  auto plan = ExecutionPlanFromRuntimeWorkflow(operation, platformKey, *config);
  if (!plan) {
    return base::error("published runtime config has no workflow for " + std::string(operation) +
                       " on platform " + std::string(platformKey));
  }
  plan->configFiles = config->configFiles;
  // run_action accepts a method if its script is in this list; with an empty list it would find no
  // method for any action.
  plan->scripts = config->scripts;
  return std::move(*plan);
}

}  // namespace tavrin::agentjob
