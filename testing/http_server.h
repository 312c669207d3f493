#pragma once
// A small HTTP/1.1 server for tests, on 127.0.0.1 and a port the kernel
// picks. Requests are matched against a route table and answered with
// scripted replies: plain answers, delays, hangs, slow or cut bodies,
// redirects and server-sent events. Every request that was read whole is
// kept in a request log, in arrival order, before its handler runs.
//
// Threads: one accept thread and one thread per connection. route(),
// requests() and wait_for_requests() may be called from any thread.
// stop() (also run by the destructor) closes the listener, wakes every
// hanging or sleeping reply and every blocked read, and joins all threads.
// Handlers run on connection threads and must not call stop().
//
// With Options::tls the server speaks HTTPS with the given certificate and
// key (see test_ca.h for a throwaway CA and a server certificate).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors.h"

namespace tavrin::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target without the query
  std::string query;   // after "?", empty when none
  HeaderList headers;  // in arrival order, names as sent
  std::string body;
  bool tls = false;

  // The first value of a header, names compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // Every value of a header, in order.
  std::vector<std::string> header_values(std::string_view name) const;
};

// One piece of a body, written after waiting `delay`.
struct Chunk {
  std::string data;
  std::chrono::milliseconds delay{0};
  // Runs on the connection's thread after `delay`, before the chunk is sent
  // (a test holds a chunk back until the client has what came before).
  std::function<void()> before{};
};

struct Reply {
  // How the body is delimited on the wire.
  enum class Framing {
    kLength,   // Content-Length (the sum of the chunks when there are chunks)
    kChunked,  // Transfer-Encoding: chunked
    kClose,    // no length; the connection closes after the body
  };

  int status = 200;
  HeaderList headers;
  std::string body;  // used when `chunks` is empty
  // Used instead of `body` when set: a large body shared by every answer
  // instead of copied into each.
  std::shared_ptr<const std::string> shared_body;
  std::vector<Chunk> chunks;
  Framing framing = Framing::kLength;
  std::chrono::milliseconds delay{0};  // before the status line
  bool hang = false;                   // never answer; held open until the server stops
  bool drop = false;                   // close the connection without answering
  bool cut = false;                    // close right after the chunks, leaving the body short

  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  static Reply json(int status, std::string body);
  static Reply redirect(int status, std::string location);
  // "data: <event>\n\n" per event, chunked, `gap` before each.
  static Reply sse(const std::vector<std::string>& events,
                   std::chrono::milliseconds gap = std::chrono::milliseconds(0));
  static Reply hanging();
};

using Handler = std::function<Reply(const RecordedRequest&)>;

struct HttpServerOptions {
  bool tls = false;
  std::string cert_file;  // PEM chain of the server, with tls
  std::string key_file;   // PEM key of the server, with tls
  // Keep the request log; benchmarks that send many requests turn it off.
  bool record = true;
  // 0: a port the kernel picks. A fixed port is for tests in a network
  // namespace of their own, where nothing else can hold it.
  uint16_t port = 0;
  // Headers added to every reply (e.g. CORS headers for a browser page on
  // another loopback origin).
  HeaderList reply_headers{};
};

class HttpServer {
 public:
  using Options = HttpServerOptions;

  // Listens on 127.0.0.1 (Options::port, else a port the kernel picks) and
  // starts serving. Fails when the socket or,
  // with tls, the certificate cannot be set up.
  static base::Result<std::unique_ptr<HttpServer>> start(Options options = {});

  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Routes `path` (exact, without query; a trailing "*" matches any path
  // with that prefix) for `method` ("" for every method). A later route for
  // the same method and path replaces the earlier one. Unrouted requests get
  // 404 with the body "no route".
  void route(std::string method, std::string path, Handler handler);
  // Shorthand: always the same reply.
  void route(std::string method, std::string path, Reply reply);

  uint16_t port() const;
  // "http://127.0.0.1:PORT" (or https) followed by `path`.
  std::string url(std::string_view path = "/") const;

  std::vector<RecordedRequest> requests() const;
  // The size of requests() without copying the log (bodies may be large).
  size_t request_count() const;
  // How many connections were accepted so far.
  size_t connections() const;
  // Waits until the log holds at least `count` requests; false on timeout.
  bool wait_for_requests(size_t count, std::chrono::milliseconds timeout) const;

  // Idempotent.
  void stop();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrin::testing
