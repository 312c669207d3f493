#pragma once
// Cancellation and deadlines for work that blocks: socket polls, child waits,
// curl transfers. A Context is shared (ContextPtr) and thread-safe; every
// method may be called from any thread. A child context is done when its
// parent is done, when it is cancelled, or when its deadline passes,
// whichever comes first; it never outlives the reason it was made done.
//
// Blocking code waits on fd() (readable once done; never read from it) next
// to its own descriptors, or calls wait_for(). err() is "context canceled"
// (ErrorKind::kCancelled) or "context deadline exceeded" (kDeadline).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "internal/base/errors.h"

namespace tavrin::base {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr const char* kContextCanceled = "context canceled";
// A count of seconds (a published time limit) as a duration, saturated at
// the longest and shortest a nanosecond count can hold.
std::chrono::nanoseconds saturating_seconds(std::int64_t seconds);

inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

class Context : public std::enable_shared_from_this<Context> {
 public:
  // Never done; cancel() on it does nothing.
  static ContextPtr background();
  // Done when cancel() is called on it or when parent is done.
  static ContextPtr with_cancel(const ContextPtr& parent);
  // As with_cancel, and done with kDeadline at `deadline` (or the parent's
  // earlier one).
  static ContextPtr with_deadline(const ContextPtr& parent, SteadyTime deadline);
  // The deadline is now + timeout, saturated at the clock's limits: a limit
  // too long for the clock never passes.
  static ContextPtr with_timeout(const ContextPtr& parent, std::chrono::nanoseconds timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Makes this context (and its children) done with "context canceled".
  // Idempotent; a no-op on background().
  void cancel();

  bool done() const;
  // The reason once done; an Error with an empty message before that.
  Error err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<SteadyTime> deadline() const;

  // Blocks until done or `timeout` passed; true when done.
  bool wait_for(std::chrono::nanoseconds timeout) const;
  void wait() const;

  // An eventfd that becomes readable once done and stays readable. Owned by
  // the context; valid for its lifetime.
  int fd() const;

  // Milliseconds a poll() may sleep before the deadline passes, capped at
  // `cap_ms`; -1 (no limit) when there is neither a deadline nor a cap.
  int poll_timeout_ms(int cap_ms = -1) const;

  // Runs `fn` once when the context becomes done (on the thread that made it
  // done), or at once on this thread if already done. Callbacks must be short
  // and must not block. The returned id removes a callback not yet run.
  using CallbackId = std::uint64_t;
  CallbackId on_done(std::function<void()> fn);
  void remove_callback(CallbackId id);

  struct State;  // implementation detail

 private:
  Context();
  void finish(Error reason);
  std::shared_ptr<State> state_;
  ContextPtr parent_;         // keeps the parent alive while linked
  CallbackId parent_cb_ = 0;  // our hook in parent_, removed on destruction
  friend struct ContextAccess;
};

// A context that SIGINT or SIGTERM cancels, for subcommands that end their
// work in order on those signals. The first call installs handlers for both
// signals for the rest of the process; every later signal cancels every
// context made this way that is still live. Other subcommands never call it
// and so keep the default action of both signals.
ContextPtr signal_context(const ContextPtr& parent);

}  // namespace tavrin::base
