#pragma once
// What the worker tunnel module (tavrin-tunnel.so, built from
// tunnel_module/) hands the dialer in tunnel.cpp: the TLS WebSocket under
// each tunnel, on Boost.Beast and OpenSSL's libssl, which the program loads
// only when the install proxy dials. Both sides are compiled from these
// headers in one build.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/files.h"
#include "internal/base/module.h"
#include "internal/base/time.h"
#include "internal/installproxy/tunnel.h"

namespace tavrin::installproxy::detail {

inline constexpr const char* kTunnelModuleFile = "tavrin-tunnel.so";
inline constexpr const char* kTunnelModuleEntry = "tavrin_tunnel_module";

#ifndef TAVRIN_MODULE_BUILD
#error "TAVRIN_MODULE_BUILD names the build modules and programs come from"
#endif
inline constexpr const char* kTunnelModuleBuild = TAVRIN_MODULE_BUILD;

// The I/O threads and TLS settings that a dialer's tunnels share.
struct TlsEngine;
// One WebSocket whose handshake succeeded, not yet started.
struct TlsSocket;

struct HandshakeRequest {
  base::UniqueFd fd;  // a connected TCP socket, taken over
  std::string host;   // named and verified in TLS, and the Host header
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct Handshake {
  std::shared_ptr<TlsSocket> socket;  // set on success
  int status = 0;                     // the server's answer, 0 when none came
  std::string body;                   // its first 8 KiB
  std::string egress, ray;            // X-Tavrin-Egress, CF-Ray
  base::Error error{""};
};

// What a started tunnel reports to its dialer.
struct TunnelHooks {
  std::function<void()> on_quality_failure;
  std::function<void(std::uint64_t, std::chrono::nanoseconds)> on_throughput;
};

struct TunnelModuleTable {
  base::ModuleHeader header;
  // Starts the I/O threads; they end when the last holder lets go.
  std::shared_ptr<TlsEngine> (*new_engine)();
  // TLS and then the WebSocket handshake within ctx and its deadline.
  Handshake (*handshake)(const std::shared_ptr<TlsEngine>& engine, HandshakeRequest request,
                         const base::ContextPtr& ctx, const base::Clock& clock);
  // Starts reader and heartbeat; the tunnel lives as long as `parent` and
  // until Close, and the returned connection closes it when dropped.
  std::unique_ptr<ByteConn> (*start)(const std::shared_ptr<TlsEngine>& engine,
                                     std::shared_ptr<TlsSocket> socket,
                                     const base::ContextPtr& parent,
                                     std::chrono::nanoseconds heartbeat, std::string remote,
                                     TunnelHooks hooks);
};

}  // namespace tavrin::installproxy::detail
