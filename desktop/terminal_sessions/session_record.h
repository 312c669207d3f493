#pragma once
// The desktop's record of one Agent terminal session, as every session
// command answers it, and the rules that fill it: the legacy file's reading,
// the conversion of one daemon session, the merge of a daemon session into
// a known record, and the session times (decimal Unix milliseconds or RFC
// 3339 text) with the recency time that orders every session list.
//
// Written form: 23 keys in the declared order, none left out (null for an
// absent optional value), compact. Reading (the legacy file) is strict:
// exact key names, unknown keys ignored, a wrong type or a missing required
// key fails the whole record.
//
// Plain values and pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/errors.h"
#include "internal/base/strict_json.h"

namespace tavrin::terminal_sessions {

inline constexpr std::string_view kNativeUnavailable = "unavailable";
inline constexpr std::string_view kResumabilityUnknown = "unknown";

std::string default_native_session_state();
std::string default_resumability_state();

struct SessionRecord {
  std::string sessionId;
  std::string sessionName;
  bool nameCustomized = false;
  std::optional<std::string> accountId;
  std::optional<std::string> deviceId;
  std::string agentId;
  std::string workingDirectory;
  std::string permissionProfile;
  std::optional<std::uint32_t> processId;
  std::string startedAt;
  std::optional<std::string> lastOpenedAt;
  std::optional<std::string> stoppedAt;
  std::string status;
  std::optional<std::string> logPath;
  std::optional<std::string> nativeSessionId;
  std::string nativeSessionState = default_native_session_state();
  std::string resumabilityState = default_resumability_state();
  bool resumeSupported = false;
  std::optional<std::string> resumeMode;
  bool attached = false;
  std::optional<std::string> attachmentKind;
  // How a session that ended "failed" ended, as the daemon saw its host end
  // ("exit status 1", "signal: killed"): what tells a session that ran and
  // then failed from one that never ran. Written last; null otherwise.
  std::optional<std::string> exitStatus;
  // While it runs: why its model requests may reach another user's program
  // (it holds the router's port), as the daemon says it. Null otherwise.
  std::optional<std::string> routingWarning;

  static constexpr std::string_view kStrictName = "SessionRecord";
  static constexpr auto strict_fields() {
    using T = SessionRecord;
    namespace strict = base::strict;
    return std::tuple{strict::required("sessionId", &T::sessionId),
                      strict::required("sessionName", &T::sessionName),
                      strict::field("nameCustomized", &T::nameCustomized),
                      strict::field("accountId", &T::accountId),
                      strict::field("deviceId", &T::deviceId),
                      strict::required("agentId", &T::agentId),
                      strict::required("workingDirectory", &T::workingDirectory),
                      strict::required("permissionProfile", &T::permissionProfile),
                      strict::field("processId", &T::processId),
                      strict::required("startedAt", &T::startedAt),
                      strict::field("lastOpenedAt", &T::lastOpenedAt),
                      strict::field("stoppedAt", &T::stoppedAt),
                      strict::required("status", &T::status),
                      strict::field("logPath", &T::logPath),
                      strict::field("nativeSessionId", &T::nativeSessionId),
                      strict::field("nativeSessionState", &T::nativeSessionState),
                      strict::field("resumabilityState", &T::resumabilityState),
                      strict::field("resumeSupported", &T::resumeSupported),
                      strict::field("resumeMode", &T::resumeMode),
                      strict::field("attached", &T::attached),
                      strict::field("attachmentKind", &T::attachmentKind),
                      strict::field("exitStatus", &T::exitStatus),
                      strict::field("routingWarning", &T::routingWarning)};
  }
};

// The record in its declared key order (what the commands answer).
nlohmann::ordered_json record_to_json(const SessionRecord& record);
// The same with every object's keys in ascending order (inside a page).
nlohmann::ordered_json record_to_sorted_json(const SessionRecord& record);
// A copy of `v` whose objects, at every depth, have their keys sorted.
nlohmann::ordered_json sorted_json(const nlohmann::ordered_json& v);

// The legacy file's text as one array of records, all or nothing: any
// element that does not read makes the whole text unreadable (nullopt).
std::optional<std::vector<SessionRecord>> read_legacy_records(std::string_view text);

// A new record from one daemon session, or nullopt when `session` has no
// text `sessionId` or no text `agentId`.
std::optional<SessionRecord> session_record_from_daemon(const nlohmann::json& session);

// The refresh's merge of one daemon session into a known record.
void merge_daemon_session(SessionRecord& record, const nlohmann::json& session);

// The three native fields every stop, rename and merge take from a daemon
// session: the id when a non-empty text (else none), the two states
// through their whitelists.
void apply_native_fields(SessionRecord& record, const nlohmann::json& session);

// `pid` when it is a non-negative integer, reduced to its low 32 bits.
std::optional<std::uint32_t> daemon_pid(const nlohmann::json& session);
// The text under `key` when it is a JSON string.
std::optional<std::string> text_member(const nlohmann::json& session, std::string_view key);
// The same, only when not empty.
std::optional<std::string> nonempty_text_member(const nlohmann::json& session,
                                                std::string_view key);
// The state word when it is exactly one of the three; else the default.
std::string native_state_of(const nlohmann::json& session);
std::string resumability_of(const nlohmann::json& session);

// Session time text to Unix milliseconds; 0 when it cannot be read.
std::int64_t parse_session_timestamp(std::string_view text);
// The later of startedAt and stoppedAt (an absent stoppedAt counts as 0).
std::int64_t record_recency(const SessionRecord& record);
// Newest first; equal recency times by sessionId, byte by byte. Stable.
void sort_records(std::vector<SessionRecord>& records);

}  // namespace tavrin::terminal_sessions
