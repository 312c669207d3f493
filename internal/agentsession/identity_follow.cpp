/*
 * Moves a session's record to the conversation its Agent is now in, told by comparing the prompts
 * typed at the session's host with the latest message of each stored conversation. Each followed
 * session has a detached thread that polls its host and, after a new prompt, looks until that
 * prompt is matched or the time for it runs out. One look covers the sessions of the same Agent
 * and folder together, since a conversation can only be given to one when the others are weighed
 * too. It copies the table under the server's mutex, asks hosts and store without it, then locks
 * again to choose and bind. The choice itself works on plain values and touches no shared state.
 */
#include "internal/agentsession/identity_follow.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "internal/agentsession/identity.h"
#include "internal/agentsession/recovery.h"
#include "internal/base/netio.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace tavrin::agentsession {

using namespace std::chrono_literals;
namespace sa = sessionadapter;
using Clock = std::chrono::steady_clock;

namespace {

// The pause before each poll of the host, and so the shortest time between two looks of one
// session.
constexpr auto kTick = 1s;
// Counted from the last change of the host's prompt count; a new prompt starts it afresh.
constexpr auto kLookFor = 10min;
constexpr std::size_t kMaxNotes = 1024;

// A default-constructed time stands for "not recorded" here.
bool known(base::SysTime t) { return t != base::SysTime{}; }
std::int64_t ms(base::SysTime t) { return base::unix_millis(t); }

// The newest prompt of `s` that a conversation's latest message (`text`,
// already collapsed) holds: entered (by its Enter or a bare one right after
// it) about when the conversation began or later, and not after the
// message was stored. -1 when none.
int match(const FollowedSession& s, const sa::ConversationPrompt& c, const std::string& text) {
  // Without this, an empty message would equal a prompt whose text is empty.
  if (text.empty()) return -1;
  for (int i = static_cast<int>(s.prompts.size()) - 1; i >= 0; --i) {
    const HostPrompt& p = s.prompts[static_cast<std::size_t>(i)];
    // Prompts lie oldest first, so the first one too old for the conversation ends the scan: those
    // before it are older still. The later of the two times counts, so a bare Enter can keep an
    // earlier text in range.
    if (known(c.CreatedAt) && std::max(p.at, p.last) < ms(c.CreatedAt) - kFollowBeginMs) return -1;
    if (p.text == text && p.at <= ms(c.PromptAt) + kFollowSlackMs) return i;
  }
  return -1;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
  return out;
}

}  // namespace

// Works in three passes: the best match of each session, then the sessions that claim each
// conversation, then the verdicts. The claims must be complete before the first verdict, or an
// early session would take a conversation that a later one matches as well.
FollowChoice choose_conversations(const std::vector<FollowedSession>& sessions,
                                  const sa::ConversationPrompts& conversations,
                                  const Owners& owners) {
  FollowChoice out;
  std::vector<std::string> texts;
  texts.reserve(conversations.size());
  for (const auto& c : conversations) texts.push_back(base::collapse_space(c.Prompt));
  // Each session's best match: the prompt's place and the conversations.
  struct Best {
    // Below every index, so the first match found replaces it.
    int at = -1;
    std::vector<std::size_t> of;
  };
  std::vector<Best> best(sessions.size());
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const FollowedSession& s = sessions[i];
    for (std::size_t j = 0; j < conversations.size(); ++j) {
      const auto& c = conversations[j];
      // Its own, or one begun since it started; never what another holds.
      if (c.ID != s.current &&
          (!known(c.CreatedAt) || ms(c.CreatedAt) < ms(s.startedAt) - kFollowSlackMs))
        continue;
      // A conversation held by this session alone passes; one other holder is enough to rule it
      // out.
      if (auto o = owners.find(c.ID); o != owners.end() &&
                                      std::any_of(o->second.begin(), o->second.end(),
                                                  [&](const auto& id) { return id != s.sessionId; }))
        continue;
      const int m = match(s, c, texts[j]);
      // A newer prompt discards what was collected, an equal one adds to it. Matches at prompts 1,
      // 3, 2 and 3 leave place 3 with two conversations, which makes the session torn.
      if (m < 0 || m < best[i].at) continue;
      if (m > best[i].at) best[i] = {m, {}};
      best[i].of.push_back(j);
    }
  }
  // A conversation that two sessions match best is neither's.
  std::map<std::size_t, std::vector<std::string>> with;
  // A session with several best conversations claims each of them, and so also blocks a session
  // for which one of these is the only match.
  for (std::size_t i = 0; i < sessions.size(); ++i)
    for (auto j : best[i].of) with[j].push_back(sessions[i].sessionId);
  for (auto& [j, ids] : with) {
    if (ids.size() < 2) continue;
    // A fixed order gives the same ids the same text, which the caller uses as a key to log them
    // once.
    std::sort(ids.begin(), ids.end());
    out.shared[conversations[j].ID] = ids;
  }
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const FollowedSession& s = sessions[i];
    if (best[i].of.empty()) continue;
    if (best[i].of.size() > 1) {
      auto& torn = out.torn[s.sessionId];
      for (auto j : best[i].of) torn.push_back(conversations[j].ID);
      continue;
    }
    const std::size_t j = best[i].of.front();
    if (with[j].size() > 1) continue;
    if (conversations[j].ID != s.current) out.moves.emplace_back(s.sessionId, conversations[j].ID);
    // Settled means that the newest prompt is explained, whether or not a move was needed: with 3
    // prompts, a match at place 2 settles and one at place 1 does not, so the caller goes on
    // looking.
    if (static_cast<std::size_t>(best[i].at) + 1 == s.prompts.size()) out.settled.insert(s.sessionId);
  }
  return out;
}

void Follower::start(const std::string& session_id) const {
  // The thread gets copies of the follower and the id, as it outlives this call. If it cannot
  // start, the session runs on without being followed.
  auto r = base::netio::start_detached([self = *this, session_id] { self.run(session_id); });
  if (!r) {
    if (auto srv = core_.server.lock()) {
      srv->log().warn("conversation follower did not start",
                      {{"sessionId", session_id}, {"error", r.error().message()}});
    }
  }
}

void Follower::run(const std::string& session_id) const {
  // A host that has counted no prompt starts no look, while one that already has some when the
  // thread begins gets its first look at once.
  std::uint64_t seen = 0;
  bool looking = false;
  Clock::time_point began{}, next{};
  for (;;) {
    std::this_thread::sleep_for(kTick);
    HostAddress host;
    {
      // The strong reference and the lock last for this block only, so neither is held through the
      // sleep or the exchange with the host. The thread ends here once the server, the session or
      // its running state is gone.
      auto srv = core_.server.lock();
      if (!srv) return;
      std::lock_guard lock(srv->mu());
      auto it = core_.table->sessions.find(session_id);
      if (it == core_.table->sessions.end()) return;
      const Session& s = it->second.record();
      if (s.status != kRunning || !s.resumeSupported) return;
      host = {s.endpoint, s.token};
    }
    auto got = host_prompts(host);
    // A host that fails to answer is asked again next tick; only the record's state ends the loop.
    if (!got) continue;
    const auto now = Clock::now();
    if (got->count != seen) {
      seen = got->count;
      looking = true;
      // Setting both to now makes the first look happen in this same pass and restarts the
      // slowdown.
      began = next = now;
    }
    if (!looking || now < next) continue;
    if (look(session_id)) {
      looking = false;
      continue;
    }
    // The latest prompt may be queued behind a running turn, or be a
    // command that no conversation holds: looked for less often, then no
    // more until the next prompt.
    const auto spent = now - began;
    looking = spent < kLookFor;
    // The first 15 seconds look at each tick, then every 5 seconds up to 2 minutes, then every 30.
    // After 40 seconds, for example, the next look is due 5 seconds on.
    next = now + (spent < 15s ? 0s : spent < 2min ? 5s : 30s);
  }
}

bool Follower::look(const std::string& session_id) const {
  struct Member {
    FollowedSession s;
    std::string dir;
    HostAddress host;
  };
  std::vector<Member> members;
  // Carries just the fields copied below, for use once the lock is released.
  Session seen;
  {
    auto srv = core_.server.lock();
    if (!srv) return false;
    std::lock_guard lock(srv->mu());
    auto it = core_.table->sessions.find(session_id);
    if (it == core_.table->sessions.end() || !it->second.record().resumeSupported) return false;
    const Session& own = it->second.record();
    seen.agentId = own.agentId;
    seen.agentVersion = own.agentVersion;
    seen.nativeSessionProfile = own.nativeSessionProfile;
    seen.workingDirectory = own.workingDirectory;
    for (const auto& [id, e] : core_.table->sessions) {
      const Session& r = e.record();
      // The session asked for is taken in any status, so its last prompts can still be matched
      // after it ended; the others must be running and resumable.
      if (r.agentId != own.agentId ||
          (id != session_id && (r.status != kRunning || !r.resumeSupported)))
        continue;
      Member m;
      m.s.sessionId = id;
      m.s.current = std::string(base::trim_space(r.nativeSessionId));
      // A start that does not parse becomes the zero time, so the first prompt's time decides how
      // far back the store is read.
      m.s.startedAt = base::parse_rfc3339(r.startedAt).value_or(base::SysTime{});
      m.s.prompts = e.prompts;
      m.dir = r.workingDirectory;
      if (r.status == kRunning) m.host = {r.endpoint, r.token};
      members.push_back(std::move(m));
    }
  }
  const auto* reader = dynamic_cast<const sa::PromptReader*>(&session_adapter(seen));
  if (reader == nullptr) return false;

  // The sessions of the folder, by the path chosen or the one it resolves to.
  auto folder_of = [](const std::string& dir) {
    std::string key = recovery_directory_key(dir);
    std::string real = key.empty() ? "" : base::resolved_path(key);
    return std::pair{std::move(key), std::move(real)};
  };
  const auto here = folder_of(seen.workingDirectory);
  if (here.first.empty()) return false;
  // Folders are compared after the lock is released, because resolving a path may have to wait for
  // the file system.
  std::erase_if(members, [&](const Member& m) {
    if (m.s.sessionId == session_id) return false;
    const auto there = folder_of(m.dir);
    return there.first != here.first && there.second != here.second;
  });
  // Each host's prompts as they are now; a host that does not answer (it
  // has ended) stands with the last ones it gave.
  std::vector<std::pair<std::string, std::vector<HostPrompt>>> fresh;
  for (auto& m : members) {
    if (m.host.endpoint.empty()) continue;
    // Only changed prompts are noted for writing back to the table.
    if (auto got = host_prompts(m.host); got && got->prompts != m.s.prompts) {
      m.s.prompts = got->prompts;
      fresh.emplace_back(m.s.sessionId, got->prompts);
    }
  }
  std::optional<base::SysTime> since;
  std::vector<std::string> ids;
  std::vector<FollowedSession> sessions;
  for (const auto& m : members) {
    if (!m.s.current.empty()) ids.push_back(m.s.current);
    if (!m.s.prompts.empty()) {
      // The store is read from the earliest time that any session needs. With starts at 10:00 and
      // 10:10 and first prompts at 10:05 and 10:12, that is 10:05 less the slack. Sessions without
      // prompts do not count, and if none has any, the store is not read.
      const auto from = std::max(m.s.startedAt, base::from_unix_millis(m.s.prompts.front().at)) -
                        std::chrono::milliseconds(kFollowSlackMs);
      since = since ? std::min(*since, from) : from;
    }
    sessions.push_back(m.s);
  }
  const sa::ConversationPrompts conversations =
      since ? reader->LatestPrompts(seen.workingDirectory, *since, ids) : sa::ConversationPrompts{};

  auto srv = core_.server.lock();
  if (!srv) return false;
  bool moved = false;
  FollowChoice choice;
  {
    std::lock_guard lock(srv->mu());
    Table& table = *core_.table;
    for (auto& [id, prompts] : fresh) {
      // Not for a session whose end was settled meanwhile: its lines went.
      if (auto it = table.sessions.find(id);
          it != table.sessions.end() &&
          (it->second.record().status == kRunning || it->second.record().status == kStopping))
        it->second.prompts = std::move(prompts);
    }
    // Who holds each of the conversations now, records of any status and
    // starts under way alike.
    Owners owners;
    // An empty entry for each conversation read lets own_by pass over ids that are not up for
    // choice.
    for (const auto& c : conversations) owners[c.ID];
    auto own_by = [&](std::string_view native, const std::string& holder) {
      if (auto o = owners.find(base::trim_space(native)); o != owners.end()) o->second.insert(holder);
    };
    for (const auto& [id, e] : table.sessions) {
      if (e.record().agentId != seen.agentId) continue;
      own_by(e.record().nativeSessionId, id);
      own_by(e.record().candidateNativeSessionId, id);
    }
    for (const auto& [id, spec] : table.starts) {
      if (spec.agentId != seen.agentId) continue;
      own_by(spec.nativeSessionId, id);
      own_by(spec.candidateNativeSessionId, id);
    }
    // Chosen under the same lock that gathered the owners, so no record can take a conversation
    // between the choice and the binding.
    choice = choose_conversations(sessions, conversations, owners);
    for (const auto& [id, native] : choice.moves) {
      auto it = table.sessions.find(id);
      const auto m = std::find_if(members.begin(), members.end(),
                                  [&](const Member& x) { return x.s.sessionId == id; });
      if (it == table.sessions.end() || m == members.end()) continue;
      const Session& r = it->second.record();
      // The prompts and current ids date from before the lock was released. A record that was
      // bound elsewhere meanwhile, or a sibling that stopped running, is left as it is.
      if ((id != session_id && r.status != kRunning) ||
          base::trim_space(r.nativeSessionId) != m->s.current ||
          native_session_owned_locked(table, r.agentId, native, id))
        continue;
      srv->log().info("session follows its Agent into another conversation",
                      {{"sessionId", id}, {"agentId", r.agentId}, {"from", m->s.current},
                       {"to", native}});
      bind_conversation_locked(table, it->second.edit(), native);
      // The tail is output from before the move; kept, an id in it could still be picked up for
      // the new binding.
      it->second.idTail.clear();
      moved = true;
    }
    auto note = [&](const std::string& key, std::string_view msg,
                    std::initializer_list<base::Attr> attrs) {
      // Looks repeat as often as once a second, so each key is logged once. Emptying the full set
      // bounds its memory, at the price that an old note may be logged again.
      if (table.followNotes.size() >= kMaxNotes) table.followNotes.clear();
      if (table.followNotes.insert(key).second) srv->log().warn(msg, attrs);
    };
    for (const auto& [native, with] : choice.shared) {
      note("shared " + native + " " + joined(with),
           "a conversation matches more than one session and is bound to none",
           {{"agentId", seen.agentId}, {"nativeSessionId", native}, {"sessionIds", joined(with)}});
    }
    for (const auto& [id, natives] : choice.torn) {
      note("torn " + id + " " + joined(natives),
           "a session matches more than one conversation and is bound to none of them",
           {{"agentId", seen.agentId}, {"sessionId", id}, {"nativeSessionIds", joined(natives)}});
    }
    // One write covers all the moves of this look, while the lock still keeps the table unchanged.
    if (moved) core_.persist_ignoring_locked(*srv);
  }
  // The index offers the conversation left behind, and names the new one.
  if (moved) core_.table->refresh.send(seen.agentId);
  // Answers for the session asked about only; siblings moved by this look have threads of their
  // own that decide when to stop looking.
  return choice.settled.contains(session_id);
}

}  // namespace tavrin::agentsession
