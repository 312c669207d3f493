#pragma once
// Following each session's Agent into the conversation it is in now. The
// session host keeps the lines typed into the session (PROMPTS), and the
// Agent's store the latest message typed into each conversation. A
// conversation of the session's folder (as given or resolved) whose latest
// message is one of the session's prompts, entered about when the
// conversation began or later and not after the message was stored,
// matches the session at that prompt; the conversation matching the session's newest such prompt is
// its own. So the binding follows a /clear or /new at the first prompt of
// the new conversation, and a conversation another program started (the
// user's own Agent in the same folder) matches no prompt of the session.
//
// A session binds only what it alone matches best: a conversation that is
// the best match of two sessions, or a session that matches two
// conversations equally, binds none, and the daemon's log says why. Only
// conversations begun since the session started, besides its own, are
// looked at, and none that another record holds.
//
// Thread rule: the main mutex guards the table; the host exchanges and the
// store reads run without it, and a choice is applied only to a record
// that still names what the choice saw.

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/agentsession/host_exchange.h"
#include "internal/agentsession/table.h"
#include "internal/base/time.h"
#include "internal/sessionadapter/adapter.h"

namespace tavrin::agentsession {

// How far a prompt's time and a stored message's may disagree.
inline constexpr std::int64_t kFollowSlackMs = 2000;
// How long before a conversation began its first prompt may have been
// entered: an Agent may begin it only as it takes that prompt (Codex, at
// its first, takes seconds).
inline constexpr std::int64_t kFollowBeginMs = 120'000;

// One session of a folder as the choice sees it.
struct FollowedSession {
  std::string sessionId;
  std::string current;  // its native id; "" while it has none
  base::SysTime startedAt{};
  std::vector<HostPrompt> prompts;  // oldest first
};

struct FollowChoice {
  // Each session that takes another conversation: session id, native id.
  std::vector<std::pair<std::string, std::string>> moves;
  // Sessions whose latest prompt is in the conversation they are (now) in.
  std::set<std::string> settled;
  // Conversations that two or more sessions match best, with those sessions.
  std::map<std::string, std::vector<std::string>> shared;
  // Sessions that match two or more conversations equally, with those.
  std::map<std::string, std::vector<std::string>> torn;
};

// For a native id, the records (and starts) that hold it.
using Owners = std::map<std::string, std::set<std::string>, std::less<>>;

// The choice for the sessions of one Agent in one folder over that
// folder's conversations. A session never takes a conversation that
// `owners` says another holds.
FollowChoice choose_conversations(const std::vector<FollowedSession>& sessions,
                                  const sessionadapter::ConversationPrompts& conversations,
                                  const Owners& owners);

class Follower {
 public:
  explicit Follower(Core core) : core_(std::move(core)) {}

  // A detached task for a running session: it asks the host for its
  // prompts every second and, after a new one, looks at the store (every
  // second, less often after 15 s, for at most 10 minutes) until the
  // latest prompt is found in a conversation.
  void start(const std::string& session_id) const;
  // One look now, for a session that is being stopped or has ended too
  // (the last prompts its host answered stand in for a host that is gone).
  // True when its latest prompt is in the conversation it is in now.
  bool look(const std::string& session_id) const;

 private:
  void run(const std::string& session_id) const;

  Core core_;
};

}  // namespace tavrin::agentsession
