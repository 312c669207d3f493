#include "internal/sessionhost/protocol.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/sessionhost/host_options.h"
#include "internal/sessionhost/pty.h"

namespace tavrin::sessionhost {
namespace {

using Clock = std::chrono::steady_clock;
namespace json = base::json;

// Bytes read from the connection: the request line, then whatever arrived
// behind it (the first input of INPUT and live attach).
struct ConnReader {
  int fd;
  std::string buf;

  // Reads up to and including the first line feed, or to end of
  // connection. nullopt on error, time-out or an over-long line.
  std::optional<std::string> read_line() {
    auto deadline = Clock::now() + kRequestLineTimeout;
    std::size_t scanned = 0;
    for (;;) {
      auto lf = buf.find('\n', scanned);
      if (lf != std::string::npos) {
        if (lf + 1 > kMaxRequestLine) return std::nullopt;
        std::string line = buf.substr(0, lf + 1);
        buf.erase(0, lf + 1);
        return line;
      }
      scanned = buf.size();
      if (buf.size() > kMaxRequestLine) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      char tmp[8192];
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) {
        std::string line = std::move(buf);
        buf.clear();
        return line;
      }
      buf.append(tmp, static_cast<std::size_t>(n));
    }
  }

  // The next piece of input (buffered bytes first): empty at the end of the
  // client's sending side or on error.
  std::string read_piece(std::size_t max) {
    if (!buf.empty()) {
      std::string out = buf.substr(0, max);
      buf.erase(0, out.size());
      return out;
    }
    std::string out(max, '\0');
    for (;;) {
      ssize_t n = ::recv(fd, out.data(), max, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {};
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
  }
};

void set_send_timeout(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Writes all of data within `limit`, never blocking past it.
bool send_bounded(int fd, std::string_view data, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno != EINTR) return false;
      if (r == 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

std::uint64_t position_arg(const std::vector<std::string>& w, std::size_t i) {
  if (i >= w.size()) return 0;
  return parse_u64(w[i]).value_or(0);
}

void reply(int fd, const json::Value& v) { (void)send_whole(fd, json::marshal_line(v)); }

void serve_snapshot(SharedState& shared, int fd) {
  json::Value v = json::Value::object();
  if (auto st = shared.lock()) {
    State& s = **st;
    std::string repaint = terminal_bootstrap_safe(s);
    v["bootstrap"] = base::base64_encode(repaint);
    v["cols"] = s.cols;
    v["cursor"] = s.cursor;
    v["exited"] = s.exited;
    v["rows"] = s.rows;
  } else {
    v["error"] = "terminal state unavailable";
  }
  reply(fd, v);
}

void serve_poll(SharedState& shared, int fd, std::uint64_t since) {
  json::Value v = json::Value::object();
  if (auto st = shared.lock()) {
    State& s = **st;
    v["cursor"] = s.cursor;
    v["exited"] = s.exited;
    v["output"] = base::base64_encode(output_since(s, since));
  } else {
    v["cursor"] = since;
    v["exited"] = true;
    v["output"] = "";
  }
  reply(fd, v);
}

void serve_stream(SharedState& shared, base::UniqueFd out, std::uint64_t since) {
  auto st = shared.lock();
  if (!st) return;
  State& s = **st;
  std::uint64_t earliest = earliest_position(s);
  if (since < earliest) {
    json::Value v = json::Value::object();
    v["cursor"] = s.cursor;
    v["earliest"] = earliest;
    v["gap"] = true;
    v["ok"] = false;
    (void)send_bounded(out.get(), json::marshal_line(v), kRegisterWriteLimit);
    return;
  }
  json::Value v = json::Value::object();
  v["cursor"] = s.cursor;
  v["gap"] = false;
  v["ok"] = true;
  std::string initial = json::marshal_line(v);
  initial += output_since(s, since);
  if (!send_bounded(out.get(), initial, kRegisterWriteLimit)) return;
  set_send_timeout(out.get(), kSubscriberWriteTimeout);
  s.subscribers.push_back(std::move(out));
}

// Forwards client input to the terminal until the client stops sending.
void forward_input(SharedState& shared, ConnReader& in, std::size_t piece_size,
                   bool drop_when_unusable) {
  for (;;) {
    std::string piece = in.read_piece(piece_size);
    if (piece.empty()) return;
    PtyWriter* writer = nullptr;
    if (auto st = shared.lock()) {
      writer = (*st)->pty_writer;
    } else if (drop_when_unusable) {
      continue;
    } else {
      return;
    }
    if (writer && !writer->write(piece)) return;
  }
}

void serve_resize(SharedState& shared, const std::vector<std::string>& w) {
  std::uint16_t cols = w.size() > 3 ? parse_u16(w[3]).value_or(kDefaultCols) : kDefaultCols;
  std::uint16_t rows = w.size() > 4 ? parse_u16(w[4]).value_or(kDefaultRows) : kDefaultRows;
  auto st = shared.lock();
  if (!st) return;
  State& s = **st;
  if (s.pty_master >= 0) (void)resize_pty(s.pty_master, rows, cols);
  if (s.screen_ok && s.screen) s.screen->resize(rows, cols);
  s.rows = rows;
  s.cols = cols;
}

void serve_stop(SharedState& shared) {
  auto st = shared.lock();
  if (!st) return;
  (*st)->stop_requested = true;
  if ((*st)->pty_writer) (*st)->pty_writer->write_urgent("\x03");
}

void serve_live_attach(SharedState& shared, int conn, ConnReader& in) {
  base::UniqueFd out(::dup(conn));
  if (out) {
    if (auto st = shared.lock()) {
      State& s = **st;
      std::string repaint = terminal_bootstrap_safe(s);
      if (send_bounded(out.get(), repaint, kRegisterWriteLimit)) {
        set_send_timeout(out.get(), kSubscriberWriteTimeout);
        s.subscribers.push_back(std::move(out));
      }
    }
  }
  out.reset();
  forward_input(shared, in, 4096, true);
  ::shutdown(conn, SHUT_RD);
}

}  // namespace

std::optional<std::vector<std::string>> split_request_words(std::string_view line) {
  if (!base::is_valid_utf8(line)) return std::nullopt;
  std::vector<std::string> words;
  std::string cur;
  while (!line.empty()) {
    base::Rune r = base::decode_rune(line);
    std::string_view ch = line.substr(0, r.width);
    line.remove_prefix(r.width);
    if (base::is_blank(ch)) {
      if (!cur.empty()) words.push_back(std::exchange(cur, {}));
    } else {
      cur.append(ch);
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

void handle_client(std::shared_ptr<SharedState> shared, base::UniqueFd conn) {
  ConnReader in{conn.get(), {}};
  auto line = in.read_line();
  if (!line) return;
  auto words = split_request_words(*line);
  if (!words || words->empty() || (*words)[0] != "TAVRIN") return;
  std::string_view given = words->size() > 1 ? std::string_view((*words)[1]) : std::string_view();
  {
    auto st = shared->lock();
    if (!st) return;
    if (given.empty() || !base::constant_time_equal(given, (*st)->token)) return;
  }
  std::string_view cmd = words->size() > 2 ? std::string_view((*words)[2]) : std::string_view();
  if (cmd == "SNAPSHOT") {
    serve_snapshot(*shared, conn.get());
  } else if (cmd == "POLL") {
    serve_poll(*shared, conn.get(), position_arg(*words, 3));
  } else if (cmd == "STREAM") {
    base::UniqueFd out(::dup(conn.get()));
    if (!out) return;
    serve_stream(*shared, std::move(out), position_arg(*words, 3));
  } else if (cmd == "INPUT") {
    forward_input(*shared, in, 8192, false);
  } else if (cmd == "RESIZE") {
    serve_resize(*shared, *words);
  } else if (cmd == "STOP") {
    serve_stop(*shared);
  } else {
    serve_live_attach(*shared, conn.get(), in);
  }
}

void run_acceptor(std::shared_ptr<SharedState> shared, base::UniqueFd listener) {
  for (;;) {
    int c = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Running out of descriptors or memory passes; giving up would leave
      // the session unreachable for the rest of its life.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      return;
    }
    base::UniqueFd conn(c);
    try {
      std::thread([shared, conn = std::move(conn)]() mutable {
        handle_client(std::move(shared), std::move(conn));
      }).detach();
    } catch (...) {
      return;
    }
  }
}

base::Result<Listener> bind_loopback_listener() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::error(base::errno_error("bind attach listener"));
  base::UniqueFd sock(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, 128) < 0)
    return base::error(base::errno_error("bind attach listener"));
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0)
    return base::error(base::errno_error("read listener address"));
  return Listener{std::move(sock), "127.0.0.1:" + std::to_string(ntohs(addr.sin_port))};
}

}  // namespace tavrin::sessionhost
