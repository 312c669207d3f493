#pragma once
// The router's HTTP/1.1 server: a loopback listener, one thread per
// connection, Beast for request framing, and reply writing with
// Content-Length, chunked or close-delimited bodies. Requests whose Host
// header is not a loopback name are refused before any handling, so a web
// page cannot reach the router through DNS rebinding.
//
// A request a browser marks as coming from another site (is_cross_site)
// gets 403 as well, so that the pages the user opens cannot use the router.
// A connection from another user of the machine (platform::tcp_peer_uid) is
// closed before anything of it is read.
//
// Limits: 10 s to read each request's head (idle keep-alive time counts),
// heads up to 1 MiB with each field under 64 KiB (431 past either), no
// time limit on bodies or on writing replies. A connection leaves the
// server's books on every way out, a failure inside a handler included.
// Sockets are close-on-exec. While a handler runs, a client that goes away
// makes the request's context done.
//
// Threads: serve() runs the accept loop on the caller's thread; shutdown()
// may be called from any thread, once serve() has started or not.

#include <memory>
#include <string>
#include <string_view>

#include "internal/apiproxy/exchange.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/log.h"

namespace tavrin::apiproxy {

class Server {
 public:
  using Handler = std::function<void(IncomingRequest&, ReplyWriter&)>;

  // Binds and listens on "host:port" (host "localhost" or an IP literal).
  // Connections of another user are answered 403 with the reason and
  // closed unread; `log` (may be null) gets one line a minute per such uid.
  static base::Result<std::shared_ptr<Server>> listen(std::string_view address, Handler handler,
                                                      const base::Logger* log = nullptr);
  ~Server();

  // The bound address, "host:port" ("[::1]:port" for IPv6).
  std::string address() const;

  // Accepts until shutdown(): success then; an error when accepting fails
  // for good.
  base::Result<void> serve();

  // Stops accepting, closes idle connections and waits, within `ctx`, for
  // requests in progress to finish; when `ctx` ends first, cuts every
  // connection and returns its error. Idempotent.
  base::Result<void> shutdown(const base::ContextPtr& ctx);

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Whether a request comes from a web page of another origin, as a browser
// marks it: an Origin other than "http://" + the router's own host
// (`own_host`, or localhost in any case) + ":" + `own_port`, or
// Sec-Fetch-Site "cross-site" or "same-site". Command-line clients send
// neither.
bool is_cross_site(const HeaderList& headers, std::string_view own_host,
                   std::string_view own_port);

// Whether a Host header names this machine's loopback: 127.0.0.1 (any
// 127/8 address), localhost (any case) or [::1], with or without a port;
// the host is read by base's is_loopback_host_unmapped.
bool is_loopback_host_header(std::string_view host);

}  // namespace tavrin::apiproxy
