/*
 * Queues input for the terminal and writes it from a single thread. Producers append under the
 * mutex and wake the thread, which takes one piece at a time and writes it unlocked; after each
 * piece it wakes those waiting for room or for the queue to drain. A failed write drops the queue
 * and makes later pieces refused.
 */
#include "internal/sessionhost/pty_writer.h"

#include <errno.h>
#include <unistd.h>

namespace tavrin::sessionhost {

PtyWriter::PtyWriter(int fd) : fd_(fd) {}

PtyWriter::~PtyWriter() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  room_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PtyWriter::start() {
  thread_ = std::thread([this] { run(); });
}

bool PtyWriter::write(std::string_view piece) {
  if (piece.empty()) return true;
  std::unique_lock lk(mu_);
  // The size is tested before the piece is added, so 262143 queued bytes still admit a piece of
  // 8192 and the total can pass the limit.
  room_cv_.wait(lk, [&] { return failed_ || stopping_ || queued_ < kMaxQueued; });
  if (failed_ || stopping_) return false;
  queue_.push_back({std::string(piece), true});
  queued_ += piece.size();
  cv_.notify_one();
  return true;
}

void PtyWriter::write_urgent(std::string_view bytes) {
  if (bytes.empty()) return;
  std::lock_guard lk(mu_);
  if (failed_ || stopping_) return;
  queue_.push_back({std::string(bytes), false});
  queued_ += bytes.size();
  cv_.notify_one();
}

void PtyWriter::drain() {
  std::unique_lock lk(mu_);
  room_cv_.wait(lk, [&] { return (queue_.empty() && !busy_) || stopping_; });
}

void PtyWriter::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Piece next = std::move(queue_.front());
    queue_.pop_front();
    // The piece has left the queue but is not yet written; without this flag drain() would return
    // too early.
    busy_ = true;
    lk.unlock();
    const std::string& piece = next.bytes;
    if (next.typed && on_typed_) {
      try {
        on_typed_(piece);
      } catch (...) {
        // What the hook keeps is its own; the input goes to the terminal.
      }
    }
    std::string_view rest = piece;
    bool ok = true;
    while (!rest.empty()) {
      ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    lk.lock();
    busy_ = false;
    // Subtracted only after the write, so a piece in progress still counts against the limit.
    queued_ -= piece.size();
    if (!ok) {
      failed_ = true;
      for (auto& p : queue_) queued_ -= p.bytes.size();
      queue_.clear();
    }
    room_cv_.notify_all();
  }
}

}  // namespace tavrin::sessionhost
