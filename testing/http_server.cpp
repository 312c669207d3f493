/*
 * Serves scripted HTTP/1.1 or HTTPS replies with blocking Asio calls. start() binds the listener
 * and launches the accept thread; accept_loop() hands connections to worker threads. There serve()
 * does the TLS handshake if configured, and serve_stream() reads a request, logs it, looks up its
 * route and passes the reply to write_reply(), repeating until the connection must close. One
 * mutex guards the routes, log, descriptors and stop flag; one condition variable signals log
 * growth and stop. stop() must finish before Impl is freed, because the threads reach it through a
 * raw pointer.
 */
#include "testing/http_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace tavrin::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// The four-iterator std::equal also returns false on different lengths, so "Host" does not match
// "Hostname".
bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return iequals(h.first, name); });
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  // Tells a missing header apart from one sent with an empty value.
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) out.push_back(v);
  }
  return out;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.body = std::move(body);
  return r;
}

Reply Reply::json(int status, std::string body) {
  return text(status, std::move(body), "application/json");
}

Reply Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

Reply Reply::sse(const std::vector<std::string>& events, std::chrono::milliseconds gap) {
  Reply r;
  r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  r.framing = Framing::kChunked;
  // One chunk per event, so each event is written separately: "hi" becomes the 10 bytes "data:
  // hi\n\n".
  for (const auto& e : events) r.chunks.push_back({"data: " + e + "\n\n", gap});
  return r;
}

Reply Reply::hanging() {
  Reply r;
  r.hang = true;
  return r;
}

struct HttpServer::Impl {
  // Nothing calls run(): every socket operation here blocks its own thread, and the context only
  // backs the sockets.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  // port, tls, record and reply_headers are set before the accept thread starts and only read
  // afterwards, so they need no lock.
  uint16_t port = 0;
  bool record = true;
  HeaderList reply_headers;

  mutable std::mutex mu;
  mutable std::condition_variable cv;                           // log growth and stop
  bool stopping = false;                                        // guarded by mu
  // Entry i belongs to route_handlers[i]; both vectors must grow together under one lock.
  std::vector<std::pair<std::string, std::string>> route_keys;  // guarded by mu
  std::vector<Handler> route_handlers;                          // guarded by mu
  std::vector<RecordedRequest> log;                             // guarded by mu
  // Borrowed descriptors, which the workers' sockets own. stop() shuts them down to wake blocked
  // reads and does not close them.
  std::set<int> open_fds;                                       // guarded by mu
  size_t accepted = 0;                                          // guarded by mu
  // Finished threads stay here until stop() joins them.
  std::list<std::thread> workers;                               // guarded by mu
  std::thread acceptor_thread;

  // Sleeps for `d` unless the server stops first; true when stopping.
  bool sleep_or_stop(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // Log growth notifies the same condition variable, so the predicate is what keeps a new
    // request from ending the sleep early.
    return cv.wait_for(lock, d, [&] { return stopping; });
  }

  Handler find_route(const std::string& method, const std::string& path) {
    std::lock_guard lock(mu);
    // Newest first, so later routes win.
    for (size_t i = route_keys.size(); i-- > 0;) {
      const auto& [m, p] = route_keys[i];
      if (!m.empty() && m != method) continue;
      bool match = (!p.empty() && p.back() == '*')
                       ? path.compare(0, p.size() - 1, p, 0, p.size() - 1) == 0
                       : path == p;
      // Returns a copy, so the handler runs without mu held and may itself call route() or
      // requests().
      if (match) return route_handlers[i];
    }
    return nullptr;
  }

  void accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      std::lock_guard lock(mu);
      // Checked before ec, because stop() makes the blocked accept fail by shutting the listener
      // down. Any accept error while not stopping is just retried.
      if (stopping) return;
      if (ec) continue;
      int fd = socket.native_handle();
      // Replies go out in small writes; without this, Nagle holds a second
      // write until the peer acknowledges the first.
      socket.set_option(tcp::no_delay(true), ec);
      // Registered under the same lock that checked stopping, so stop() either finds this
      // descriptor in the set or the loop has already returned.
      open_fds.insert(fd);
      // Counted before any TLS handshake, so connections whose handshake fails are included.
      ++accepted;
      workers.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket socket) {
    int fd = socket.native_handle();
    if (tls) {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      boost::system::error_code ec;
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) serve_stream(stream, true);
      // Must come before the stream is destroyed and closes the descriptor. Otherwise the kernel
      // could give the number to a new connection, and this erase would remove that one's entry.
      forget(fd);
    } else {
      serve_stream(socket, false);
      forget(fd);
    }
  }

  void forget(int fd) {
    std::lock_guard lock(mu);
    open_fds.erase(fd);
  }

  template <class Stream>
  void serve_stream(Stream& stream, bool is_tls) {
    // Lives across requests, since a read may already hold the start of the next request on a
    // kept-alive connection.
    boost::beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      http::request_parser<http::string_body> parser;
      parser.body_limit(256u << 20);
      parser.header_limit(1u << 20);
      // The header is read on its own first, because a client that sent "Expect: 100-continue" may
      // hold its body back until the interim answer arrives. The later read continues with the
      // same parser and fetches the rest.
      http::read_header(stream, buffer, parser, ec);
      if (ec) return;
      if (iequals(parser.get()[http::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::write(stream, asio::buffer(kContinue.data(), kContinue.size()), ec);
        if (ec) return;
      }
      http::read(stream, buffer, parser, ec);
      if (ec) return;
      const auto& req = parser.get();

      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      auto q = rec.target.find('?');
      // Without "?", q is npos and substr keeps the whole target. "/a?x=1" gives path "/a" and
      // query "x=1".
      rec.path = rec.target.substr(0, q);
      if (q != std::string::npos) rec.query = rec.target.substr(q + 1);
      for (const auto& f : req) rec.headers.emplace_back(f.name_string(), f.value());
      rec.body = std::move(parser.get().body());
      rec.tls = is_tls;
      bool keep_alive = req.keep_alive();
      if (record) {
        {
          // The lock ends before the notify and before the handler runs. A waiter in
          // wait_for_requests() can therefore wake before the reply has been sent.
          std::lock_guard lock(mu);
          log.push_back(rec);
        }
        cv.notify_all();
      }

      Handler handler = find_route(rec.method, rec.path);
      Reply reply = handler ? handler(rec) : Reply::text(404, "no route");
      // Added before write_reply(), so a Content-Length given here also suppresses the computed
      // one.
      for (const auto& h : reply_headers) reply.headers.push_back(h);
      if (!write_reply(stream, reply, rec.method == "HEAD")) return;
      if (!keep_alive || reply.framing == Reply::Framing::kClose) return;
    }
  }

  // False when the connection must close.
  template <class Stream>
  bool write_reply(Stream& stream, const Reply& reply, bool head_only) {
    if (reply.hang) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return stopping; });
      return false;
    }
    if (reply.drop) return false;
    if (reply.delay.count() > 0 && sleep_or_stop(reply.delay)) return false;

    // Pieces refer to the reply's own bytes: large bodies are never copied.
    struct Piece {
      std::string_view data;
      std::chrono::milliseconds delay;
      const std::function<void()>* before = nullptr;
    };
    std::vector<Piece> chunks;
    // The views and hook pointers stay valid because the caller keeps the reply alive until
    // write_reply() returns.
    for (const auto& c : reply.chunks) chunks.push_back({c.data, c.delay, &c.before});
    std::string_view body =
        reply.shared_body ? std::string_view(*reply.shared_body) : std::string_view(reply.body);
    if (chunks.empty() && !body.empty()) chunks.push_back({body, {}});
    size_t total = 0;
    for (const auto& c : chunks) total += c.data.size();

    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(reply.status))) +
                       "\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    switch (reply.framing) {
      case Reply::Framing::kLength:
        // A length set by the reply wins over the sum of the chunks. With `cut`, a larger one is
        // what leaves the client waiting for missing bytes.
        if (!has_header(reply.headers, "Content-Length")) {
          head += "Content-Length: " + std::to_string(total) + "\r\n";
        }
        break;
      case Reply::Framing::kChunked:
        head += "Transfer-Encoding: chunked\r\n";
        break;
      case Reply::Framing::kClose:
        head += "Connection: close\r\n";
        break;
    }
    head += "\r\n";

    boost::system::error_code ec;
    bool chunked = reply.framing == Reply::Framing::kChunked;
    // A whole body ready at once goes out with the head in one write.
    if (!head_only && !chunked && !reply.cut && chunks.size() == 1 &&
        chunks[0].delay.count() == 0) {
      head += chunks[0].data;
      chunks.clear();
    }
    asio::write(stream, asio::buffer(head), ec);
    if (ec) return false;
    // A HEAD answer carries the same framing headers as the full reply but no body, so the
    // connection can go on unless it is framed by closing.
    if (head_only) return reply.framing != Reply::Framing::kClose;
    for (const auto& c : chunks) {
      if (c.delay.count() > 0 && sleep_or_stop(c.delay)) return false;
      if (c.before != nullptr && *c.before) (*c.before)();
      // In chunked framing a zero-size chunk would end the body. The delay above has already been
      // served by then.
      if (c.data.empty()) continue;
      if (chunked) {
        // One write per chunk, so that a chunk never waits on another.
        char size[32];
        // The size line is hexadecimal: 10 bytes of data give "a\r\n", 26 give "1a\r\n".
        std::snprintf(size, sizeof size, "%zx\r\n", c.data.size());
        std::string piece = size + std::string(c.data) + "\r\n";
        asio::write(stream, asio::buffer(piece), ec);
      } else {
        asio::write(stream, asio::buffer(c.data), ec);
      }
      if (ec) return false;
    }
    // Leaves before the final zero-size chunk, so a chunked body is seen as unfinished.
    if (reply.cut) return false;
    if (chunked) {
      asio::write(stream, asio::buffer(std::string_view("0\r\n\r\n").data(), 5), ec);
      if (ec) return false;
    }
    return true;
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { stop(); }

base::Result<std::unique_ptr<HttpServer>> HttpServer::start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->record = options.record;
  impl->reply_headers = options.reply_headers;
  try {
    if (options.tls) {
      impl->tls.emplace(asio::ssl::context::tls_server);
      impl->tls->use_certificate_chain_file(options.cert_file);
      impl->tls->use_private_key_file(options.key_file, asio::ssl::context::pem);
    }
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), options.port);
    impl->acceptor.open(ep.protocol());
    // A fixed port is taken again by the next test at once.
    if (options.port != 0) impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl->acceptor.bind(ep);
    impl->acceptor.listen();
    // Reads back the port the kernel chose when options.port is 0.
    impl->port = impl->acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    return base::error(std::string("start test http server: ") + e.what());
  }
  // The heap address stays the same when ownership moves into the HttpServer. No thread exists on
  // the error path above, so a failed start has nothing to join.
  Impl* raw = impl.get();
  raw->acceptor_thread = std::thread([raw] { raw->accept_loop(); });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

void HttpServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->route_keys.emplace_back(std::move(method), std::move(path));
  impl_->route_handlers.push_back(std::move(handler));
}

void HttpServer::route(std::string method, std::string path, Reply reply) {
  // The reply is captured by value and copied for each request; shared_body spares large bodies
  // that copy.
  route(std::move(method), std::move(path), [reply](const RecordedRequest&) { return reply; });
}

uint16_t HttpServer::port() const { return impl_->port; }

// `path` is appended as it is, so it needs its own leading slash.
std::string HttpServer::url(std::string_view path) const {
  return std::string(impl_->tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

size_t HttpServer::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log.size();
}

size_t HttpServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

bool HttpServer::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Counts from the server's start, as the log is never cleared. With recording off the log stays
  // empty, so any count above 0 times out.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->log.size() >= count; });
}

void HttpServer::stop() {
  std::list<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    // Set under mu, so a thread about to wait either sees the flag or is already waiting when the
    // notify comes.
    impl_->stopping = true;
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->cv.notify_all();
  // Only the accept thread adds workers, so once it is joined the list is complete.
  if (impl_->acceptor_thread.joinable()) impl_->acceptor_thread.join();
  {
    std::lock_guard lock(impl_->mu);
    // Moved out so that the joins run without mu, which each worker still needs in forget().
    workers.swap(impl_->workers);
  }
  for (auto& t : workers) t.join();
}

}  // namespace tavrin::testing
