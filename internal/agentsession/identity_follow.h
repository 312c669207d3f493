#pragma once
// Following each running session's Agent into the conversation it writes
// its user's typed messages into (conversation_choice.h says how that is
// told). Two kinds of event feed it, each told as it happens: the Enters of
// each session, which its host streams (ENTERS), and the messages the
// Agents store, which the store watch reads as they are written. A stored
// message waits kStoredGrace for the Enter that made it to come in; then
// the choice is made over all that waits, and each record whose Agent is in
// another conversation now moves there. While nobody types and nothing is
// stored, nothing runs.
//
// What the daemon keeps of what was typed: per followed session, the last
// Enters of the last minutes that no stored message has explained yet, in
// memory only; they are forgotten when the session's end is settled.
//
// The store watch also tells the sessions still waiting to learn their
// conversation (or to learn that the Agent has stored it) when a file of
// theirs is written.
//
// Thread rule: the table lives under the server's main mutex; host
// exchanges and store reads run without it. The clock has a thread of its
// own that runs the choice when a message is due.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/agentsession/table.h"

namespace tavrin::agentsession {

// How long a stored message waits for the Enter notice that made it.
inline constexpr std::chrono::milliseconds kStoredGrace{300};
// The Enters kept per session at most.
inline constexpr std::size_t kKeptEnters = 16;

// Runs a job no later than the earliest time asked, on a thread of its own
// (started at the first time asked). The job answers when it wants to run
// again (nullopt: when next asked).
class FollowClock {
 public:
  using Job = std::function<std::optional<SteadyClock::time_point>(SteadyClock::time_point now)>;
  explicit FollowClock(Job job) : job_(std::move(job)) {}
  ~FollowClock();
  void at(SteadyClock::time_point when);

 private:
  void run();
  Job job_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<SteadyClock::time_point> due_;  // guarded by mu_
  bool stop_ = false;                           // guarded by mu_
  std::thread thread_;                          // guarded by mu_
};

class Follower {
 public:
  explicit Follower(Core core) : core_(std::move(core)) {}

  // Gives the table its store watch and clock; `self` is the table.
  static void prepare(Table& table, std::weak_ptr<taskdaemon::Server> server,
                      std::weak_ptr<Table> self);
  // The daemon's session part closes: the watch and the clock end, and the
  // hosts' Enter notices are no longer read.
  static void close(Table& table);

  // For a running session whose Agent's store has a feed: its host's
  // Enters are read as they come and its folder's store is watched, until
  // forget (once per session; an adopted session too).
  void start(const std::string& session_id) const;
  // Decides now over what the stores have told so far, with the Enters
  // kept (a stop's and an end's last look: they stand in for a host that
  // is gone).
  void look_now() const;
  // The session's end is settled: its Enters are forgotten and its folder
  // is no longer watched for it.
  void forget(const std::string& session_id) const;

 private:
  void feed_enters(const std::string& session_id) const;
  Core core_;
};

}  // namespace tavrin::agentsession
