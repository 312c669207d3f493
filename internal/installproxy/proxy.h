#pragma once
// The loopback install proxy: an HTTP/1.1 proxy on a loopback address
// through which an install workflow's scripts reach the network, HTTPS (and
// any TLS) through CONNECT, plain HTTP through requests with an absolute
// http:// target. Each CONNECT and each plain request gets a worker tunnel
// of its own to the requested host, on port 80 or 443 only.
//
// Every request must carry Proxy-Authorization: Basic with the
// configuration's user name and the local secret (compared in constant
// time); anything else is answered 407. The job's proxy URL carries both.
//
// Threads: RunWithReady blocks its caller; the proxy accepts on a thread of
// its own and serves each client connection on one more (a CONNECT adds a
// copying thread). While a tunnel is dialled, one more thread watches the
// client: when the client closes its connection the dial is cancelled, and
// a cancelled dial counts against no edge. Everything those threads use is
// owned by the running server and lives until its last connection ends, so
// CONNECT bridges may outlive RunWithReady.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/installproxy/config.h"
#include "internal/installproxy/tunnel.h"

namespace tavrin::base {
class Logger;
}

namespace tavrin::installproxy {

inline constexpr const char* kTunnelUnavailable = "install tunnel unavailable";
inline constexpr const char* kOnlyProxyRequests =
    "only HTTP proxy requests and HTTPS CONNECT are supported";
inline constexpr const char* kNoHijack = "proxy transport does not support CONNECT";
inline constexpr const char* kWriteUpstreamFailed = "write upstream request failed";
inline constexpr const char* kReadUpstreamFailed = "read upstream response failed";
inline constexpr const char* kProxyAuthRequired = "proxy authentication required";
inline constexpr const char* kBadTarget = "target must contain a valid host and port";
inline constexpr const char* kBadTargetPort = "target port must be 80 or 443";
inline constexpr const char* kBadTargetHost = "target host is invalid";

// Called once with the listening address ("127.0.0.1:PORT") when the proxy
// accepts connections.
using ReadyFn = std::function<void(const std::string& address)>;

struct RunOptions {
  DialerOptions dialer;  // seams of the WebSocketDialer
  // Replaces the WebSocketDialer (tests); shared with the connections.
  std::shared_ptr<TunnelDialer> tunnels;
  // Called once the run and every connection it served (CONNECT bridges
  // included) have ended and their tunnels are closed (tests).
  std::function<void()> on_gone;
};

// Runs the proxy until ctx ends: listens on config.listenAddress ("listen
// on loopback proxy: <cause>"), logs "install proxy listening" with
// `address`, hands the address to `ready`, serves (request heads within
// 10 s, idle client connections closed after 30 s) and, when ctx ends,
// shuts down within config.shutdown_timeout: no new connections, requests
// in progress finish, CONNECT bridges go on until one side closes. When
// the budget runs out: "shutdown local proxy: context deadline exceeded".
// `logger` null: the process's default logger.
base::Result<void> RunWithReady(const base::ContextPtr& ctx, const std::string& token,
                                const std::string& secret, const base::Logger* logger,
                                const ReadyFn& ready, const Config& config,
                                const RunOptions& options = {});

// The host and port of a proxy target ("host:port"; with scheme "http" a
// host alone means port 80). Errors: kBadTarget, kBadTargetPort,
// kBadTargetHost.
base::Result<std::pair<std::string, std::uint16_t>> parseTarget(std::string_view hostport,
                                                                std::string_view scheme);

}  // namespace tavrin::installproxy
