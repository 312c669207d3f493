// One request line to a task daemon on its own connection, as the desktop's
// one-shot child sends it. For tests that drive the daemon directly.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "internal/base/files.h"
#include "internal/base/json.h"

namespace tavrin::testing {

// The reply, or nullopt when the daemon is not there, went away before a
// whole line, or took longer than `limit`.
inline std::optional<base::json::Value> daemon_call(
    const std::string& endpoint, base::json::Value req, int protocol,
    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  req["version"] = protocol;
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, endpoint.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::nullopt;
  const std::string line = base::json::marshal(req) + "\n";
  if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
    return std::nullopt;
  std::string out;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[8192];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (out.find('\n') == std::string::npos) return std::nullopt;
  auto doc = base::json::decode_all(out);
  if (!doc) return std::nullopt;
  return *doc;
}

}  // namespace tavrin::testing
