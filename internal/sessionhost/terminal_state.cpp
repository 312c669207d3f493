/*
 * Keeps the terminal's recent output and a model of its screen, and passes each read on to
 * subscribers. The reader loop drives it: under the lock it records the bytes and takes the
 * subscriber list, sends with the lock released, then locks again to put the survivors back and
 * answer terminal queries. Repaints come from the screen model, or from the retained bytes once
 * the model has failed. Typed input arrives separately, through a callback on the writer.
 */
#include "internal/sessionhost/terminal_state.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <optional>

#include "internal/base/files.h"
#include "internal/base/netio.h"
#include "internal/base/time.h"
#include "internal/sessionhost/pty.h"

namespace tavrin::sessionhost {
namespace {

constexpr std::string_view kDsr = "\x1b[5n";
constexpr std::string_view kCpr = "\x1b[6n";
constexpr std::string_view kDa = "\x1b[c";

// Stream positions stick at the maximum instead of wrapping, so a later position never compares as
// smaller than an earlier one.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

bool proper_prefix_of_query(std::string_view s) {
  for (auto q : {kDsr, kCpr, kDa}) {
    if (s.size() < q.size() && q.substr(0, s.size()) == s) return true;
  }
  return false;
}

}  // namespace

std::uint64_t earliest_position(const State& s) {
  return s.chunks.empty() ? s.cursor : s.chunks.front().start;
}

std::string output_since(const State& s, std::uint64_t p) {
  std::string out;
  for (const auto& c : s.chunks) {
    std::uint64_t end = add_saturating(c.start, c.bytes.size());
    if (end <= p) continue;
    // Only the chunk that straddles p is cut: with start 100, 10 bytes and p 104, the last 6 bytes
    // are appended. Later chunks go in whole.
    std::size_t off = p > c.start ? static_cast<std::size_t>(p - c.start) : 0;
    out.append(c.bytes, off);
  }
  return out;
}

std::vector<base::UniqueFd> record_output(State& s, std::string_view bytes) {
  if (s.log_file) (void)base::write_all(s.log_file.get(), bytes);
  std::uint64_t start = s.cursor;
  s.cursor = add_saturating(s.cursor, bytes.size());
  if (s.screen_ok && s.screen) s.screen->feed(bytes);
  s.chunks.push_back(Chunk{start, std::string(bytes)});
  s.retained += bytes.size();
  // Whole chunks go, so the total can fall well below the limit: 131172 retained bytes with an
  // 8192-byte front chunk become 122980.
  while (s.retained > kRetainedBytes && !s.chunks.empty()) {
    s.retained -= s.chunks.front().bytes.size();
    s.chunks.pop_front();
  }
  return std::exchange(s.subscribers, {});
}

void answer_terminal_queries(State& s, std::string_view bytes) {
  // Dropping the held tail keeps half a query from being joined later to bytes that did not follow
  // it.
  if (!s.subscribers.empty()) {
    s.query_tail.clear();
    return;
  }
  std::string data = std::exchange(s.query_tail, {});
  data.append(bytes);
  int row = 1, col = 1;
  // The model counts from 0 and the reply from 1. Without a usable model the answer is row 1,
  // column 1.
  if (s.screen_ok && s.screen) {
    CursorPos c = s.screen->cursor();
    row = std::min(c.row + 1, 65535);
    col = std::min(c.col + 1, 65535);
  }
  std::string_view d = data;
  for (std::size_t i = 0; i < d.size();) {
    std::string_view rest = d.substr(i);
    std::string answer;
    if (rest.starts_with(kDsr)) {
      answer = "\x1b[0n";
      i += 4;
    } else if (rest.starts_with(kCpr)) {
      answer = "\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "R";
      i += 4;
    } else if (rest.starts_with(kDa)) {
      answer = "\x1b[?1;2c";
      i += 3;
    } else {
      ++i;
      continue;
    }
    if (s.pty_writer) s.pty_writer->write_urgent(answer);
  }
  // The longest query has 4 bytes, so at most 3 can be pending. A read ending in ESC[6 is held,
  // and an n opening the next read completes it. An answered query is not held again, as no proper
  // prefix contains its final letter.
  for (std::size_t n = std::min<std::size_t>(3, d.size()); n > 0; --n) {
    std::string_view tail = d.substr(d.size() - n);
    if (proper_prefix_of_query(tail)) {
      s.query_tail = std::string(tail);
      break;
    }
  }
}

std::string terminal_raw_fallback(const State& s) {
  std::string out = "\x1b[2J\x1b[H";
  for (const auto& c : s.chunks) out += c.bytes;
  return out;
}

std::string terminal_bootstrap_safe(State& s) {
  if (!s.screen_ok || !s.screen) return terminal_raw_fallback(s);
  try {
    s.screen->reset_view();
    bool alt = s.screen->alt_screen();
    CursorPos c = s.screen->cursor();
    bool hidden = s.screen->cursor_hidden();
    // The screen is chosen before clearing and drawing, so that both act on the right one. The
    // cursor is placed after the drawing, which would otherwise move it.
    std::string out = alt ? "\x1b[?1049h" : "\x1b[?1049l";
    out += "\x1b[2J\x1b[H";
    out += s.screen->formatted_state();
    out += "\x1b[" + std::to_string(c.row + 1) + ";" + std::to_string(c.col + 1) + "H";
    out += hidden ? "\x1b[?25l" : "\x1b[?25h";
    return out;
  } catch (...) {
    // This also stops record_output from feeding the model, so later repaints use the raw bytes
    // too.
    s.screen_ok = false;
    return terminal_raw_fallback(s);
  }
}

bool send_whole(int fd, std::string_view data) {
  base::netio::Conn c{.fd = fd, .peer = "tcp subscriber", .stall = kSubscriberWriteTimeout};
  return base::netio::write_all(c, data).has_value();
}

void run_pty_reader(std::shared_ptr<SharedState> shared, int master_fd, int drain_fd) {
  using Clock = std::chrono::steady_clock;
  std::array<char, kReadSize> buf;
  std::optional<Clock::time_point> drain_until;
  for (;;) {
    pollfd p[2] = {{master_fd, POLLIN, 0}, {drain_fd, POLLIN, 0}};
    int wait_ms = -1;
    if (drain_until) {
      // Rounded up, so that a remaining fraction of a millisecond still counts as time left.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*drain_until - Clock::now());
      if (left.count() <= 0) break;
      wait_ms = static_cast<int>(std::min(left, kDrainQuiet).count());
    }
    // The drain descriptor is never read and so stays readable; polling it while draining would
    // wake every wait at once and quiet would never be seen.
    const int ready = ::poll(p, drain_until || drain_fd < 0 ? 1 : 2, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;  // a failure, or quiet while draining
    if (!drain_until && drain_fd >= 0 && p[1].revents != 0)
      drain_until = Clock::now() + kDrainLimit;
    // Woken by the drain signal alone, a read here could block past the deadline.
    if (p[0].revents == 0) continue;
    ssize_t n = ::read(master_fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view bytes(buf.data(), static_cast<std::size_t>(n));
    std::vector<base::UniqueFd> taken;
    try {
      auto st = shared->lock();
      if (!st) return;
      taken = record_output(**st, bytes);
    } catch (...) {
      return;  // the lock guard has marked the state unusable
    }
    std::vector<base::UniqueFd> alive;
    alive.reserve(taken.size());
    // Sent without the lock, so a slow subscriber does not hold up other users of the state.
    for (auto& fd : taken) {
      if (send_whole(fd.get(), bytes)) alive.push_back(std::move(fd));
    }
    try {
      auto st = shared->lock();
      if (!st) return;
      auto& subs = (*st)->subscribers;
      // Appended, not assigned, to keep subscribers added during the sends. The queries come after
      // this, so the host answers them itself if every subscriber was dropped.
      subs.insert(subs.end(), std::make_move_iterator(alive.begin()),
                  std::make_move_iterator(alive.end()));
      answer_terminal_queries(**st, bytes);
    } catch (...) {
      return;
    }
  }
  try {
    if (auto st = shared->lock()) (*st)->exited = true;
  } catch (...) {
  }
}

void keep_prompt_lines(const std::shared_ptr<SharedState>& shared, PtyWriter& writer, int master) {
  writer.on_typed([weak = std::weak_ptr<SharedState>(shared), master](std::string_view piece) {
    // Echo and time are sampled before waiting for the lock, during which either could change.
    const bool unechoed = input_unechoed(master);
    const std::int64_t now = base::unix_millis_now();
    auto owner = weak.lock();
    if (!owner) return;
    if (auto st = owner->lock()) {
      if (unechoed) {
        (*st)->prompts.feed_unechoed(piece);
      } else {
        (*st)->prompts.feed(piece, now);
      }
      (*st)->enters.add((*st)->prompts.take_enters());
    }
  });
}

}  // namespace tavrin::sessionhost
