#pragma once
// The session table that the daemon's session actions and the session
// tasks share: one entry per session, the pending starts, the recovery
// index, and the queue of recovery refresh requests.
//
// Thread rule: everything but `refresh` is guarded by the server's main
// mutex; `refresh` has a lock of its own so that senders never wait on the
// main one. Background tasks hold the table by shared_ptr and the server
// weakly (Core), so a task that outlives the daemon finds it gone.

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "internal/agentsession/host_exchange.h"
#include "internal/agentsession/persist.h"
#include "internal/agentsession/record.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/sessionadapter/adapter.h"
#include "internal/taskdaemon/server.h"

namespace tavrin::agentsession {

using SteadyClock = std::chrono::steady_clock;

// One native session of an Agent's store, as the recovery index keeps it.
struct RecoveryCandidate {
  std::string agentId;
  std::string nativeSessionId;
  std::string name;
  std::string workingDirectory;
  std::string modifiedAt;
  std::string lastScannedAt;
  std::string source;
  bool managed = false;
  bool resumable = false;
  std::int64_t directoryMatchCount = 0;
  std::string sourcePath;
  std::string sourceFingerprint;
};

// One session of the table. The record is read through record() and
// changed only through edit(), which counts the change: what was encoded
// or saved of a record stays valid until its count moves on.
class Entry {
 public:
  std::shared_ptr<base::Child> child;  // a host this daemon started, until reaped
  // A host found running at start, held since before its identity check,
  // until its end is settled.
  std::shared_ptr<base::ProcessHandle> adopted;
  // The control lease, in memory only; a zero deadline has no end.
  std::string controllerID;
  std::string controllerKind;
  SteadyClock::time_point controllerDeadline{};
  SavedForm saved;
  // The last output bytes seen, for native id capture (at most 4096).
  std::string idTail;
  // The lines last typed into the session as its host answered them, in
  // memory only and only while it runs: they tell its conversation until
  // its end is settled (after its host has gone too), then go.
  std::vector<HostPrompt> prompts;
  void forget_prompts() { std::vector<HostPrompt>().swap(prompts); }

  Entry() = default;
  explicit Entry(Session record) : record_(std::move(record)) {}

  const Session& record() const { return record_; }
  // Callers change the record under the main mutex and keep the reference
  // no longer than they hold it.
  Session& edit() {
    ++changes_;
    return record_;
  }
  std::uint64_t changes() const { return changes_; }

  void clear_lease() {
    controllerID.clear();
    controllerKind.clear();
    controllerDeadline = {};
  }
  bool lease_live(SteadyClock::time_point now) const {
    return !controllerID.empty() &&
           (controllerDeadline == SteadyClock::time_point{} || controllerDeadline > now);
  }
  // Whether the view shows `attached` from a live lease.
  bool leased_view(SteadyClock::time_point now) const {
    return record_.status == kRunning && lease_live(now);
  }
  // The record as answers show it: `attached` while a live lease holds it,
  // and the routing warning while it runs.
  Session view(SteadyClock::time_point now, std::string_view routing_warning = {}) const {
    Session v = record_;
    if (leased_view(now)) {
      v.attached = true;
      v.attachmentKind = controllerKind;
    }
    if (record_.status == kRunning) v.routingWarning = routing_warning;
    return v;
  }
  Session view(std::string_view routing_warning = {}) const {
    return view(SteadyClock::now(), routing_warning);
  }

  // The view's encoded text and its place in the list, made again only
  // when the record or its lease changed since.
  struct Listed {
    std::shared_ptr<const std::string> text;
    std::int64_t key = 0;
  };
  const Listed& listed(SteadyClock::time_point now, std::string_view routing_warning = {});

  // Whether the record may have changed since its row was last written.
  bool unsaved() const { return !saved_ || *saved_ != changes_; }
  // Marks the record as its row holds it now.
  void mark_saved() { saved_ = changes_; }

 private:
  Session record_;
  std::uint64_t changes_ = 0;
  std::optional<std::uint64_t> saved_;
  Listed listed_;
  std::optional<std::uint64_t> listed_changes_;
  bool listed_leased_ = false;
  std::string listed_kind_;
  std::string listed_warning_;
};

// Agent ids waiting for a recovery refresh: room for 32; a request that
// finds it full is dropped. Readable on fd() while not empty.
class RefreshQueue {
 public:
  static constexpr std::size_t kRoom = 32;
  RefreshQueue();
  // Never blocks.
  void send(std::string_view agent_id);
  std::optional<std::string> take();
  int fd() const { return event_.get(); }

 private:
  std::mutex mu_;
  std::deque<std::string> queue_;  // guarded by mu_
  base::UniqueFd event_;
};

struct Table {
  std::map<std::string, Entry> sessions;
  std::map<std::string, SessionSpec> starts;
  // The hosts of starts under way, from their spawn until the start
  // returns; a shutdown ends them.
  std::map<std::string, std::shared_ptr<base::Child>> starting;
  // Set by a shutdown: no start may enter a record any more.
  bool closing = false;
  std::map<std::string, RecoveryCandidate> recoveryIndex;  // agentId "/" nativeSessionId
  // Each Agent's candidates of its last scan, as its index entries hold
  // them, handed to its next scan as the previous list. Only the refresh
  // touches it, and refreshes never overlap, so the main mutex does not
  // guard it; a failed refresh leaves the Agent out (the next one starts
  // from the index).
  std::map<std::string, sessionadapter::Candidates> recoveryScan;
  // The ids whose index entries the last refresh of each Agent marked
  // managed; touched only by the refresh as well.
  std::map<std::string, std::vector<std::string>> recoveryManaged;
  // What the conversation follower logged of sessions it could not bind,
  // so that each is said once.
  std::set<std::string> followNotes;
  RefreshQueue refresh;
};

// Where a session stands in the list: the later of its stop and its start.
std::int64_t lifecycle_key(const Session& s);

// Saves every session changed since its last save, in one transaction; the
// first failure ends the save. Caller holds mu.
base::Result<void> persist_locked(Table& table, localstore::Store& store);

// What a background task of a session holds.
struct Core {
  std::weak_ptr<taskdaemon::Server> server;
  std::shared_ptr<Table> table;

  // Saves the sessions, a failure only logged. Caller holds the server's mu.
  void persist_ignoring_locked(taskdaemon::Server& srv) const;
};

}  // namespace tavrin::agentsession
