// One request line to a task daemon on its own connection, as the desktop's
// one-shot child sends it, and this build's daemon started for it. For tests
// that drive the daemon directly.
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
#include "internal/base/process.h"
#include "testing/agent_run.h"
#include "testing/eventually.h"
#include "testing/files.h"

namespace tavrin::testing {

// The reply, or nullopt when the daemon is not there, went away before a
// whole line, or took longer than `limit`.
inline std::optional<base::json::Value> daemon_call(const std::string& endpoint,
                                                    base::json::Value req, int protocol,
                                                    std::chrono::milliseconds limit = kWaitLimit) {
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

// A session_start spec for this build's daemon: session `id` of the Agent
// "claude" in `dir`, its program this build's tavrin-agent running the
// `profile` start workflow from the cache file `cache`.
inline base::json::Value profile_session_spec(const std::string& id, const std::string& dir,
                                              const std::string& cache) {
  return {
      {"sessionId", id},
      {"agentId", "claude"},
      {"name", id},
      {"workingDirectory", dir},
      {"workerPath", std::string(TAVRIN_BIN_DIR) + "/tavrin-session-host"},
      {"program", agent_path()},
      {"args", {"profile", "--agent", "claude", "--operation", "start", "--cache-file", cache}}};
}

// Starts this build's `tavrin-agent daemon` (its output appended to `log`)
// and waits for it to answer a ping. A daemon that never answers
// is ended, and the error carries its log.
inline base::Result<base::Child> start_agent_daemon(const std::string& endpoint,
                                                    const std::string& dir, const TempHome& home,
                                                    const std::string& log, int protocol) {
  base::SpawnOptions o =
      agent_command({"daemon", "--endpoint", endpoint, "--state-dir", dir}, home);
  o.in = base::Stdio::null();
  o.out = base::Stdio::append(log);
  o.err = base::Stdio::append(log);
  auto child = base::spawn(o);
  if (!child) return std::unexpected(child.error());
  if (eventually("the daemon to answer a ping", [&] {
        auto r = daemon_call(endpoint, {{"action", "ping"}}, protocol);
        return r && (*r)["ok"] == true;
      })) {
    return child;
  }
  (void)child->terminate(std::chrono::seconds(5));
  return base::error("daemon did not answer: " + slurp(log));
}

}  // namespace tavrin::testing
