/*
 * Launches the host program, learns its port from the JSON line it prints, and exchanges raw lines
 * with it over short-lived loopback connections. Startup and request() both collect bytes through
 * read_until(), which keeps one overall deadline.
 */
#include "testing/session_host_client/session_host_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/base/json.h"

namespace tavrin::testing {

using namespace std::chrono_literals;

base::Result<SessionHost> start_session_host(const std::string& binary,
                                             const std::vector<std::string>& args, bool pipe_stderr,
                                             std::chrono::milliseconds limit) {
  base::SpawnOptions o;
  o.argv = {binary};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.in = base::Stdio::null();
  o.out = base::Stdio::pipe();
  o.err = pipe_stderr ? base::Stdio::pipe() : base::Stdio::null();
  o.group = base::SpawnOptions::Group::kNewGroup;
  auto child = base::spawn(o);
  if (!child) return base::error(child.error());
  SessionHost h{std::move(*child), {}, 0};
  h.ready = read_until(h.child.stdout_pipe().get(), limit,
                       [](const std::string& s) { return s.find('\n') != std::string::npos; });
  // A missing or malformed ready line is no error here: the child is still returned, with port 0
  // and whatever text arrived.
  auto v = base::json::decode_all(h.ready);
  if (v && v->is_object() && v->contains("address") && (*v)["address"].is_string()) {
    std::string addr = (*v)["address"].get<std::string>();
    h.port = std::stoi(addr.substr(addr.find(':') + 1));
  }
  return h;
}

base::UniqueFd connect_loopback(int port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  return fd;
}

std::string read_until(int fd, std::chrono::milliseconds limit,
                       const std::function<bool(const std::string&)>& done) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!(done && done(out))) {
    // The remaining time is recomputed on each pass, so a peer that trickles bytes can't stretch
    // the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A timeout or poll error ends the loop, and the caller gets the partial data.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string request(int port, std::string_view line, std::chrono::milliseconds limit) {
  auto fd = connect_loopback(port);
  if (!fd) return {};
  if (!base::write_all(fd.get(), line)) return {};
  // With no predicate, reading goes on until the host closes, so a host that keeps the connection
  // open costs the full limit.
  return read_until(fd.get(), limit);
}

void send_only(int port, std::string_view line) {
  auto fd = connect_loopback(port);
  if (fd) (void)base::write_all(fd.get(), line);
}

}  // namespace tavrin::testing
