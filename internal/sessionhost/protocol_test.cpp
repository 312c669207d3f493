// The acceptor on a real loopback listener, with a thread starter that fails
// on demand.

#include "internal/sessionhost/protocol.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/netio.h"
#include "internal/sessionhost/pty.h"
#include "internal/sessionhost/pty_writer.h"
#include "internal/sessionhost/terminal_state.h"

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

// A host's acceptor with token "T" on a loopback listener; at its end the
// listener fails for good, so the acceptor returns.
// With `writer` (on the terminal behind `master`) what is typed goes to it
// and into the prompt log as the session host has it.
struct Served {
  explicit Served(netio::ThreadStarter starter, PtyWriter* writer = nullptr, int master = -1) {
    State state;
    state.token = "T";
    state.pty_writer = writer;
    auto shared = std::make_shared<SharedState>(std::move(state));
    if (writer) {
      keep_prompt_lines(shared, *writer, master);
      writer->start();
    }
    auto listener = bind_loopback_listener();
    EXPECT_TRUE(listener) << listener.error().message();
    if (!listener) return;
    address = listener->address;
    listen_fd = listener->fd.get();
    acceptor = std::thread(run_acceptor, shared, std::move(listener->fd), std::move(starter));
  }
  ~Served() {
    if (!acceptor.joinable()) return;
    ::shutdown(listen_fd, SHUT_RDWR);
    acceptor.join();
  }
  std::string address;
  int listen_fd = -1;
  std::thread acceptor;
};

TEST(Acceptor, SessionStaysReachableAfterAFailedThreadStart) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  Served host([calls](netio::Job job) -> base::Result<void> {
    if (++*calls == 1) return base::error("start thread: resource temporarily unavailable");
    return netio::start_detached(std::move(job));
  });
  ASSERT_FALSE(host.address.empty());

  EXPECT_EQ(one_request(host.address, "TAVRIN T POLL 0\n"), "") << "closed unserved";
  EXPECT_EQ(one_request(host.address, "TAVRIN T POLL 0\n"),
            "{\"cursor\":0,\"exited\":false,\"output\":\"\"}\n");
}

// What a client types is kept line by line as the terminal takes it and
// answered to PROMPTS.
TEST(Acceptor, PromptsAnswerTheLinesTypedThroughInput) {
  auto pty = open_pty(24, 80);
  ASSERT_TRUE(pty) << pty.error().message();
  PtyWriter writer(pty->master.get());
  Served host{netio::ThreadStarter{}, &writer, pty->master.get()};
  ASSERT_FALSE(host.address.empty());

  EXPECT_EQ(one_request(host.address, "TAVRIN T INPUT\nfirst\rsecond\x7f\x7f\x7f\r", true), "");
  EXPECT_EQ(one_request(host.address, "TAVRIN T INPUT\nthird one\r", true), "");
  writer.drain();
  const std::string answer = one_request(host.address, "TAVRIN T PROMPTS\n");
  EXPECT_TRUE(answer.starts_with("{\"count\":3,\"prompts\":[{\"at\":")) << answer;
  for (const char* text : {"\"text\":\"first\"", "\"text\":\"sec\"", "\"text\":\"third one\""})
    EXPECT_NE(answer.find(text), std::string::npos) << answer;
  EXPECT_EQ(one_request(host.address, "TAVRIN wrong PROMPTS\n"), "");
}

// Reads whole lines from `fd` until `n` have come (or 10 s pass).
std::vector<std::string> read_lines(int fd, std::size_t n) {
  netio::Conn c{.fd = fd, .deadline = netio::deadline_after(10s)};
  std::vector<std::string> out;
  std::string buf;
  while (out.size() < n) {
    auto line = netio::read_line(c, buf);
    if (!line) break;
    if (!line->empty() && line->back() == '\n') line->pop_back();
    out.push_back(std::move(*line));
  }
  return out;
}

// Every Enter, blank ones too, is told to ENTERS subscribers as it is
// pressed, with whether the editor followed its keys; a subscriber that
// comes back gets the kept ones after the number it names.
TEST(Acceptor, EntersAreToldAsTheyComeAndKeptForAClientThatComesBack) {
  auto pty = open_pty(24, 80);
  ASSERT_TRUE(pty) << pty.error().message();
  PtyWriter writer(pty->master.get());
  Served host{netio::ThreadStarter{}, &writer, pty->master.get()};
  ASSERT_FALSE(host.address.empty());
  auto live = connect_to(host.address);
  ASSERT_TRUE(netio::write_all({.fd = live.get()}, "TAVRIN T ENTERS 0\n"));
  EXPECT_EQ(read_lines(live.get(), 1), std::vector<std::string>{"{\"enters\":0,\"ok\":true}"});

  EXPECT_EQ(one_request(host.address, "TAVRIN T INPUT\nfirst line\r", true), "");
  EXPECT_EQ(one_request(host.address, "TAVRIN T INPUT\nlook at @READ\t now\r\r", true), "");
  const auto told = read_lines(live.get(), 3);
  ASSERT_EQ(told.size(), 3u);
  auto notice = [](const std::string& line) {
    auto v = base::json::decode_all(line);
    EXPECT_TRUE(v && v->is_object()) << line;
    if (!v || !v->is_object()) return std::tuple<std::uint64_t, std::string, bool, bool>{};
    return std::tuple{(*v)["n"].get<std::uint64_t>(), (*v)["text"].get<std::string>(),
                      (*v)["followed"].get<bool>(), (*v)["at"].get<std::int64_t>() > 0};
  };
  EXPECT_EQ(notice(told[0]), std::tuple(std::uint64_t{1}, std::string("first line"), true, true));
  EXPECT_EQ(notice(told[1]), std::tuple(std::uint64_t{2}, std::string("look at @READ now"), false, true));
  EXPECT_EQ(notice(told[2]), std::tuple(std::uint64_t{3}, std::string(""), true, true));

  auto back = connect_to(host.address);
  ASSERT_TRUE(netio::write_all({.fd = back.get()}, "TAVRIN T ENTERS 2\n"));
  const auto again = read_lines(back.get(), 2);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0], "{\"enters\":3,\"ok\":true}");
  EXPECT_EQ(std::get<0>(notice(again[1])), 3u);
  EXPECT_EQ(one_request(host.address, "TAVRIN wrong ENTERS 0\n"), "");
}

}  // namespace
}  // namespace tavrin::sessionhost
