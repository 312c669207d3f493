#pragma once
// The operations on one existing session: stop, restart (stop, then start
// again under the same id, resuming the Agent's own session when the record
// allows it), rename, opening its working directory, and the two requests
// over the daemon's recovery index (list the resumable native sessions of
// an Agent, bind one to a session).
//
// The desktop changes its copy of a record only after the daemon answered;
// the store's lock is never held across a daemon request or a session
// start. Blocking; any thread but the UI thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/desktop_shell/app.h"
#include "desktop/terminal_sessions/session_record.h"
#include "desktop/terminal_sessions/session_store.h"
#include "internal/base/errors.h"

namespace tavrin::terminal_sessions {

inline constexpr std::string_view kSessionMissing = "会话不存在";
inline constexpr std::string_view kStopNoRecord = "停止会话未返回会话记录";
inline constexpr std::string_view kRestartNoRecord = "重启会话未返回记录";
inline constexpr std::string_view kNotResumable = "No resumable native session was found";
inline constexpr std::string_view kResumeIncomplete = "会话恢复信息不完整，已阻止创建新会话";
inline constexpr std::string_view kRenameNoRecord = "会话重命名未返回会话记录";
inline constexpr std::string_view kBindFailed = "native session binding failed";
inline constexpr std::string_view kBindInvalid =
    "native session binding returned an invalid session";

// The daemon stops the session; the record turns "stopped" with a new
// stoppedAt, no process id and the daemon's native fields; its attach point
// is dropped. Failures: the legacy load's and the daemon client's texts,
// kStopNoRecord, kStoreUnavailable, kSessionMissing (after the daemon
// stopped it).
base::Result<SessionRecord> session_stop_blocking(App& app, SessionStore& store,
                                                  const std::string& session_id,
                                                  const std::string& platform_api_url,
                                                  const std::optional<std::string>& access_token);

// Mode first (fresh when asked or when the record cannot resume; a resume
// that cannot happen fails before anything is stopped: kNotResumable,
// kResumeIncomplete), then the daemon's stop, the record marked stopped,
// and session start with the same id. Failures: the refresh's texts,
// kSessionMissing, the daemon client's and the start's texts,
// kRestartNoRecord.
base::Result<SessionRecord> session_restart_blocking(App& app, SessionStore& store,
                                                     const std::string& session_id,
                                                     const std::string& platform_api_url,
                                                     const std::optional<std::string>& access_token,
                                                     bool force_fresh,
                                                     const std::vector<nlohmann::json>& providers);

// The daemon renames first; then the record takes the validated name (the
// same rules as session start) and the daemon's status, pid and native
// fields. Failures: the legacy load's and the daemon client's texts,
// kRenameNoRecord, kStoreUnavailable, kSessionMissing, the name texts.
base::Result<SessionRecord> session_rename_blocking(App& app, SessionStore& store,
                                                    const std::string& session_id,
                                                    const std::string& session_name);

// Opens the refreshed record's working directory with the system opener.
// Failures: the refresh's texts, kSessionMissing, open_directory's texts.
base::Result<void> session_open_directory_blocking(App& app, SessionStore& store,
                                                   const std::string& session_id);

// The daemon's recovery candidates of the Agent (and directory), as sent.
base::Result<nlohmann::json> session_recovery_index_blocking(
    App& app, const std::string& agent_id, const std::optional<std::string>& working_directory);

// Binds a native session; the record built from the daemon's answer (the
// store is not touched). Failures: the daemon client's texts,
// kBindFailed, kBindInvalid.
base::Result<SessionRecord> session_bind_native_id_blocking(App& app, const std::string& session_id,
                                                            const std::string& native_session_id);

}  // namespace tavrin::terminal_sessions
