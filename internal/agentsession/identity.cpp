/*
 * Ties a session record to the conversation id its Agent uses in its own store, moving the record
 * from pending to confirmed or unavailable. Terminal output supplies candidate ids, the session
 * adapter checks them against the store, and the outcome is written to the session table and
 * persisted. Work that needs the store copies the record's fields under the main mutex, reads the
 * store with the mutex released, then locks again and checks that the record still fits. For
 * loaded records normalize has to run before should_rehydrate is asked, since that test goes by
 * the state normalize leaves.
 */
#include "internal/agentsession/identity.h"

#include <thread>

#include "internal/agentsession/host_exchange.h"
#include "internal/agentsession/host_process.h"
#include "internal/agentsession/identity_follow.h"
#include "internal/agentsession/recovery.h"
#include "internal/agentsession/relay.h"
#include "internal/base/json.h"
#include "internal/base/netio.h"
#include "internal/base/text.h"
#include "internal/sessionadapter/agent_adapter.h"

namespace tavrin::agentsession {

using namespace std::chrono_literals;
namespace netio = base::netio;

namespace {

// Pending waits for an id, confirmed has one in nativeSessionId, unavailable was settled without
// one. These strings are stored in the record; normalize turns an empty state into one of the
// three.
constexpr std::string_view kPending = "pending";
constexpr std::string_view kConfirmed = "confirmed";
constexpr std::string_view kUnavailable = "unavailable";

// What the store's adapter needs of a record, copied out from under the
// main mutex.
Session store_view(const Session& r) {
  // Ids, baseline, start time and pid stay empty here. A caller whose store check depends on one
  // of them must copy it too while it still holds the mutex, as resolve does.
  Session s;
  s.agentId = r.agentId;
  s.agentVersion = r.agentVersion;
  s.workingDirectory = r.workingDirectory;
  s.nativeSessionProfile = r.nativeSessionProfile;
  return s;
}

// Output a confirmed Codex session keeps to find its quit line across pieces.
constexpr std::size_t kQuitTail = 256;

// Marks `native` as the session's confirmed id; the tail is no longer needed.
void confirm(Entry& e, std::string native) {
  // The caller holds the main mutex and persists afterwards. The candidate id and
  // resumabilityState are left as they were.
  Session& s = e.edit();
  s.nativeSessionId = std::move(native);
  s.nativeSessionState = kConfirmed;
  s.nativeSessionBaseline.clear();
  e.idTail.clear();
}

}  // namespace

const sessionadapter::Adapter& session_adapter(const Session& s) {
  // The profile takes part in choosing the adapter as JSON text; a record without one passes an
  // empty string.
  const std::string profile =
      s.nativeSessionProfile ? base::json::marshal(*s.nativeSessionProfile) : std::string();
  return sessionadapter::ForVersion(s.agentId, s.agentVersion, sessionadapter::kDefaultPlatform,
                                    profile)
      .SessionAdapter();
}

void Identity::capture(const std::string& session_id, std::string_view bytes) const {
  if (bytes.empty()) return;
  // These two carry work out of the locked block: quit_line and resolve take the same mutex
  // themselves, so calling them inside would lock it twice.
  bool candidate = false;
  std::string quit;
  {
    // srv is declared before the guard, so on return the mutex is released before the hold on the
    // server is dropped. Keep this order wherever the pair appears.
    auto srv = core_.server.lock();
    if (!srv) return;
    std::lock_guard lock(srv->mu());
    auto it = core_.table->sessions.find(session_id);
    if (it == core_.table->sessions.end()) return;
    Entry& e = it->second;
    if (e.record().nativeSessionState == kConfirmed) {
      // A confirmed Codex session's quit line may still correct it.
      if (e.record().agentId != "codex") return;
      // The kept tail goes in front so that a line split over two pieces is still found: "codex
      // res" followed by "ume 12" joins to "codex resume 12".
      std::string seen = e.idTail + std::string(bytes);
      if (seen.find("codex resume ") == std::string::npos) {
        // Keeps the last 256 bytes: a tail of 256 and a piece of 100 make 356, cut from offset
        // 100. With 40 bytes in all the offset is 0 and everything stays.
        e.idTail = seen.substr(seen.size() - std::min<std::size_t>(seen.size(), kQuitTail));
        return;
      }
      // Without this the next piece would find the same quit line again.
      e.idTail.clear();
      quit = std::move(seen);
    } else {
      std::string tail;
      tail.reserve(std::min(e.idTail.size() + bytes.size(), kIdTail));
      // A piece of 4096 bytes or more fills the tail alone, and the older output is dropped.
      if (bytes.size() >= kIdTail) {
        tail.assign(bytes.substr(bytes.size() - kIdTail));
      } else {
        // Drops just enough old output for the piece to fit: with 4000 bytes kept and 300 new,
        // keep is 3796, the copy starts at offset 204 and the new tail is exactly 4096.
        const std::size_t keep = std::min(e.idTail.size(), kIdTail - bytes.size());
        tail.assign(e.idTail, e.idTail.size() - keep, keep);
        tail.append(bytes);
      }
      const auto& adapter = session_adapter(e.record());
      std::string id = adapter.CaptureNativeID(tail);
      if (id.empty()) {
        // Nothing in the record changed, so the tail is stored without persisting; an id cut off
        // at its end can be completed by the next piece.
        e.idTail = std::move(tail);
        return;
      }
      // An adapter that trusts its output settles the id here, with no store check and no search
      // for another session holding it.
      if (adapter.TrustCapturedID()) {
        confirm(e, std::move(id));
      } else {
        e.edit().candidateNativeSessionId = std::move(id);
        // The tail stays, so as long as the id is within it each later piece leads to another
        // resolve, which matters when the store learns of the conversation after the terminal
        // shows it.
        e.idTail = std::move(tail);
        candidate = true;
      }
      core_.persist_ignoring_locked(*srv);
    }
  }
  if (!quit.empty()) quit_line(session_id, quit);
  if (candidate) (void)resolve(session_id);
}

bool Identity::resolve(const std::string& session_id) const {
  Session s;
  {
    auto srv = core_.server.lock();
    if (!srv) return false;
    std::lock_guard lock(srv->mu());
    auto it = core_.table->sessions.find(session_id);
    if (it == core_.table->sessions.end()) return false;
    const Session& r = it->second.record();
    // A settled record is answered without reading the store; unavailable counts as not confirmed.
    if (r.nativeSessionState != kPending) return r.nativeSessionState == kConfirmed;
    s = store_view(r);
    s.candidateNativeSessionId = r.candidateNativeSessionId;
    // Records without an observation start use the session's own start as the earliest time.
    s.nativeSessionObservationStartedAt = base::is_blank(r.nativeSessionObservationStartedAt)
                                              ? r.startedAt
                                              : r.nativeSessionObservationStartedAt;
    s.nativeSessionBaseline = r.nativeSessionBaseline;
    s.pid = r.pid;
  }
  const std::string& since = s.nativeSessionObservationStartedAt;
  std::string found = session_adapter(s).ConfirmCandidate(
      s.workingDirectory, s.candidateNativeSessionId, since, s.nativeSessionBaseline);
  // Codex may have shown no id in its output, so the processes below the session's host are
  // examined instead. A pid below 2 gives an empty list.
  if (found.empty() && s.agentId == "codex") {
    found = sessionadapter::CodexProcessCandidate(
        s.workingDirectory, session_descendant_pids(s.pid), since, s.nativeSessionBaseline);
  }
  if (found.empty()) return false;

  auto srv = core_.server.lock();
  if (!srv) return false;
  std::lock_guard lock(srv->mu());
  // The iterator from the first block cannot be reused: the session may have been removed, or
  // confirmed by another path, during the store read.
  auto it = core_.table->sessions.find(session_id);
  if (it == core_.table->sessions.end()) return false;
  Entry& e = it->second;
  if (e.record().nativeSessionState != kPending) return e.record().nativeSessionState == kConfirmed;
  // Two records must not be confirmed on one conversation. On a clash this session stays pending
  // with its candidate, so a later call can succeed if the other record lets go.
  for (const auto& [id, other] : core_.table->sessions) {
    if (id != session_id && other.record().nativeSessionState == kConfirmed &&
        other.record().nativeSessionId == found) {
      return false;
    }
  }
  confirm(e, std::move(found));
  core_.persist_ignoring_locked(*srv);
  return true;
}

void Identity::quit_line(const std::string& session_id, std::string_view output) const {
  const std::string said = sessionadapter::CodexResumeID(output);
  if (said.empty()) return;
  Session s;
  {
    auto srv = core_.server.lock();
    if (!srv) return;
    std::lock_guard lock(srv->mu());
    auto it = core_.table->sessions.find(session_id);
    if (it == core_.table->sessions.end()) return;
    const Session& r = it->second.record();
    // Nothing to correct when the record already names this thread, which is the usual case after
    // a normal run.
    if (r.agentId != "codex" || !r.resumeSupported || base::trim_space(r.nativeSessionId) == said)
      return;
    s = store_view(r);
  }
  // The thread must be one of the session's folder.
  if (session_adapter(s).ConfirmCandidate(s.workingDirectory, said, "", {}) != said) return;
  auto srv = core_.server.lock();
  if (!srv) return;
  std::lock_guard lock(srv->mu());
  auto it = core_.table->sessions.find(session_id);
  if (it == core_.table->sessions.end() || base::trim_space(it->second.record().nativeSessionId) == said)
    return;
  // Checked under the same lock as the binding below, so no other record can take the thread in
  // between.
  if (native_session_owned_locked(*core_.table, s.agentId, said, session_id)) {
    // The insert succeeds only the first time for this thread and session, so repeated quit lines
    // warn once.
    if (core_.table->followNotes.insert("quit " + said + " " + session_id).second) {
      srv->log().warn("the thread a session's Codex names as it quits is held by another record; "
                      "the session is not bound to it",
                      {{"sessionId", session_id}, {"nativeSessionId", said}});
    }
    return;
  }
  // Logged before the binding, because "from" reads the id that the binding replaces.
  srv->log().info("session follows the thread its Codex names as it quits",
                  {{"sessionId", session_id},
                   {"from", std::string(base::trim_space(it->second.record().nativeSessionId))},
                   {"to", said}});
  bind_conversation_locked(*core_.table, it->second.edit(), said);
  it->second.idTail.clear();
  core_.persist_ignoring_locked(*srv);
  core_.table->refresh.send(s.agentId);
}

void Identity::finalize(const std::string& session_id) const {
  // Forgotten however the end goes on: what was typed goes with the session.
  struct Forget {
    const Core& core;
    const std::string& id;
    // Runs on each return path. The object is declared before the later srv and lock, so it is
    // destroyed after them, when the mutex is already free.
    ~Forget() { Follower(core).forget(id); }
  } forget{core_, session_id};
  Follower(core_).look_now();
  (void)resolve(session_id);
  // A candidate still waiting is checked once more, without the baseline
  // (the session may have ended in a conversation from before its start):
  // output can carry ids that are no conversation at all, such as a failed
  // start's connection ids, and only the store tells them apart.
  Session s;
  {
    auto srv = core_.server.lock();
    if (!srv) return;
    std::lock_guard lock(srv->mu());
    auto it = core_.table->sessions.find(session_id);
    if (it == core_.table->sessions.end()) return;
    const Session& r = it->second.record();
    // Already settled, either by the resolve above or earlier; only a pending record goes on.
    if (r.nativeSessionState != kPending) return;
    s = store_view(r);
    s.candidateNativeSessionId = base::trim_space(r.candidateNativeSessionId);
  }
  const std::string found = s.candidateNativeSessionId.empty()
                                ? std::string()
                                : session_adapter(s).ConfirmCandidate(
                                      s.workingDirectory, s.candidateNativeSessionId, "", {});
  auto srv = core_.server.lock();
  if (!srv) return;
  std::lock_guard lock(srv->mu());
  auto it = core_.table->sessions.find(session_id);
  if (it == core_.table->sessions.end()) return;
  if (it->second.record().nativeSessionState != kPending) return;
  Session& e = it->second.edit();
  // Output may have replaced the candidate while the store was read. If A was looked up and the
  // record now holds B, A is not promoted.
  if (!found.empty() && base::trim_space(e.candidateNativeSessionId) == found) {
    e.nativeSessionId = found;
    e.candidateNativeSessionId.clear();
    e.nativeSessionState = kConfirmed;
    e.resumabilityState = "unknown";
  } else {
    // The candidate stays: a later look at the store (the rehydration after
    // a restart, a recovery refresh) may still find it.
    e.nativeSessionState = kUnavailable;
  }
  e.nativeSessionBaseline.clear();
  core_.persist_ignoring_locked(*srv);
}

void Identity::start_observers(const std::string& session_id) const {
  auto srv = core_.server.lock();
  if (!srv) return;
  bool watched = false;
  {
    std::lock_guard lock(srv->mu());
    auto it = core_.table->sessions.find(session_id);
    if (it == core_.table->sessions.end()) return;
    // Whether the adapter also implements ConversationFeed decides if its store is watched or
    // polled.
    watched = dynamic_cast<const sessionadapter::ConversationFeed*>(
                  &session_adapter(it->second.record())) != nullptr;
  }
  // A store without a feed is looked at on a timer; a watched one is told
  // of by the store watch, after one look now.
  std::vector<void (Identity::*)(const std::string&) const> jobs{&Identity::observe_stream};
  jobs.push_back(watched ? &Identity::look_once : &Identity::observe_durable);
  for (auto job : jobs) {
    // The task outlives this call, so it owns copies of the Identity and the id rather than
    // references.
    auto r = netio::start_detached([self = *this, session_id, job] { (self.*job)(session_id); });
    // A task that fails to start is only logged; the other one and the follower are still started.
    if (!r) {
      srv->log().warn("native session observer did not start",
                      {{"sessionId", session_id}, {"error", r.error().message()}});
    }
  }
  start_follower(session_id);
}

void Identity::start_follower(const std::string& session_id) const {
  Follower(core_).start(session_id);
}

// The id is unused, as look_now takes none.
void Identity::follow_now(const std::string&) const { Follower(core_).look_now(); }

void Identity::look_once(const std::string& session_id) const {
  // When not confirmed yet, the rest is left to the store watch.
  if (!resolve(session_id)) return;
  (void)stored_conversation(session_id);
}

void Identity::observe_stream(const std::string& session_id) const {
  // Whether the observer should go on: the session is known, running and not
  // yet confirmed (`need_running` false: only known and not confirmed).
  auto still = [&](bool need_running) {
    auto srv = core_.server.lock();
    if (!srv) return false;
    std::lock_guard lock(srv->mu());
    auto it = core_.table->sessions.find(session_id);
    if (it == core_.table->sessions.end()) return !need_running;
    const Session& s = it->second.record();
    return s.nativeSessionState != kConfirmed && (!need_running || s.status == kRunning);
  };
  HostAddress host;
  {
    auto srv = core_.server.lock();
    if (!srv) return;
    std::lock_guard lock(srv->mu());
    auto it = core_.table->sessions.find(session_id);
    if (it == core_.table->sessions.end()) return;
    const Session& s = it->second.record();
    if (s.status != kRunning || s.nativeSessionState == kConfirmed) return;
    host = host_address(s);
  }
  auto snap = host_snapshot(host, 2s);
  if (!snap) return;
  if (!snap->repaint.empty()) {
    // The repaint holds what was on screen before this observer came, so an id printed early is
    // not missed.
    capture(session_id, snap->repaint);
    if (!still(false)) return;
  }
  // Starting at the snapshot's cursor joins the stream to the repaint without a gap.
  auto stream = host_stream(host, snap->cursor);
  if (!stream) return;
  // conn only borrows the descriptor; stream must stay alive for the whole loop.
  const netio::Conn conn{.fd = stream->fd.get(), .peer = "tcp session output"};
  std::string buf;
  // Bytes that arrived while the stream was opened are handled before the first read.
  std::string piece = std::move(stream->buffered);
  for (;;) {
    if (!piece.empty()) {
      capture(session_id, piece);
      if (!still(true)) return;
    }
    // The session's state is checked only after a piece, so a silent session waits here until
    // output comes or the read fails.
    auto got = netio::read_some(conn, buf, kRelayPiece);
    if (!got) return;
    piece = std::move(*got);
  }
}

void Identity::observe_durable(const std::string& session_id) const {
  int n = 1;
  for (;; ++n) {
    if (resolve(session_id)) break;
    bool codex = false;
    {
      auto srv = core_.server.lock();
      if (!srv) return;
      std::lock_guard lock(srv->mu());
      auto it = core_.table->sessions.find(session_id);
      if (it == core_.table->sessions.end()) return;
      const Session& s = it->second.record();
      if (s.nativeSessionState != kPending || s.status != kRunning) return;
      codex = s.agentId == "codex";
    }
    // n starts at 1, so the first 119 waits are 250 ms, about 30 s, and later ones 1 s. Codex,
    // whose resolve may also walk the process table, waits 1 s from the start.
    std::this_thread::sleep_for(codex || n >= 120 ? 1000ms : 250ms);
  }
  // Confirmed, often before the Agent has written anything (an id given at
  // start): the conversation counts as resumable once the store holds it.
  for (;; ++n) {
    auto held = stored_conversation(session_id);
    if (!held) return;
    if (*held) break;
    // n carries on from the first loop, so a session that took long to confirm is polled at the
    // slow pace at once.
    std::this_thread::sleep_for(n >= 120 ? 1000ms : 250ms);
  }
}

std::optional<bool> Identity::stored_conversation(const std::string& session_id) const {
  Session s;
  // Evaluated under the mutex both before and after the store read, so the two checks cannot drift
  // apart.
  auto still = [&](const Session& r) {
    return r.status == kRunning && r.nativeSessionState == kConfirmed &&
           r.resumabilityState != "resumable" && !base::is_blank(r.nativeSessionId);
  };
  {
    auto srv = core_.server.lock();
    if (!srv) return std::nullopt;
    std::lock_guard lock(srv->mu());
    auto it = core_.table->sessions.find(session_id);
    if (it == core_.table->sessions.end() || !still(it->second.record())) return std::nullopt;
    const Session& r = it->second.record();
    s = store_view(r);
    s.nativeSessionId = r.nativeSessionId;
  }
  const std::string found =
      session_adapter(s).ConfirmCandidate(s.workingDirectory, s.nativeSessionId, "", {});
  if (found.empty()) return false;
  auto srv = core_.server.lock();
  if (!srv) return std::nullopt;
  std::lock_guard lock(srv->mu());
  auto it = core_.table->sessions.find(session_id);
  // The id is compared again because quit_line may have bound the session to another thread
  // meanwhile, and the store's answer was about the old one.
  if (it == core_.table->sessions.end() || !still(it->second.record()) ||
      base::trim_space(it->second.record().nativeSessionId) != found) {
    return std::nullopt;
  }
  it->second.edit().resumabilityState = "resumable";
  core_.persist_ignoring_locked(*srv);
  // The index lists it, with its title, without waiting for the session's end.
  core_.table->refresh.send(s.agentId);
  return true;
}

void Identity::rehydrate(const std::string& session_id) const {
  for (int i = 0; i < 8; ++i) {
    Session s;
    {
      auto srv = core_.server.lock();
      if (!srv) return;
      std::lock_guard lock(srv->mu());
      auto it = core_.table->sessions.find(session_id);
      if (it == core_.table->sessions.end()) return;
      const Session& r = it->second.record();
      // Unlike resolve, which acts only on pending, this accepts an unavailable record, the state
      // should_rehydrate picks.
      if (r.nativeSessionState == kConfirmed || !r.resumeSupported) return;
      s = store_view(r);
      s.candidateNativeSessionId = r.candidateNativeSessionId;
    }
    std::string found =
        session_adapter(s).ConfirmCandidate(s.workingDirectory, s.candidateNativeSessionId, "", {});
    if (!found.empty()) {
      auto srv = core_.server.lock();
      if (!srv) return;
      std::lock_guard lock(srv->mu());
      auto it = core_.table->sessions.find(session_id);
      if (it != core_.table->sessions.end() && it->second.record().nativeSessionState != kConfirmed) {
        // Copied before the move in the next line; candidate and confirmed id then both have the
        // form the store gave.
        it->second.edit().candidateNativeSessionId = found;
        confirm(it->second, std::move(found));
        core_.persist_ignoring_locked(*srv);
      }
      // Ends the tries even when nothing was applied: the session is gone or another path
      // confirmed it.
      return;
    }
    // Waits 100, 250, 400, 550, 700, 850 and 1000 ms, with none after the eighth try.
    if (i < 7) std::this_thread::sleep_for(100ms + 150ms * i);
  }
}

void Identity::normalize(Session& s) {
  if (s.resumabilityState != "resumable" && s.resumabilityState != "not-resumable") {
    s.resumabilityState = "unknown";
  }
  const std::string native(base::trim_space(s.nativeSessionId));
  if (!s.nativeSessionState.empty()) {
    // A session no longer running has no observer to settle it, so a stored id is taken as
    // confirmed without asking the store.
    if (s.nativeSessionState == kPending && s.status != kRunning) {
      s.nativeSessionState = native.empty() ? kUnavailable : kConfirmed;
      s.nativeSessionBaseline.clear();
    }
    // resolve checks the candidate field, so an id held only in nativeSessionId is copied there.
    if (s.nativeSessionState == kPending && !native.empty() &&
        base::is_blank(s.candidateNativeSessionId)) {
      s.candidateNativeSessionId = native;
    }
    // Keeps the rule that a confirmed record has an id that is not blank.
    if (s.nativeSessionState == kConfirmed && native.empty()) s.nativeSessionState = kUnavailable;
    if (s.nativeSessionState == kUnavailable) s.nativeSessionBaseline.clear();
    return;
  }
  // From here on the record has no state. The store decides, with startedAt as the earliest time.
  if (s.resumeSupported && !native.empty()) {
    std::string found =
        session_adapter(s).ConfirmCandidate(s.workingDirectory, native, s.startedAt, {});
    if (!found.empty()) {
      s.nativeSessionId = std::move(found);
      s.nativeSessionState = kConfirmed;
    } else {
      s.candidateNativeSessionId = native;
      s.nativeSessionState = kPending;
    }
    s.resumabilityState = "unknown";
    return;
  }
  // No id yet but still running: pending lets the observers look for one.
  if (s.resumeSupported && s.status == kRunning) {
    s.nativeSessionState = kPending;
    return;
  }
  s.nativeSessionState = kUnavailable;
  s.nativeSessionBaseline.clear();
}

bool Identity::should_rehydrate(const Session& s) {
  // Pending records are left out, as resolve handles those; without a folder or a candidate there
  // is nothing to look up.
  return s.resumeSupported && !base::is_blank(s.workingDirectory) &&
         s.nativeSessionState == kUnavailable && !base::is_blank(s.candidateNativeSessionId);
}

}  // namespace tavrin::agentsession
