#include "internal/agentsession/conversation_choice.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <string_view>

#include "internal/base/text.h"

namespace tavrin::agentsession {

namespace {

// How well an Enter's line agrees with a message's words: exactly; within
// them (the whole line, in order, or its words and then more, as a
// mentioned file's text after them); or, for a line whose keys the editor
// could not follow, at least half its characters in order (a completion
// may change what was typed: a mention loses its "@"). Better agreement
// wins; the words never bind a message the keys could not have made.
enum class Agrees { kNo, kPartly, kWithin, kExactly };

// How many characters of `part` (spaces aside) stand in `whole` in their
// order, matched greedily; and how many there are.
std::pair<std::size_t, std::size_t> in_order_within(std::string_view part, std::string_view whole) {
  std::size_t at = 0, found = 0, count = 0;
  for (char c : part) {
    if (c == ' ') continue;
    ++count;
    const std::size_t next = whole.find(c, at);
    if (next == std::string_view::npos) continue;
    ++found;
    at = next + 1;
  }
  return {found, count};
}

// The line of enters[i] with the lines before it that a "\" at their end
// carried on into it (Claude Code and Gemini CLI take "\" and Enter as a
// line break); nullopt when none did.
std::optional<std::string> carried(const std::vector<TypedEnter>& enters, std::size_t i) {
  std::string out = enters[i].text;
  bool any = false;
  while (i > 0) {
    const TypedEnter& before = enters[i - 1];
    if (!before.followed || before.text.empty() || before.text.back() != '\\' ||
        enters[i].at - before.at > kEnterReachMs)
      break;
    out = before.text.substr(0, before.text.size() - 1) + " " + out;
    any = true;
    --i;
  }
  if (!any) return std::nullopt;
  return base::collapse_space(out);
}

Agrees agrees(const std::vector<TypedEnter>& enters, std::size_t i, const std::string& message) {
  const TypedEnter& e = enters[i];
  if (e.followed && e.text.empty()) {
    // A bare Enter soon after a line: the Agent may have missed the first
    // (it was still starting), and this one sends the line still in it.
    if (i > 0 && e.at - enters[i - 1].at <= kEnterAgainMs) return agrees(enters, i - 1, message);
    return Agrees::kNo;
  }
  if (!e.text.empty() && e.text == message) return Agrees::kExactly;
  if (auto joined = carried(enters, i); joined && *joined == message) return Agrees::kExactly;
  if (e.followed) {
    // The Agent may store more than was typed (a mentioned file's content
    // after the words), never other words.
    return !e.text.empty() && message.starts_with(e.text + " ") ? Agrees::kWithin : Agrees::kNo;
  }
  const auto [found, count] = in_order_within(e.text, message);
  if (found == count) return Agrees::kWithin;
  return 2 * found >= count ? Agrees::kPartly : Agrees::kNo;
}

struct Candidate {
  std::size_t session;
  std::size_t enter;  // index into the session's enters
  Agrees how;
  std::size_t message = 0;  // the message it is paired with (pair_up)
};

// The most sessions whose same words are paired with messages.
constexpr std::size_t kMostPaired = 4;

class Chooser {
 public:
  Chooser(const std::vector<ChoiceSession>& sessions, const std::vector<ChoiceMessage>& messages,
          const Owners& owners)
      : sessions_(sessions), messages_(messages), owners_(owners), used_(sessions.size()) {
    texts_.reserve(messages.size());
    for (const auto& m : messages) texts_.push_back(base::collapse_space(m.text));
  }

  ConversationChoice run() {
    std::vector<std::size_t> order(messages_.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return messages_[a].at < messages_[b].at;
    });
    std::vector<bool> skipped(messages_.size());
    // Each session's latest message: its time and conversation.
    Latest latest(sessions_.size());
    // The messages in the conversations sessions are in first: each is its
    // holder's for certain, so their Enters are no longer anyone else's.
    for (std::size_t k : order) {
      if (auto holder = holder_of(messages_[k].conversation)) {
        explain_held(k, *holder);
        skipped[k] = true;
      }
    }
    for (std::size_t k : order) {
      if (skipped[k]) continue;
      const ChoiceMessage& m = messages_[k];
      const auto found = candidates(k);
      if (found.empty()) continue;  // another program's
      if (found.size() > 1) {
        if (pair_up(k, found, order, skipped, latest)) continue;
        std::vector<std::string> ids;
        for (const auto& c : found) ids.push_back(sessions_[c.session].sessionId);
        note(ChoiceNote::Kind::kShared, {m.conversation}, std::move(ids));
        if (apart(found)) out_.undecided.push_back(k);
        continue;
      }
      const Candidate c = found.front();
      // The same Enter the one answer to a message of another conversation
      // too: either may be the session's.
      bool torn = false;
      for (std::size_t other : order) {
        const ChoiceMessage& o = messages_[other];
        if (other == k || skipped[other] || o.conversation == m.conversation ||
            holder_of(o.conversation))
          continue;
        const auto theirs = candidates(other);
        if (theirs.size() == 1 && theirs.front().session == c.session &&
            theirs.front().enter == c.enter) {
          note(ChoiceNote::Kind::kTorn, {m.conversation, o.conversation},
               {sessions_[c.session].sessionId});
          skipped[other] = true;
          torn = true;
        }
      }
      if (torn) continue;
      bind(k, c, latest);
    }
    for (std::size_t i = 0; i < sessions_.size(); ++i) {
      if (latest[i] && latest[i]->second != sessions_[i].current)
        out_.moves.emplace_back(sessions_[i].sessionId, latest[i]->second);
    }
    return std::move(out_);
  }

 private:
  using Latest = std::vector<std::optional<std::pair<std::int64_t, std::string>>>;

  // Message k is session c's answer to its Enter.
  void bind(std::size_t k, const Candidate& c, Latest& latest) {
    const ChoiceMessage& m = messages_[k];
    const ChoiceSession& s = sessions_[c.session];
    used_[c.session].insert(c.enter);
    out_.explained[s.sessionId].insert(s.enters[c.enter].n);
    if (held_by_another(m.conversation, s.sessionId)) {
      note(ChoiceNote::Kind::kHeld, {m.conversation}, {s.sessionId});
      return;
    }
    if (!latest[c.session] || latest[c.session]->first <= m.at)
      latest[c.session] = {m.at, m.conversation};
  }

  std::int64_t enter_at(const Candidate& c) const { return sessions_[c.session].enters[c.enter].at; }

  // Whether the candidates' Enters stand far enough apart to pair by order.
  bool apart(std::vector<Candidate> found) const {
    std::sort(found.begin(), found.end(),
              [&](const Candidate& a, const Candidate& b) { return enter_at(a) < enter_at(b); });
    for (std::size_t i = 1; i < found.size(); ++i)
      if (enter_at(found[i]) - enter_at(found[i - 1]) < kEnterApartMs) return false;
    return true;
  }

  // The same words from n sessions, and a first message of theirs in n
  // conversations no session is in: of the ways to pair them, the one in
  // which no Agent took long to store its message (the longest wait is
  // shortest) stands, where it stands out from the others by
  // kEnterApartMs; else none does.
  bool pair_up(std::size_t k, const std::vector<Candidate>& found,
               const std::vector<std::size_t>& order, std::vector<bool>& skipped,
               Latest& latest) {
    auto sessions_of = [](const std::vector<Candidate>& cs) {
      std::set<std::size_t> out;
      for (const auto& c : cs) out.insert(c.session);
      return out;
    };
    const std::set<std::size_t> who = sessions_of(found);
    if (who.size() > kMostPaired) return false;
    std::vector<std::size_t> group;  // in the order the messages were stored
    std::set<std::string> conversations;
    for (std::size_t other : order) {
      if (skipped[other] || holder_of(messages_[other].conversation) ||
          conversations.contains(messages_[other].conversation))
        continue;
      if (other == k || sessions_of(candidates(other)) == who) {
        group.push_back(other);
        conversations.insert(messages_[other].conversation);
      }
    }
    if (group.size() != who.size()) return false;
    const std::vector<std::size_t> sessions(who.begin(), who.end());
    std::vector<std::size_t> perm(group.size());
    std::iota(perm.begin(), perm.end(), 0);
    std::optional<std::int64_t> best, runner_up;
    std::vector<Candidate> chosen;
    do {
      std::vector<Candidate> pairs;
      std::int64_t longest = 0;
      for (std::size_t i = 0; i < sessions.size(); ++i) {
        auto c = best_enter(sessions[i], group[perm[i]]);
        if (!c) break;
        longest = std::max(longest, messages_[group[perm[i]]].at - enter_at(*c));
        pairs.push_back(*c);
      }
      if (pairs.size() != sessions.size()) continue;
      if (!best || longest < *best) {
        runner_up = best;
        best = longest;
        chosen = std::move(pairs);
        for (std::size_t i = 0; i < chosen.size(); ++i) chosen[i].message = group[perm[i]];
      } else if (!runner_up || longest < *runner_up) {
        runner_up = longest;
      }
    } while (std::next_permutation(perm.begin(), perm.end()));
    if (!best || (runner_up && *runner_up - *best < kEnterApartMs)) return false;
    for (const auto& c : chosen) {
      skipped[c.message] = true;
      bind(c.message, c, latest);
    }
    return true;
  }

  // The session that is in the conversation now, if any.
  std::optional<std::size_t> holder_of(const std::string& conversation) const {
    for (std::size_t i = 0; i < sessions_.size(); ++i)
      if (!conversation.empty() && sessions_[i].current == conversation) return i;
    return std::nullopt;
  }

  bool held_by_another(const std::string& conversation, const std::string& session) const {
    auto it = owners_.find(conversation);
    return it != owners_.end() &&
           std::any_of(it->second.begin(), it->second.end(),
                       [&](const std::string& id) { return id != session; });
  }

  bool in_folders(const ChoiceSession& s, const ChoiceMessage& m) const {
    return std::find(m.folders.begin(), m.folders.end(), s.folder) != m.folders.end();
  }

  // The latest Enter of session i not explained yet that could have made
  // message k, and how well its line agrees.
  std::optional<Candidate> best_enter(std::size_t i, std::size_t k) const {
    const ChoiceSession& s = sessions_[i];
    const ChoiceMessage& m = messages_[k];
    for (std::size_t j = s.enters.size(); j-- > 0;) {
      const TypedEnter& e = s.enters[j];
      if (e.at > m.at + kEnterSkewMs || used_[i].contains(j)) continue;
      if (e.at < m.at - kEnterReachMs) break;
      const Agrees how = agrees(s.enters, j, texts_[k]);
      if (how != Agrees::kNo) return Candidate{i, j, how};
    }
    return std::nullopt;
  }

  // The sessions that could have made message k; of those, only the ones
  // whose lines agree best.
  std::vector<Candidate> candidates(std::size_t k) const {
    std::vector<Candidate> out;
    for (std::size_t i = 0; i < sessions_.size(); ++i) {
      if (!in_folders(sessions_[i], messages_[k])) continue;
      if (auto c = best_enter(i, k)) out.push_back(*c);
    }
    Agrees best = Agrees::kNo;
    for (const auto& c : out) best = std::max(best, c.how);
    std::erase_if(out, [&](const Candidate& c) { return c.how != best; });
    return out;
  }

  // A message in the conversation session `h` is in: its Agent answered an
  // Enter of that session. When the session has none that fits and another
  // does, that one's Agent wrote into a conversation it does not hold.
  void explain_held(std::size_t k, std::size_t h) {
    if (auto c = best_enter(h, k)) {
      used_[h].insert(c->enter);
      out_.explained[sessions_[h].sessionId].insert(sessions_[h].enters[c->enter].n);
      return;
    }
    std::vector<std::string> ids;
    for (const auto& c : candidates(k))
      if (c.session != h) ids.push_back(sessions_[c.session].sessionId);
    if (!ids.empty()) note(ChoiceNote::Kind::kHeld, {messages_[k].conversation}, std::move(ids));
  }

  void note(ChoiceNote::Kind kind, std::vector<std::string> conversations,
            std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    ChoiceNote n{kind, std::move(conversations), std::move(ids)};
    if (std::find(out_.notes.begin(), out_.notes.end(), n) == out_.notes.end())
      out_.notes.push_back(std::move(n));
  }

  const std::vector<ChoiceSession>& sessions_;
  const std::vector<ChoiceMessage>& messages_;
  const Owners& owners_;
  std::vector<std::string> texts_;            // each message's words, spaces collapsed
  std::vector<std::set<std::size_t>> used_;   // per session, its Enters explained so far
  ConversationChoice out_;
};

}  // namespace

ConversationChoice choose_conversations(const std::vector<ChoiceSession>& sessions,
                                        const std::vector<ChoiceMessage>& messages,
                                        const Owners& owners) {
  return Chooser(sessions, messages, owners).run();
}

}  // namespace tavrin::agentsession
