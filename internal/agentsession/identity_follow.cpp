#include "internal/agentsession/identity_follow.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "internal/agentsession/identity.h"
#include "internal/agentsession/recovery.h"
#include "internal/base/netio.h"
#include "internal/base/text.h"
#include "internal/base/time.h"

namespace tavrin::agentsession {

using namespace std::chrono_literals;
namespace sa = sessionadapter;

namespace {

constexpr std::size_t kMaxNotes = 1024;
constexpr std::size_t kMaxUndecided = 64;
// A host whose Enter notices cannot be had is asked again this often, at
// most this many times in a row.
constexpr auto kEntersRetry = 1s;
constexpr int kEntersTries = 30;

const sa::ConversationFeed* feed_of(const Session& s) {
  return dynamic_cast<const sa::ConversationFeed*>(&session_adapter(s));
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
  return out;
}

// Whether the record is one the store may tell something: waiting for its
// conversation (an id seen in its output) or for its Agent to store the
// conversation it is in. True when it changed.
bool store_told_locked(Table& table, Entry& e, const StoreChange& c) {
  const Session& s = e.record();
  const std::string& id = c.conversation->ID;
  if (s.nativeSessionState == "pending") {
    if (base::trim_space(s.candidateNativeSessionId) != id ||
        std::find(s.nativeSessionBaseline.begin(), s.nativeSessionBaseline.end(), id) !=
            s.nativeSessionBaseline.end())
      return false;
    for (const auto& [other_id, other] : table.sessions)
      if (&other != &e && other.record().nativeSessionState == "confirmed" &&
          other.record().nativeSessionId == id)
        return false;
    Session& w = e.edit();
    w.nativeSessionId = id;
    w.nativeSessionState = "confirmed";
    w.nativeSessionBaseline.clear();
    e.idTail.clear();
    return true;
  }
  if (s.nativeSessionState == "confirmed" && s.resumabilityState != "resumable" &&
      base::trim_space(s.nativeSessionId) == id) {
    e.edit().resumabilityState = "resumable";
    return true;
  }
  return false;
}

void on_changes(const std::weak_ptr<taskdaemon::Server>& server, const std::weak_ptr<Table>& weak,
                std::vector<StoreChange> changes) {
  auto srv = server.lock();
  auto table = weak.lock();
  if (!srv || !table) return;
  const auto now = SteadyClock::now();
  bool stored = false, changed = false;
  std::set<std::string> agents;
  std::shared_ptr<FollowClock> clock;
  {
    std::lock_guard lock(srv->mu());
    for (auto& c : changes) {
      if (!c.conversation) continue;
      for (auto& m : c.messages) {
        table->stored.push_back(
            {c.agentId,
             {c.conversation->ID, c.folders, base::unix_millis(m.At), std::move(m.Text)},
             now});
        stored = true;
      }
      for (const auto& [id, watched] : table->followed) {
        if (watched.first != c.agentId ||
            std::find(c.folders.begin(), c.folders.end(), watched.second) == c.folders.end())
          continue;
        auto it = table->sessions.find(id);
        if (it == table->sessions.end() || it->second.record().status != kRunning) continue;
        if (store_told_locked(*table, it->second, c)) {
          changed = true;
          agents.insert(c.agentId);
        }
      }
    }
    if (changed) Core{server, table}.persist_ignoring_locked(*srv);
    clock = table->followClock;
  }
  // The index lists a conversation now known, with its title.
  for (const auto& a : agents) table->refresh.send(a);
  if (stored && clock) clock->at(now + kStoredGrace);
}

// The choice over the stored messages that are due (all of them with
// `all`); answers when the next is due.
std::optional<SteadyClock::time_point> decide(const std::weak_ptr<taskdaemon::Server>& server,
                                              const std::weak_ptr<Table>& weak,
                                              SteadyClock::time_point now, bool all) {
  auto srv = server.lock();
  auto table = weak.lock();
  if (!srv || !table) return std::nullopt;
  std::set<std::string> moved_agents;
  std::optional<SteadyClock::time_point> next;
  {
    std::lock_guard lock(srv->mu());
    Table& t = *table;
    std::map<std::string, std::vector<Table::StoredNow>> due;
    std::vector<Table::StoredNow> waiting;
    for (auto& s : t.stored) {
      if (all || s.seen + kStoredGrace <= now) {
        due[s.agentId].push_back(std::move(s));
      } else {
        next = next ? std::min(*next, s.seen + kStoredGrace) : s.seen + kStoredGrace;
        waiting.push_back(std::move(s));
      }
    }
    t.stored = std::move(waiting);
    // The undecided ones go again with what is due (alone they stay as
    // they were).
    std::vector<Table::StoredNow> undecided = std::move(t.undecided);
    t.undecided.clear();
    for (auto& u : undecided) {
      if (!due.contains(u.agentId) && !all) {
        t.undecided.push_back(std::move(u));
      } else if (u.seen + std::chrono::milliseconds(kEnterReachMs) > now) {
        due[u.agentId].insert(due[u.agentId].begin(), std::move(u));
      }
    }
    bool moved = false;
    auto note = [&](const std::string& key, std::string_view msg,
                    std::initializer_list<base::Attr> attrs) {
      if (t.followNotes.size() >= kMaxNotes) t.followNotes.clear();
      if (t.followNotes.insert(key).second) srv->log().warn(msg, attrs);
    };
    for (auto& [agent, held] : due) {
      std::vector<ChoiceMessage> messages;
      for (const auto& h : held) messages.push_back(h.message);
      std::vector<ChoiceSession> sessions;
      for (const auto& [id, watched] : t.followed) {
        auto it = t.sessions.find(id);
        if (watched.first != agent || it == t.sessions.end()) continue;
        sessions.push_back({id, watched.second,
                            std::string(base::trim_space(it->second.record().nativeSessionId)),
                            it->second.enters});
      }
      if (sessions.empty()) continue;
      // Who holds each conversation: records of any status and starts.
      Owners owners;
      for (const auto& m : messages) owners[m.conversation];
      auto own_by = [&](std::string_view native, const std::string& holder) {
        if (auto o = owners.find(base::trim_space(native)); o != owners.end())
          o->second.insert(holder);
      };
      for (const auto& [id, e] : t.sessions) {
        if (e.record().agentId != agent) continue;
        own_by(e.record().nativeSessionId, id);
        own_by(e.record().candidateNativeSessionId, id);
      }
      for (const auto& [id, spec] : t.starts) {
        if (spec.agentId != agent) continue;
        own_by(spec.nativeSessionId, id);
        own_by(spec.candidateNativeSessionId, id);
      }
      const ConversationChoice choice = choose_conversations(sessions, messages, owners);
      // A message more than one session could have made waits for a later
      // one to tell them apart, until its Enter is out of reach; only then
      // is it told in the log.
      std::set<std::string> still_waiting;
      for (std::size_t k : choice.undecided) {
        if (all || held[k].seen + std::chrono::milliseconds(kEnterReachMs) <= now) continue;
        still_waiting.insert(held[k].message.conversation);
        t.undecided.push_back(std::move(held[k]));
      }
      if (t.undecided.size() > kMaxUndecided)
        t.undecided.erase(t.undecided.begin(),
                          t.undecided.end() - static_cast<std::ptrdiff_t>(kMaxUndecided));
      for (const auto& [id, used] : choice.explained) {
        if (auto it = t.sessions.find(id); it != t.sessions.end())
          std::erase_if(it->second.enters,
                        [&](const TypedEnter& e) { return used.contains(e.n); });
      }
      for (const auto& [id, native] : choice.moves) {
        auto it = t.sessions.find(id);
        if (it == t.sessions.end() || native_session_owned_locked(t, agent, native, id)) continue;
        const std::string from(base::trim_space(it->second.record().nativeSessionId));
        srv->log().info("session follows its Agent into another conversation",
                        {{"sessionId", id}, {"agentId", agent}, {"from", from}, {"to", native}});
        bind_conversation_locked(t, it->second.edit(), native);
        it->second.idTail.clear();
        moved = true;
        moved_agents.insert(agent);
      }
      for (const auto& n : choice.notes) {
        const std::string natives = joined(n.conversations), ids = joined(n.sessions);
        switch (n.kind) {
          case ChoiceNote::Kind::kShared:
            if (still_waiting.contains(n.conversations.front())) break;
            note("shared " + natives + " " + ids,
                 "a stored message may be more than one session's and binds none",
                 {{"agentId", agent}, {"nativeSessionId", natives}, {"sessionIds", ids}});
            break;
          case ChoiceNote::Kind::kTorn:
            note("torn " + natives + " " + ids,
                 "a session's Enter may have made messages in more than one conversation and "
                 "binds none",
                 {{"agentId", agent}, {"sessionId", ids}, {"nativeSessionIds", natives}});
            break;
          case ChoiceNote::Kind::kHeld:
            note("held " + natives + " " + ids,
                 "a session's message went into a conversation another record holds; the "
                 "session is not bound to it",
                 {{"agentId", agent}, {"nativeSessionId", natives}, {"sessionIds", ids}});
            break;
        }
      }
    }
    if (moved) Core{server, table}.persist_ignoring_locked(*srv);
  }
  // The index offers the conversations left behind, and names the new ones.
  for (const auto& a : moved_agents) table->refresh.send(a);
  return next;
}

}  // namespace

FollowClock::~FollowClock() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

void FollowClock::at(SteadyClock::time_point when) {
  std::lock_guard lock(mu_);
  if (stop_) return;
  due_ = due_ ? std::min(*due_, when) : when;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return;  // asked again at the next message
    }
  }
  cv_.notify_all();
}

void FollowClock::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || due_; });
    if (stop_) return;
    if (SteadyClock::now() < *due_) {
      cv_.wait_until(lock, *due_);
      continue;
    }
    due_.reset();
    lock.unlock();
    const auto again = job_(SteadyClock::now());
    lock.lock();
    if (again) due_ = due_ ? std::min(*due_, *again) : *again;
  }
}

void Follower::prepare(Table& table, std::weak_ptr<taskdaemon::Server> server,
                       std::weak_ptr<Table> self) {
  table.closed = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  table.store = std::make_shared<StoreWatch>(
      [server, self](std::vector<StoreChange> changes) { on_changes(server, self, std::move(changes)); });
  table.followClock = std::make_shared<FollowClock>(
      [server, self](SteadyClock::time_point now) { return decide(server, self, now, false); });
}

void Follower::close(Table& table) {
  if (table.closed) {
    const std::uint64_t one = 1;
    (void)!::write(table.closed.get(), &one, sizeof one);
  }
  // Ended outside the main mutex: their threads may be waiting for it.
  std::shared_ptr<StoreWatch> store = std::move(table.store);
  std::shared_ptr<FollowClock> clock = std::move(table.followClock);
}

void Follower::start(const std::string& session_id) const {
  auto srv = core_.server.lock();
  if (!srv) return;
  std::string agent, folder;
  const sa::ConversationFeed* feed = nullptr;
  std::shared_ptr<StoreWatch> store;
  {
    std::lock_guard lock(srv->mu());
    auto it = core_.table->sessions.find(session_id);
    if (it == core_.table->sessions.end() || core_.table->followed.contains(session_id)) return;
    const Session& s = it->second.record();
    if (s.status != kRunning || !s.resumeSupported || base::is_blank(s.workingDirectory)) return;
    feed = feed_of(s);
    store = core_.table->store;
    if (feed == nullptr || !store) return;
    agent = s.agentId;
    folder = s.workingDirectory;
    core_.table->followed[session_id] = {agent, folder};
  }
  store->watch(agent, *feed, folder);
  auto r = base::netio::start_detached([self = *this, session_id] { self.feed_enters(session_id); });
  if (!r) {
    srv->log().warn("the session's Enters cannot be followed",
                    {{"sessionId", session_id}, {"error", r.error().message()}});
  }
}

void Follower::look_now() const {
  std::shared_ptr<StoreWatch> store;
  if (auto srv = core_.server.lock()) {
    std::lock_guard lock(srv->mu());
    store = core_.table->store;
  }
  if (store) store->flush();
  (void)decide(core_.server, core_.table, SteadyClock::now(), true);
}

void Follower::forget(const std::string& session_id) const {
  auto srv = core_.server.lock();
  if (!srv) return;
  std::pair<std::string, std::string> watched;
  std::shared_ptr<StoreWatch> store;
  {
    std::lock_guard lock(srv->mu());
    auto f = core_.table->followed.find(session_id);
    if (f != core_.table->followed.end()) {
      watched = std::move(f->second);
      core_.table->followed.erase(f);
      store = core_.table->store;
    }
    if (auto it = core_.table->sessions.find(session_id); it != core_.table->sessions.end())
      it->second.enters.clear();
  }
  if (store) store->unwatch(watched.first, watched.second);
}

void Follower::feed_enters(const std::string& session_id) const {
  const int closed = core_.table->closed.get();
  int failures = 0;
  for (;;) {
    HostAddress host;
    std::uint64_t since = 0;
    {
      auto srv = core_.server.lock();
      if (!srv) return;
      std::lock_guard lock(srv->mu());
      auto it = core_.table->sessions.find(session_id);
      if (it == core_.table->sessions.end() || it->second.record().status != kRunning ||
          !core_.table->followed.contains(session_id))
        return;
      host = host_address(it->second.record());
      since = it->second.entersSeen;
    }
    auto stream = host_enters(host, since);
    if (!stream) {
      if (definitive_host_failure(stream.error()) || ++failures >= kEntersTries) return;
      pollfd p{closed, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kEntersRetry).count())) > 0)
        return;
      continue;
    }
    failures = 0;
    for (;;) {
      auto e = next_enter(*stream, closed);
      if (!e) {
        if (e.error().message() == "woken") return;
        break;  // the host ended the stream: ask again while the session runs
      }
      auto srv = core_.server.lock();
      if (!srv) return;
      std::lock_guard lock(srv->mu());
      auto it = core_.table->sessions.find(session_id);
      if (it == core_.table->sessions.end()) return;
      Entry& entry = it->second;
      if (e->n <= entry.entersSeen) continue;
      entry.entersSeen = e->n;
      entry.enters.push_back({e->n, e->at, std::move(e->text), e->followed});
      // Only what a message may still be made from.
      const std::int64_t reach = base::unix_millis_now() - kEnterReachMs - 60'000;
      std::erase_if(entry.enters, [&](const TypedEnter& t) { return t.at < reach; });
      if (entry.enters.size() > kKeptEnters)
        entry.enters.erase(entry.enters.begin(),
                           entry.enters.end() - static_cast<std::ptrdiff_t>(kKeptEnters));
    }
  }
}

}  // namespace tavrin::agentsession
