#pragma once
// Starting one Agent terminal session: the Agent's profiles, the install
// check, fresh start or resume, the working directory, the permission
// profile, the session id and name, the router registration of the
// request's providers, the native session id, the daemon's start and the
// record stored in the SessionStore. Also the rules that other session
// operations share (session names, working directories, native ids).
//
// start_session blocks the calling worker for the whole start (several
// short-lived tavrin-agent children); the store's lock is taken only to
// insert the record, after the daemon answered. Any thread but the UI
// thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/agent_management/action_request.h"
#include "desktop/agent_management/catalog.h"
#include "desktop/desktop_shell/app.h"
#include "desktop/desktop_shell/command_result.h"
#include "desktop/terminal_sessions/session_record.h"
#include "desktop/terminal_sessions/session_store.h"
#include "internal/base/errors.h"

namespace tavrin::terminal_sessions {

inline constexpr std::string_view kNameInvalid = "会话名称包含无效字符";
inline constexpr std::string_view kNameTooLong = "会话名称不能超过 120 个字符";
inline constexpr std::size_t kNameMaxChars = 120;
inline constexpr std::string_view kDirNotAbsolute = "工作目录必须使用绝对路径";
inline constexpr std::string_view kPermissionUnsupported = "该 Agent 不支持所选权限模式";

// The trimmed name, or "<display name> 会话" for a blank or absent one;
// kNameInvalid for a control character (U+0000..U+001F, U+007F..U+009F),
// kNameTooLong above 120 characters.
base::Result<std::string> valid_session_name(const std::optional<std::string>& requested,
                                             std::string_view agent_id);

// A requested (non-blank, untrimmed) absolute directory, created when
// missing and answered canonical; else a new default workspace directory
// <HOME>/Tavrin/workspace/<16 characters>, created and answered as built.
// Failures: kDirNotAbsolute, "无法创建默认工作目录：<cause>", "无法访问工作目录：<cause>".
base::Result<std::filesystem::path> session_working_directory(
    const std::optional<std::string>& requested);

// The 16-character name of a new default workspace directory.
std::string workspace_directory_name();

// "session-<ms hex><4 hex of the task sequence>".
std::string new_session_id();
std::string session_id_at(std::uint64_t millis, std::uint64_t sequence);

// A random version-4 UUID for Agents that take a desktop-chosen native id
// (claude-code, gemini, grok, or a "uuid-v4" strategy whose start arguments
// hold the placeholder); none otherwise. Failure: "could not generate native
// session ID: <cause>".
base::Result<std::optional<std::string>> native_session_id_for_start_for_agent(
    std::string_view agent_id, const agent_management::CatalogAgentProfile& profile);
// The UUID itself (exposed for tests).
base::Result<std::string> random_uuid_v4();

// The permission profile the start uses: the trimmed request value, else
// "default"; another value must be a key of config /runtime/permissionProfiles.
base::Result<std::string> session_permission_profile(
    const std::optional<std::string>& requested,
    const agent_management::CatalogAgentProfile& profile);

// The record a start stores, from the daemon's Session answer.
SessionRecord started_record(const agent_management::AgentActionRequest& request,
                             const agent_management::CatalogAgentProfile& profile,
                             const std::string& session_id, const std::string& session_name,
                             const std::filesystem::path& working_directory,
                             const std::string& permission_profile,
                             const nlohmann::json& daemon_session, std::int64_t now_ms);

// The whole start. Failures: the texts of each step, unchanged, and
// "启动会话失败：<cause>" when the daemon's start fails.
base::Result<desktop_shell::BridgeResult> start_session(
    App& app, SessionStore& store, const agent_management::AgentActionRequest& request);

}  // namespace tavrin::terminal_sessions
