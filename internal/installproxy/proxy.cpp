/*
 * Runs an HTTP proxy that carries each client's requests through a freshly dialled tunnel.
 * RunWithReady builds the shared Server, listens, starts the accept loop on a thread and waits
 * until the context ends or the loop does. An accepted socket becomes a Connection, whose serve
 * loop reads a request head, checks the credentials and then either bridges raw bytes for CONNECT
 * or relays one plain HTTP exchange. The Server's map of open sockets, under its mutex, tells
 * shutdown which connections are idle and which it must wait for. Connections share ownership of
 * the Server, so it can outlive RunWithReady.
 */
#include "internal/installproxy/proxy.h"

#include "internal/installproxy/proxy_head.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "internal/base/log.h"
#include "internal/base/netio.h"
#include "internal/base/text.h"

namespace tavrin::installproxy {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

namespace {

constexpr auto kHeadTimeout = 10s;
constexpr auto kIdleTimeout = 30s;
constexpr std::size_t kUpstreamBuffer = 4096;
using head::kCopyBuffer;
using head::ReadMore;

// Answers are rebuilt from the status number, so the client gets this standard phrase and not the
// one the upstream sent.
std::string reason(int status) {
  return std::string(http::obsolete_reason(static_cast<http::status>(status)));
}

// A plain-text error answer, after which the connection closes.
std::string error_answer(int status, std::string_view message, std::string_view extra = "") {
  // The newline counts in Content-Length: "Bad Request" makes 12 bytes. `extra` is spliced between
  // header lines, so every line in it must bring its own CRLF.
  std::string body = std::string(message) + "\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n" +
         std::string(extra) + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

struct Server;

// One client connection, on its own thread.
class Connection {
 public:
  Connection(std::shared_ptr<Server> server, base::UniqueFd fd);
  void serve();

 private:
  // kHijacked means that the Server has already forgotten the connection and the bridge is over,
  // so serve has nothing left to undo.
  enum class Outcome { kKeepAlive, kClose, kHijacked };
  Outcome handle(head::RequestParser& p);
  Outcome serve_connect(const head::Request& req);
  Outcome serve_plain(head::RequestParser& p);
  // The target checked and its tunnel dialled; on failure the client has
  // had its 403 or 502 (unless it left meanwhile) and the result is null.
  std::unique_ptr<ByteConn> open_tunnel(std::string_view target, std::string_view scheme,
                                        std::string& host, std::uint16_t& port);
  // Dials while watching the client: when it closes its connection the dial
  // is cancelled and `gone` set.
  base::Result<std::unique_ptr<ByteConn>> dial_while_present(const std::string& host,
                                                             std::uint16_t port, bool& gone);
  void bridge(ByteConn& tunnel);
  bool send(std::string_view data) {
    return bool(base::netio::write_all(conn(std::nullopt), data));
  }
  // After an answer sent before the request was read whole: the rest is
  // read off for a moment so that the close does not reset the answer away.
  void linger() {
    ::shutdown(fd_.get(), SHUT_WR);
    std::string scratch;
    // One deadline covers the whole loop, so a client that keeps sending cannot hold the thread
    // much beyond 500 ms. The scratch text is emptied after each read to keep memory flat.
    const auto c = conn(base::netio::deadline_after(std::chrono::milliseconds(500)));
    while (base::netio::read_some(c, scratch, kCopyBuffer)) scratch.clear();
  }
  base::netio::Conn conn(base::netio::Deadline deadline,
                         const base::ContextPtr& ctx = nullptr) const {
    return {fd_.get(), peer_, deadline, std::nullopt, ctx ? ctx : ctx_};
  }
  // The deadline is a point in time shared by all reads through the returned function, so many
  // small reads do not extend it. An orderly end of stream gives false, while other failures give
  // an error. The function refers to this Connection and must not outlive it.
  ReadMore client_reader(base::netio::Deadline deadline, base::ContextPtr ctx = nullptr) {
    return [this, deadline, ctx](std::string& in) -> base::Result<bool> {
      std::string scratch;
      auto r = base::netio::read_some(conn(deadline, ctx), scratch, kCopyBuffer);
      if (!r) {
        if (r.error().message() == base::netio::kEOF) return false;
        return base::error(r.error());
      }
      in += *r;
      return true;
    };
  }

  std::shared_ptr<Server> server_;
  // Its number is the key in the Server's map. The entry must be gone before the descriptor
  // closes, because the system may give the same number to the next client.
  base::UniqueFd fd_;
  std::string peer_;
  // Derived from the background context and not from the run's, so ending the run does not by
  // itself cancel a tunnel; shutdown works through the sockets in the Server's map.
  base::ContextPtr ctx_ = base::Context::with_cancel(base::Context::background());
  std::string in_;  // bytes read from the client and not yet parsed
};

struct Server {
  // Runs the callback once everything below is gone: declared first, so it
  // is destroyed last.
  struct Gone {
    std::function<void()> fn;
    ~Gone() {
      if (fn) fn();
    }
  } gone;
  base::Logger logger;
  std::shared_ptr<TunnelDialer> dialer;
  std::string user_pass;  // "user:secret", what Basic credentials must decode to

  base::UniqueFd listener;
  std::mutex mu;
  std::condition_variable cv;
  bool shutting_down = false;  // guarded by mu
  std::map<int, bool> open;    // fd -> busy with a request; guarded by mu

  void log(base::Level level, std::string_view what, std::initializer_list<base::Attr> attrs) {
    logger.log(level, std::string("install tunnel") + std::string(what), attrs);
  }

  // Marks the connection busy or idle; false when it should close now.
  bool set_busy(int fd, bool busy) {
    // The entry is written and the flag read under one lock, the same that drain holds. Either
    // drain sees this connection or the connection sees the shutdown, so none slips between the
    // two.
    std::lock_guard lock(mu);
    open[fd] = busy;
    cv.notify_all();
    return !shutting_down;
  }
  void forget(int fd) {
    std::lock_guard lock(mu);
    open.erase(fd);
    cv.notify_all();
  }
  // Stops accepting and closes idle connections; true when no request is
  // in progress by `deadline`.
  bool drain(base::SteadyTime deadline) {
    std::unique_lock lock(mu);
    // Set before the map is scanned, so a connection that becomes idle from now on gets false from
    // set_busy and closes by itself.
    shutting_down = true;
    ::shutdown(listener.get(), SHUT_RDWR);
    for (;;) {
      bool busy = false;
      for (auto& [fd, b] : open) {
        // Shutting down the socket wakes a read that waits for the next request; the connection's
        // own thread then removes the entry.
        if (!b) ::shutdown(fd, SHUT_RDWR);
        busy = busy || b;
      }
      if (!busy) return true;
      // Waiting releases the lock, so that set_busy and forget can change the map. Each change
      // wakes the loop for a fresh scan, and the deadline does not move.
      if (cv.wait_until(lock, deadline) == std::cv_status::timeout) return false;
    }
  }
  // Cuts busy connections as well. A bridged CONNECT has left the map by then and is not touched.
  // Repeated calls do no harm, so it can follow drain.
  void close_all() {
    std::lock_guard lock(mu);
    shutting_down = true;
    ::shutdown(listener.get(), SHUT_RDWR);
    for (auto& [fd, b] : open) ::shutdown(fd, SHUT_RDWR);
  }
};

Connection::Connection(std::shared_ptr<Server> server, base::UniqueFd fd)
    : server_(std::move(server)), fd_(std::move(fd)) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  char buf[INET6_ADDRSTRLEN] = {};
  int port = 0;
  // Fails if the client has already gone; the peer is then described with an empty host and port
  // 0.
  if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    if (ss.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
      port = ntohs(a->sin_port);
    } else if (ss.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
      port = ntohs(a->sin6_port);
    }
  }
  peer_ = "tcp " + join_host_port(buf, static_cast<std::uint16_t>(port));
}

// Each round goes from idle to a complete head, to busy, to the answer. The connection counts as
// idle while its head is still arriving, so shutdown does not wait for a half-sent request.
void Connection::serve() {
  int fd = fd_.get();
  for (bool first = true;; first = false) {
    if (!server_->set_busy(fd, false)) break;
    // Between requests the client may stay idle for a while; once bytes
    // come, the head must arrive whole in time.
    if (!first && in_.empty()) {
      // Left out on the first round and when bytes of the next request are already buffered; in
      // those cases only the head's 10 seconds apply.
      auto more = client_reader(base::netio::deadline_after(kIdleTimeout));
      auto r = more(in_);
      if (!r || !*r) break;
    }
    head::RequestParser p;
    head::set_limits(p);
    auto got = head::parse_head(p, in_, client_reader(base::netio::deadline_after(kHeadTimeout)));
    if (!got || !*got) {
      // A connection that ends before its first byte is closed quietly.
      if (!got && got.error().message() == head::kHeadTooLarge) {
        send(error_answer(431, head::kHeadTooLarge));
        linger();
      } else if (!got && (!in_.empty() || p.got_some())) {
        send(error_answer(400, "Bad Request"));
      }
      break;
    }
    // Shutdown may have begun while the head was being read; the request is then dropped before a
    // tunnel is dialled.
    if (!server_->set_busy(fd, true)) break;
    Outcome o = handle(p);
    if (o == Outcome::kHijacked) return;  // forgotten when the bridge began
    if (o == Outcome::kClose) break;
  }
  // Must come before this object is destroyed and its descriptor number becomes free for reuse.
  server_->forget(fd);
}

Connection::Outcome Connection::handle(head::RequestParser& p) {
  const auto& req = p.get();
  // Checked for each request, also on a kept connection, and before the target is examined.
  if (!head::authorized(req, server_->user_pass)) {
    send(error_answer(407, kProxyAuthRequired,
                      "Proxy-Authenticate: Basic realm=\"tavrin install proxy\"\r\n"));
    // The body of the refused request has not been read and would be taken for the next head, so
    // the connection cannot be kept.
    return Outcome::kClose;
  }
  if (req.method() == http::verb::connect) return serve_connect(req);
  // Passes the parser and not just the request, because the body is still to be read through it.
  return serve_plain(p);
}

std::unique_ptr<ByteConn> Connection::open_tunnel(std::string_view target, std::string_view scheme,
                                                  std::string& host, std::uint16_t& port) {
  auto parsed = parseTarget(target, scheme);
  if (!parsed) {
    send(error_answer(403, parsed.error().message()));
    return nullptr;
  }
  std::tie(host, port) = *parsed;
  bool gone = false;
  auto tunnel = dial_while_present(host, port, gone);
  // Tested before the dial's own result, since a dial can succeed just as the client leaves. The
  // new tunnel must then be closed, and there is nobody left to answer.
  if (gone) {
    if (tunnel) (*tunnel)->Close();
    return nullptr;
  }
  if (!tunnel) {
    // The real cause goes to the log only; the client gets the general text of the 502.
    server_->log(base::Level::kWarn, " connection failed",
                 {{"host", host}, {"port", static_cast<int>(port)}, {"error", tunnel.error()}});
    send(error_answer(502, kTunnelUnavailable));
    return nullptr;
  }
  return std::move(*tunnel);
}

// The dial blocks this thread while a second one polls the client's socket. Each side can stop the
// other: the client's end cancels the dial, and the dial's end stops the watch.
base::Result<std::unique_ptr<ByteConn>> Connection::dial_while_present(const std::string& host,
                                                                       std::uint16_t port,
                                                                       bool& gone) {
  // The tunnel lives as long as this context, so only the client's end
  // cancels it; the watch ends with the dial.
  auto dial = base::Context::with_cancel(ctx_);
  // Serves only as a signal: its descriptor lets poll wait for the end of the dial together with
  // the client's socket.
  auto dialled = base::Context::with_cancel(base::Context::background());
  std::atomic<bool> client_gone{false};
  std::thread watch([&] {
    // The end of the client's stream (or of its sending half: a bridge has
    // no half-close) is the client's leaving; bytes it sends meanwhile
    // stay unread for the bridge or the request body.
    pollfd fds[2] = {{fd_.get(), POLLRDHUP, 0}, {dialled->fd(), POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // The dial's end is looked at first. If both happen at once the client is not reported as
      // gone, and its end is met later by whatever reads the socket next.
      if (n < 0 || fds[1].revents != 0) return;
      if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
        client_gone = true;
        dial->cancel();
      }
      // Another event on the client's socket ends the watch too; poll would otherwise return at
      // once again and again.
      if (fds[0].revents != 0) return;
    }
  });
  auto tunnel = server_->dialer->Dial(dial, host, port);
  // Must precede the join: poll has no timeout, so the watch would otherwise wait on a quiet
  // client for ever.
  dialled->cancel();
  watch.join();
  // Read after the join, when the watch can no longer change it.
  gone = client_gone;
  return tunnel;
}

Connection::Outcome Connection::serve_connect(const head::Request& req) {
  std::string host;
  std::uint16_t port = 0;
  auto tunnel =
      open_tunnel(std::string_view(req.target().data(), req.target().size()), "", host, port);
  if (!tunnel) return Outcome::kClose;
  server_->log(base::Level::kInfo, " CONNECT opened",
               {{"host", host}, {"port", static_cast<int>(port)}});
  // From here on the connection is the bridge's: shutdown does not wait.
  server_->forget(fd_.get());
  // If the 200 cannot be sent, the bridge is skipped, but the steps below still log the end and
  // close the tunnel.
  if (send("HTTP/1.1 200 Connection Established\r\n\r\n")) bridge(*tunnel);
  server_->log(base::Level::kInfo, " CONNECT closed",
               {{"host", host}, {"port", static_cast<int>(port)}});
  tunnel->Close();
  return Outcome::kHijacked;
}

// Copies in both directions until either one ends: a helper thread carries tunnel to client, this
// thread client to tunnel. There is no half-close, so the end of one direction ends the other.
void Connection::bridge(ByteConn& tunnel) {
  auto both_done = base::Context::with_cancel(ctx_);
  // Runs once from each direction, and serve_connect closes the tunnel once more, so a ByteConn
  // must bear repeated Close calls. Closing, shutting down and cancelling together wake whichever
  // side is still blocked.
  auto close_both = [&] {
    tunnel.Close();
    ::shutdown(fd_.get(), SHUT_RDWR);
    both_done->cancel();
  };
  std::thread back([&] {
    std::vector<char> buf(kCopyBuffer);
    base::netio::Conn c{fd_.get(), peer_, std::nullopt, std::nullopt, both_done};
    for (;;) {
      auto n = tunnel.Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      if (!base::netio::write_all(c, std::string_view(buf.data(), *n))) break;
    }
    close_both();
  });
  base::netio::Conn c{fd_.get(), peer_, std::nullopt, std::nullopt, both_done};
  // Bytes that arrived along with the CONNECT head go first, or the tunnel's stream would lose its
  // beginning.
  bool ok = in_.empty() || bool(tunnel.Write(in_));
  in_.clear();
  while (ok) {
    std::string scratch;
    auto r = base::netio::read_some(c, scratch, kCopyBuffer);
    if (!r || !tunnel.Write(*r)) break;
  }
  close_both();
  // The helper refers to locals of this function, so it has to end before they do.
  back.join();
}

// Relays one exchange: the head goes up, a helper thread sends the body, interim answers are
// passed on, and the final answer is rebuilt for the client. Once the helper may be running, each
// return must go through end_body first.
Connection::Outcome Connection::serve_plain(head::RequestParser& p) {
  auto& req = p.get();
  auto target = head::plain_target(std::string_view(req.target().data(), req.target().size()));
  if (!target) {
    send(error_answer(400, kOnlyProxyRequests));
    return Outcome::kClose;
  }
  std::string host;
  std::uint16_t port = 0;
  // The "http" scheme lets a target without a port fall back to 80.
  auto tunnel = open_tunnel(target->hostport, "http", host, port);
  if (!tunnel) return Outcome::kClose;
  ByteConn& up = *tunnel;
  std::string method(req.method_string());
  server_->log(base::Level::kInfo, " HTTP opened",
               {{"host", host}, {"port", static_cast<int>(port)}, {"method", method}});

  // The request in origin form; the connection closes after the answer.
  if (!up.Write(head::upstream_head(p, *target))) {
    send(error_answer(502, kWriteUpstreamFailed));
    return Outcome::kClose;
  }
  // The body goes up on a thread of its own while the answers are read, so
  // that an interim "100 Continue" reaches a client that waits for it
  // before it sends its body.
  const bool chunked = p.chunked();
  auto length = p.content_length();
  // A context of its own, so the body's copy can be stopped without cancelling the whole
  // connection.
  auto body_ctx = base::Context::with_cancel(ctx_);
  std::atomic<bool> body_failed{false};
  std::thread body;
  if (chunked || (length && *length > 0)) {
    body = std::thread([&] {
      // No deadline applies to the body; a read that waits for the client is ended through
      // body_ctx.
      auto sent = head::parse_body(p, in_, client_reader(std::nullopt, body_ctx),
                                   [&](std::string_view d) -> base::Result<void> {
                                     // The parser strips the chunk framing, so each piece of a
                                     // chunked body is framed again. A body of known length goes
                                     // up as plain bytes.
                                     auto w = up.Write(chunked ? head::chunk(d) : std::string(d));
                                     if (!w) return base::error(w.error());
                                     return {};
                                   });
      // The zero chunk marks the end of the body and is sent only after all pieces went through,
      // so an interrupted body is not passed off as complete.
      if (sent && chunked && !up.Write("0\r\n\r\n")) sent = base::error("write failed");
      // A failure after body_ctx was cancelled is the expected result of end_body and does not
      // count as an error.
      if (!sent && !body_ctx->done()) {
        // Set before the tunnel is closed, so that the reader woken by the close finds the right
        // cause for its 502.
        body_failed = true;
        up.Close();  // wakes the answer's reader
      }
    });
  }
  // Ends the body's copy (at once when the answer came before all of it).
  auto end_body = [&] {
    // Cancelled before joining, because the client may never send the rest of its body. The join
    // itself is required: destroying a running std::thread terminates the program.
    body_ctx->cancel();
    if (body.joinable()) body.join();
  };

  std::string upin;
  ReadMore from_tunnel = [&](std::string& in) -> base::Result<bool> {
    char buf[kUpstreamBuffer];
    auto n = up.Read(buf, sizeof buf);
    if (!n) return base::error(n.error());
    // Zero bytes mean the end of the stream, reported as false and not as an error.
    if (*n == 0) return false;
    in.append(buf, *n);
    return true;
  };
  // Interim answers (100 Continue and the like) go to the client as they
  // come; the exchange goes on to the final answer.
  std::optional<head::ResponseParser> rp;
  // Stays 0 until an answer's head has been parsed, which shows below whether a 502 can still be
  // sent.
  int status = 0;
  for (;;) {
    // A parser handles one message, so each answer gets a new one. `upin` is kept across rounds,
    // as it may already hold the start of the next answer.
    rp.emplace();
    head::set_limits(*rp);
    // An answer to HEAD may announce a length but has no body; without this the parser would wait
    // for bytes that never come.
    if (req.method() == http::verb::head) rp->skip(true);
    auto got = head::parse_head(*rp, upin, from_tunnel);
    if (!got || !*got) {
      end_body();
      // After an interim answer the client has had a status line already.
      if (status == 0) {
        send(error_answer(502, body_failed ? kWriteUpstreamFailed : kReadUpstreamFailed));
      }
      return Outcome::kClose;
    }
    status = static_cast<int>(rp->get().result_int());
    if (!head::is_interim(status)) break;
    std::string interim = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    for (const auto& f : rp->get()) {
      interim += std::string(f.name_string()) + ": " + std::string(f.value()) + "\r\n";
    }
    if (!send(interim + "\r\n")) {
      end_body();
      return Outcome::kClose;
    }
  }
  const auto& res = rp->get();
  bool keep = req.keep_alive() && (res.find(http::field::connection) == res.end() ||
                                   !base::equal_fold_ascii(res[http::field::connection], "close"));
  // These answers have no body by the rules of HTTP, and must not be given a chunked framing
  // below.
  bool has_body = !(req.method() == http::verb::head || status == 204 || status == 304 ||
                    (status >= 100 && status < 200));
  // A known length passes through with its bytes. Otherwise, for a chunked answer or one ended by
  // closing, the client gets new chunks, so it can see the end without the connection closing.
  bool pass_length = rp->content_length().has_value() && !rp->chunked();
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& f : res) {
    // Dropped because the framing it describes was removed by the parser; where chunks are needed
    // the header is added again below.
    if (f.name() == http::field::transfer_encoding) continue;
    if (f.name() == http::field::content_length && !pass_length) continue;
    out += std::string(f.name_string()) + ": " + std::string(f.value()) + "\r\n";
  }
  bool rechunk = has_body && !pass_length;
  if (rechunk) out += "Transfer-Encoding: chunked\r\n";
  out += "\r\n";
  bool client_ok = send(out);
  if (client_ok && has_body) {
    auto copied =
        head::parse_body(*rp, upin, from_tunnel, [&](std::string_view d) -> base::Result<void> {
          if (!send(rechunk ? head::chunk(d) : std::string(d))) {
            return base::error("write to client failed");
          }
          return {};
        });
    // The closing chunk follows only a complete copy. If the upstream breaks off, the client's
    // chunked body stays unfinished and the loss can be noticed.
    client_ok = copied && (!rechunk || send("0\r\n\r\n"));
  }
  server_->log(base::Level::kInfo, " HTTP completed",
               {{"host", host}, {"port", static_cast<int>(port)}, {"status", status}});
  // Must come before the parser is asked whether it is done, since until the join the helper
  // thread may still be using it.
  end_body();
  up.Close();
  // An unread rest of the request's body would be taken for the next head, so the connection is
  // kept only when the request was read to its end.
  return client_ok && keep && p.is_done() ? Outcome::kKeepAlive : Outcome::kClose;
}

// A TCP listener on the numeric "host:port", close-on-exec.
base::Result<base::UniqueFd> listen_tcp(const std::string& address) {
  auto hp = split_host_port(address);
  const std::string what = "listen tcp " + address;
  if (!hp) return base::error(what + ": missing port in address");
  const auto& [host, port_text] = *hp;
  char* end = nullptr;
  long port = std::strtol(port_text.c_str(), &end, 10);
  // Empty text needs its own test: strtol yields 0 for it with nothing left over, which looks like
  // a valid port 0.
  if (port_text.empty() || *end != '\0' || port < 0 || port > 65535) {
    return base::error("listen tcp: lookup port " + port_text + ": unknown port");
  }
  sockaddr_storage ss{};
  socklen_t len;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // inet_pton accepts numeric addresses only, so a host name is refused here and never looked up.
  // The storage has room for either family, and the one that matches decides the socket type.
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *v6;
  } else {
    return base::error(what + ": not a numeric address");
  }
  base::UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Reads errno, so it has to be called straight after the call that failed.
  auto fail = [&](std::string_view op) {
    return base::error(what + ": " + std::string(op) + ": " + base::go_errno_text(errno));
  };
  if (!fd) return fail("socket");
  // Lets a restarted proxy bind its port while connections of the previous run still linger in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return fail("bind");
  }
  if (::listen(fd.get(), 512) != 0) return fail("listen");
  return fd;
}

// Asks the socket and not the configuration: with port 0 configured, the system chooses the port
// and only the socket knows it.
std::string local_address(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return join_host_port(buf, ntohs(a->sin6_port));
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  return join_host_port(buf, ntohs(a->sin_port));
}

}  // namespace

// Splits a target into host and port and admits ports 80 and 443 only. With scheme "http",
// "example.com" gives port 80; without that scheme it is refused.
base::Result<std::pair<std::string, std::uint16_t>> parseTarget(std::string_view hostport,
                                                                std::string_view scheme) {
  std::string host, port;
  if (auto hp = split_host_port(hostport)) {
    host = hp->first;
    port = hp->second;
  } else if (scheme == "http" && hostport.find(':') == std::string_view::npos) {
    host = std::string(hostport);
    port = "80";
  } else {
    return base::error(kBadTarget);
  }
  std::string_view h = base::trim_space(host);
  // Reached with brackets for a target like "[abc]" without a port, which contains no colon and so
  // comes in whole; split_host_port has removed them in the other cases.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  unsigned long n = 0;
  // At most five digits keep the number at 99999 or less, so the sum below cannot overflow.
  // Leading zeros are accepted: "080" gives 80.
  bool digits = !port.empty() && port.size() <= 5;
  for (char c : port) {
    digits = digits && c >= '0' && c <= '9';
    if (digits) n = n * 10 + static_cast<unsigned long>(c - '0');
  }
  if (!digits || n > 65535 || (n != 80 && n != 443) || h.empty())
    return base::error(kBadTargetPort);
  // These characters could end a header line early, or turn part of the host into a path or a user
  // name.
  if (h.find_first_of("\r\n/\\@") != std::string_view::npos) return base::error(kBadTargetHost);
  return std::make_pair(std::string(h), static_cast<std::uint16_t>(n));
}

// Blocks until the proxy has ended. A cancelled context is a normal end and gives success if the
// open requests finish within shutdown_timeout; failures to start, an accept loop that stops by
// itself and a missed deadline give errors.
base::Result<void> RunWithReady(const base::ContextPtr& ctx, const std::string& token,
                                const std::string& secret, const base::Logger* logger,
                                const ReadyFn& ready, const Config& config,
                                const RunOptions& options) {
  auto server = std::make_shared<Server>();
  // Set ahead of the early returns below, so the callback also runs when the start fails.
  server->gone.fn = options.on_gone;
  server->logger = logger ? *logger : base::default_logger();
  server->user_pass = config.localAuth.username + ":" + secret;
  if (options.tunnels) {
    server->dialer = options.tunnels;
  } else {
    // Refused before listening: every request would fail without it.
    if (auto r = ensure_tunnel_layer(); !r) return r;
    auto d = std::make_shared<WebSocketDialer>(token, config, options.dialer);
    // The dialer keeps a pointer into the Server. There the logger is declared before the dialer
    // and is therefore destroyed after the Server's reference to it.
    d->set_logger(&server->logger);
    server->dialer = std::move(d);
  }
  auto fd = listen_tcp(config.listenAddress);
  if (!fd) return base::error(base::wrap(fd.error(), "listen on loopback proxy"));
  server->listener = std::move(*fd);
  std::string address = local_address(server->listener.get());

  // The accept loop's end, reported once.
  struct Ended {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Error> error;
  };
  // Shared, because the accept thread and the context's callback each hold it independently of
  // this function's frame.
  auto ended = std::make_shared<Ended>();
  base::netio::AcceptLoopOptions loop;
  loop.name = "install proxy";
  loop.log = &server->logger;
  std::thread acceptor([server, ended, loop] {
    base::Error err = base::netio::accept_loop(
        [server]() -> base::Result<std::optional<base::netio::Job>> {
          auto c = base::netio::accept_socket(server->listener.get());
          if (!c) return base::error(c.error());
          // The job owns the connection together with the Server behind it, so both last as long
          // as the job does.
          auto conn = std::make_shared<Connection>(server, std::move(*c));
          return std::optional<base::netio::Job>([conn] { conn->serve(); });
        },
        loop);
    std::lock_guard lock(ended->mu);
    ended->error = err;
    ended->cv.notify_all();
  });
  // Every return after the thread has started must pass through here: close_all shuts the listener
  // down, which ends the accept loop, and only then can the join succeed.
  auto finish = [&](base::Result<void> r) {
    server->close_all();
    acceptor.join();
    return r;
  };

  server->logger.info("install proxy listening", {{"address", address}});
  // A context that ended during the start gives success without calling `ready`.
  if (ctx->done()) return finish({});
  if (ready) ready(address);

  // Takes the lock although it changes nothing under it: without it the signal could fall between
  // the waiter's test and its sleep, and be lost.
  auto id = ctx->on_done([ended] {
    std::lock_guard lock(ended->mu);
    ended->cv.notify_all();
  });
  {
    std::unique_lock lock(ended->mu);
    ended->cv.wait(lock, [&] { return ended->error.has_value() || ctx->done(); });
  }
  ctx->remove_callback(id);
  if (!ctx->done()) {
    bool closing;
    {
      std::lock_guard lock(server->mu);
      closing = server->shutting_down;
    }
    if (!closing) return finish(base::error(*ended->error));
  }
  // Computed once as a point in time, so the repeated waits inside drain share one limit.
  auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(config.shutdown_timeout);
  // On a missed deadline, finish still shuts down the connections that remain busy before the
  // error is returned.
  if (!server->drain(deadline)) {
    return finish(base::error(base::Error("shutdown local proxy: context deadline exceeded",
                                          base::ErrorKind::kDeadline)));
  }
  return finish({});
}

}  // namespace tavrin::installproxy
