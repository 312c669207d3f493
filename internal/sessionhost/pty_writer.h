#pragma once
// Input to the program: one thread owns every write to the terminal's
// controlling side and writes queued pieces whole and in order, so pieces
// from different clients never interleave.
//
// Writes happen outside the session state's lock on purpose: a client that
// pastes more than the terminal buffers while the program is busy printing
// would otherwise hold that lock while blocked, the output reader could not
// drain the program's output, and neither side would ever move again.
//
// Thread-safe. Client pieces wait while more than kMaxQueued bytes are
// queued (backpressure for that client only); answers to terminal queries
// and Ctrl-C never wait.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tavrin::sessionhost {

class PtyWriter {
 public:
  static constexpr std::size_t kMaxQueued = 256 * 1024;

  // Writes to `fd` (not owned; it must outlive the writer thread, which in
  // the session host lives until the process exits).
  explicit PtyWriter(int fd);
  ~PtyWriter();
  PtyWriter(const PtyWriter&) = delete;
  PtyWriter& operator=(const PtyWriter&) = delete;

  // Called on the writer thread with each client piece (write(), never
  // write_urgent()) just before it goes to the terminal: what the terminal
  // does with input (echo it or not) is decided as it is written. Set
  // before start().
  void on_typed(std::function<void(std::string_view)> hook) { on_typed_ = std::move(hook); }

  // Starts the writer thread. Throws std::system_error when it cannot.
  void start();

  // Queues a client piece, waiting for room. False once a write to the
  // terminal has failed (the request that sent it then ends).
  bool write(std::string_view piece);
  // Queues bytes without waiting (query answers, Ctrl-C); failures ignored.
  void write_urgent(std::string_view bytes);

  // Waits until everything queued so far has been written or dropped.
  // For tests.
  void drain();

 private:
  void run();

  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;       // writer: work arrived / stopping
  std::condition_variable room_cv_;  // producers: room or failure
  struct Piece {
    std::string bytes;
    bool typed = false;  // a client's, not an answer or Ctrl-C
  };

  std::function<void(std::string_view)> on_typed_;
  std::deque<Piece> queue_;          // guarded by mu_
  std::size_t queued_ = 0;           // guarded by mu_
  bool busy_ = false;                // guarded by mu_: a piece is being written
  bool failed_ = false;              // guarded by mu_
  bool stopping_ = false;            // guarded by mu_
  std::thread thread_;
};

}  // namespace tavrin::sessionhost
