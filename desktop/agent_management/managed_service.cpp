/*
 * Starts, stops and lists Agent services through the task daemon, and runs an Agent app's
 * lifecycle operations as a child process. The daemon functions first get an endpoint from
 * ensure_task_daemon and then send their request to it; a start also polls until the service
 * leaves "starting" and opens its address. The child route builds a profile command, adds its
 * environment and directory, and waits for it to end. These calls block their thread, and a failed
 * step ends the action with an error.
 */
#include "desktop/agent_management/managed_service.h"

#include <filesystem>
#include <thread>

#include "desktop/agent_management/runtime_profile.h"
#include "desktop/agent_management/snapshot_store.h"
#include "desktop/daemon_client/agent_program.h"
#include "desktop/daemon_client/daemon_request.h"
#include "desktop/daemon_client/readiness.h"
#include "desktop/desktop_base/failure_text.h"
#include "desktop/desktop_shell/opener.h"
#include "internal/base/text.h"

namespace tavrin::agent_management {
namespace {

namespace dc = daemon_client;
namespace fs = std::filesystem;
using nlohmann::json;

// The shared form of a successful answer. The status is "installed" after a stop as well, because
// stopping a service does not remove the Agent. The snapshot is filled by position, so the order
// of these values must follow the fields of AgentSnapshot, with the log path last.
desktop_shell::BridgeResult runtime_answer(const std::string& agent_id, std::string message,
                                           std::optional<std::string> log_path) {
  desktop_shell::BridgeResult r;
  r.ok = true;
  r.done = true;
  r.message = std::move(message);
  r.snapshot = AgentSnapshot{agent_id,     "installed",  std::nullopt,
                             std::nullopt, std::nullopt, std::move(log_path)};
  return r;
}

bool is_regular_file(const std::string& path) {
  // The error_code form makes a path that cannot be examined count as no file instead of throwing.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_directory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

json agent_payload(const std::string& agent_id) { return json{{"agentId", agent_id}}; }

}  // namespace

json runtime_start_payload(const std::string& agent_id, const std::string& program,
                           const std::string& cache_path,
                           const std::optional<std::string>& working_directory) {
  // The cache path appears twice, as an argument of the launched program and as a field for the
  // daemon, and both must name the same file.
  json runtime = {
      {"agentId", agent_id},
      {"args",
       {"profile", "--agent", agent_id, "--operation", "launchApp", "--cache-file", cache_path}},
      {"program", program},
      {"runtimeCachePath", cache_path},
      {"urlPattern", kRuntimeUrlPattern},
      {"waitSeconds", kRuntimeWaitSeconds},
      {"workingDirectory", nullptr},
  };
  // A blank directory is treated like none, and the key is then still sent, with null.
  if (working_directory && !base::is_blank(*working_directory)) {
    runtime["workingDirectory"] = *working_directory;
  }
  return json{{"runtime", std::move(runtime)}};
}

// Runs before the daemon is involved, so a profile without a usable cache file fails without
// starting anything.
base::Result<std::string> managed_service_program(App& app, const CatalogAgentProfile& profile) {
  if (!profile.cachePath || base::is_blank(*profile.cachePath)) {
    return base::error(std::string(kRuntimeCacheUnavailable));
  }
  const std::string& cache_path = *profile.cachePath;
  // A relative path would depend on the working directory of whichever process opens it, so only
  // an absolute one is accepted.
  if (!fs::path(cache_path).is_absolute() || !is_regular_file(cache_path)) {
    return base::error("Agent runtime cache does not exist: " + cache_path);
  }
  return dc::helper_executable(app);
}

base::Result<desktop_shell::BridgeResult> start_managed_agent_service(
    App& app, const AgentActionRequest& request, const CatalogAgentProfile& profile) {
  const std::string& agent_id = request.agent;
  auto program = managed_service_program(app, profile);
  if (!program) return std::unexpected(program.error());
  // Valid only after managed_service_program has succeeded, since that call refuses a profile
  // without a cachePath.
  const std::string& cache_path = *profile.cachePath;
  auto endpoint = dc::ensure_task_daemon(app);
  if (!endpoint) return std::unexpected(endpoint.error());

  auto started = dc::task_daemon_call_raw(
      app, *endpoint, "runtime_start", std::nullopt,
      runtime_start_payload(agent_id, *program, cache_path, request.workingDirectory));
  if (!started) return std::unexpected(started.error());
  if (!started->runtime) return base::error(std::string(kNoRuntimeRecord));
  dc::DaemonRuntime record = std::move(*started->runtime);

  // A steady clock keeps changes of the system time from shortening or stretching the wait.
  const auto deadline = std::chrono::steady_clock::now() + kRuntimeStartDeadline;
  while (record.status == "starting") {
    // Leaves the record at "starting", so a timeout is reported by the check for "ready" below,
    // with that word in the message.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kRuntimePollInterval);
    auto status = dc::task_daemon_call_raw(app, *endpoint, "runtime_status", std::nullopt,
                                           agent_payload(agent_id));
    if (!status) return std::unexpected(status.error());
    if (!status->runtime) return base::error(std::string(kNoRuntimeStatus));
    record = std::move(*status->runtime);
  }

  const std::string name = desktop_base::agent_display_name(agent_id);
  if (record.status != "ready") {
    return base::error(name + " 服务未就绪（" + record.status + "），请查看应用启动日志");
  }
  // A service without an address still counts as started. If opening the address fails, the caller
  // gets that error although the service is already running.
  if (record.url) {
    if (auto opened = desktop_shell::open_external_url(app, *record.url); !opened) {
      return std::unexpected(opened.error());
    }
  }
  desktop_shell::BridgeResult answer = runtime_answer(agent_id, name + " 已启动", record.logPath);
  answer.launchUrl = record.url;
  return answer;
}

base::Result<desktop_shell::BridgeResult> stop_managed_agent_service(App& app,
                                                                     const std::string& agent_id) {
  auto endpoint = dc::ensure_task_daemon(app);
  if (!endpoint) return std::unexpected(endpoint.error());
  const std::string stopped = desktop_base::agent_display_name(agent_id) + " 已停止";
  auto answer = dc::task_daemon_call_raw(app, *endpoint, "runtime_stop", std::nullopt,
                                         agent_payload(agent_id));
  if (!answer) {
    // A runtime the daemon does not know is already stopped, so this is a success, only without a
    // log path. The case is recognised by the message text, so a change to the daemon's wording
    // would turn it into a failure.
    if (answer.error().message().find("Agent runtime not found") != std::string::npos) {
      return runtime_answer(agent_id, stopped, std::nullopt);
    }
    return std::unexpected(answer.error());
  }
  if (!answer->runtime) return base::error(std::string(kNoStoppedRecord));
  return runtime_answer(agent_id, stopped, answer->runtime->logPath);
}

base::Result<desktop_shell::BridgeResult> run_app_lifecycle_workflow(
    App& app, const AgentActionRequest& request, std::string_view operation,
    const CatalogAgentProfile& profile) {
  const std::string& agent_id = request.agent;
  auto run = profile_command(app, agent_id, operation, profile);
  if (!run) return std::unexpected(run.error());
  // The variable is set even when no version is known, then as "", so the workflow does not
  // inherit a value from this process.
  run->command.set_env.emplace_back("TAVRIN_AGENT_VERSION",
                                    installed_agent_version(app, agent_id).value_or(""));
  if (request.workingDirectory && !base::is_blank(*request.workingDirectory)) {
    // Checked before the run, so a missing directory gets its own text and not a general start
    // failure.
    if (!is_directory(*request.workingDirectory)) {
      return base::error(std::string(kWorkingDirectoryMissing));
    }
    run->command.cwd = *request.workingDirectory;
  }

  const std::string name = desktop_base::agent_display_name(agent_id);
  auto output = profile_command_output_with_timeout(std::move(run->command), run->document,
                                                    kAppWorkflowSeconds);
  // No output object means the run itself failed; a run that finished with a bad status is handled
  // next and explained by what it printed.
  if (!output) return base::error(name + "操作失败：" + output.error().message());
  if (!output->status.success()) {
    return base::error(name + "操作失败：" +
                       desktop_base::compact_error_detail(
                           desktop_base::combined_detail(output->out, output->err)));
  }

  // An operation that is none of the three below keeps this general wording.
  std::string verb = " 操作完成";
  if (operation == "launchApp") verb = " 已打开";
  if (operation == "restartApp") verb = " 已重启";
  if (operation == "stopApp") verb = " 已停止";
  return runtime_answer(agent_id, name + verb, std::nullopt);
}

base::Result<std::vector<dc::DaemonRuntime>> agent_runtime_list_blocking(App& app) {
  auto endpoint = dc::ensure_task_daemon(app);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto answer =
      dc::task_daemon_call_raw(app, *endpoint, "runtime_list", std::nullopt, std::nullopt);
  if (!answer) return std::unexpected(answer.error());
  // The list is a member of the answer, so it has to be moved explicitly to avoid a copy.
  return std::move(answer->runtimes);
}

}  // namespace tavrin::agent_management
