#pragma once
// Small builders for the workflow and script runner tests: published
// scripts with their true digest, methods, actions, steps and plans.

#include <string>
#include <vector>

#include "internal/agentjob/runtime_plan.h"
#include "internal/base/crypto.h"
#include "internal/base/log.h"

namespace tavrin::agentjob::test {

namespace pc = platformclient;

inline pc::RuntimeScript shell_script(std::string id, std::string content) {
  pc::RuntimeScript s;
  s.scriptId = std::move(id);
  s.platforms = {"macos"};
  s.interpreter = "shell";
  s.content = std::move(content);
  s.sha256 = base::sha256_hex(s.content);
  return s;
}

inline RuntimeExecutionPlan script_profile(const pc::RuntimeScript& s,
                                           pc::Raw permissions = std::nullopt) {
  RuntimeExecutionPlan p;
  p.runnerKind = "script";
  p.config = pc::Value{{"script", pc::encode(s)}};
  p.permissions = std::move(permissions);
  return p;
}

inline pc::RuntimeActionMethod method(std::string id, std::int64_t index, std::string script,
                                      std::int64_t retries = 0, std::int64_t timeout = 0) {
  pc::RuntimeActionMethod m;
  m.methodId = std::move(id);
  m.methodIndex = index;
  m.scriptId = std::move(script);
  m.retryCount = retries;
  m.timeoutSeconds = timeout;
  m.enabled = true;
  return m;
}

inline pc::RuntimeAction action(std::string id, std::string key,
                                std::vector<pc::RuntimeActionMethod> methods) {
  pc::RuntimeAction a;
  a.actionId = std::move(id);
  a.actionKey = std::move(key);
  a.enabled = true;
  a.methods = std::move(methods);
  return a;
}

inline pc::RuntimeWorkflowStep step(std::string action, bool continue_on_failure = false,
                                    bool ai = false, std::int64_t timeout = 0) {
  pc::RuntimeWorkflowStep s;
  s.stepId = "step-" + action;
  s.actionId = std::move(action);
  s.continueOnFailure = continue_on_failure;
  s.aiEnabled = ai;
  s.timeoutSeconds = timeout;
  s.enabled = true;
  return s;
}

inline RuntimeExecutionPlan workflow_plan(std::string operation,
                                          std::vector<pc::RuntimeAction> actions,
                                          std::vector<pc::RuntimeWorkflowStep> steps,
                                          std::vector<pc::RuntimeScript> scripts) {
  RuntimeExecutionPlan p;
  p.runnerKind = "workflow";
  p.config = pc::Value::object();
  pc::RuntimeWorkflow w;
  w.operation = std::move(operation);
  w.platform = "macos";
  w.enabled = true;
  w.actions = std::move(actions);
  w.steps = std::move(steps);
  p.workflow = std::move(w);
  p.scripts = std::move(scripts);
  return p;
}

// The records a capture handler kept whose message is `msg`.
inline std::vector<base::Record> records_named(const base::CaptureHandler& h,
                                               std::string_view msg) {
  std::vector<base::Record> out;
  for (auto& r : h.records()) {
    if (r.message == msg) out.push_back(r);
  }
  return out;
}

inline std::string attr(const base::Record& r, std::string_view key) {
  std::string out;
  for (const auto& a : r.attrs) {
    if (a.key != key) continue;
    if (auto* s = std::get_if<std::string>(&a.value)) out = *s;
    if (auto* b = std::get_if<bool>(&a.value)) out = *b ? "true" : "false";
    if (auto* i = std::get_if<std::int64_t>(&a.value)) out = std::to_string(*i);
  }
  return out;
}

}  // namespace tavrin::agentjob::test
