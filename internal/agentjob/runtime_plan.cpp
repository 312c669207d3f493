#include "internal/agentjob/runtime_plan.h"

#include <utility>

#include "internal/base/text.h"

namespace tavrin::agentjob {

namespace {

bool platform_matches(std::string_view workflow_platform, std::string_view key) {
  std::string wp = base::unicode_lower(base::trim_space(workflow_platform));
  std::string k = base::unicode_lower(base::trim_space(key));
  if (wp == k) return true;
  return (wp == "windows" && k.starts_with("windows-")) ||
         (wp == "macos" && k.starts_with("macos-"));
}

bool lists_architecture(const std::vector<std::string>& sub_platforms, std::string_view key) {
  if (sub_platforms.empty()) return true;
  std::string want = base::unicode_lower(key).ends_with("arm64") ? "arm64" : "x64";
  for (const auto& s : sub_platforms) {
    if (base::equal_fold(s, want)) return true;
  }
  return false;
}

}  // namespace

pc::Value encode(const RuntimeExecutionPlan& plan) { return base::json::to_value(plan); }

std::string CanonicalOperation(std::string_view operation, BareLifecycle bare) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"launch", "launchApp"},
      {"launchapp", "launchApp"},
      {"start", "startSession"},
      {"startsession", "startSession"},
      {"resume", "resumeSession"},
      {"resumesession", "resumeSession"},
      {"stop", "stopSession"},
      {"stopsession", "stopSession"},
      {"stopapp", "stopApp"},
      {"restart", "restartSession"},
      {"restartsession", "restartSession"},
      {"restartapp", "restartApp"},
      {"detect", "detect"},
      {"verify", "verify"},
      {"install", "install"},
      {"upgrade", "upgrade"},
      {"uninstall", "uninstall"},
  };
  std::string key = base::unicode_lower(base::trim_space(operation));
  if (bare == BareLifecycle::kApp) {
    if (key == "stop") return "stopApp";
    if (key == "restart") return "restartApp";
  }
  for (const auto& [word, canonical] : kTable) {
    if (word == key) return std::string(canonical);
  }
  return {};
}

std::optional<RuntimeExecutionPlan> ExecutionPlanFromRuntimeWorkflow(
    std::string_view operation, std::string_view platform, const pc::RuntimeConfig& config) {
  std::string canonical = CanonicalOperation(operation);
  if (canonical.empty()) return std::nullopt;
  for (const auto& w : config.workflows) {
    if (w.operation != canonical || !w.enabled) continue;
    if (!platform_matches(w.platform, platform) || !lists_architecture(w.subPlatforms, platform)) {
      continue;
    }
    RuntimeExecutionPlan plan;
    plan.runnerKind = "workflow";
    plan.capabilities = config.capabilities;
    plan.config = config.effectiveConfig;
    plan.workflow = w;
    return plan;
  }
  return std::nullopt;
}

base::Result<RuntimeExecutionPlan> RuntimePlanFromWorkflow(std::string_view operation,
                                                           const pc::RuntimeConfig& config) {
  auto plan = ExecutionPlanFromRuntimeWorkflow(operation, config.platform, config);
  if (!plan) {
    return base::error("published runtime profile has no workflow for " + std::string(operation));
  }
  plan->configFiles = config.configFiles;
  plan->scripts = config.scripts;
  return std::move(*plan);
}

}  // namespace tavrin::agentjob
