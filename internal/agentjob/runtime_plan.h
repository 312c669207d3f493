#pragma once
// Runtime plans: the published workflow of one lifecycle operation chosen
// from an Agent's runtime configuration, with everything a run of it
// needs (scripts, configuration files, the effective configuration).
// runtime-profile prints plans; the profile run reads them back.
//
// Pure functions; thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/platformclient/records.h"

namespace tavrin::agentjob {

namespace pc = platformclient;

struct RuntimeExecutionPlan {
  std::string runnerKind;                          // "workflow" for every plan built here
  pc::Raw capabilities;                            // left out when absent
  pc::Raw config;                                  // the effective configuration
  pc::Raw permissions;                             // left out when absent; never set here
  std::vector<pc::RuntimeConfigFile> configFiles;  // left out when empty
  std::vector<pc::RuntimeScript> scripts;          // left out when empty
  std::optional<pc::RuntimeWorkflow> workflow;     // left out when absent

  static constexpr std::string_view kGoName = "RuntimeExecutionPlan";
  static constexpr std::string_view kGoType = "platform.RuntimeExecutionPlan";
  static constexpr auto go_fields() {
    namespace json = base::json;
    using T = RuntimeExecutionPlan;
    return std::tuple{json::field("runnerKind", &T::runnerKind),
                      json::omitempty("capabilities", &T::capabilities),
                      json::field("config", &T::config),
                      json::omitempty("permissions", &T::permissions),
                      json::omitempty("configFiles", &T::configFiles),
                      json::omitempty("scripts", &T::scripts),
                      json::omitempty("workflow", &T::workflow)};
  }
};

// The plan's JSON object, keys in the order above.
pc::Value encode(const RuntimeExecutionPlan& plan);

// The workflow operation of a requested one (trimmed, lower-cased):
// launch/launchapp -> launchApp, start/startsession -> startSession,
// resume/resumesession -> resumeSession, stop/stopsession -> stopSession,
// stopapp -> stopApp, restart/restartsession -> restartSession,
// restartapp -> restartApp; detect, verify, install, upgrade, uninstall as
// they are. "" for anything else. With BareLifecycle::kApp, a bare "stop"
// and "restart" name the app's operations instead (stopApp, restartApp), as
// runtime-profile's --optional check reads them.
enum class BareLifecycle { kSession, kApp };
std::string CanonicalOperation(std::string_view operation,
                               BareLifecycle bare = BareLifecycle::kSession);

// The first workflow in published order whose operation is the canonical
// one, that is enabled, whose platform is the key (any case, trimmed) or
// the key's family ("macos" for "macos-...", "windows" for "windows-..."),
// and that lists the key's architecture ("arm64" for keys ending so, else
// "x64") when it lists sub-platforms. nullopt when none.
std::optional<RuntimeExecutionPlan> ExecutionPlanFromRuntimeWorkflow(
    std::string_view operation, std::string_view platform, const pc::RuntimeConfig& config);

// The plan for the configuration's own platform, with all its scripts and
// configuration files. No workflow: "published runtime profile has no
// workflow for <operation>".
base::Result<RuntimeExecutionPlan> RuntimePlanFromWorkflow(std::string_view operation,
                                                           const pc::RuntimeConfig& config);

}  // namespace tavrin::agentjob
