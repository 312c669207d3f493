#include "internal/base/context.h"
#include "internal/base/context_poll.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin::base {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                                      // guarded by mu
  Error reason;                                           // guarded by mu
  std::optional<SteadyTime> deadline;                     // fixed after creation
  int efd = -1;                                           // fixed after creation
  std::uint64_t next_id = 1;                              // guarded by mu
  std::map<CallbackId, std::function<void()>> callbacks;  // guarded by mu
  bool cancellable = true;
  bool armed = false;  // the timer watches the deadline; guarded by mu

  ~State() {
    if (efd >= 0) ::close(efd);
  }
};

namespace {

using StatePtr = std::shared_ptr<Context::State>;

void finish_state(const StatePtr& s, Error reason) {
  std::map<Context::CallbackId, std::function<void()>> callbacks;
  {
    std::lock_guard lock(s->mu);
    if (s->done || !s->cancellable) return;
    s->done = true;
    s->reason = std::move(reason);
    callbacks.swap(s->callbacks);
    std::uint64_t one = 1;
    ssize_t n = ::write(s->efd, &one, sizeof one);
    (void)n;
  }
  s->cv.notify_all();
  for (auto& [id, fn] : callbacks) fn();
}

// One thread fires every deadline in the process.
class Timer {
 public:
  static Timer& get() {
    static Timer* t = new Timer();  // lives for the whole process
    return *t;
  }
  void add(SteadyTime when, const StatePtr& s) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace(when, s);
      if (!started_) {
        started_ = true;
        std::thread([this] { loop(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<Context::State> w = first->second;
      queue_.erase(first);
      lock.unlock();
      if (auto s = w.lock()) finish_state(s, Error(kDeadlineExceeded, ErrorKind::kDeadline));
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;                                            // guarded by mu_
  std::multimap<SteadyTime, std::weak_ptr<Context::State>> queue_;  // guarded by mu_
};

// Has the timer make `s` done at its deadline, once. Only what must be woken
// at the deadline (a descriptor, a callback, a wait) arms it: a short-lived
// program whose polls time out by themselves starts no timer thread.
void arm(const StatePtr& s) {
  if (!s->deadline) return;
  {
    std::lock_guard lock(s->mu);
    if (s->done || s->armed) return;
    s->armed = true;
  }
  Timer::get().add(*s->deadline, s);
}

// Makes an unarmed `s` done once its deadline has passed. An armed one is
// left to the timer: it may have callbacks, which must not run on a thread
// that merely asked (it may hold a lock a callback takes). An unarmed one has
// none, as on_done arms first.
void expire_if_due(const StatePtr& s) {
  if (!s->deadline || std::chrono::steady_clock::now() < *s->deadline) return;
  {
    std::lock_guard lock(s->mu);
    if (s->done || s->armed) return;
    s->done = true;
    s->reason = Error(kDeadlineExceeded, ErrorKind::kDeadline);
    std::uint64_t one = 1;
    ssize_t n = ::write(s->efd, &one, sizeof one);
    (void)n;
  }
  s->cv.notify_all();
}

}  // namespace

// Links a child to its parent: the parent's end reaches the child, and the
// child's destruction unhooks it.
struct ContextAccess {
  static int cancel_fd(const Context& c) { return c.state_->efd; }

  static ContextPtr make(const ContextPtr& parent, std::optional<SteadyTime> deadline) {
    ContextPtr c(new Context());
    c->state_ = std::make_shared<Context::State>();
    auto& s = *c->state_;
    s.efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::optional<SteadyTime> pd = parent ? parent->deadline() : std::nullopt;
    if (pd && (!deadline || *pd < *deadline)) deadline = pd;
    s.deadline = deadline;
    if (parent && parent->state_->cancellable) {
      std::weak_ptr<Context::State> w = c->state_;
      c->parent_ = parent;
      c->parent_cb_ = parent->on_done([w, parent_state = std::weak_ptr(parent->state_)] {
        auto child = w.lock();
        auto ps = parent_state.lock();
        if (!child || !ps) return;
        Error reason;
        {
          std::lock_guard lock(ps->mu);
          reason = ps->reason;
        }
        finish_state(child, reason);
      });
    }
    expire_if_due(c->state_);
    return c;
  }
};

Context::Context() = default;

Context::~Context() {
  if (parent_ && parent_cb_) parent_->remove_callback(parent_cb_);
}

ContextPtr Context::background() {
  static ContextPtr bg = [] {
    ContextPtr c(new Context());
    c->state_ = std::make_shared<State>();
    c->state_->efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    c->state_->cancellable = false;
    return c;
  }();
  return bg;
}

ContextPtr Context::with_cancel(const ContextPtr& parent) {
  return ContextAccess::make(parent, std::nullopt);
}

ContextPtr Context::with_deadline(const ContextPtr& parent, SteadyTime deadline) {
  return ContextAccess::make(parent, deadline);
}

std::chrono::nanoseconds saturating_seconds(std::int64_t seconds) {
  using ns = std::chrono::nanoseconds;
  constexpr std::int64_t kPerSecond = 1'000'000'000;
  if (seconds > ns::max().count() / kPerSecond) return ns::max();
  if (seconds < ns::min().count() / kPerSecond) return ns::min();
  return ns(seconds * kPerSecond);
}

ContextPtr Context::with_timeout(const ContextPtr& parent, std::chrono::nanoseconds timeout) {
  const SteadyTime now = std::chrono::steady_clock::now();
  // A limit past the clock's end never passes; one before now has passed.
  SteadyTime deadline = now;
  if (timeout >= SteadyTime::max() - now)
    deadline = SteadyTime::max();
  else if (timeout > timeout.zero())
    deadline = now + std::chrono::duration_cast<SteadyTime::duration>(timeout);
  return ContextAccess::make(parent, deadline);
}

void Context::cancel() { finish(Error(kContextCanceled, ErrorKind::kCancelled)); }

void Context::finish(Error reason) { finish_state(state_, std::move(reason)); }

bool Context::done() const {
  expire_if_due(state_);
  std::lock_guard lock(state_->mu);
  return state_->done;
}

Error Context::err() const {
  expire_if_due(state_);
  std::lock_guard lock(state_->mu);
  return state_->reason;
}

std::optional<SteadyTime> Context::deadline() const { return state_->deadline; }

bool Context::wait_for(std::chrono::nanoseconds timeout) const {
  arm(state_);
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->done; });
}

void Context::wait() const {
  arm(state_);
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

int Context::fd() const {
  arm(state_);
  return state_->efd;
}

int cancel_fd(const Context& ctx) { return ContextAccess::cancel_fd(ctx); }

int Context::poll_timeout_ms(int cap_ms) const {
  if (!state_->deadline) return cap_ms;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*state_->deadline -
                                                           std::chrono::steady_clock::now());
  long long ms = left.count() < 0 ? 0 : left.count();
  if (cap_ms >= 0 && ms > cap_ms) ms = cap_ms;
  if (ms > 1'000'000'000) ms = 1'000'000'000;
  return static_cast<int>(ms);
}

Context::CallbackId Context::on_done(std::function<void()> fn) {
  if (!state_->cancellable) return 0;  // never runs
  arm(state_);
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      CallbackId id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::remove_callback(CallbackId id) {
  std::lock_guard lock(state_->mu);
  state_->callbacks.erase(id);
}

namespace {

int g_signal_pipe[2] = {-1, -1};

void on_signal(int) {
  int saved = errno;
  char b = 1;
  ssize_t n = ::write(g_signal_pipe[1], &b, 1);
  (void)n;
  errno = saved;
}

struct SignalHub {
  std::mutex mu;
  std::vector<std::weak_ptr<Context>> contexts;  // guarded by mu
};

SignalHub& hub() {
  static SignalHub* h = new SignalHub();  // lives for the whole process
  return *h;
}

void start_signal_thread() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
  std::thread([] {
    for (;;) {
      char buf[16];
      ssize_t n = ::read(g_signal_pipe[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::vector<ContextPtr> live;
      {
        std::lock_guard lock(hub().mu);
        for (auto& w : hub().contexts)
          if (auto c = w.lock()) live.push_back(c);
        hub().contexts.clear();
      }
      for (auto& c : live) c->cancel();
    }
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

ContextPtr signal_context(const ContextPtr& parent) {
  ContextPtr c = Context::with_cancel(parent);
  {
    std::lock_guard lock(hub().mu);
    std::erase_if(hub().contexts, [](const auto& w) { return w.expired(); });
    hub().contexts.push_back(c);
  }
  // Handlers go in only once the context is listed, so a signal that
  // arrives in between still cancels it rather than being swallowed.
  static std::once_flag once;
  std::call_once(once, start_signal_thread);
  return c;
}

}  // namespace tavrin::base
