/*
 * Serves the clients of a terminal session over loopback TCP. The acceptor wraps each accepted
 * socket in a job, which reads one request line, checks its token and picks a handler by the
 * command word. Handlers reach the session through SharedState's lock: some answer with a JSON
 * line, some leave a duplicate of the socket behind as a subscriber, others change the terminal.
 * Client input goes to the PtyWriter after the lock is released, so a full queue holds up only its
 * sender.
 */
#include "internal/sessionhost/protocol.h"
#include "internal/sessionhost/wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/base/netio.h"
#include "internal/base/text.h"
#include "internal/sessionhost/host_options.h"
#include "internal/sessionhost/pty.h"

namespace tavrin::sessionhost {
namespace {

namespace json = base::json;
namespace netio = base::netio;

// Bytes read from the connection: the request line, then whatever arrived
// behind it (the first input of INPUT and live attach).
struct ConnReader {
  int fd;
  std::string buf;

  // Reads up to and including the first line feed, or to end of
  // connection. nullopt on error, time-out or an over-long line.
  std::optional<std::string> read_line() {
    netio::Conn c{.fd = fd,
                  .peer = "tcp session client",
                  .deadline = netio::deadline_after(kRequestLineTimeout)};
    auto line = netio::read_line(c, buf, kMaxRequestLine);
    if (line) return std::move(*line);
    const std::string& why = line.error().message();
    // End of connection also ends the line, so a request without a line feed is still served. The
    // buffer is emptied as it is returned, or read_piece would deliver the request again as input.
    if (why != netio::kEOF && why != netio::kUnexpectedEOF) return std::nullopt;
    return std::exchange(buf, {});
  }

  // The next piece of input (buffered bytes first): empty at the end of the
  // client's sending side or on error.
  std::string read_piece(std::size_t max) {
    auto piece = netio::read_some({.fd = fd, .peer = "tcp session client"}, buf, max);
    return piece ? std::move(*piece) : std::string();
  }
};

bool send_bounded(int fd, std::string_view data, std::chrono::milliseconds limit) {
  return netio::send_bounded({.fd = fd, .peer = "tcp session client"}, data, limit).has_value();
}

std::uint64_t position_arg(const std::vector<std::string>& w, std::size_t i) {
  if (i >= w.size()) return 0;
  return parse_u64(w[i]).value_or(0);
}

void reply(int fd, const json::Value& v) {
  (void)netio::write_all({.fd = fd, .peer = "tcp session client"}, json::marshal_line(v));
}

// Repaint and cursor are read under one lock, so a client can draw the repaint and go on from that
// cursor without losing or repeating output. The lock ends with the if statement, before the reply
// is written.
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
    // Without the state the client gets its own position back, with exited set so that it can stop
    // polling.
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
  // With earliest 5000 and since 1200, bytes 1200 to 4999 can no longer be replayed: the client is
  // told of the gap and both positions, and is not subscribed.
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
  // Header, backlog and registration share one hold of the lock, so no output falls between the
  // backlog and the first live bytes. The write limit bounds how long a client that does not read
  // can keep the lock.
  std::string initial = json::marshal_line(v);
  initial += output_since(s, since);
  if (!send_bounded(out.get(), initial, kRegisterWriteLimit)) return;
  s.subscribers.push_back(std::move(out));
}

// Forwards client input to the terminal until the client stops sending.
void forward_input(SharedState& shared, ConnReader& in, std::size_t piece_size,
                   bool drop_when_unusable) {
  for (;;) {
    std::string piece = in.read_piece(piece_size);
    if (piece.empty()) return;
    // Only the pointer is fetched under the lock, as write() may wait for room; the writer must
    // therefore outlive this use. While there is no writer, pieces are read and dropped.
    PtyWriter* writer = nullptr;
    if (auto st = shared.lock()) {
      // The prompt log takes the piece as it is written (PtyWriter's hook).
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
  // Words 0 to 2 are prefix, token and command, so a request ending in "120 40" asks for 120
  // columns and 40 rows. A value that is missing or does not parse falls back to its own default.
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

void serve_prompts(SharedState& shared, int fd) {
  json::Value v = json::Value::object();
  json::Value list = json::Value::array();
  if (auto st = shared.lock()) {
    const PromptLog& log = (*st)->prompts;
    v["count"] = log.count();
    for (const auto& p : log.prompts()) list.push_back({{"at", p.at}, {"last", p.last}, {"text", p.text}});
  } else {
    v["error"] = "terminal state unavailable";
  }
  v["prompts"] = std::move(list);
  reply(fd, v);
}

// Here `since` is the number of an Enter, not an output position: with 2, the replay starts at
// Enter 3.
void serve_enters(SharedState& shared, base::UniqueFd out, std::uint64_t since) {
  auto st = shared.lock();
  if (!st) return;
  (void)(*st)->enters.subscribe(std::move(out), since, kRegisterWriteLimit);
}

void serve_stop(SharedState& shared) {
  auto st = shared.lock();
  if (!st) return;
  (*st)->stop_requested = true;
  // The state is locked here, so Ctrl-C takes the call that does not wait for queue room.
  // stop_requested is already set when the program reacts.
  if ((*st)->pty_writer) (*st)->pty_writer->write_urgent("\x03");
}

void serve_live_attach(SharedState& shared, int conn, ConnReader& in) {
  base::UniqueFd out(::dup(conn));
  if (out) {
    if (auto st = shared.lock()) {
      State& s = **st;
      std::string repaint = terminal_bootstrap_safe(s);
      if (send_bounded(out.get(), repaint, kRegisterWriteLimit))
        s.subscribers.push_back(std::move(out));
    }
  }
  // Closes the duplicate if registration failed; after the move it does nothing. Input is
  // forwarded either way. The final shutdown ends only the receiving direction, because it acts on
  // the socket a subscriber still writes to.
  out.reset();
  forward_input(shared, in, 4096, true);
  ::shutdown(conn, SHUT_RD);
}

}  // namespace

std::optional<std::vector<std::string>> split_request_words(std::string_view line) {
  // Checked before the loop, which can then cut off whole characters. A blank line gives an empty
  // list, not nullopt.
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
  if (!words || words->empty() || (*words)[0] != wire::kPrefix) return;
  std::string_view given = words->size() > 1 ? std::string_view((*words)[1]) : std::string_view();
  {
    auto st = shared->lock();
    if (!st) return;
    // A missing token is refused before the comparison, so it cannot match an empty one in the
    // state. The lock is dropped at the end of this block because the handlers take it again.
    if (given.empty() || !base::constant_time_equal(given, (*st)->token)) return;
  }
  std::string_view cmd = words->size() > 2 ? std::string_view((*words)[2]) : std::string_view();
  if (cmd == wire::kSnapshot) {
    serve_snapshot(*shared, conn.get());
  } else if (cmd == wire::kPoll) {
    serve_poll(*shared, conn.get(), position_arg(*words, 3));
  } else if (cmd == wire::kStream) {
    // `conn` is closed when this function returns; the duplicate keeps the connection open for as
    // long as the subscriber list holds it.
    base::UniqueFd out(::dup(conn.get()));
    if (!out) return;
    serve_stream(*shared, std::move(out), position_arg(*words, 3));
  } else if (cmd == wire::kInput) {
    forward_input(*shared, in, 8192, false);
  } else if (cmd == wire::kResize) {
    serve_resize(*shared, *words);
  } else if (cmd == wire::kStop) {
    serve_stop(*shared);
  } else if (cmd == wire::kPrompts) {
    serve_prompts(*shared, conn.get());
  } else if (cmd == wire::kEnters) {
    base::UniqueFd out(::dup(conn.get()));
    if (!out) return;
    serve_enters(*shared, std::move(out), position_arg(*words, 3));
  } else {
    // Reached without a command word, as in "TAVRIN T", and also with one that matches none of the
    // above.
    serve_live_attach(*shared, conn.get(), in);
  }
}

void run_acceptor(std::shared_ptr<SharedState> shared, base::UniqueFd listener,
                  const netio::ThreadStarter& start) {
  auto accept = [&]() -> base::Result<std::optional<netio::Job>> {
    auto conn = netio::accept_socket(listener.get());
    if (!conn) return base::error(conn.error());
    // The job owns the socket: if its thread cannot start, destroying the job closes the
    // connection. It is mutable because running it moves both captures out, so it can run only
    // once.
    return netio::Job([shared, conn = std::move(*conn)]() mutable {
      handle_client(std::move(shared), std::move(conn));
    });
  };
  netio::AcceptLoopOptions options;
  options.name = "session host";
  options.start = start;
  (void)netio::accept_loop(accept, options);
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
  // Port 0 let the system choose, so the real port is known only after bind and is read back into
  // `addr`, in network byte order.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0)
    return base::error(base::errno_error("read listener address"));
  return Listener{std::move(sock), "127.0.0.1:" + std::to_string(ntohs(addr.sin_port))};
}

}  // namespace tavrin::sessionhost
