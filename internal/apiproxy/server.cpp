#include "internal/apiproxy/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/beast/core/flat_buffer.hpp>
#include <fmt/format.h>

#include "internal/apiproxy/config.h"
#include "internal/apiproxy/request_head.h"
#include "internal/base/netaddr.h"
#include "internal/base/netio.h"
#include "internal/base/text.h"
#include "internal/platform/peer.h"

namespace tavrin::apiproxy {

namespace http = boost::beast::http;
namespace netio = base::netio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kHeaderReadLimit = std::chrono::seconds(10);

// A client socket as Beast's SyncReadStream, read through the network
// layer with an optional deadline on each wait.
class SocketStream {
 public:
  explicit SocketStream(netio::Conn& conn) : conn_(conn) {}
  void set_deadline(netio::Deadline d) { conn_.deadline = d; }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    boost::asio::mutable_buffer b = *boost::asio::buffer_sequence_begin(buffers);
    if (b.size() == 0) return 0;
    auto got = netio::read_some(conn_, pending_, b.size());
    if (!got) {
      const std::string& m = got.error().message();
      if (m == netio::kEOF)
        ec = boost::asio::error::eof;
      else if (m.find(netio::kIoTimeout) != std::string::npos)
        ec = boost::asio::error::timed_out;
      else if (got.error().is(base::ErrorKind::kCancelled))
        ec = boost::asio::error::operation_aborted;
      else
        ec = boost::asio::error::connection_reset;
      return 0;
    }
    std::memcpy(b.data(), got->data(), got->size());
    return got->size();
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    auto n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  netio::Conn& conn_;
  std::string pending_;  // always empty: each read asks for no more than fits
};

// Sends the pieces in order; small ones go out together in one write.
bool send_pieces(const netio::Conn& c, std::initializer_list<std::string_view> pieces) {
  std::size_t total = 0;
  for (auto p : pieces) total += p.size();
  if (total <= (64u << 10)) {
    std::string joined;
    joined.reserve(total);
    for (auto p : pieces) joined.append(p);
    return netio::write_all(c, joined).has_value();
  }
  for (auto p : pieces) {
    if (!p.empty() && !netio::write_all(c, p)) return false;
  }
  return true;
}

// Makes a request's context done when its client goes away (the peer
// closed or reset the connection) while a handler is waiting on an
// upstream. One thread over one epoll set serves every connection.
class DisconnectWatch {
 public:
  DisconnectWatch() : ep_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (ep_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~DisconnectWatch() {
    stop_.store(true);
    if (thread_.joinable()) {
      int wake[2];
      if (::pipe2(wake, O_CLOEXEC) == 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = 0;
        ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake[0], &ev);
        ::close(wake[1]);  // makes wake[0] readable (EOF)
        thread_.join();
        ::close(wake[0]);
      } else {
        thread_.detach();
      }
    }
    if (ep_ >= 0) ::close(ep_);
  }

  std::uint64_t add(int fd, base::ContextPtr ctx) {
    if (ep_ < 0) return 0;
    std::uint64_t id;
    {
      std::lock_guard lock(mu_);
      id = ++next_;
      watched_.emplace(id, std::move(ctx));
    }
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      std::lock_guard lock(mu_);
      watched_.erase(id);
      return 0;
    }
    return id;
  }

  void remove(int fd, std::uint64_t id) {
    if (id == 0) return;
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    std::lock_guard lock(mu_);
    watched_.erase(id);
  }

 private:
  void run() {
    epoll_event events[64];
    while (!stop_.load()) {
      int n = ::epoll_wait(ep_, events, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == 0) continue;
        base::ContextPtr ctx;
        {
          std::lock_guard lock(mu_);
          auto it = watched_.find(events[i].data.u64);
          if (it != watched_.end()) ctx = it->second;
        }
        if (ctx) ctx->cancel();
      }
    }
  }

  int ep_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::uint64_t next_ = 0;                             // guarded by mu_
  std::map<std::uint64_t, base::ContextPtr> watched_;  // guarded by mu_
};

std::string reason(int status) {
  auto r = http::obsolete_reason(static_cast<http::status>(status));
  if (r == "<unknown-status>") return "status code " + std::to_string(status);
  return std::string(r);
}

bool bodiless_status(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

class ConnWriter : public ReplyWriter {
 public:
  // `body_unread` tells whether the request's body is still on the wire; a
  // reply begun then is the last on the connection, and says so.
  ConnWriter(const netio::Conn& conn, bool http11, bool head_request, bool keep_alive,
             std::function<bool()> body_unread = {})
      : conn_(conn),
        http11_(http11),
        head_request_(head_request),
        keep_alive_(keep_alive),
        body_unread_(std::move(body_unread)) {}

  bool head(int status, const HeaderList& headers, std::optional<std::size_t> length,
            bool flush) override {
    if (head_sent_ || !pending_.empty()) return ok_;
    if (body_unread_ && body_unread_()) keep_alive_ = false;
    no_body_ = head_request_ || bodiless_status(status);
    if (!length && !no_body_) {
      if (http11_)
        chunked_ = true;
      else
        keep_alive_ = false;  // the end of the body is the end of the connection
    }
    pending_.reserve(256);
    pending_ += http11_ ? "HTTP/1.1 " : "HTTP/1.0 ";
    pending_ += std::to_string(status);
    pending_ += ' ';
    pending_ += reason(status);
    pending_ += "\r\n";
    for (const auto& [k, v] : headers) {
      if (base::equal_fold_ascii(k, "content-length") ||
          base::equal_fold_ascii(k, "transfer-encoding") ||
          base::equal_fold_ascii(k, "connection")) {
        continue;
      }
      pending_ += k;
      pending_ += ": ";
      pending_ += v;
      pending_ += "\r\n";
    }
    if (length && !bodiless_status(status)) {
      pending_ += "Content-Length: ";
      pending_ += std::to_string(*length);
      pending_ += "\r\n";
    }
    if (chunked_) pending_ += "Transfer-Encoding: chunked\r\n";
    if (!keep_alive_) pending_ += "Connection: close\r\n";
    pending_ += "\r\n";
    if (flush) return send_pending();
    return ok_;
  }

  bool body(std::string_view data) override {
    if (!ok_) return false;
    if (no_body_ || data.empty()) return send_pending();
    char size[24];
    std::string_view size_line;
    if (chunked_) {
      auto res = std::to_chars(size, size + 20, data.size(), 16);
      *res.ptr++ = '\r';
      *res.ptr++ = '\n';
      size_line = std::string_view(size, static_cast<std::size_t>(res.ptr - size));
    }
    ok_ = send_pieces(conn_, {pending_, size_line, data,
                              chunked_ ? std::string_view("\r\n") : std::string_view()});
    pending_.clear();
    head_sent_ = true;
    return ok_;
  }

  bool end() override {
    if (!ok_) return false;
    if (chunked_) {
      pending_ += "0\r\n\r\n";
      chunked_ = false;
    }
    complete_ = send_pending();
    return complete_;
  }

  void abort() override {
    ok_ = false;
    keep_alive_ = false;
    ::shutdown(conn_.fd, SHUT_RDWR);
  }

  bool started() const { return head_sent_ || !pending_.empty(); }
  bool reusable() const { return ok_ && complete_ && keep_alive_; }
  void close_after() { keep_alive_ = false; }

 private:
  bool send_pending() {
    if (!ok_) return false;
    if (pending_.empty()) return true;
    ok_ = netio::write_all(conn_, pending_).has_value();
    pending_.clear();
    head_sent_ = true;
    return ok_;
  }

  const netio::Conn& conn_;
  bool http11_;
  bool head_request_;
  bool keep_alive_;
  std::function<bool()> body_unread_;
  bool chunked_ = false;
  bool no_body_ = false;
  bool head_sent_ = false;
  bool complete_ = false;
  bool ok_ = true;
  std::string pending_;
};

// Closing a socket with unread input makes the kernel reset the connection,
// which can destroy a reply the client has not read yet. So the writing side
// is shut first and the input drained for a moment.
void linger_close(int fd) {
  ::shutdown(fd, SHUT_WR);
  netio::Conn c{fd, "client", netio::deadline_after(std::chrono::milliseconds(500))};
  std::string buf;
  while (netio::read_some(c, buf, 1u << 16)) buf.clear();
}

void write_text(ConnWriter& w, int status, std::string_view text) {
  w.close_after();
  w.head(status, {{"Content-Type", "text/plain; charset=utf-8"}}, text.size(), false);
  w.body(text);
  w.end();
}

}  // namespace

namespace {

// "http://" + the router's own host or localhost + ":" + its port.
bool is_own_origin(std::string_view origin, std::string_view own_host, std::string_view own_port) {
  constexpr std::string_view kScheme = "http://";
  if (!origin.starts_with(kScheme)) return false;
  std::string_view authority = origin.substr(kScheme.size());
  auto colon = authority.rfind(':');
  std::string_view host = authority, port = "80";
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  return port == own_port && (host == own_host || base::equal_fold_ascii(host, "localhost"));
}

}  // namespace

bool is_cross_site(const HeaderList& headers, std::string_view own_host,
                   std::string_view own_port) {
  for (const auto& [name, value] : headers) {
    if (base::equal_fold_ascii(name, "origin") && !is_own_origin(value, own_host, own_port))
      return true;
    if (base::equal_fold_ascii(name, "sec-fetch-site") &&
        (base::equal_fold_ascii(value, "cross-site") || base::equal_fold_ascii(value, "same-site")))
      return true;
  }
  return false;
}

bool is_loopback_host_header(std::string_view host) {
  std::string_view name = host;
  if (host.starts_with('[')) {
    auto end = host.find(']');
    if (end == std::string_view::npos) return false;
    name = host.substr(1, end - 1);
    std::string_view rest = host.substr(end + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      host = rest;  // the port check below
    } else {
      host = {};
    }
    // Only an IPv6 literal goes in brackets.
    if (name.find(':') == std::string_view::npos || !base::is_loopback_host_unmapped(name))
      return false;
  } else {
    auto colon = host.find(':');
    name = host.substr(0, colon);
    host = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
    if (!base::is_loopback_host_unmapped(name)) return false;
  }
  if (host.empty()) return true;
  std::string_view port = host.substr(1);
  return !port.empty() && port.size() <= 5 &&
         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  struct Conn {
    int fd = -1;
    std::uint32_t peer_socket = 0;  // the client's socket inode, 0 unknown
    bool idle = true;  // waiting for a request head; guarded by Impl::mu
  };

  int listen_fd = -1;
  std::string bound;
  std::string own_host;  // the bound address as an origin names it: "127.0.0.1", "[::1]"
  std::string own_port;
  Handler handler;
  const base::Logger* log = nullptr;
  base::LogLimit refusals{std::chrono::minutes(1)};
  DisconnectWatch watch;

  netio::WaitGroup workers;  // one per connection thread
  // Agents open a connection per streamed request: a thread is reused for
  // the next one instead of being made and torn down each time.
  netio::ThreadReuse threads{std::chrono::seconds(10), 64};

  std::mutex mu;
  bool closing = false;   // guarded by mu
  std::set<Conn*> conns;  // guarded by mu

  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
  }

  // Says why, to the client and once a minute per uid to the log; reads
  // nothing of the request but what lingering takes off the wire.
  void refuse(int fd, const base::Result<uid_t>& peer) {
    const std::string reason =
        peer ? fmt::format("connection from uid {} refused: this local API router serves only its "
                           "own user (uid {})",
                           *peer, ::geteuid())
             : fmt::format("connection refused: this local API router serves only its own user "
                           "(uid {}) and could not tell whose this one is ({})",
                           ::geteuid(), peer.error().message());
    const std::int64_t key = peer ? static_cast<std::int64_t>(*peer) : -1;
    if (log && refusals.allow(key)) {
      log->warn("local API router refused a connection", {{"uid", key}, {"reason", reason}});
    }
    const std::string reply = fmt::format(
        "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        reason.size(), reason);
    netio::Conn c{fd, "refused client", netio::deadline_after(std::chrono::milliseconds(500))};
    if (netio::write_all(c, reply)) linger_close(fd);
  }

  void connection(base::UniqueFd fd) {
    // Another user of the machine could spend this user's keys: only the
    // user's own connections are served, the others closed unread.
    auto peer = platform::tcp_peer(fd.get());
    if (!peer || peer->uid != ::geteuid()) {
      return refuse(fd.get(), peer ? base::Result<uid_t>(peer->uid)
                                   : base::Result<uid_t>(base::error(peer.error())));
    }
    Conn conn;
    conn.fd = fd.get();
    conn.peer_socket = peer->inode;
    {
      std::lock_guard lock(mu);
      if (closing) return;
      conns.insert(&conn);
    }
    // Out of the set on every way out, before the descriptor closes, so
    // shutdown() never touches a connection that is gone or a number the
    // system has handed out again.
    struct Leave {
      Impl& impl;
      Conn& conn;
      ~Leave() {
        std::lock_guard lock(impl.mu);
        impl.conns.erase(&conn);
      }
    } leave{*this, conn};
    try {
      serve_connection(conn);
    } catch (...) {
      // Nothing more can be said to this client: the connection just ends.
    }
  }

  bool set_idle(Conn& c, bool idle) {
    std::lock_guard lock(mu);
    c.idle = idle;
    return !closing;
  }

  void serve_connection(Conn& conn) {
    int fd = conn.fd;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // One context for the connection's requests: done once the client has
    // gone, which also ends the connection and wakes its blocked reads.
    base::ContextPtr conn_ctx = base::Context::with_cancel(base::Context::background());
    netio::Conn io{fd, "tcp client", std::nullopt, std::nullopt, conn_ctx};
    SocketStream stream(io);
    boost::beast::flat_buffer buf;
    std::uint64_t watch_id = watch.add(fd, conn_ctx);
    struct Unwatch {
      DisconnectWatch& w;
      int fd;
      std::uint64_t id;
      ~Unwatch() { w.remove(fd, id); }
    } unwatch{watch, fd, watch_id};
    for (;;) {
      if (!set_idle(conn, true)) return;
      RequestParser parser;
      prepare_request_parser(parser);
      stream.set_deadline(netio::deadline_after(kHeaderReadLimit));
      boost::system::error_code ec;
      parse_step([&] { http::read_header(stream, buf, parser, ec); }, ec);
      if (ec) {
        // The rest of the head may still be on the wire: the refusal must
        // reach the client before the connection goes.
        if (ec == http::error::header_limit) {
          ConnWriter w(io, true, false, false);
          write_text(w, 431, "request header fields too large");
          linger_close(fd);
        } else if (ec != http::error::end_of_stream && ec != boost::asio::error::eof &&
                   ec != boost::asio::error::timed_out && buf.size() > 0) {
          ConnWriter w(io, true, false, false);
          write_text(w, 400, "malformed HTTP request");
          linger_close(fd);
        }
        return;
      }
      if (!set_idle(conn, false)) return;
      stream.set_deadline(std::nullopt);

      auto& msg = parser.get();
      bool http11 = msg.version() >= 11;
      bool head_request = msg.method() == http::verb::head;
      ConnWriter writer(io, http11, head_request, msg.keep_alive(),
                        [&parser] { return !parser.is_done(); });

      IncomingRequest req;
      req.peer_socket = conn.peer_socket;
      req.peer_fd = conn.fd;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      req.headers.reserve(16);
      for (const auto& f : msg)
        req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));

      auto host = req.header("Host");
      if (!host || !is_loopback_host_header(*host)) {
        write_text(writer, 403, "request host is not a loopback name");
        return;
      }
      if (is_cross_site(req.headers, own_host, own_port)) {
        write_text(writer, 403, "cross-site requests are not accepted");
        return;
      }

      bool expect_continue = false;
      if (auto e = req.header("Expect"); e && base::equal_fold_ascii(*e, "100-continue"))
        expect_continue = true;
      req.read_body = [&](std::size_t limit) -> BodyRead {
        BodyRead out;
        auto len = parser.content_length();
        if (len && *len > limit) {
          out.status = BodyRead::Status::kTooLarge;
          return out;
        }
        if (parser.is_done()) return out;
        if (expect_continue && http11) {
          if (!netio::write_all(io, "HTTP/1.1 100 Continue\r\n\r\n")) {
            out.status = BodyRead::Status::kError;
            return out;
          }
        }
        parser.body_limit(limit);
        boost::system::error_code bec;
        parse_step([&] { http::read(stream, buf, parser, bec); }, bec);
        if (bec) {
          out.status = bec == http::error::body_limit ? BodyRead::Status::kTooLarge
                                                      : BodyRead::Status::kError;
          return out;
        }
        out.body = std::move(parser.get().body());
        return out;
      };

      req.context = conn_ctx;
      try {
        handler(req, writer);
      } catch (...) {
        // A reply already under way cannot be told apart from a complete
        // one unless the connection is cut; one not begun says so.
        if (writer.started()) writer.abort();
        writer.close_after();
      }

      if (!writer.started()) write_text(writer, 500, "no reply");
      if (!parser.is_done()) {
        // A body is still on the wire (refused, or never wanted): the reply
        // must reach the client before the connection goes.
        linger_close(fd);
        return;
      }
      if (!writer.reusable() || conn_ctx->done()) return;
    }
  }
};

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  (void)shutdown(base::Context::with_timeout(base::Context::background(), std::chrono::seconds(0)));
}

base::Result<std::shared_ptr<Server>> Server::listen(std::string_view address, Handler handler,
                                                     const base::Logger* log) {
  auto hp = split_host_port(address);
  if (!hp) return base::error(hp.error());
  std::string host = hp->first == "localhost" ? "127.0.0.1" : hp->first;
  int port = 0;
  auto [p, perr] = std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
  if (!hp->second.empty() && (perr != std::errc() || p != hp->second.data() + hp->second.size() ||
                              port < 0 || port > 65535)) {
    return base::error("listen tcp " + std::string(address) + ": invalid port");
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (host.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) != 1)
      return base::error("listen tcp " + std::string(address) + ": invalid address");
    len = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1)
      return base::error("listen tcp " + std::string(address) + ": invalid address");
    len = sizeof(sockaddr_in);
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return base::error(base::errno_error("listen tcp " + std::string(address) + ": socket"));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 1024) != 0) {
    auto err = base::errno_error("listen tcp " + std::string(address) + ": bind");
    ::close(fd);
    return base::error(err);
  }
  len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  char text[INET6_ADDRSTRLEN] = {};
  std::string bound;
  if (family == AF_INET6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
    bound = "[" + std::string(text) + "]:" + std::to_string(ntohs(a6->sin6_port));
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a4->sin_addr, text, sizeof text);
    bound = std::string(text) + ":" + std::to_string(ntohs(a4->sin_port));
  }
  // Beast builds its table of known field names on the first lookup: now,
  // rather than while the first request is parsed.
  (void)http::string_to_field("Host");
  auto impl = std::make_shared<Impl>();
  impl->listen_fd = fd;
  impl->own_host = bound.substr(0, bound.rfind(':'));
  impl->own_port = bound.substr(bound.rfind(':') + 1);
  impl->bound = std::move(bound);
  impl->handler = std::move(handler);
  impl->log = log;
  return std::shared_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::address() const { return impl_->bound; }

base::Result<void> Server::serve() {
  auto impl = impl_;
  netio::AcceptLoopOptions options;
  options.name = "local API proxy";
  options.workers = &impl->workers;
  options.start = impl->threads.starter();
  options.retry_delay = std::chrono::milliseconds(10);
  auto accept = [impl]() -> base::Result<std::optional<netio::Job>> {
    auto fd = netio::accept_socket(impl->listen_fd);
    if (!fd) return base::error(fd.error());
    // Each job holds the server, so it outlives every connection thread.
    return std::optional<netio::Job>(
        [impl, fd = std::move(*fd)]() mutable { impl->connection(std::move(fd)); });
  };
  base::Error ended = netio::accept_loop(accept, options);
  std::lock_guard lock(impl->mu);
  if (impl->closing) return {};
  return base::error(ended);
}

base::Result<void> Server::shutdown(const base::ContextPtr& ctx) {
  auto impl = impl_;
  for (;;) {
    {
      std::lock_guard lock(impl->mu);
      if (!impl->closing) {
        impl->closing = true;
        ::shutdown(impl->listen_fd, SHUT_RDWR);
      }
      bool cut = ctx->done();
      for (auto* c : impl->conns) {
        if (c->idle || cut) ::shutdown(c->fd, SHUT_RDWR);
      }
      if (cut && impl->workers.count() > 0) return base::error(ctx->err());
    }
    if (impl->workers.count() == 0) return {};
    ctx->wait_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tavrin::apiproxy
