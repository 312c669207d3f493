#pragma once
// The request with which the task daemon starts one Agent terminal session:
// the program is the daemon's own tavrin-agent running the `profile`
// subcommand on the Agent's runtime cache, inside the daemon's session host,
// with a fixed terminal environment and the colour, terminal-identity and
// proxy variables of the desktop taken away. The session spec's keys, its `env` and
// the payload are written in ascending byte order.
//
// daemon_start_session asks the daemon for its paths (`info`), builds the
// spec and sends `session_start`; it takes no lock and blocks on three
// daemon exchanges at most. Failures are recorded as native diagnostics
// where noted. Any thread but the UI thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/agent_management/action_request.h"
#include "desktop/agent_management/catalog.h"
#include "desktop/daemon_client/daemon_records.h"
#include "desktop/desktop_shell/app.h"
#include "internal/base/errors.h"

namespace tavrin::terminal_sessions {

using desktop_shell::App;

inline constexpr std::string_view kCacheUnavailable =
    "Agent runtime cache is unavailable; refresh the runtime library first";
inline constexpr std::string_view kNoSessionAnswered = "后台会话服务未返回会话";
inline constexpr std::string_view kNativeIdPlaceholder = "${TAVRIN_NATIVE_SESSION_ID}";

// True when the profile's capabilities.supportedOperations is an array
// holding "resumeSession"; the mode is then "id".
bool runtime_resume_supported(const agent_management::CatalogAgentProfile& profile);
std::optional<std::string> runtime_resume_mode(
    const agent_management::CatalogAgentProfile& profile);

// The 25 names removed from the Agent's environment, in order: those of
// base::kTerminalIdentityEnv, then the proxy variables.
const std::vector<std::string>& removed_environment_names();

// Everything session start decided.
struct SessionChoices {
  std::string session_id;
  std::string operation;  // "start" or "resume"
  std::optional<std::string> native_session_id;
  std::string session_name;
  std::filesystem::path working_directory;
  std::string permission_profile;
};

// What the desktop learnt elsewhere: the daemon's paths, the runtime cache
// file, the installed version and the search path (none: no PATH entry).
struct SpecPaths {
  std::string program;
  std::string worker;
  std::string cache_file;
  std::optional<std::string> agent_version;
  std::optional<std::string> search_path;
};

// The session spec itself (20 keys). Pure.
nlohmann::json build_session_spec(const agent_management::AgentActionRequest& request,
                                  const agent_management::CatalogAgentProfile& profile,
                                  const SessionChoices& choices, const SpecPaths& paths);

// The program and the session host from the `info` answer. Failures: the
// two daemon-path texts ("本机会话服务运行组件不可用…", "本机会话服务缺少终端组件…").
base::Result<std::pair<std::string, std::string>> daemon_session_paths(
    const daemon_client::DaemonResponse& info);

// The runtime cache file of the profile. Failures: kCacheUnavailable,
// "Agent runtime cache does not exist: <path>".
base::Result<std::string> runtime_cache_file(const agent_management::CatalogAgentProfile& profile);

// `first` then `more`, the first of entries equal after ASCII lower-casing
// kept, joined by ":"; none when nothing remains or an entry holds ":".
std::optional<std::string> session_search_path(const std::vector<std::string>& first,
                                               const std::vector<std::string>& more);

// Rust-like debug form of an optional text: Some("…") or None.
std::string debug_text(const std::optional<std::string>& text);

// The whole exchange: the daemon's new Session as a JSON value. Failures:
// the daemon client's texts, the texts above, kNoSessionAnswered, and
// "session path is not valid UTF-8: …" for a path JSON cannot carry.
base::Result<nlohmann::json> daemon_start_session(
    App& app, const agent_management::AgentActionRequest& request,
    const agent_management::CatalogAgentProfile& profile, const SessionChoices& choices);

}  // namespace tavrin::terminal_sessions
