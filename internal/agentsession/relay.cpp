#include "internal/agentsession/relay.h"

#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/netio.h"

namespace tavrin::agentsession {

namespace netio = base::netio;

void relay_session(RelayEnds ends, const std::function<bool()>& owned) {
  // Any of the three activities ends the others by cancelling this: every
  // read and write below is bound to it.
  const base::ContextPtr cut = base::Context::with_cancel(base::Context::background());
  const netio::Conn client{.fd = ends.client_fd, .peer = "unix session stream", .ctx = cut};
  const netio::Conn out{.fd = ends.stream.fd.get(), .peer = "tcp session output", .ctx = cut};
  const netio::Conn in{.fd = ends.input.get(), .peer = "tcp session input", .ctx = cut};

  std::thread input([&] {
    if (!ends.client_prefix.empty() && !netio::write_all(in, ends.client_prefix)) {
      cut->cancel();
      return;
    }
    std::string buf;
    for (;;) {
      auto piece = netio::read_some(client, buf, kRelayPiece);
      if (!piece || !netio::write_all(in, *piece)) break;
    }
    cut->cancel();
  });

  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;  // guarded by mu
  std::thread watchdog;
  if (owned) {
    watchdog = std::thread([&] {
      std::unique_lock lock(mu);
      for (;;) {
        if (cv.wait_for(lock, kWatchdogPeriod, [&] { return ended; })) return;
        lock.unlock();
        const bool still = owned();
        lock.lock();
        if (!still) {
          cut->cancel();
          // The client learns at once, not only when this returns.
          ::shutdown(ends.client_fd, SHUT_RDWR);
          return;
        }
      }
    });
  }

  // The host drops a subscriber that leaves it waiting 100 ms, so its output
  // is taken in at once by a thread of its own and held here while the
  // client is slower (a window busy drawing a long burst); only past
  // the backlog limit does the host wait on the client (and drop it once
  // that takes 100 ms).
  std::deque<std::string> backlog;  // guarded by mu
  std::size_t held = 0;             // bytes in backlog; guarded by mu
  bool host_done = false;           // guarded by mu
  std::thread host_reader([&] {
    std::string buf;
    for (;;) {
      auto piece = netio::read_some(out, buf, kRelayPiece);
      std::unique_lock lock(mu);
      if (!piece) break;
      held += piece->size();
      backlog.push_back(std::move(*piece));
      cv.notify_all();
      cv.wait(lock, [&] { return held < ends.backlog_limit || ended; });
      if (ended) break;
    }
    std::lock_guard lock(mu);
    host_done = true;
    cv.notify_all();
  });

  // Output, on this thread.
  auto pass = [&](std::string_view piece) {
    if (piece.empty()) return true;
    if (ends.on_output) ends.on_output(piece);
    return netio::write_all(client, piece).has_value();
  };
  bool live = pass(ends.repaint) && pass(ends.stream.buffered);
  while (live) {
    std::string piece;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !backlog.empty() || host_done; });
      if (backlog.empty()) break;
      piece = std::move(backlog.front());
      backlog.pop_front();
      held -= piece.size();
    }
    cv.notify_all();
    live = pass(piece);
  }

  cut->cancel();
  {
    std::lock_guard lock(mu);
    ended = true;
  }
  cv.notify_all();
  host_reader.join();
  if (watchdog.joinable()) watchdog.join();
  input.join();
  ends.stream.fd.reset();
  ends.input.reset();
}

}  // namespace tavrin::agentsession
