// The I/O calls on real socket pairs and loopback listeners; the workers
// with a thread starter that fails on demand.

#include "internal/base/netio.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "testing/eventually.h"

namespace tavrin::base::netio {
namespace {

using namespace std::chrono_literals;

struct Pair {
  UniqueFd a, b;
};

Pair socket_pair() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {UniqueFd(sv[0]), UniqueFd(sv[1])};
}

// Fails the starts whose number (from 1) is in `fail`, passes the others on.
struct FlakyStarter {
  std::set<int> fail;
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  Result<void> operator()(Job job) const {
    if (fail.contains(++*calls)) return error("start thread: resource temporarily unavailable");
    return start_detached(std::move(job));
  }
};

// The read end of a connection whose peer sent `bytes` and closed.
UniqueFd sent_then_closed(std::string_view bytes) {
  auto p = socket_pair();
  EXPECT_TRUE(write_all({.fd = p.a.get()}, bytes));
  return std::move(p.b);
}

TEST(NetioRead, LinesAndValues) {
  struct Case {
    const char* name;
    std::string sent;  // then the writer closes
    std::size_t max;
    std::string line;  // empty: expect `err`
    std::string err;
    std::string rest;
  };
  const Case cases[] = {
      {"one line, bytes behind it kept", "hello\nworld", 0, "hello\n", "", "world"},
      {"end before any byte", "", 0, "", "EOF", ""},
      {"end inside the line", "partial", 0, "", "unexpected EOF", "partial"},
      {"line at the limit", "abc\n", 4, "abc\n", "", ""},
      {"line over the limit", "abcd\n", 4, "", "line too long", "abcd\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = sent_then_closed(c.sent);
    std::string buf;
    auto got = read_line({.fd = fd.get(), .peer = "test"}, buf, c.max);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.line);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    }
    EXPECT_EQ(buf, c.rest);
  }
}

// A line of megabytes arrives in many reads; it comes back whole with the
// bytes behind it left in buf, and the limit still holds at its edge.
TEST(NetioRead, LongLineInManyReads) {
  std::string line;
  for (int i = 0; line.size() < (3u << 20); ++i) line += "record " + std::to_string(i) + ",";
  line += "\n";
  struct Case {
    const char* name;
    std::size_t max;
    bool ok;
  };
  const Case cases[] = {
      {"no limit", 0, true},
      {"limit at the line", line.size(), true},
      {"limit one byte short", line.size() - 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = socket_pair();
    bool sent = false;
    std::thread writer([&] {
      sent = write_all({.fd = p.a.get()}, line + "tail").has_value();
      p.a.reset();
    });
    std::string buf;
    auto got = read_line({.fd = p.b.get(), .peer = "test"}, buf, c.max);
    if (!c.ok) p.b.reset();  // frees a writer still blocked on a full socket
    writer.join();
    if (c.ok) {
      EXPECT_TRUE(sent);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(*got == line);
      // What came behind the line, part of it read already or not.
      EXPECT_EQ(read_line({.fd = p.b.get(), .peer = "test"}, buf).error().message(),
                "unexpected EOF");
      EXPECT_EQ(buf, "tail");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "line too long");
    }
  }
}

TEST(NetioRead, JsonValues) {
  struct Case {
    const char* name;
    std::string sent;
    std::size_t limit;
    std::string err;  // empty: a value was read
  };
  const Case cases[] = {
      {"value then more", "{\"a\":1} tail", 1024, ""},
      {"value without newline", "[1,2]", 1024, ""},
      {"only blanks", "  \n", 1024, "EOF"},
      {"cut short", "{\"a\":", 1024, "unexpected EOF"},
      {"over the limit", "{\"a\":\"" + std::string(100, 'x') + "\"}", 10, "unexpected EOF"},
      {"syntax error", "xx", 1024, "invalid character 'x' looking for beginning of value"},
      {"syntax error inside an object, then the end", "{bad", 1024,
       "invalid character 'b' looking for beginning of object key string"},
      {"value in an object's string", "{\"a\":\"}{\\\"\"}", 1024, ""},
      {"nested containers", "[{\"a\":[1,{}]},[]]\n", 1024, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = sent_then_closed(c.sent);
    std::string buf;
    auto got = read_json_value({.fd = fd.get(), .peer = "test"}, buf, c.limit);
    EXPECT_EQ(got ? "" : got.error().message(), c.err);
  }
}

// A whole value is read as soon as it is whole, in one piece or many,
// while the peer keeps the connection open.
TEST(NetioRead, AJsonValueEndsWithoutTheStreamsEnd) {
  auto p = socket_pair();
  std::thread writer([&] {
    for (std::string_view piece : {"{\"a\":[1,\"]}\\\"\"", ",{\"b\":", "{}}", "]}"}) {
      ASSERT_TRUE(write_all({.fd = p.a.get()}, piece));
      std::this_thread::sleep_for(5ms);
    }
  });
  std::string buf;
  auto got = read_json_value({.fd = p.b.get(), .peer = "test", .deadline = deadline_after(30s)},
                             buf, 1024);
  writer.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(buf, "{\"a\":[1,\"]}\\\"\",{\"b\":{}}]}");
}

TEST(NetioRead, SomeTakesBufferedBytesFirst) {
  auto p = socket_pair();
  ASSERT_TRUE(write_all({.fd = p.a.get()}, "xyz"));
  std::string buf = "ab";
  Conn c{.fd = p.b.get()};
  EXPECT_EQ(read_some(c, buf, 1).value(), "a");
  EXPECT_EQ(read_some(c, buf, 10).value(), "b");
  EXPECT_EQ(read_some(c, buf, 10).value(), "xyz");
  p.a.reset();
  EXPECT_EQ(read_some(c, buf, 10).error().message(), "EOF");
}

TEST(NetioRead, DeadlineAndCancellationEndABlockedRead) {
  auto p = socket_pair();
  std::string buf;
  auto late = read_line({.fd = p.b.get(), .peer = "unix x", .deadline = deadline_after(20ms)}, buf);
  EXPECT_EQ(late.error().message(), "read unix x: i/o timeout");

  auto ctx = Context::with_cancel(Context::background());
  std::thread canceller([&] {
    // Gives the read time to block first; a cancel that comes earlier ends
    // it the same way.
    std::this_thread::sleep_for(20ms);
    ctx->cancel();
  });
  auto cancelled = read_line({.fd = p.b.get(), .peer = "unix x", .ctx = ctx}, buf);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "use of closed network connection");
  EXPECT_TRUE(cancelled.error().is(ErrorKind::kCancelled));

  auto timed = Context::with_timeout(Context::background(), 20ms);
  auto expired = read_line({.fd = p.b.get(), .peer = "unix x", .ctx = timed}, buf);
  EXPECT_EQ(expired.error().message(), "read unix x: i/o timeout");
}

TEST(NetioWrite, BoundedAndStalledSendsFailToAPeerThatDoesNotRead) {
  auto p = socket_pair();
  const std::string big(8 << 20, 'x');
  auto bounded = send_bounded({.fd = p.a.get(), .peer = "unix y"}, big, 30ms);
  EXPECT_EQ(bounded.error().message(), "write unix y: i/o timeout");
  auto stalled = write_all({.fd = p.a.get(), .peer = "unix y", .stall = 30ms}, big);
  EXPECT_EQ(stalled.error().message(), "write unix y: i/o timeout");
  p.b.reset();
  auto gone = write_all({.fd = p.a.get(), .peer = "unix y"}, "z");
  EXPECT_EQ(gone.error().message(), "write unix y: broken pipe");
}

TEST(NetioDial, Errors) {
  auto missing = dial_unix("/nonexistent/dir/sock", Context::background());
  EXPECT_EQ(missing.error().message(),
            "dial unix /nonexistent/dir/sock: connect: no such file or directory");
  // A long path is reached through its directory; only a name that cannot
  // fit even so is too long.
  const std::string name(200, 'x');
  auto too_long = dial_unix("/tmp/" + name, Context::background());
  EXPECT_EQ(too_long.error().message(), "socket path is too long: /tmp/" + name);
  const std::string deep = "/tmp/" + name + "/sock";
  auto deep_missing = dial_unix(deep, Context::background());
  EXPECT_EQ(deep_missing.error().message(),
            "dial unix " + deep + ": connect: no such file or directory");
}

TEST(NetioAccept, TemporaryFailuresAreMarked) {
  EXPECT_TRUE(accept_error("accept", EMFILE).is(ErrorKind::kTemporary));
  EXPECT_TRUE(accept_error("accept", ENOMEM).is(ErrorKind::kTemporary));
  EXPECT_FALSE(accept_error("accept", EBADF).is(ErrorKind::kTemporary));
  EXPECT_EQ(accept_error("accept", EMFILE).message(), "accept: too many open files");
}

TEST(WaitGroup, AFailedStartIsNotCounted) {
  WaitGroup wg;
  FlakyStarter starter{{1}};
  std::atomic<bool> ran = false;
  auto r = wg.go([&] { ran = true; }, "test", nullptr, starter);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "start thread: resource temporarily unavailable");
  EXPECT_EQ(wg.count(), 0);
  wg.wait();  // returns: nothing is counted
  EXPECT_FALSE(ran);

  ASSERT_TRUE(wg.go([&] { ran = true; }, "test", nullptr, starter));
  wg.wait();
  EXPECT_TRUE(ran);
}

TEST(WaitGroup, AThrowingJobIsLoggedAndCountedDown) {
  auto capture = std::make_shared<CaptureHandler>();
  Logger log(capture);
  WaitGroup wg;
  ASSERT_TRUE(wg.go([] { throw std::runtime_error("boom"); }, "test worker", &log));
  wg.wait();
  ASSERT_EQ(capture->records().size(), 1u);
  EXPECT_EQ(capture->records()[0].message, "test worker failed");
}

TEST(ThreadReuse, AFinishedThreadTakesTheNextJobAfterDroppingTheLast) {
  ThreadReuse reuse(10s, 1);
  WaitGroup wg;
  std::thread::id first, second;
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owned;
  ASSERT_TRUE(wg.go([&, owned = std::move(owned)] { first = std::this_thread::get_id(); }, "test",
                    nullptr, reuse.starter()));
  wg.wait();
  ASSERT_EVENTUALLY(reuse.waiting() == 1);
  EXPECT_TRUE(watch.expired());  // the job and what it held went before the wait

  ASSERT_TRUE(
      wg.go([&] { second = std::this_thread::get_id(); }, "test", nullptr, reuse.starter()));
  wg.wait();
  EXPECT_EQ(first, second);
  EXPECT_NE(first, std::this_thread::get_id());
}

TEST(ThreadReuse, JobsRunAtOnceEachOnItsOwnThreadAndFewWait) {
  ThreadReuse reuse(10s, 2);
  WaitGroup wg;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  // Four jobs that each wait for all four: they can only finish when every
  // one has a thread at the same time.
  for (int round = 0; round < 2; ++round) {
    arrived = 0;
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(wg.go(
          [&] {
            std::unique_lock lock(mu);
            ++arrived;
            cv.notify_all();
            cv.wait(lock, [&] { return arrived == 4; });
          },
          "test", nullptr, reuse.starter()));
    }
    wg.wait();
    // Two of the four wait for more, the other two are gone.
    ASSERT_EVENTUALLY(reuse.waiting() == 2);
  }
}

TEST(ThreadReuse, WaitingThreadsLeaveAfterTheIdleTimeOrWithTheOwner) {
  ThreadReuse reuse(300ms, 4);
  ASSERT_TRUE(reuse.start([] {}));
  ASSERT_EVENTUALLY(reuse.waiting() == 1);
  EXPECT_EVENTUALLY(reuse.waiting() == 0);

  std::atomic<bool> ran = false;
  {
    ThreadReuse owner(10s, 4);
    WaitGroup wg;
    ASSERT_TRUE(wg.go([] {}, "test", nullptr, owner.starter()));
    wg.wait();
    ASSERT_EVENTUALLY(owner.waiting() == 1);
    ASSERT_TRUE(wg.go([&] { ran = true; }, "test", nullptr, owner.starter()));
    wg.wait();
  }  // the waiting thread is told to go; the test ends without it
  EXPECT_TRUE(ran);
}

// A new thread begins on the starter's CPU; once running it may go
// wherever the starter may, a narrowed set included.
TEST(ThreadReuse, ANewThreadMayRunWhereverItsStarterMay) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  }
  std::vector<cpu_set_t> masks{all};
  if (cpus.size() >= 3) {
    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(cpus[0], &two);
    CPU_SET(cpus[2], &two);
    masks.push_back(two);
  }
  for (const cpu_set_t& mask : masks) {
    std::thread starter([&] {
      ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof mask, &mask), 0);
      ThreadReuse reuse(10s, 1);
      WaitGroup wg;
      cpu_set_t seen;
      CPU_ZERO(&seen);
      ASSERT_TRUE(wg.go([&] { ::pthread_getaffinity_np(::pthread_self(), sizeof seen, &seen); },
                        "test", nullptr, reuse.starter()));
      wg.wait();
      EXPECT_TRUE(CPU_EQUAL(&seen, &mask)) << CPU_COUNT(&seen) << " of " << CPU_COUNT(&mask);
    });
    starter.join();
  }
}

// A loopback listener on a port of the system's choosing.
std::pair<UniqueFd, int> listen_loopback() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd.get(), 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return {std::move(fd), ntohs(a.sin_port)};
}

UniqueFd connect_loopback(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

TEST(AcceptLoop, KeepsServingAfterAFailedThreadStartAndATemporaryError) {
  auto [listener, port] = listen_loopback();
  auto capture = std::make_shared<CaptureHandler>();
  Logger log(capture);
  WaitGroup workers;
  AcceptLoopOptions o;
  o.name = "test server";
  o.log = &log;
  o.workers = &workers;
  o.start = FlakyStarter{{1}};
  o.retry_delay = 1ms;
  std::atomic<int> accepts = 0;
  AcceptFn accept = [&, fd = listener.get()]() -> Result<std::optional<Job>> {
    if (++accepts == 2) return error(accept_error("accept", EMFILE));
    auto conn = accept_socket(fd);
    if (!conn) return error(conn.error());
    return Job([conn = std::move(*conn)] { (void)write_all({.fd = conn.get()}, "served\n"); });
  };
  Error ended;
  std::thread loop([&] { ended = accept_loop(accept, o); });

  auto first = connect_loopback(port);  // its thread fails to start: closed unserved
  std::string buf;
  EXPECT_EQ(read_line({.fd = first.get(), .deadline = deadline_after(10s)}, buf).error().message(),
            "EOF");
  auto second = connect_loopback(port);
  EXPECT_EQ(read_line({.fd = second.get(), .deadline = deadline_after(10s)}, buf).value(),
            "served\n");

  ::shutdown(listener.get(), SHUT_RDWR);  // ends accept4 with an error
  loop.join();
  workers.wait();
  EXPECT_FALSE(ended.is(ErrorKind::kTemporary));
  std::vector<std::string> messages;
  for (const auto& r : capture->records()) messages.push_back(r.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"test server could not serve a connection",
                                                "test server accept failed, retrying"}));
}

// Out of descriptors, accept fails at once for as long as it lasts: the loop
// waits longer each time (up to a second) and says so once an episode, not
// at every try, nor again after each connection it manages to serve in
// between; only after a quiet spell is a new shortage a new line.
TEST(AcceptLoop, BacksOffWhileOutOfDescriptors) {
  auto [listener, port] = listen_loopback();
  auto capture = std::make_shared<CaptureHandler>();
  Logger log(capture);
  WaitGroup workers;
  AcceptLoopOptions o{.name = "test server", .log = &log, .workers = &workers};
  o.retry_delay = 10ms;
  std::vector<std::chrono::milliseconds> pauses;
  auto clock = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  o.pause = [&](std::chrono::milliseconds d) {
    pauses.push_back(d);
    clock += d;
  };
  o.now = [&] { return clock; };
  int calls = 0;
  auto client = connect_loopback(port);
  auto client2 = connect_loopback(port);
  AcceptFn accept = [&, fd = listener.get()]() -> Result<std::optional<Job>> {
    ++calls;
    // Failures, one connection, failures again, a connection, then a
    // minute of quiet and a new shortage.
    if (calls <= 9 || (calls > 10 && calls <= 12) || calls == 14) {
      return error(accept_error("accept", EMFILE));
    }
    if (calls == 10 || calls == 13) {
      if (calls == 13) clock += std::chrono::minutes(1);
      auto conn = accept_socket(fd);
      if (!conn) return error(conn.error());
      return Job([conn = std::move(*conn)] {});
    }
    return error("accept: use of closed network connection");
  };
  Error ended = accept_loop(accept, o);
  workers.wait();
  EXPECT_EQ(ended.message(), "accept: use of closed network connection");
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(pauses, (std::vector<ms>{ms(10), ms(20), ms(40), ms(80), ms(160), ms(320), ms(640),
                                     ms(1000), ms(1000), ms(10), ms(20), ms(10)}));
  std::vector<std::string> messages;
  for (const auto& r : capture->records()) messages.push_back(r.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"test server accept failed, retrying",
                                                "test server accept failed, retrying"}));
}

}  // namespace
}  // namespace tavrin::base::netio
