/*
 * Tests polling against a scripted daemon answer and an in-process TCP listener that plays the
 * session host. A typical test sets the daemon's answer and the host's reply, polls session "s1",
 * then compares the result with three traces: the request lines the host saw, the number of times
 * the daemon was asked, and what is left in the attach cache. The listener serves on its own
 * thread, so its script and its record are shared under a mutex. The last test checks endpoint
 * parsing alone, with no daemon or host.
 */
#include "desktop/terminal_sessions/session_poll.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "desktop/terminal_sessions/session_store.h"
#include "desktop/terminal_sessions/system_terminal.h"
#include "internal/base/files.h"
#include "internal/base/netio.h"
#include "internal/base/process.h"
#include "testing/desktop/fake_agent_fixture.h"
#include "testing/other_user.h"

namespace tavrin::terminal_sessions {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeAgent;
namespace netio = base::netio;

// A loopback listener standing in for a session host: it records each
// request line and answers with `reply` (nothing and hold the connection
// when `hold`), then closes.
class FakeHost {
 public:
  // Port 0 from the zeroed address lets the kernel pick a free port, which getsockname then reads
  // back. The thread starts last, once the socket is listening and the endpoint is set.
  FakeHost() {
    fd_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_.get(), 16) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("fake host: listen");
    }
    endpoint_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag is set first, then the shutdown wakes a blocked accept, and only
  // then can the join finish. The descriptor closes after that, with the members.
  ~FakeHost() {
    stop_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }

  const std::string& endpoint() const { return endpoint_; }
  // Takes effect for requests whose line is read after this call. Both values change under one
  // lock, so the server never pairs a new reply with an old `hold`.
  void answer(std::string reply, bool hold = false) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
    hold_ = hold;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // Serves one connection at a time. Each is closed at the end of its pass, and the poll needs
  // that close, since it reads until end of file.
  void serve() {
    while (!stop_) {
      auto conn = netio::accept_socket(fd_.get());
      if (!conn) return;
      netio::Conn c{conn->get(), "fake host", netio::deadline_after(5s), {}, {}};
      std::string buf;
      auto line = netio::read_line(c, buf, 4096);
      std::string reply;
      bool hold;
      {
        std::lock_guard lock(mu_);
        lines_.push_back(line ? *line : "<none>");
        // Copied so that the write, which may block, runs without the lock.
        reply = reply_;
        hold = hold_;
      }
      if (hold) {
        // Until the client gives up and closes.
        (void)netio::read_some(c, buf, 1);
        continue;
      }
      (void)netio::write_all(c, reply);
    }
  }

  base::UniqueFd fd_;
  std::string endpoint_;
  std::thread thread_;
  // Written by the destroying thread and read by the server thread without the mutex, hence
  // atomic.
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string reply_;               // guarded by mu_
  bool hold_ = false;               // guarded by mu_
  std::vector<std::string> lines_;  // guarded by mu_
};

// A loopback port that refuses connections.
std::string dead_endpoint() {
  // The socket is bound but never listens, and it closes on return, so the port it was given is
  // left without a listener.
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  (void)::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  (void)::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// Carries no session record, so the point built from it keeps the default host_pid.
std::string attach_answer(const std::string& endpoint, const std::string& token = "tok") {
  return json({{"ok", true}, {"attach", {{"endpoint", endpoint}, {"token", token}}}}).dump();
}

// The same, with the session record naming its host's pid.
std::string attach_answer_of(const std::string& endpoint, std::int64_t host_pid) {
  return json({{"ok", true},
               {"session", {{"sessionId", "s1"}, {"status", "running"}, {"pid", host_pid}}},
               {"attach", {{"endpoint", endpoint}, {"token", "tok"}}}})
      .dump();
}

class SessionPollTest : public agent_management::FakeAgentTest {
 protected:
  void answer_attach_info(const std::string& stdout_text) {
    set_rules({FakeAgent::rule({"task", "session_attach_info"}, stdout_text)});
  }

  // Counts matching words over all recorded calls, so the number keeps growing within a test until
  // clear_calls.
  int daemon_asks() {
    int n = 0;
    for (auto& c : calls_of("task")) {
      for (auto& word : c["argv"]) n += word == "session_attach_info";
    }
    return n;
  }

  std::optional<AttachPoint> cached() {
    auto guard = session_store(t_.app())->lock();
    auto it = (*guard)->attach_cache.find("s1");
    if (it == (*guard)->attach_cache.end()) return std::nullopt;
    return it->second;
  }

  // The token "old" differs from the ones the daemon answers give, so a request line shows which
  // point was used.
  void cache(const std::string& endpoint) {
    auto guard = session_store(t_.app())->lock();
    (*guard)->attach_cache["s1"] = AttachPoint{endpoint, "old"};
  }

  // An unexpected success becomes a text with the answer in it, so a failed comparison shows what
  // came back.
  std::string poll_error(std::uint64_t cursor = 0) {
    auto got = session_attach_poll(t_.app(), "s1", cursor);
    return got ? "<answered " + got->dump() + ">" : got.error().message();
  }

  FakeHost host_;
};

// The first poll misses the cache and asks the daemon; the second uses the stored point, so the
// count stays at 1. Its cursor is the largest 64-bit value, which must reach the host undamaged.
TEST_F(SessionPollTest, AsksTheDaemonOnceThenPollsTheCachedHost) {
  answer_attach_info(attach_answer(host_.endpoint()));
  host_.answer(R"({"output":"aGk=","exited":false,"cursor":7})"
               "\n");

  auto first = session_attach_poll(t_.app(), "s1", 5);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->dump(),
            R"({"cursor":7,"exited":false,"output":"aGk=","sessionId":"s1","status":"running"})");
  ASSERT_TRUE(cached());
  EXPECT_EQ(cached()->endpoint, host_.endpoint());

  auto second = session_attach_poll(t_.app(), "s1", 18446744073709551615ull);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(daemon_asks(), 1);
  EXPECT_EQ(host_.lines(), (std::vector<std::string>{"TAVRIN tok POLL 5\n",
                                                     "TAVRIN tok POLL 18446744073709551615\n"}));
}

// The cached port refuses the first dial, the entry is dropped, and the second pass gets the "new"
// point. The host sees one request, with the new token, and the cache ends up holding that token.
TEST_F(SessionPollTest, AReplacedHostIsAskedForAgainOnce) {
  cache(dead_endpoint());
  answer_attach_info(attach_answer(host_.endpoint(), "new"));
  host_.answer(R"({"cursor":3,"exited":false,"output":""})");

  auto got = session_attach_poll(t_.app(), "s1", 3);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)["output"], "");
  EXPECT_EQ(daemon_asks(), 1);
  EXPECT_EQ(host_.lines(), std::vector<std::string>{"TAVRIN new POLL 3\n"});
  ASSERT_TRUE(cached());
  EXPECT_EQ(cached()->token, "new");
}

TEST_F(SessionPollTest, AnExitedSessionMarksItsRecord) {
  {
    auto guard = session_store(t_.app())->lock();
    SessionRecord r;
    r.sessionId = "s1";
    r.status = "running";
    r.processId = 42;
    r.agentId = "demo";
    (*guard)->records["s1"] = r;
  }
  answer_attach_info(attach_answer(host_.endpoint()));
  host_.answer(R"({"cursor":9,"exited":true,"output":""})");

  auto got = session_attach_poll(t_.app(), "s1", 9);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)["status"], "exited");
  // Taken only after the poll has returned, since the poll locks the same store itself. The
  // reference below is valid while this guard is held.
  auto guard = session_store(t_.app())->lock();
  const SessionRecord& r = (*guard)->records.at("s1");
  EXPECT_EQ(r.status, "exited");
  EXPECT_FALSE(r.processId);
  // An untouched field shows that the record was updated in place, not replaced.
  EXPECT_EQ(r.agentId, "demo");
}

// Each row starts with an empty cache, so `asks` is 1 unless a dial fails. For "unreachable
// twice", the first point is asked for, fails and is forgotten, then the second is asked for,
// fails and stays, giving 2 asks and a cached entry. Refused addresses stay cached too, because
// the point is stored before it is checked.
TEST_F(SessionPollTest, FailuresAndWhatTheyLeaveInTheCache) {
  const std::string dead = dead_endpoint();
  struct Case {
    const char* name;
    std::string daemon;  // the session_attach_info answer
    std::string reply;   // the host's reply
    bool hold;
    std::string want;
    int asks;
    bool stays_cached;
  };
  // Well-formed JSON of 11 + 1048576 + 2 = 1048589 bytes, 13 over the cap, so only the size can be
  // the reason for refusing it.
  const std::string big = R"({"output":")" + std::string(kPollReplyCap, 'A') + "\"}";
  const Case cases[] = {
      {"daemon refuses", R"({"ok":false,"error":"会话不存在"})", "", false, "会话不存在", 1, false},
      {"no attach point", R"({"ok":true})", "", false, std::string(kSessionNotRunning), 1, false},
      {"host name", attach_answer("localhost:80"), "", false, std::string(kPollAddressInvalid), 1,
       true},
      {"not loopback", attach_answer("192.0.2.1:80"), "", false, std::string(kPollAddressInvalid),
       1, true},
      {"no port", attach_answer("127.0.0.1"), "", false, std::string(kPollAddressInvalid), 1, true},
      {"unreachable twice", attach_answer(dead), "", false, std::string(kPollUnreachable), 2, true},
      {"closed unanswered", attach_answer(host_.endpoint()), "", false,
       std::string(kPollReplyInvalid), 1, true},
      {"not json", attach_answer(host_.endpoint()), "hello\n", false,
       std::string(kPollReplyInvalid), 1, true},
      {"two values", attach_answer(host_.endpoint()), "{} {}", false,
       std::string(kPollReplyInvalid), 1, true},
      {"over the cap", attach_answer(host_.endpoint()), big, false, std::string(kPollReplyInvalid),
       1, true},
      {"no reply in time", attach_answer(host_.endpoint()), "", true,
       std::string(kPollReplyInvalid), 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner block releases the lock before poll_error, which needs it.
      auto guard = session_store(t_.app())->lock();
      (*guard)->attach_cache.clear();
    }
    // Resets the count, so `asks` applies to this row alone.
    fake_->clear_calls();
    answer_attach_info(c.daemon);
    host_.answer(c.reply, c.hold);
    EXPECT_EQ(poll_error(), c.want);
    EXPECT_EQ(daemon_asks(), c.asks);
    EXPECT_EQ(cached().has_value(), c.stays_cached);
  }
}

// The host died and its port is someone else's: another user's program
// listening there, or a program of this user that is not the recorded host.
// Neither gets the token, from the cache or after asking the daemon; the
// recorded host itself (this process holds the fake's listener) does.
TEST_F(SessionPollTest, TheTokenGoesOnlyToTheRecordedHostsListener) {
  auto stranger = tavrin::testing::listen_as_other_user(0);
  ASSERT_TRUE(stranger);
  const std::string taken = "127.0.0.1:" + std::to_string(stranger->port);
  // The first pass uses this entry and the second the daemon's answer for the same port. Both
  // fail, so the daemon is asked just once.
  cache(taken);
  answer_attach_info(attach_answer(taken));
  EXPECT_EQ(poll_error(), kPollUnreachable);
  EXPECT_EQ(daemon_asks(), 1);
  // The expected text holds neither "old" nor "tok", the tokens of the two points tried.
  EXPECT_EQ(stranger->heard(), "end\n");

  // A live process of this user that does not hold the fake host's listener, so its pid is real
  // but the wrong one.
  base::SpawnOptions sleeper;
  sleeper.argv = {"/bin/sleep", "30"};
  auto other = base::spawn(sleeper);
  ASSERT_TRUE(other) << other.error().message();
  // A ready answer means that a dial made by mistake would succeed and show up as "<answered ...>"
  // below.
  host_.answer(R"({"cursor":1,"exited":false,"output":""})");
  {
    auto guard = session_store(t_.app())->lock();
    (*guard)->attach_cache.clear();
  }
  fake_->clear_calls();
  answer_attach_info(attach_answer_of(host_.endpoint(), other->pid()));
  EXPECT_EQ(poll_error(), kPollUnreachable);
  // With the cache cleared, both passes have to ask, unlike the count of 1 above.
  EXPECT_EQ(daemon_asks(), 2);
  EXPECT_TRUE(host_.lines().empty());
  (void)other->terminate(1s);

  // The failed poll left a point with the sleeper's pid in the cache, so the next one begins from
  // that entry and not from this answer.
  answer_attach_info(attach_answer_of(host_.endpoint(), ::getpid()));
  auto got = session_attach_poll(t_.app(), "s1", 1);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(host_.lines(), std::vector<std::string>{"TAVRIN tok POLL 1\n"});
}

TEST(LoopbackEndpoint, OnlyLoopbackAddressesWithAPort) {
  struct Case {
    const char* in;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", true},
      {"127.9.9.9:1", true},
      {"[::1]:9", true},
      {"127.0.0.1:65536", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:+1", false},
      {"10.0.0.1:80", false},
      {"[::2]:80", false},
      {"::1:80", false},
      {"localhost:80", false},
      {"[::ffff:10.0.0.1]:1", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(loopback_endpoint(c.in).has_value(), c.ok);
  }
}

}  // namespace
}  // namespace tavrin::terminal_sessions
