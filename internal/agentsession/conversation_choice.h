#pragma once
// Which conversation each session's Agent is in, from two kinds of event:
// the Enters pressed in the sessions (their hosts tell each as it comes) and
// the messages the Agents store (the store watch tells each as it is
// written). A message is the Agent's answer to an Enter of the session it
// runs in: that Enter came before it, not long before, in a session of the
// folder the conversation belongs to, and its line agrees with the message.
// The line as the host's editor kept it only rules out and breaks ties,
// where the keys allow: a line of keys the editor followed must be the
// message's words (or its words and then more); one with keys it cannot
// follow (a completion, a recalled line, a search) needs only half its
// characters, in order, within them. So the words never bind a message the
// session's keys could not have made, while every way of typing still binds
// its own; where several sessions could have made a message, the one whose
// line agrees best has it.
//
// The same words from several sessions, each into a new conversation: they
// pair the way in which no Agent took long to store its message, where that
// way stands out from the others; else they wait for a later message, and
// in the end bind nothing. A bare Enter soon after a line sends that line
// again (the Agent missed the first while it was starting).
//
// A message in the conversation a session is in explains that session's
// Enter and nobody else's; so a session settled in its own conversation
// never competes for another's. A message in a conversation no session is
// in goes to the one session that has such an Enter; that session then
// moves there. Where two sessions could have made it, or one Enter two
// messages of different conversations, nothing is bound, and a note says
// why. A conversation that another record holds (a stopped one, a start
// under way) is never taken: a note says so.
//
// A pure function: no clock, no I/O; the caller hands it what it saw.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::agentsession {

// How much later an Enter may be stamped than the message it made (the
// host stamps the keys as it reads them, the Agent its record after).
inline constexpr std::int64_t kEnterSkewMs = 250;
// How long after its Enter an Agent may store the message (a first prompt
// while the Agent is still setting its conversation up).
inline constexpr std::int64_t kEnterReachMs = 120'000;

// How far apart Enters of the same words must stand to be told apart, and
// by how much one way of pairing them with messages must stand out.
inline constexpr std::int64_t kEnterApartMs = 500;
// How soon after a line a bare Enter sends it again.
inline constexpr std::int64_t kEnterAgainMs = 30'000;

// One Enter pressed in a session, as its host told it.
struct TypedEnter {
  std::uint64_t n = 0;  // the host's number for it
  std::int64_t at = 0;  // Unix milliseconds
  std::string text;     // the line as the host's editor kept it, spaces collapsed
  bool followed = true;  // the editor followed every key of it

  bool operator==(const TypedEnter&) const = default;
};

struct ChoiceSession {
  std::string sessionId;
  std::string folder;   // its working directory, as its record names it
  std::string current;  // the conversation it is in now; "" while none
  std::vector<TypedEnter> enters;  // not explained yet, oldest first
};

// A message an Agent stored.
struct ChoiceMessage {
  std::string conversation;
  std::vector<std::string> folders;  // the sessions' folders its conversation belongs to
  std::int64_t at = 0;               // the Agent's stamp, Unix milliseconds
  std::string text;
};

struct ChoiceNote {
  enum class Kind {
    kShared,  // two or more sessions could have made the message
    kTorn,    // one session's Enter could have made messages in two conversations
    kHeld,    // a session made it, into a conversation another record holds
  };
  Kind kind;
  std::vector<std::string> conversations;
  std::vector<std::string> sessions;  // ascending

  bool operator==(const ChoiceNote&) const = default;
};

struct ConversationChoice {
  // Each session that is in another conversation now: session id, conversation.
  std::vector<std::pair<std::string, std::string>> moves;
  // The Enters the messages explained, by session: no later message is theirs.
  std::map<std::string, std::set<std::uint64_t>> explained;
  std::vector<ChoiceNote> notes;
  // The messages (indices into those given) that more than one session
  // could have made at moments apart: a later message may still tell them
  // apart.
  std::vector<std::size_t> undecided;
};

// For a conversation, the records (and starts) that hold it.
using Owners = std::map<std::string, std::set<std::string>, std::less<>>;

// The choice over the messages in the order they were stored. `owners`
// names every holder of the messages' conversations, the sessions given
// here included.
ConversationChoice choose_conversations(const std::vector<ChoiceSession>& sessions,
                                        const std::vector<ChoiceMessage>& messages,
                                        const Owners& owners);

}  // namespace tavrin::agentsession
