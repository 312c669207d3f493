#pragma once
// The recovery index: every resumable conversation that the Agents' own
// stores hold, rebuilt per Agent by a background loop (at once, every 300 s
// and whenever a session of the Agent starts, ends or is stopped), kept in
// the table and stored under the state key "session_recovery_index". The
// same scan confirms candidates of the daemon's own sessions and gives them
// their resumability and titles. One native session belongs to at most one
// session record.
//
// Thread rule: the index lives under the server's main mutex. A refresh
// scans the stores without it and applies the result, stores the index and
// saves the sessions in one hold; only the loop refreshes, so refreshes
// never overlap. The *_locked functions expect the mutex held.

#include <string>
#include <string_view>

#include "internal/agentsession/table.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"

namespace tavrin::agentsession {

inline constexpr std::string_view kRecoveryIndexKey = "session_recovery_index";
inline constexpr auto kRecoveryPeriod = std::chrono::seconds(300);

base::json::Value recovery_to_json(const RecoveryCandidate& c);
// The stored form of the index: the JSON list of every entry, the text that
// marshalling recovery_to_json of each would give, written straight out (a
// large index is stored whole after every change).
std::string recovery_index_text(const std::map<std::string, RecoveryCandidate>& index);
base::Result<RecoveryCandidate> recovery_from_json(const base::json::Value& v);

// Trimmed, cleaned and made absolute (against the current directory); links
// are not resolved. Empty stays empty.
std::string recovery_directory_key(std::string_view dir);
// Both keys non-empty and equal, byte for byte.
bool same_recovery_directory(std::string_view a, std::string_view b);

// Whether a session record (other than `skip`) or a pending start of exactly
// this Agent holds `native` as its native or candidate id, any status.
bool native_session_owned_locked(const Table& table, std::string_view agent_id,
                                 std::string_view native, std::string_view skip);
// An uncustomised session takes the title indexed for its native id.
void apply_indexed_title_locked(const Table& table, Session& s);
// The session is bound to the stored conversation `native`: confirmed,
// resumable, no candidate or baseline left, and titled from the index.
void bind_conversation_locked(const Table& table, Session& s, const std::string& native);
// A new record of an id whose earlier record had the same Agent and
// directory keeps that record's title; then the indexed title applies.
void restore_session_title_locked(const Table& table, Session& fresh);

class Recovery {
 public:
  explicit Recovery(Core core) : core_(std::move(core)) {}

  // Rebuilds one Agent's part of the index. Errors: "Agent is required",
  // "scan native %s sessions: %w", "native session source is still present
  // but its indexed record could not be read: %s", "stat native session
  // source: %w", or the store's (the index in memory then stands).
  base::Result<void> refresh(std::string_view agent_id) const;
  // The loop: all four Agents, then again every 300 s, and one Agent per
  // request on the queue, until ctx ends. Errors are dropped.
  void run(const base::ContextPtr& ctx) const;
  // At daemon start: the stored index, if any, each entry as stored. A
  // stored index that does not decode is logged and dropped (the first
  // refresh builds it again); only the store's own read error is the
  // daemon's.
  base::Result<void> load() const;

  // session_recovery_index: the offered candidates as JSON texts.
  base::Result<std::vector<std::string>> offered(std::string_view agent_id,
                                                 std::string_view directory) const;
  // session_bind_native_id: the updated record.
  base::Result<Session> bind(std::string_view session_id, std::string_view native_id) const;

 private:
  Core core_;
};

}  // namespace tavrin::agentsession
