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

// Sends one request line (and, with `done_sending`, ends the sending side)
// and reads until the host closes.
std::string one_request(const std::string& address, std::string_view line,
                        bool done_sending = false) {
  auto fd = connect_to(address);
  netio::Conn c{.fd = fd.get(), .deadline = netio::deadline_after(10s)};
  EXPECT_TRUE(netio::write_all(c, line));
  if (done_sending) ::shutdown(fd.get(), SHUT_WR);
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

// What a client types is kept line by line and answered to PROMPTS.
TEST(Acceptor, PromptsAnswerTheLinesTypedThroughInput) {
  State state;
  state.token = "T";
  auto shared = std::make_shared<SharedState>(std::move(state));
  auto listener = bind_loopback_listener();
  ASSERT_TRUE(listener) << listener.error().message();
  const int listen_fd = listener->fd.get();
  std::thread acceptor(run_acceptor, shared, std::move(listener->fd), netio::ThreadStarter{});

  EXPECT_EQ(one_request(listener->address, "TAVRIN T INPUT\nfirst\rsecond\x7f\x7f\x7f\r", true), "");
  EXPECT_EQ(one_request(listener->address, "TAVRIN T INPUT\nthird one\r", true), "");
  const std::string answer = one_request(listener->address, "TAVRIN T PROMPTS\n");
  EXPECT_TRUE(answer.starts_with("{\"count\":3,\"prompts\":[{\"at\":")) << answer;
  for (const char* text : {"\"text\":\"first\"", "\"text\":\"sec\"", "\"text\":\"third one\""})
    EXPECT_NE(answer.find(text), std::string::npos) << answer;
  EXPECT_EQ(one_request(listener->address, "TAVRIN wrong PROMPTS\n"), "");

  ::shutdown(listen_fd, SHUT_RDWR);
  acceptor.join();
}

}  // namespace
}  // namespace tavrin::sessionhost
