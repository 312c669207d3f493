#pragma once
// Learning which conversation of its own store an Agent opened for a
// session: ids seen in the terminal output become candidates, the Agent's
// store confirms them, and the session's end settles what is left. After a
// daemon restart persisted identities are normalised and unconfirmed
// candidates are tried again for a while.
//
// Thread rule: every method takes the server's main mutex itself (callers
// must not hold it) and never holds it across a store read or a host
// exchange; a result is applied only after the record is read again and
// found still waiting, so the first path to confirm wins.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentsession/table.h"
#include "internal/sessionadapter/adapter.h"

namespace tavrin::agentsession {

// Output kept per session for capture.
inline constexpr std::size_t kIdTail = 4096;

// The session adapter for a record's Agent, version and native-session
// profile.
const sessionadapter::Adapter& session_adapter(const Session& s);

class Identity {
 public:
  explicit Identity(Core core) : core_(std::move(core)) {}

  // Feeds output of a session: an id found in the last 4096 bytes becomes
  // the candidate (or the confirmed id, for an adapter that trusts output)
  // and is checked against the store at once.
  void capture(const std::string& session_id, std::string_view bytes) const;
  // Checks the candidate (or, for Codex, the host's descendants) against the
  // store; true when the session is confirmed now. An id that another
  // session holds confirmed is refused.
  bool resolve(const std::string& session_id) const;
  // At the session's end: the follower's last look (with the Enters its
  // host told last), one more check, then a candidate still waiting is
  // promoted ("unknown" resumability) when the store holds a conversation of
  // that id in the session's folder (before the start or not); otherwise
  // the state becomes "unavailable" and the candidate stays a candidate.
  // Then the session's Enters are forgotten and its folder's store is no
  // longer watched for it.
  void finalize(const std::string& session_id) const;
  // The stream observer (snapshot, then the host's output) as a detached
  // task, which ends once the session is confirmed or no longer running.
  // For an Agent whose store is watched (identity_follow.h) one look at
  // the store now, the store watch telling the rest as it comes; for any
  // other the durable observer (the store, every 250 ms, later every
  // second), which ends once the store also holds the confirmed
  // conversation (the running session is then resumable). With them the
  // conversation follower, which lasts as long as the session runs.
  void start_observers(const std::string& session_id) const;
  // The follower alone, for a running session whose identity is settled.
  void start_follower(const std::string& session_id) const;
  // The follower's look now, over what the stores told so far (a stop,
  // before its host goes).
  void follow_now(const std::string& session_id) const;
  // Output of a Codex session as it quits: a "codex resume <id>" line
  // names the thread it was in, which corrects the binding when the thread
  // is of the session's folder and no other record holds it.
  void quit_line(const std::string& session_id, std::string_view output) const;
  // Up to 8 tries to confirm a loaded candidate, 3850 ms of waiting in all.
  void rehydrate(const std::string& session_id) const;

  // A loaded record's identity fields made consistent (older records carry
  // no state). Reads the store for those; call without the main mutex.
  static void normalize(Session& s);
  static bool should_rehydrate(const Session& s);

 private:
  void observe_stream(const std::string& session_id) const;
  void observe_durable(const std::string& session_id) const;
  void look_once(const std::string& session_id) const;
  // For a running confirmed session not yet resumable: true once the store
  // holds its conversation (the session is then marked resumable), false
  // while it does not, nullopt when there is nothing more to watch.
  std::optional<bool> stored_conversation(const std::string& session_id) const;

  Core core_;
};

}  // namespace tavrin::agentsession
