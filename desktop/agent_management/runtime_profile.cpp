/*
 * Resolves what an Agent does for one operation and prepares and runs the child that does it.
 * server_runtime_profile asks the agent program for an answer, checks it and merges it into a copy
 * of the catalog profile. profile_command turns such a merged profile into an unstarted command
 * plus its input document, and profile_command_output_with_timeout runs that pair. The steps are
 * separate so that a caller can add a directory or environment variables before the run. No state
 * is kept between them.
 */
#include "desktop/agent_management/runtime_profile.h"

#include <cstdlib>
#include <exception>

#include "desktop/agent_management/snapshot_store.h"
#include "desktop/daemon_client/agent_program.h"
#include "desktop/daemon_client/child_exchange.h"
#include "desktop/desktop_base/failure_text.h"
#include "desktop/desktop_shell/app_config.h"
#include "desktop/desktop_shell/host_info.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/platform/wire_words.h"

namespace tavrin::agent_management {
namespace {

namespace dc = daemon_client;

constexpr std::string_view kFetchFailed = "获取 Agent 运行配置失败：";

}  // namespace

base::Result<RuntimeProfile> read_runtime_profile(std::string_view out) {
  return base::strict::read<RuntimeProfile>(out);
}

// The fields are replaced as a set so that catalog values never mix with those of the resolved
// operation. If the base has a workflow and the answer has none, the merged profile has none
// either.
CatalogAgentProfile merge_runtime_profile(const CatalogAgentProfile& base,
                                          const RuntimeProfile& answer) {
  CatalogAgentProfile merged = base;
  merged.runnerKind = answer.runnerKind;
  merged.capabilities = answer.capabilities;
  merged.config = answer.config;
  merged.configFiles = answer.configFiles;
  merged.scripts = answer.scripts;
  merged.workflow = answer.workflow;
  merged.cachePath = answer.cachePath;
  return merged;
}

AgentActionRequest runtime_profile_request(std::string agent_id, std::string platform_api_url,
                                           std::optional<std::string> access_token) {
  AgentActionRequest r;
  r.agent = std::move(agent_id);
  // server_runtime_profile does not read this action; the operation it asks for is its own
  // parameter.
  r.action = AgentAction::kDetect;
  r.platformApiUrl = std::move(platform_api_url);
  r.accessToken = std::move(access_token);
  return r;
}

base::Result<CatalogAgentProfile> server_runtime_profile(App& app,
                                                         const AgentActionRequest& request,
                                                         const CatalogAgentProfile& base,
                                                         std::string_view operation) {
  auto os_version = desktop_shell::current_os_version(app);
  if (!os_version) return std::unexpected(os_version.error());
  // An Agent with no recorded version still gets an argument, the empty string, so the flag and
  // value pairs in argv stay aligned.
  const std::string agent_version = installed_agent_version(app, request.agent).value_or("");
  auto program = dc::helper_executable(app);
  if (!program) return std::unexpected(program.error());

  // The comparison is exact: "upgrade" passes --refresh, while "launchApp" or "detect" passes
  // --refresh-if-missing.
  const bool refresh = operation == "install" || operation == "upgrade";
  base::SpawnOptions command;
  command.argv = {*program,
                  "runtime-profile",
                  "--api",
                  request.platformApiUrl,
                  "--agent",
                  request.agent,
                  "--platform",
                  std::string(platform::kPlatformWord),
                  "--os-version",
                  *os_version,
                  "--agent-version",
                  agent_version,
                  "--arch",
                  std::string(platform::kArchWord),
                  "--operation",
                  std::string(operation),
                  refresh ? "--refresh" : "--refresh-if-missing"};
  // A missing or blank token adds no variable, and the child is still run.
  if (request.accessToken && !base::is_blank(*request.accessToken)) {
    command.set_env.emplace_back("TAVRIN_ACCESS_TOKEN", *request.accessToken);
  }
  auto output = desktop_base::command_output_timeout(std::move(command), kRuntimeProfileSeconds);
  if (!output) return base::error(std::string(kFetchFailed) + output.error().message());
  if (!output->status.success()) {
    return base::error(std::string(kFetchFailed) +
                       std::string(desktop_base::failure_summary(desktop_base::compact_error_detail(
                           desktop_base::combined_detail(output->out, output->err)))));
  }
  auto answer = read_runtime_profile(output->out);
  if (!answer) return base::error("Agent 运行配置格式无效：" + answer.error().message());
  // Tested before completeness, because an answer with configured false may well lack a runner
  // kind and would otherwise be reported as incomplete. An answer without the key counts as
  // configured, as the field starts out true.
  if (!answer->configured) {
    return base::error("当前 Agent 没有配置 " + std::string(operation) + " 方法");
  }
  // An absent config stays null and is refused here, but an empty object is not null and passes.
  // Missing capabilities are not checked.
  if (base::is_blank(answer->runnerKind) || answer->config.is_null()) {
    return base::error(std::string(kRuntimeProfileIncomplete));
  }
  return merge_runtime_profile(base, *answer);
}

base::Result<ProfileRun> profile_command(const App& app, std::string_view agent_id,
                                         std::string_view operation,
                                         const CatalogAgentProfile& profile) {
  // Ids are compared trimmed, but the command below gets agent_id as the caller gave it.
  if (base::trim_space(profile.agentId) != base::trim_space(agent_id)) {
    return base::error(std::string(kProfileAgentMismatch));
  }
  // A kind such as " workflow " is accepted, and the error shows the stored text with its spaces.
  if (base::trim_space(profile.runnerKind) != "workflow") {
    return base::error("不支持的 Agent 运行能力：" + profile.runnerKind);
  }
  ProfileRun run;
  try {
    run.document = write_profile(profile);
  } catch (const std::exception& e) {
    return base::error(std::string("准备 Agent 配置失败：") + e.what());
  }
  auto program = dc::helper_executable(app);
  if (!program) return std::unexpected(program.error());
  run.command.argv = {
      *program, "profile", "--agent", std::string(agent_id), "--operation", std::string(operation)};
  // Required by profile_command_output_with_timeout, which sets up only the two output pipes
  // itself and fails if the child has no input pipe.
  run.command.in = base::Stdio::pipe();
  return run;
}

std::size_t path_entry_count() {
  const char* path = std::getenv("PATH");
  if (!path) return 0;
  std::size_t entries = 1;
  // Each colon adds one entry to the initial one, so "/a::/b" gives 1 + 2 = 3, with the empty
  // middle piece counted.
  for (const char* p = path; *p; ++p) entries += *p == ':';
  return entries;
}

// For argv {"/bin/x", "profile", "--agent", "svc"} the line starts "program=/bin/x; args=profile
// --agent svc". Arguments are not quoted, so one containing a space cannot be told from two.
// Variables added to the command and the input document are left out, which keeps an access token
// set there out of error texts.
std::string profile_run_context(const base::SpawnOptions& command) {
  std::string program, args;
  for (std::size_t i = 0; i < command.argv.size(); ++i) {
    std::string text = base::to_valid_utf8_lossy(command.argv[i]);
    if (i == 0) {
      program = std::move(text);
      continue;
    }
    // The first argument sits at index 1, so separators start at index 2 and the list has no
    // leading space.
    if (i > 1) args += ' ';
    args += text;
  }
  const std::string cwd =
      command.cwd ? base::to_valid_utf8_lossy(*command.cwd) : std::string("<inherited>");
  return "program=" + program + "; args=" + args + "; cwd=" + cwd +
         "; appVersion=" + std::string(desktop_shell::kAppVersion) +
         "; pathEntries=" + std::to_string(path_entry_count());
}

base::Result<desktop_base::ChildOutput> profile_command_output_with_timeout(
    base::SpawnOptions command, std::string_view document, std::uint64_t seconds) {
  // Built before the start because every failure below ends with it.
  const std::string context = profile_run_context(command);
  desktop_base::isolate_process_group(command);
  command.out = base::Stdio::pipe();
  command.err = base::Stdio::pipe();
  auto started = base::spawn(command);
  if (!started) {
    return base::error("启动 Agent 运行组件失败：" + started.error().message() + "; " + context);
  }
  // Holds the child so that the early return just below does not leave it running; release() then
  // hands it to the exchange.
  desktop_base::ChildCleanup cleanup(std::move(*started));
  if (!cleanup.child().stdin_pipe().valid())
    return base::error(std::string(kProfileInputUnavailable) + "; " + context);
  // The child reads end of file after the line feed.
  auto waited = daemon_client::exchange_child_output_timeout(
      cleanup.release(), std::string(document) + "\n", seconds);
  if (!waited) {
    return base::error("等待 Agent 运行组件失败：" + waited.error().message() + "; " + context);
  }
  // The output is dropped when the document could not be delivered, whatever the exit status,
  // since the child may have acted on incomplete input.
  if (waited->input_error) {
    return base::error("发送 Agent 配置失败：" + waited->input_error->message() + "; " + context);
  }
  // Moves only the ChildOutput part out of the larger exchange result; the input error has been
  // dealt with by now.
  return std::move(static_cast<desktop_base::ChildOutput&>(*waited));
}

}  // namespace tavrin::agent_management
