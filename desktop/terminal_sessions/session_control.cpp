/*
 * Changes terminal sessions by asking the task daemon first and editing the desktop's own records
 * only once it has answered, so a failed request marks nothing as stopped or renamed. Requests to
 * the daemon go through one helper that makes sure a daemon is running. The store is not locked
 * during a request, so each edit takes the lock afterwards and looks the session up again. A
 * restart is a stop followed by a start with the old record's settings. Steps completed before a
 * later failure are not undone.
 */
#include "desktop/terminal_sessions/session_control.h"

#include "desktop/agent_management/action_request.h"
#include "desktop/daemon_client/daemon_request.h"
#include "desktop/daemon_client/readiness.h"
#include "desktop/desktop_shell/opener.h"
#include "desktop/terminal_sessions/session_start.h"
#include "internal/base/text.h"
#include "internal/base/time.h"

namespace tavrin::terminal_sessions {

namespace am = agent_management;
using nlohmann::json;

namespace {

// Success means only that the daemon answered. Its session member can still be empty, so callers
// that need one check it themselves.
base::Result<daemon_client::DaemonResponse> call(App& app, std::string_view action,
                                                 const std::optional<std::string>& task_id,
                                                 const std::optional<json>& payload) {
  auto endpoint = daemon_client::ensure_task_daemon(app);
  if (!endpoint) return std::unexpected(endpoint.error());
  return daemon_client::task_daemon_call_raw(app, *endpoint, action, task_id, payload);
}

// Edits a record inside the store, so the caller must hold the store's lock. The process id is
// cleared because the system may give it to another process later. The stop time is Unix
// milliseconds written as decimal text, such as "1700000000000".
void mark_stopped(SessionRecord& r) {
  r.status = "stopped";
  r.processId.reset();
  r.stoppedAt = std::to_string(base::unix_millis_now());
}

}  // namespace

base::Result<SessionRecord> session_stop_blocking(App& app, SessionStore& store,
                                                  const std::string& session_id,
                                                  const std::string& /*platform_api_url*/,
                                                  const std::optional<std::string>& /*token*/) {
  if (auto ok = load_sessions_if_needed(app, store); !ok) return std::unexpected(ok.error());
  auto answer = call(app, "session_stop", session_id, std::nullopt);
  if (!answer) return std::unexpected(answer.error());
  // Without a session in the answer the local record stays as it is, even though the daemon did
  // reply.
  if (!answer->session) return base::error(std::string(kStopNoRecord));
  // Locked only now, so a slow daemon does not hold up other users of the store.
  auto state = store.lock();
  if (!state) return std::unexpected(state.error());
  auto it = (*state)->records.find(session_id);
  // The record may have been removed while the lock was not held.
  if (it == (*state)->records.end()) return base::error(std::string(kSessionMissing));
  mark_stopped(it->second);
  apply_native_fields(it->second, *answer->session);
  (*state)->attach_cache.erase(session_id);
  // The copy is made while the lock is still held, as state is released only after the return
  // value exists.
  return it->second;
}

base::Result<SessionRecord> session_restart_blocking(App& app, SessionStore& store,
                                                     const std::string& session_id,
                                                     const std::string& platform_api_url,
                                                     const std::optional<std::string>& access_token,
                                                     bool force_fresh,
                                                     const std::vector<json>& providers) {
  // Refreshes first, so the checks below judge the session's present state and not an old copy.
  auto records = refresh_sessions(app, store);
  if (!records) return std::unexpected(records.error());
  auto found = std::ranges::find(*records, session_id, &SessionRecord::sessionId);
  if (found == records->end()) return base::error(std::string(kSessionMissing));
  const SessionRecord record = *found;

  // Stays empty for a forced fresh start or an agent that cannot resume. The checks in this block
  // come before the stop, so a restart that is refused here leaves the session running.
  std::optional<std::string> native;
  if (!force_fresh && record.resumeSupported) {
    if (record.resumabilityState == "not-resumable") return base::error(std::string(kNotResumable));
    if (!record.nativeSessionId || base::is_blank(*record.nativeSessionId)) {
      return base::error(std::string(kResumeIncomplete));
    }
    // Surrounding spaces are dropped, so " abc " is passed on as "abc".
    native = std::string(base::trim_space(*record.nativeSessionId));
  }

  // Only a failed call matters here; unlike a plain stop, an answer without a session is accepted.
  if (auto stopped = call(app, "session_stop", session_id, std::nullopt); !stopped) {
    return std::unexpected(stopped.error());
  }
  {
    // The enclosing block releases the lock before start_session is given the same store.
    auto state = store.lock();
    if (!state) return std::unexpected(state.error());
    (*state)->attach_cache.erase(session_id);
    // A record that has vanished is no error at this point, since the start works from the copy
    // taken above.
    if (auto it = (*state)->records.find(session_id); it != (*state)->records.end()) {
      mark_stopped(it->second);
    }
  }

  am::AgentActionRequest request;
  request.agent = record.agentId;
  request.action = am::AgentAction::kStart;
  request.platformApiUrl = platform_api_url;
  request.accessToken = access_token;
  request.accountId = record.accountId;
  request.deviceId = record.deviceId;
  request.removeUserData = false;
  request.workingDirectory = record.workingDirectory;
  // A name is passed on only if it was customized; otherwise the request carries none.
  if (record.nameCustomized) request.sessionName = record.sessionName;
  // The same session id is used again, so the restarted session keeps its identity.
  request.sessionId = record.sessionId;
  request.nativeSessionId = native;
  request.permissionProfile = record.permissionProfile;
  request.providers = providers;
  auto started = start_session(app, store, request);
  if (!started) return std::unexpected(started.error());
  if (!started->session) return base::error(std::string(kRestartNoRecord));
  // Converts the session by writing it out and reading it back as a SessionRecord. A result that
  // does not fit is reported like a missing one, although the start has already happened.
  auto answered = base::strict::read<SessionRecord>(base::strict::write(*started->session));
  if (!answered) return base::error(std::string(kRestartNoRecord));
  return *answered;
}

base::Result<SessionRecord> session_rename_blocking(App& app, SessionStore& store,
                                                    const std::string& session_id,
                                                    const std::string& session_name) {
  if (auto ok = load_sessions_if_needed(app, store); !ok) return std::unexpected(ok.error());
  // The desktop's rules first, so the daemon never stores a name the
  // desktop then refuses. A blank name is the daemon's to refuse.
  if (!base::is_blank(session_name)) {
    // The agent is not known before the record is looked up, so this first check runs with an
    // empty one.
    if (auto ok = valid_session_name(session_name, ""); !ok) return std::unexpected(ok.error());
  }
  json payload = json::object();
  payload["sessionId"] = session_id;
  payload["sessionName"] = session_name;
  auto answer = call(app, "session_rename", session_id, payload);
  if (!answer) return std::unexpected(answer.error());
  if (!answer->session) return base::error(std::string(kRenameNoRecord));
  const json& s = *answer->session;

  auto state = store.lock();
  if (!state) return std::unexpected(state.error());
  auto it = (*state)->records.find(session_id);
  if (it == (*state)->records.end()) return base::error(std::string(kSessionMissing));
  SessionRecord& r = it->second;
  // Checked again, now with the record's agent, and the returned text is what gets stored. The
  // record is untouched until this passes.
  auto name = valid_session_name(session_name, r.agentId);
  if (!name) return std::unexpected(name.error());
  r.sessionName = *name;
  r.nameCustomized = true;
  // Status and process id change only if the answer carries them; otherwise the old values stay.
  if (auto status = text_member(s, "status")) r.status = *status;
  if (auto pid = daemon_pid(s)) r.processId = *pid;
  apply_native_fields(r, s);
  return r;
}

base::Result<void> session_open_directory_blocking(App& app, SessionStore& store,
                                                   const std::string& session_id) {
  // Uses the refreshed list, which is a copy, so no lock is held while the directory is opened.
  auto records = refresh_sessions(app, store);
  if (!records) return std::unexpected(records.error());
  auto found = std::ranges::find(*records, session_id, &SessionRecord::sessionId);
  if (found == records->end()) return base::error(std::string(kSessionMissing));
  return desktop_shell::open_directory(app, found->workingDirectory);
}

base::Result<json> session_recovery_index_blocking(
    App& app, const std::string& agent_id, const std::optional<std::string>& working_directory) {
  json payload = json::object();
  payload["recoveryAgentId"] = agent_id;
  // Without a directory the key is still sent, as an explicit null.
  payload["recoveryDirectory"] = working_directory ? json(*working_directory) : json(nullptr);
  // No task id is passed, because the question is about an agent and not about one session.
  auto answer = call(app, "session_recovery_index", std::nullopt, payload);
  if (!answer) return std::unexpected(answer.error());
  // Starting from an array makes an empty answer come back as [] and not as null.
  json list = json::array();
  for (auto& c : answer->recovery) list.push_back(std::move(c));
  return list;
}

// Takes no store, so the desktop's records are not updated here; the returned record is built from
// the daemon's answer alone. An answer without a session and one that cannot be read as a record
// give different errors.
base::Result<SessionRecord> session_bind_native_id_blocking(App& app, const std::string& session_id,
                                                            const std::string& native_session_id) {
  json payload = json::object();
  payload["sessionId"] = session_id;
  payload["nativeSessionId"] = native_session_id;
  auto answer = call(app, "session_bind_native_id", session_id, payload);
  if (!answer) return std::unexpected(answer.error());
  if (!answer->session) return base::error(std::string(kBindFailed));
  auto record = session_record_from_daemon(*answer->session);
  if (!record) return base::error(std::string(kBindInvalid));
  return *record;
}

}  // namespace tavrin::terminal_sessions
