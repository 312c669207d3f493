#pragma once
// SessionStore: the one in-memory state every session command shares, a
// merged copy of what the task daemon knows, kept for the life of the
// program and never written to disk. One mutex guards all of it: the
// records, the attach cache, the tables of the in-app streams and the flag
// of the one-time legacy import.
//
// A lock that was held while an exception escaped leaves the store broken:
// from then on lock() fails with kStoreUnavailable, as the state may be
// half-changed. No other lock is taken while this one is held; daemon
// requests always run without it.
//
// Also the two operations that fill the store: the one-time import of the
// legacy file `sessions.json` of the data directory (read, never written),
// and the refresh from the daemon's session list.

#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/daemon_client/daemon_request.h"
#include "desktop/desktop_shell/app.h"
#include "desktop/terminal_sessions/session_record.h"
#include "internal/base/errors.h"
#include "internal/base/files.h"
#include "internal/base/netio.h"
#include "internal/base/process.h"

namespace tavrin::terminal_sessions {

using desktop_shell::App;

inline constexpr std::string_view kStoreUnavailable = "会话状态不可用";
inline constexpr std::string_view kLegacyFile = "sessions.json";

// A running session host's attach point, as the daemon handed it out.
struct AttachPoint {
  std::string endpoint;
  std::string token;
  std::int64_t host_pid = 0;  // 0: unknown
};

// The child of one in-app stream, shared with the thread that reads it.
struct StreamHelper {
  std::mutex mu;
  std::optional<base::Child> child;  // guarded by mu
};

// The standard input of a stream's child, shared with its writers.
struct StreamInput {
  std::mutex mu;
  base::UniqueFd fd;  // guarded by mu
};

struct SessionState {
  std::map<std::string, SessionRecord> records;                         // by session id
  std::map<std::string, AttachPoint> attach_cache;                      // by session id
  std::map<std::string, std::shared_ptr<StreamHelper>> stream_helpers;  // by stream id
  std::map<std::string, std::shared_ptr<StreamInput>> stream_inputs;    // by session id
  std::map<std::string, std::string> active_stream;                     // session to stream id
  bool loaded = false;
  // Set by the exit hook: no stream is registered from then on.
  bool streams_closed = false;
};

class SessionStore {
 public:
  // The held lock. Destroyed while an exception unwinds, it marks the store
  // broken.
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    ~Guard();
    SessionState& operator*() const { return store_->state_; }
    SessionState* operator->() const { return &store_->state_; }

   private:
    friend class SessionStore;
    explicit Guard(SessionStore& store);
    SessionStore* store_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
  };

  // The lock, or kStoreUnavailable when the store is broken.
  base::Result<Guard> lock();
  bool broken() const { return broken_.load(); }

  // The streams' reader threads, counted so the exit hook can wait until
  // none of them still sends through the App.
  base::netio::WaitGroup& readers() { return readers_; }

 private:
  std::mutex mu_;
  SessionState state_;  // guarded by mu_
  std::atomic<bool> broken_{false};
  base::netio::WaitGroup readers_;
};

// The App's SessionStore, registered empty when there is none yet.
std::shared_ptr<SessionStore> session_store(App& app);

// Imports the legacy file once per run (under the lock). A missing,
// unreadable or invalid file imports nothing and still sets the flag; a data
// directory that cannot be determined fails with its text and leaves the
// flag unset. Failures: kStoreUnavailable, the data directory's text.
base::Result<void> load_sessions_if_needed(App& app, SessionStore& store);

inline constexpr std::string_view kListFailed = "读取会话列表失败：";

// Merges the daemon's session list into the records and answers all of
// them, newest first. A daemon that cannot be made ready counts as an empty
// list; one that is ready but does not hand its list over (too large, too
// slow, refused) fails the refresh, as the records alone would show a store
// without its sessions. Failures: those of load_sessions_if_needed,
// kListFailed followed by the request's text, kStoreUnavailable.
base::Result<std::vector<SessionRecord>> refresh_sessions(App& app, SessionStore& store);

// The limits of the list request for a daemon store (state.db and its
// journal) of `store_bytes`: the answer carries every saved session, so its
// size and the time to read it grow with the store; a small store keeps the
// request defaults.
daemon_client::CallLimits session_list_limits(std::uintmax_t store_bytes);
// The same for the App's daemon, from its state directory (the defaults
// when the store cannot be seen).
daemon_client::CallLimits session_list_limits(const App& app);

// The exit hook, on an exit request and again on exit (safe to repeat):
// sets the daemon client's shutting-down flag, so no command starts the
// daemon again, then kills and reaps every in-app stream helper, empties
// the stream tables and waits for every stream's reader to end, so that no
// thread sends through the App once it returns. Records, attach points and
// the sessions themselves are left alone: the sessions go on running in
// their hosts. REQUIRES: the window host's channels do not wait for the
// thread that calls this.
void terminate_all_children(App& app);

// The merge and sort of refresh_sessions on its own (the daemon's list
// given).
std::vector<SessionRecord> merge_session_list(SessionState& state,
                                              const std::vector<nlohmann::json>& sessions);

}  // namespace tavrin::terminal_sessions
