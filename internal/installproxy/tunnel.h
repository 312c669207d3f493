#pragma once
// The worker tunnel: every connection that the install proxy opens for a
// client travels inside a WebSocket of its own (over TLS) to the worker
// service, which connects to the target host and port and relays bytes.
// WebSocketDialer opens such tunnels, through the edge selector when the
// configuration names edges, else straight to the worker URL; the tunnel
// it returns looks like an ordinary byte connection.
//
// TLS always names and verifies the worker host, also when the TCP
// connection goes to an edge address. The CA store is the system's (or the
// file and directory named by SSL_CERT_FILE and SSL_CERT_DIR).
//
// Threads: a dialer is shared by all connections of one proxy run; Dial
// may be called from any thread. A tunnel has one reader and one writer at
// a time (Read and Write may run on two threads at once); Close may be
// called from any thread, any number of times, and releases a blocked
// Read. Inside, each tunnel's socket work runs on one strand of the
// dialer's I/O threads: reader, writer and heartbeat share it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/time.h"
#include "internal/installproxy/config.h"

namespace tavrin::base {
class Logger;
}

namespace tavrin::installproxy {

inline constexpr const char* kInvalidControl = "worker sent an invalid control message";

// A bidirectional byte stream.
class ByteConn {
 public:
  virtual ~ByteConn() = default;
  // At most `n` bytes into buf; 0 at the end of the stream.
  virtual base::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  // All of data, or an error.
  virtual base::Result<std::size_t> Write(std::string_view data) = 0;
  virtual void Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // Apply to each Read or Write that starts afterwards; nullopt removes one.
  virtual void SetDeadline(std::optional<base::SteadyTime> t) = 0;
  virtual void SetReadDeadline(std::optional<base::SteadyTime> t) = 0;
  virtual void SetWriteDeadline(std::optional<base::SteadyTime> t) = 0;
};

class TunnelDialer {
 public:
  virtual ~TunnelDialer() = default;
  virtual base::Result<std::unique_ptr<ByteConn>> Dial(const base::ContextPtr& ctx,
                                                       const std::string& host,
                                                       std::uint16_t port) = 0;
};

// How names are resolved and where a connection to an address goes: the
// system's resolver and the address itself, unless a test maps public
// test edges to loopback servers.
class Network {
 public:
  virtual ~Network() = default;
  // The host's IP addresses as text, in the resolver's order.
  virtual base::Result<std::vector<std::string>> resolve(const base::ContextPtr& ctx,
                                                         const std::string& host) const;
  // The numeric "ip:port" ("[v6]:port") actually connected to for ip, port.
  virtual std::string route(const std::string& ip, std::uint16_t port) const;

  static const Network& system();
};

// Loads the module that holds the TLS WebSocket (tavrin-tunnel.so beside
// the program) unless it is loaded. Without it a WebSocketDialer fails
// every Dial with the same error: "worker tunnel layer not available:
// <path>: <reason>".
base::Result<void> ensure_tunnel_layer();

// "host:port", the host in brackets when it holds ":".
std::string join_host_port(std::string_view host, std::uint16_t port);

// Test seams of a dialer; the defaults are the real ones.
struct DialerOptions {
  const Network* network = nullptr;    // Network::system() when null
  const base::Clock* clock = nullptr;  // base::system_clock() when null
  // Directory of the edge history files; empty: the user cache directory's
  // Tavrin/cache/install-edges.
  std::string history_dir;
};

class EdgeSelector;

class WebSocketDialer : public TunnelDialer {
 public:
  // Builds the edge selector from the configuration's edge policy and
  // addresses (none when the effective policy is empty).
  WebSocketDialer(std::string token, const Config& config, DialerOptions options = {});
  ~WebSocketDialer() override;
  WebSocketDialer(const WebSocketDialer&) = delete;
  WebSocketDialer& operator=(const WebSocketDialer&) = delete;

  // Must outlive the dialer and its tunnels; null: log nothing.
  void set_logger(const base::Logger* logger);

  // Opens a tunnel to host:port within the dial budget. Errors:
  // "worker websocket handshake: HTTP <status>: <cause>" when the worker
  // answered, else "worker websocket handshake: <cause>". The tunnel lives
  // as long as `ctx` and until Close.
  base::Result<std::unique_ptr<ByteConn>> Dial(const base::ContextPtr& ctx, const std::string& host,
                                               std::uint16_t port) override;

  // The selector, or null; for tests.
  EdgeSelector* edges() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrin::installproxy
