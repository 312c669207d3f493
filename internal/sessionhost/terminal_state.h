#pragma once
// Everything clients can ask about the terminal, in one record behind one
// mutex: retained output (the last 128 KiB as whole chunks with stream
// positions), the screen model, live subscribers, the query-answer tail and
// the flags the supervisor and the request handlers share.
//
// Thread rule: every State field is guarded by SharedState's mutex; take it
// with SharedState::lock(). A thread that throws while holding the lock makes
// the state unusable for good (lock() then answers nullopt), the way a
// poisoned lock would. The PtyWriter is thread-safe on its own and is never
// written to while blocking under the lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/files.h"
#include "internal/sessionhost/enter_notices.h"
#include "internal/sessionhost/prompt_log.h"
#include "internal/sessionhost/pty_writer.h"
#include "internal/sessionhost/screen_model.h"

namespace tavrin::sessionhost {

inline constexpr std::size_t kRetainedBytes = 131072;
inline constexpr std::size_t kReadSize = 8192;

struct Chunk {
  std::uint64_t start = 0;
  std::string bytes;
};

struct State {
  std::deque<Chunk> chunks;
  std::size_t retained = 0;  // total bytes in chunks
  std::uint64_t cursor = 0;
  std::unique_ptr<ScreenModel> screen;
  bool screen_ok = true;
  std::vector<base::UniqueFd> subscribers;  // written through send_whole
  std::string token;
  PtyWriter* pty_writer = nullptr;  // not owned; null in some tests
  int pty_master = -1;              // not owned; -1 in some tests
  std::string query_tail;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  base::UniqueFd log_file;
  bool exited = false;
  bool stop_requested = false;
  // What was typed into the terminal, line by line (PROMPTS).
  PromptLog prompts;
  // Its Enters as they come (ENTERS).
  EnterNotices enters;
};

class SharedState {
 public:
  explicit SharedState(State state) : state_(std::move(state)) {}

  class Locked {
   public:
    Locked(SharedState* owner)
        : owner_(owner), lock_(owner->mu_), exceptions_(std::uncaught_exceptions()) {}
    Locked(Locked&& o) noexcept = default;
    ~Locked() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_)
        owner_->poisoned_ = true;
    }
    State& operator*() const { return owner_->state_; }
    State* operator->() const { return &owner_->state_; }

   private:
    SharedState* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // The locked state, or nullopt when it has become unusable.
  std::optional<Locked> lock() {
    Locked l(this);
    if (poisoned_) return std::nullopt;
    return l;
  }

  // Marks the state unusable, as a failure under the lock does. For tests.
  void poison() {
    std::lock_guard lk(mu_);
    poisoned_ = true;
  }

 private:
  std::mutex mu_;
  State state_;            // guarded by mu_
  bool poisoned_ = false;  // guarded by mu_
};

// ---- Retained output (caller holds the lock) ----

// Position of the oldest retained byte: the first chunk's start, or cursor.
std::uint64_t earliest_position(const State& s);
// Every retained byte at a position of at least p (from earliest when p is
// older; empty at or beyond cursor).
std::string output_since(const State& s, std::uint64_t p);

// One read's update, reader steps 2.1-2.5: log, cursor, screen model,
// chunks (trimmed by whole chunks to kRetainedBytes), then the subscriber
// list taken out of the state and returned.
std::vector<base::UniqueFd> record_output(State& s, std::string_view bytes);

// Answers ESC[5n, ESC[6n and ESC[c in one read's bytes (joined with the
// held tail) when no subscriber is attached, through pty_writer.
void answer_terminal_queries(State& s, std::string_view bytes);

// The repaint: the screen model's state as a stream for a fresh terminal, or
// the raw fallback once the model has failed (a failure here sets
// screen_ok false for good).
std::string terminal_bootstrap_safe(State& s);
// ESC[2J ESC[H and then every retained byte.
std::string terminal_raw_fallback(const State& s);

// ---- Connections ----

// A subscriber that takes no byte for this long is dropped.
inline constexpr std::chrono::milliseconds kSubscriberWriteTimeout{100};

// Writes all of data to a subscriber; false when the peer has gone or no
// byte could be placed within kSubscriberWriteTimeout.
bool send_whole(int fd, std::string_view data);

// Once its program has ended, the host reads what the terminal still holds
// until it has been quiet this long, and for at most kDrainLimit: whatever
// else still holds the terminal (a job that ignores the hang-up, a server
// that kept its output there) holds no session open.
inline constexpr std::chrono::milliseconds kDrainQuiet{200};
inline constexpr std::chrono::milliseconds kDrainLimit{2000};

// The PTY reader: reads the terminal until its output ends or, once
// `drain_fd` (-1: none) is readable, until the drain above is over; then
// sets exited. Runs on its own thread.
void run_pty_reader(std::shared_ptr<SharedState> shared, int master_fd, int drain_fd = -1);

// Feeds the prompt log of `shared` with each piece `writer` writes to the
// terminal behind `master`, as the terminal takes it: nothing typed while
// the terminal does not echo it (a password prompt) is kept. Set before
// the writer starts.
void keep_prompt_lines(const std::shared_ptr<SharedState>& shared, PtyWriter& writer, int master);

}  // namespace tavrin::sessionhost
