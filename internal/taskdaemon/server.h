#pragma once
// The task daemon: one Server for the life of `tavrin-agent daemon`. It owns
// the state directory (state.db, tasks.json, logs), serves the endpoint's
// connections one thread each, dispatches their requests, runs background
// install tasks, and calls the routing and session parts through their
// hooks (hooks.h).
//
// Life: NewWithVersion (after the endpoint is locked) -> Serve -> Close.
// Serve closes the server and then the listener itself when serving ends.
//
// Thread rule: every method may be called from any thread. mu() guards the
// task tables and everything the hooks keep under the main lock; it is
// never held across a connection's I/O, a job, or the waits of Close.
// Connections still open when the server closes are not awaited: they hold
// the Server alive (shared ownership) and meet a closed store.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/log.h"
#include "internal/base/netio.h"
#include "internal/base/time.h"
#include "internal/base/version.h"
#include "internal/localstore/store.h"
#include "internal/taskdaemon/hooks.h"
#include "internal/taskdaemon/ipc_unix.h"
#include "internal/taskdaemon/job.h"
#include "internal/taskdaemon/protocol.h"
#include "internal/taskdaemon/tasks.h"

namespace tavrin::taskdaemon {

inline constexpr std::string_view kDefaultVersion = base::kVersion;

class Server : public std::enable_shared_from_this<Server> {
 public:
  struct Options {
    Runner runner;                       // default_runner() when empty
    std::string version;                 // kDefaultVersion when empty
    RoutingFactory routing;              // default_routing when empty
    SessionFactory sessions;             // default_sessions when empty
    RuntimeFactory runtimes;             // default_runtimes when empty
    const base::Clock* clock = nullptr;  // the system clock when null
    const base::Logger* log = nullptr;   // the default logger when null
    // Starts the server's threads; a test seam (base::netio::start_detached
    // when empty).
    base::netio::ThreadStarter start_thread;
  };

  // Creates the state directory (0700), removes old log files, opens
  // state.db and loads what earlier daemons left (tasks, then sessions,
  // the recovery index and runtimes through the session hooks). Errors:
  // "task daemon state directory is required", "create task daemon state:
  // ...", "open daemon state database: ...", or a load's error (the store is
  // closed then). REQUIRES: the endpoint is locked by this process.
  static Result<std::shared_ptr<Server>> NewWithVersion(const std::string& state_dir, Runner runner,
                                                        std::string version);
  static Result<std::shared_ptr<Server>> New(const std::string& state_dir, Options options);

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the shared router and the two loops, then accepts until ctx is
  // done or a shutdown was asked for (no error then); else "accept task
  // daemon connection: ...", "start shared API router: ..." or "start task
  // daemon worker: ...". A connection whose thread cannot start is closed
  // and logged, and accepting goes on after a short wait; so does a
  // shortage of descriptors. On the way
  // out it removes the socket file, closes the server, then closes the
  // listener (releasing the endpoint lock).
  Result<void> Serve(const base::ContextPtr& ctx, UnixListener& listener);

  // Cancels tasks and loops and waits for them; after an accepted shutdown
  // also stops sessions and runtimes; stops the router; closes the store
  // (its error is the result). Runs once; later calls answer no error.
  Result<void> Close();

  // One request, one answer: the dispatcher (every action but
  // session_stream), its members filled in.
  Response handle(const Request& request);

  // ---- for the parts behind the hooks ----
  std::mutex& mu() { return mu_; }
  const std::shared_ptr<localstore::Store>& store() const { return store_; }
  const std::string& state_dir() const { return state_dir_; }
  const std::string& version() const { return version_; }
  const base::Logger& log() const { return *log_; }
  const base::Clock& clock() const { return *clock_; }
  RoutingHooks& routing() { return *routing_; }
  SessionHooks& sessions() { return *sessions_; }
  // Counts a worker that Close waits for.
  base::netio::WaitGroup& workers() { return workers_; }

  // ---- background tasks (tasks.cpp) ----
  Result<Task> submit(JobRequest job);
  Result<Task> cancel(const std::string& task_id);
  std::optional<Task> task(const std::string& task_id);
  std::vector<Task> list();
  // Whether a task of the Agent is "running" or "cancelling". REQUIRES: mu().
  bool agentTaskActiveLocked(std::string_view agent_id) const;
  Result<std::string> taskLog(const std::string& task_id);
  // The before-install hook of an install task (reset_agent_api.cpp).
  Result<void> resetAgentAPI(const base::ContextPtr& ctx, const std::string& agent_id);

 private:
  friend struct Dispatch;  // the action table (dispatch.cpp)
  // As handle, but an answer the handler wrote itself stays text.
  Response answer(const Request& request);

  Server(std::string state_dir, Options options);

  void serve_connection(base::UniqueFd conn);
  Result<std::string> info_paths(Response& out) const;
  Response state_get(const Request& r);
  Response state_put(const Request& r);

  // tasks.cpp
  Result<void> load_tasks();
  // Ends the processes that an unfinished task (or its dead run) left.
  void end_leftovers(const std::string& task_id);
  Result<void> persistLocked();
  void run(const base::ContextPtr& ctx, std::string task_id, std::string log_path, JobRequest job);
  void updatePhase(const std::string& task_id, std::string_view phase, std::string_view message);
  void finish(const std::string& task_id, std::string_view status, std::string_view message,
              std::optional<bool> restart = std::nullopt);

  const std::string state_dir_;
  std::string version_;
  std::string startedAt_;
  Runner runner_;
  const base::Clock* clock_;
  const base::Logger* log_;
  base::netio::ThreadStarter start_thread_;

  std::mutex mu_;
  std::map<std::string, Task> tasks_;                // guarded by mu_
  std::map<std::string, base::ContextPtr> cancels_;  // guarded by mu_
  std::shared_ptr<localstore::Store> store_;
  base::netio::WaitGroup workers_;
  std::unique_ptr<RoutingHooks> routing_;
  std::unique_ptr<SessionHooks> sessions_;
  std::unique_ptr<RuntimeHooks> runtimes_;
  base::ContextPtr catalogCancel_;   // guarded by mu_
  base::ContextPtr recoveryCancel_;  // guarded by mu_

  std::mutex closeMu_;
  bool closed_ = false;  // guarded by closeMu_
  // Cancelled once an accepted shutdown was answered.
  const base::ContextPtr shutdownCh_ = base::Context::with_cancel(base::Context::background());
  bool osShutdown_ = false;  // guarded by mu_
  // Set once Close has cancelled the tasks; a task submitted later is
  // cancelled as it is entered, so Close never waits out a whole job.
  bool closing_ = false;  // guarded by mu_
};

}  // namespace tavrin::taskdaemon
