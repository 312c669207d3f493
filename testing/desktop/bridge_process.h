#pragma once
// The desktop's command table as a process a test can start, call, quit
// (SIGTERM) and kill: the loopback bridge program, run with a given
// environment. call() sends one command on its own connection and answers
// the bridge's reply body ({"ok":true,"value":V} or {"ok":false,"error":T});
// it blocks for as long as the command runs, so a test that quits the
// program in the middle calls it from another thread.
// Threads: call() from any thread; start and the signals from one.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/errors.h"
#include "internal/base/files.h"
#include "internal/base/process.h"

namespace tavrin::testing {

class BridgeProcess {
 public:
  // Starts `program` (the bridge) with `env` added to this environment and
  // waits for its ready line.
  static base::Result<BridgeProcess> start(const std::string& program,
                                           std::vector<std::pair<std::string, std::string>> env) {
    base::SpawnOptions command;
    command.argv = {program};
    command.set_env = std::move(env);
    command.in = base::Stdio::null();
    command.out = base::Stdio::pipe();
    auto child = base::spawn(command);
    if (!child) return std::unexpected(child.error());
    std::string line;
    for (char c;
         line.find('\n') == std::string::npos && ::read(child->stdout_pipe().get(), &c, 1) == 1;)
      line += c;
    auto ready = nlohmann::json::parse(line, nullptr, false);
    if (!ready.is_object()) return base::error("bridge did not start: " + line);
    BridgeProcess out;
    out.child_.emplace(std::move(*child));
    out.port_ = ready["port"].get<std::uint16_t>();
    out.token_ = ready["token"].get<std::string>();
    return out;
  }

  // The reply body of `name` with `args`, or "" when the connection broke.
  std::string call(const std::string& name, const nlohmann::json& args) const {
    const std::string body = args.dump();
    const std::string request = "POST /ipc/" + name +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                "\r\nX-Tavrin-Token: " + token_ +
                                "\r\nX-Tavrin-Load: 1\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "";
    if (!base::write_all(fd.get(), request)) return "";
    std::string data;
    char buf[8192];
    for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;)
      data.append(buf, static_cast<std::size_t>(n));
    const auto end = data.find("\r\n\r\n");
    return end == std::string::npos ? "" : data.substr(end + 4);
  }

  base::Child& child() { return *child_; }

 private:
  std::optional<base::Child> child_;
  std::uint16_t port_ = 0;
  std::string token_;
};

}  // namespace tavrin::testing
