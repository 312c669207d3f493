// The acceptor on a real loopback listener, with a thread starter that fails
// on demand.

#include "internal/sessionhost/protocol.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "internal/base/netio.h"

namespace tavrin::sessionhost {
namespace {

namespace netio = base::netio;
using namespace std::chrono_literals;

base::UniqueFd connect_to(const std::string& address) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(address.find(':') + 1))));
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Sends one request line and reads until the host closes.
std::string one_request(const std::string& address, std::string_view line) {
  auto fd = connect_to(address);
  netio::Conn c{.fd = fd.get(), .deadline = netio::deadline_after(10s)};
  EXPECT_TRUE(netio::write_all(c, line));
  std::string out, buf;
  while (auto piece = netio::read_some(c, buf, 1 << 16)) out += *piece;
  return out;
}

TEST(Acceptor, SessionStaysReachableAfterAFailedThreadStart) {
  State state;
  state.token = "T";
  auto shared = std::make_shared<SharedState>(std::move(state));
  auto listener = bind_loopback_listener();
  ASSERT_TRUE(listener) << listener.error().message();
  const int listen_fd = listener->fd.get();
  auto calls = std::make_shared<std::atomic<int>>(0);
  netio::ThreadStarter starter = [calls](netio::Job job) -> base::Result<void> {
    if (++*calls == 1) return base::error("start thread: resource temporarily unavailable");
    return netio::start_detached(std::move(job));
  };
  std::thread acceptor(run_acceptor, shared, std::move(listener->fd), starter);

  EXPECT_EQ(one_request(listener->address, "TAVRIN T POLL 0\n"), "") << "closed unserved";
  EXPECT_EQ(one_request(listener->address, "TAVRIN T POLL 0\n"),
            "{\"cursor\":0,\"exited\":false,\"output\":\"\"}\n");

  ::shutdown(listen_fd, SHUT_RDWR);  // accept fails for good: the acceptor returns
  acceptor.join();
}

}  // namespace
}  // namespace tavrin::sessionhost
