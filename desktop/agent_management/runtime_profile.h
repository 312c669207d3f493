#pragma once
// What an Agent does for one lifecycle operation, as the agent program
// resolves it: `tavrin-agent runtime-profile` (one child, 30 s at most)
// answers the resolved runtime profile of the operation, which is merged
// into a copy of the Agent's catalog profile; `tavrin-agent profile` run
// with that merged profile on its standard input carries the operation out.
// The desktop never fetches or evaluates a runtime configuration itself,
// and never opens the agent program's cache file named by `cachePath`: it
// only passes the path on (session and runtime starts use it).
//
// The access token travels only in the child's TAVRIN_ACCESS_TOKEN, never
// in its arguments. Nothing is kept between calls; every child is waited
// for or stopped before a call returns. Blocking, on the caller's thread;
// no lock; several calls may run at once (each child has its own pipes and
// process session).
//
// Users: the Agent actions, session start ("startSession",
// "resumeSession"), the status check and the install preflight ("detect"),
// the application workflows and the managed services.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/agent_management/action_request.h"
#include "desktop/agent_management/catalog.h"
#include "desktop/desktop_base/child_process.h"
#include "desktop/desktop_shell/app.h"
#include "internal/base/errors.h"
#include "internal/base/process.h"
#include "internal/base/strict_json.h"

namespace tavrin::agent_management {

inline constexpr std::uint64_t kRuntimeProfileSeconds = 30;
inline constexpr std::string_view kRuntimeProfileIncomplete = "Agent 运行配置不完整";
inline constexpr std::string_view kProfileAgentMismatch = "Agent 配置与目录不一致";
inline constexpr std::string_view kProfileInputUnavailable = "Agent 配置输入不可用";

// The `runtime-profile` answer as the desktop reads it: one JSON object;
// other keys (such as `permissions`) are skipped unread; a wrong type
// (null included, except for `workflow` and `cachePath`, where null is
// none) or a repeated key makes the whole answer invalid.
struct RuntimeProfile {
  bool configured = true;
  std::string runnerKind;
  nlohmann::json capabilities;  // null when absent
  nlohmann::json config;        // null when absent
  std::vector<nlohmann::json> configFiles;
  std::vector<nlohmann::json> scripts;
  std::optional<nlohmann::json> workflow;
  std::optional<std::string> cachePath;

  static constexpr std::string_view kStrictName = "RuntimeProfile";
  static constexpr auto strict_fields() {
    using T = RuntimeProfile;
    namespace strict = base::strict;
    return std::tuple{strict::field("configured", &T::configured),
                      strict::field("runnerKind", &T::runnerKind),
                      strict::field("capabilities", &T::capabilities),
                      strict::field("config", &T::config),
                      strict::field("configFiles", &T::configFiles),
                      strict::field("scripts", &T::scripts),
                      strict::field("workflow", &T::workflow),
                      strict::field("cachePath", &T::cachePath)};
  }
};

// The child's whole standard output (white space around it allowed). The
// error is the strict reader's text (with its position).
base::Result<RuntimeProfile> read_runtime_profile(std::string_view out);

// A copy of `base` whose runnerKind, capabilities, config, configFiles,
// scripts, workflow and cachePath are the answer's (replaced even when the
// answer lacked them); id, platform, adapter id, icon key, API check and
// adapter stay. Pure.
CatalogAgentProfile merge_runtime_profile(const CatalogAgentProfile& base,
                                          const RuntimeProfile& answer);

// The request callers outside an Agent action use: these three fields,
// action "detect", everything else empty or none. Never fails.
AgentActionRequest runtime_profile_request(std::string agent_id, std::string platform_api_url,
                                           std::optional<std::string> access_token);

// The merged profile of `base` for `operation`, from one child
//   tavrin-agent runtime-profile --api <url> --agent <id>
//     --platform macos-x86_64 --os-version <v> --agent-version <recorded or "">
//     --arch x86_64 --operation <op> (--refresh | --refresh-if-missing)
// ("--refresh" only for exactly "install" and "upgrade"), texts as the
// request gives them. Reads the OS version and the recorded Agent version
// (a daemon state read) first. Failures: current_os_version's and
// helper_executable's texts unchanged; "获取 Agent 运行配置失败：<start or
// wait failure>", "获取 Agent 运行配置失败：<summary>" (no clean exit 0; the
// summary only, never the output); "Agent 运行配置格式无效：<reader error>";
// "当前 Agent 没有配置 <op> 方法" (configured false);
// kRuntimeProfileIncomplete (blank runnerKind or null config).
base::Result<CatalogAgentProfile> server_runtime_profile(App& app,
                                                         const AgentActionRequest& request,
                                                         const CatalogAgentProfile& base,
                                                         std::string_view operation);

// One profile run, not started: `tavrin-agent profile --agent <id>
// --operation <op>` with a piped standard input, and the profile document
// (the profile's compact JSON form) for it. Callers may add environment
// variables and a working directory to `command` before running it.
struct ProfileRun {
  base::SpawnOptions command;
  std::string document;
};

// Failures: kProfileAgentMismatch (trimmed ids differ), "不支持的 Agent
// 运行能力：<runnerKind as stored>" (trimmed runner kind not exactly
// "workflow"), "准备 Agent 配置失败：…", helper_executable's text. Starts
// nothing.
base::Result<ProfileRun> profile_command(const App& app, std::string_view agent_id,
                                         std::string_view operation,
                                         const CatalogAgentProfile& profile);

// "program=<argv0>; args=<rest joined by spaces>; cwd=<dir or <inherited>>;
// appVersion=<desktop version>; pathEntries=<entries of this process's
// PATH>", every text made valid UTF-8. The line failures of a run end with.
std::string profile_run_context(const base::SpawnOptions& command);

// The number of entries of this process's PATH, split at ":" with empty
// pieces counted (an empty PATH has one); 0 when PATH is unset.
std::size_t path_entry_count();

// Starts `command` in a session of its own with both output streams
// captured, writes `document` and one line feed to its standard input and
// closes it, all within `seconds` (daemon_client's bounded exchange).
// The output is answered whatever the exit status: the caller judges it.
// Failures, each ending "; <run context>": "启动 Agent 运行组件失败：<cause>",
// kProfileInputUnavailable, "发送 Agent 配置失败：<cause>" (the child was
// ended), "等待 Agent 运行组件失败：<wait failure>" (limit passed or status
// unreadable; the child was ended).
base::Result<desktop_base::ChildOutput> profile_command_output_with_timeout(
    base::SpawnOptions command, std::string_view document, std::uint64_t seconds);

}  // namespace tavrin::agent_management
