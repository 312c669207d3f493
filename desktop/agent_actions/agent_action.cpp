/*
 * Carries out one action on an Agent and answers with a result the window can show. Detection runs
 * the profile's command here and stores a snapshot; install, upgrade and uninstall are handed to
 * the task daemon. Start, stop and restart choose between a session, a managed service and a
 * lifecycle workflow by the capabilities in the merged profile. Requests enter through
 * agent_action_blocking, which passes them to agent_action_inner and records a diagnostic when the
 * outcome is a failure. A step that cannot go on returns its error at once, so the order of the
 * checks decides which message the user gets.
 */
#include "desktop/agent_actions/agent_action.h"

#include <filesystem>

#include "desktop/agent_management/agent_status.h"
#include "desktop/agent_management/catalog.h"
#include "desktop/agent_management/detection.h"
#include "desktop/agent_management/managed_service.h"
#include "desktop/agent_management/runtime_profile.h"
#include "desktop/agent_management/snapshot_store.h"
#include "desktop/daemon_client/daemon_request.h"
#include "desktop/daemon_client/readiness.h"
#include "desktop/daemon_client/task_result.h"
#include "desktop/desktop_base/failure_text.h"
#include "desktop/desktop_shell/diagnostics.h"
#include "desktop/terminal_sessions/session_start.h"
#include "desktop/terminal_sessions/session_store.h"
#include "internal/base/text.h"

namespace tavrin::agent_actions {
namespace {

namespace am = agent_management;
namespace dc = daemon_client;
namespace ts = terminal_sessions;
using Answer = base::Result<desktop_shell::BridgeResult>;

// A blank string counts as not given, so an optional field sent as " " changes nothing.
bool given(const std::optional<std::string>& text) { return text && !base::is_blank(*text); }

// The catalog profile, merged for `operation`.
base::Result<am::CatalogAgentProfile> merged_profile(App& app,
                                                     const am::AgentActionRequest& request,
                                                     const am::CatalogAgentProfile& catalog,
                                                     std::string_view operation) {
  return am::server_runtime_profile(app, request, catalog, operation);
}

// Has two ways to fail: an error when the command could not be prepared or gave no output, and an
// answer with `ok` false when it ran but ended unsuccessfully. The second still updates the
// snapshot.
Answer detect(App& app, const am::AgentActionRequest& request) {
  auto catalog = am::server_agent_profile(app, request.platformApiUrl, request.agent);
  if (!catalog) return std::unexpected(catalog.error());
  auto profile = merged_profile(app, request, catalog->second, "detect");
  if (!profile) return std::unexpected(profile.error());
  auto run = am::profile_command(app, request.agent, "detect", *profile);
  if (!run) return std::unexpected(run.error());
  if (given(request.workingDirectory)) {
    // The error_code overload makes an unreadable path count as missing instead of throwing.
    std::error_code ec;
    if (!std::filesystem::is_directory(*request.workingDirectory, ec)) {
      return base::error(std::string(am::kWorkingDirectoryMissing));
    }
    run->command.cwd = *request.workingDirectory;
  }
  if (given(request.permissionProfile)) {
    run->command.set_env.emplace_back("TAVRIN_PERMISSION_PROFILE", *request.permissionProfile);
  }
  if (given(request.sessionName)) {
    run->command.set_env.emplace_back("TAVRIN_SESSION_NAME", *request.sessionName);
  }

  const std::string name = desktop_base::agent_display_name(request.agent);
  auto output = am::profile_command_output_with_timeout(std::move(run->command), run->document,
                                                        kDetectActionSeconds);
  if (!output) return base::error(name + "检测失败：" + output.error().message());
  const std::string detail =
      desktop_base::compact_error_detail(desktop_base::combined_detail(output->out, output->err));
  desktop_base::AgentSnapshot snapshot = am::detection_snapshot(request.agent, *output);
  // Stored before the answer is built and whatever the exit status was, so a failed detection also
  // replaces what is known of the Agent. The list takes a copy, which leaves `snapshot` free to be
  // moved into the answer below.
  am::commit_agent_snapshots(app, {snapshot});

  desktop_shell::BridgeResult answer;
  // `done` is true even on failure, since detection has finished by now; `ok` alone tells how it
  // went.
  answer.ok = output->status.success();
  answer.done = true;
  answer.message = answer.ok
                       ? name + "检测完成"
                       : name + "检测失败：" + std::string(desktop_base::failure_summary(detail));
  answer.snapshot = std::move(snapshot);
  return answer;
}

// The work itself is the daemon's: this makes sure one is running, submits the request and turns
// the task record it returns into the answer.
Answer submit(App& app, const am::AgentActionRequest& request) {
  auto endpoint = dc::ensure_task_daemon(app);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto answer =
      dc::task_daemon_call_raw(app, *endpoint, "submit", std::nullopt, install_payload(request));
  if (!answer) return std::unexpected(answer.error());
  if (!answer->task) return base::error(std::string(kNoTaskRecord));
  return dc::daemon_task_result(app, *answer->task);
}

// Tries the kinds of Agent in a fixed order: session, managed service, then the launchApp
// workflow. The latter two also need the Agent to be installed.
Answer start(App& app, const am::AgentActionRequest& request) {
  auto catalog = am::server_agent_profile(app, request.platformApiUrl, request.agent);
  if (!catalog) return std::unexpected(catalog.error());
  auto detection = merged_profile(app, request, catalog->second, "detect");
  if (!detection) return std::unexpected(detection.error());
  // Decided on the detect profile, before the launch profile is asked for, so an Agent run in
  // sessions needs no launchApp profile.
  if (am::is_session_managed(detection->capabilities)) {
    return ts::start_session(app, *ts::session_store(app), request);
  }
  auto launch = merged_profile(app, request, catalog->second, "launchApp");
  if (!launch) return std::unexpected(launch.error());
  // The profile is merged per operation, so launchApp can bring a capability that detect did not
  // show; such an Agent is refused here rather than launched outside a session.
  if (am::has_session_management(launch->capabilities)) {
    return base::error(std::string(kStartNeedsSession));
  }
  // Merged over an empty base for the Agent instead of its catalog profile; the result serves the
  // installation check and nothing else.
  auto installed_profile =
      merged_profile(app, request, am::empty_runtime_profile_base(request.agent), "detect");
  if (!installed_profile) return std::unexpected(installed_profile.error());
  if (auto installed = am::ensure_agent_installed(app, request.agent, *installed_profile);
      !installed) {
    return std::unexpected(installed.error());
  }
  if (am::has_managed_service(launch->capabilities)) {
    return am::start_managed_agent_service(app, request, *launch);
  }
  return am::run_app_lifecycle_workflow(app, request, "launchApp", *launch);
}

// Whether a session of the Agent is running, starting or reconnecting.
base::Result<bool> has_live_session(App& app, const std::string& agent_id) {
  // The result of the load is dropped, so after a failed load the answer rests on the records the
  // store already has.
  auto store = ts::session_store(app);
  (void)ts::load_sessions_if_needed(app, *store);
  auto state = store->lock();
  if (!state) return std::unexpected(state.error());
  // Several sessions may belong to one Agent; the first live one settles it, and records with
  // other status values are passed over.
  for (const auto& [id, record] : (*state)->records) {
    if (record.agentId != agent_id) continue;
    if (record.status == "running" || record.status == "starting" ||
        record.status == "reconnecting") {
      return true;
    }
  }
  return false;
}

// Refuses while a session of the Agent is live, and also for an Agent managed through sessions;
// what remains is a managed service or a workflow.
Answer stop_or_restart(App& app, const am::AgentActionRequest& request, bool restart) {
  // Comes before the catalog and profile requests, so a live session is reported even when those
  // would fail.
  auto live = has_live_session(app, request.agent);
  if (!live) return std::unexpected(live.error());
  if (*live) return base::error(std::string(kStopLiveSession));
  auto catalog = am::server_agent_profile(app, request.platformApiUrl, request.agent);
  if (!catalog) return std::unexpected(catalog.error());
  auto detection = merged_profile(app, request, catalog->second, "detect");
  if (!detection) return std::unexpected(detection.error());
  if (am::is_session_managed(detection->capabilities)) {
    return base::error(std::string(kStopSessionAgent));
  }
  if (am::has_managed_service(detection->capabilities)) {
    // A plain stop needs no profile beyond the detect one, so it goes ahead without the restart
    // checks.
    if (!restart) return am::stop_managed_agent_service(app, request.agent);
    // Everything the new start needs comes first: a service whose restart
    // cannot go on is left running.
    auto profile = merged_profile(app, request, catalog->second, "restartApp");
    if (!profile) return std::unexpected(profile.error());
    if (auto ready = am::managed_service_program(app, *profile); !ready) {
      return std::unexpected(ready.error());
    }
    // Past this point the old service is down: if the start then fails, its error is returned and
    // the service stays stopped.
    if (auto stopped = am::stop_managed_agent_service(app, request.agent); !stopped) return stopped;
    return am::start_managed_agent_service(app, request, *profile);
  }
  // One word picks both the profile and the workflow step, so the two cannot differ: "restartApp"
  // for a restart, "stopApp" otherwise.
  const std::string_view operation = restart ? "restartApp" : "stopApp";
  auto profile = merged_profile(app, request, catalog->second, operation);
  if (!profile) return std::unexpected(profile.error());
  return am::run_app_lifecycle_workflow(app, request, operation, *profile);
}

void record(const App& app, const am::AgentActionRequest& request, std::string_view error_class,
            std::string_view stage, std::string_view message, std::string_view detail) {
  desktop_shell::record_native_diagnostic_context(
      app, request.agent, "", am::action_word(request.action), error_class, stage, message, detail);
}

}  // namespace

// Optional fields that are absent become empty strings, so the daemon finds the same seven keys in
// each payload.
nlohmann::json install_payload(const am::AgentActionRequest& request) {
  return nlohmann::json{{"apiUrl", request.platformApiUrl},
                        {"agentId", request.agent},
                        {"operation", am::action_word(request.action)},
                        {"accessToken", request.accessToken.value_or("")},
                        {"accountId", request.accountId.value_or("")},
                        {"deviceId", request.deviceId.value_or("")},
                        {"removeUserData", request.removeUserData}};
}

Answer agent_action_inner(App& app, const am::AgentActionRequest& request) {
  switch (request.action) {
    case am::AgentAction::kDetect:
    case am::AgentAction::kInstall:
    case am::AgentAction::kUpgrade:
    case am::AgentAction::kUninstall:
      // Checked for these four actions alone; start, stop and restart go on with a blank address
      // and leave the outcome to the calls they make.
      if (base::is_blank(request.platformApiUrl)) {
        return base::error(std::string(am::kInstallServiceUnavailable));
      }
      if (request.action == am::AgentAction::kDetect) return detect(app, request);
      return submit(app, request);
    case am::AgentAction::kStart:
      return start(app, request);
    case am::AgentAction::kStop:
      return stop_or_restart(app, request, false);
    case am::AgentAction::kRestart:
      return stop_or_restart(app, request, true);
  }
  // Reached when the action holds a value outside the cases above, which a cast could produce.
  return base::error(std::string(am::kInstallServiceUnavailable));
}

Answer agent_action_blocking(App& app, const am::AgentActionRequest& request) {
  Answer answer = agent_action_inner(app, request);
  const std::string_view word = am::action_word(request.action);
  // Errors and answers with `ok` false are both recorded under the same class, with different
  // messages; the answer itself is returned unchanged.
  if (!answer) {
    record(app, request, "agent_action_failed", word, "Agent 操作失败", answer.error().message());
  } else if (!answer->ok) {
    record(app, request, "agent_action_failed", word, "Agent 操作未成功", answer->message);
  }
  return answer;
}

// For an action that ended without an answer: the stage is "dispatch" in place of the action's
// word, which sets it apart from failures the action reported itself.
void record_agent_action_crash(const App& app, const am::AgentActionRequest& request,
                               const std::string& text) {
  record(app, request, "agent_action_task_failed", "dispatch", "Agent 操作任务未完成", text);
}

}  // namespace tavrin::agent_actions
