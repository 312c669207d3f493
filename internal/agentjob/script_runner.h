#pragma once
// The lifecycle script runner and its contract. One published script
// (chosen by the workflow engine) is checked (identity, size, platform,
// published sha256), its project parameters are filled in, and it is
// written to a private temporary directory "tavrin-agent-asset-*" and run
// with a fixed interpreter, the contract environment and a result file
// `result.env` through which it hands values back. Scripts of terminal
// session operations run attached to this program's own terminal; all
// others run in a process group of their own with their output captured
// (first 1 MiB) and logged line by line. Recovery scripts from the platform
// run the same way from "tavrin-ai-script-*", unrendered.
//
// Thread rule: a run is on the caller's thread; it writes the request's
// ResultVars only after the child has ended. Nothing outlives the run but
// ResultVars entries and log records: the temporary directory is removed
// whatever the outcome.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agentjob/runtime_plan.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/log.h"
#include "internal/scriptparams/params.h"

namespace tavrin::agentjob {

inline constexpr std::size_t kMaxScriptBytes = 1048576;
inline constexpr const char* kRestartRequired =
    "Windows restart required to continue Agent installation";

// What a workflow run knows of its request; ResultVars is one map for the
// whole run, growing with every script that writes results.
struct RunRequest {
  std::string agentId;
  std::string operation;        // the request's ("install", the profile's operation...)
  std::string actionOperation{};  // the running action's, set by the engine
  std::map<std::string, std::string> ResultVars{};
  bool removeUserData = false;
  // Only for platform-assisted recovery.
  std::string apiUrl{}, accessToken{}, deviceId{};
};

// Runs one published script of a per-method profile (runnerKind "script",
// config {"script": RuntimeScript}, permissions: the effective
// configuration). `digest` receives the script's published sha256 (empty
// when the profile could not be decoded). A null logger means the default
// one. The context ends the child (group SIGTERM, SIGKILL 500 ms later).
// A script whose sha256 is blank or does not match its content is refused
// before anything is written. Errors: the texts of the contract (see the
// .cpp); a REBOOT_REQUIRED result is the child's error joined with
// kRestartRequired, marked ErrorKind::kRestartRequired. The result file is
// read only when it is a regular file, never waited on: anything else the
// script left there (a named pipe, a directory, a link) fails the run with
// "read Agent script result <id>: open <path>: ...", after the script's own
// failure if it failed.
base::Result<void> runRegisteredScript(const base::ContextPtr& ctx, std::string_view proxyUrl,
                                       const base::Logger* log, RunRequest& request,
                                       const RuntimeExecutionPlan& profile, std::string* digest);

// Runs one recovery script ("shell" or "node"). Its sha256 is logged before
// it runs. Fails with "AI script failed: %w[: output]".
base::Result<void> runAIScript(const base::ContextPtr& ctx, std::string_view interpreter,
                               std::string_view script, std::string_view proxyUrl,
                               const base::Logger* log, const RunRequest& request);

struct ScriptCommand {
  std::string program;
  std::vector<std::string> args;
  std::string extension;
};
// "shell" -> /bin/bash ".sh", "node" -> node ".js"; platforms must list
// "macos-x86_64" or "macos" ("Agent 脚本不适用于当前系统: macos-x86_64");
// "PowerShell Agent 脚本只能在 Windows 执行"; "未注册的 Agent 脚本解释器: %s".
base::Result<ScriptCommand> scriptCommand(std::string_view interpreter,
                                          const std::vector<std::string>& platforms);

using ContractVars = std::vector<std::pair<std::string, std::string>>;

// The child's environment from `base_env` ("NAME=value" entries, this
// process's in production): the downloader (when known) and
// TAVRIN_PROXY_URL, then each contract variable (replacing an entry of the
// same name in any case, or appended when not empty), the four proxy
// variables when the proxy URL is not blank, and TAVRIN_RESULT_<KEY> for
// each well-formed result whose variable is not one of `vars` (a result
// FILE never replaces TAVRIN_RESULT_FILE).
std::vector<std::string> scriptEnvironmentWithMetadata(
    std::vector<std::string> base_env, std::string_view downloader, std::string_view proxyUrl,
    const ContractVars& vars, const std::map<std::string, std::string>& results);

// The arguments of the permission profile TAVRIN_PERMISSION_PROFILE names in
// permissions.runtime.permissionProfiles; none for blank or "default".
base::Result<std::vector<std::string>> runtimePermissionArgs(const platformclient::Raw& permissions,
                                                             const ContractVars& vars);

base::Result<scriptparams::Values> scriptParameterValues(const ContractVars& vars,
                                                         const std::vector<std::string>& args);

// "start", "resume", "startsession", "resumesession" (trimmed, any case).
bool isInteractiveScriptOperation(std::string_view operation);

// Whether a failed run is a session script whose Agent ended on the user's
// interrupt (Ctrl-C): by the interrupt signal itself, or with the 128 + 2
// by which a shell passes it on.
bool isInterruptedSessionScript(const base::Error& err);

// The exit status (1..255) of the session script a failed run ended on, as
// the workflow wraps it; nullopt for any other failure (a signal, a script
// that never ran, a run that failed before or after it).
std::optional<int> sessionScriptExitCode(const base::Error& err);

// The signal that ended the session script a failed run ended on, as the
// workflow wraps it; nullopt for any other failure.
std::optional<int> sessionScriptSignal(const base::Error& err);

// A line equal to "TAVRIN_" + marker + "=true" (any case, BOM and white
// space removed); false for a missing file and for anything but a regular
// file.
bool scriptResultHasMarker(const std::string& path, std::string_view marker);

// Keys and values of a result file's text (later lines win).
std::map<std::string, std::string> parseScriptResults(std::string_view text);
// [A-Z_][A-Z0-9_]*
bool isResultKey(std::string_view key);

}  // namespace tavrin::agentjob
