// The loopback install proxy and the worker tunnel against the fake worker
// of testing/: real curl clients, real TLS with the test CA, and a network
// seam that sends the worker host and public test edges to loopback.

#include "internal/installproxy/proxy.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/base/netio.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/installproxy/selector.h"
#include "testing/eventually.h"
#include "testing/http_server.h"
#include "testing/install_worker_fixture.h"
#include "testing/scoped_env.h"

namespace tavrin::installproxy {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;
using base::Context;

// Each test gets its own origin server, fake worker, fake clock and log capture. start() runs the
// proxy on runner_, and the callbacks it hands over fill address_ and gone_ under mu_ and wake
// cv_, as does the end of the run with result_ and ended_. A test that never calls start() can
// still use the other helpers, since TearDown() then has nothing to wait for.
class InstallNet : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test CA has to be in place before a client starts, because curl and the TLS code read it
    // from the environment. Leftover proxy variables would send requests past the proxy under test
    // or round it.
    env_.set("SSL_CERT_FILE", w_.ca.ca_file);
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                          "all_proxy", "NO_PROXY", "no_proxy", "SSL_CERT_DIR"}) {
      env_.unset(v);
    }
    origin_ = std::move(*testing::HttpServer::start());
    // The answer repeats the path, so a test can tell from the body alone which request got
    // through to the origin.
    origin_->route("", "*", [](const testing::RecordedRequest& r) {
      return testing::Reply::text(200, "hello from " + r.path);
    });
    // Both ports lead to the same plain HTTP origin. A CONNECT to port 443 therefore carries
    // readable HTTP in these tests, not TLS.
    w_.worker->map_target("o.test:80", "127.0.0.1:" + std::to_string(origin_->port()));
    w_.worker->map_target("o.test:443", "127.0.0.1:" + std::to_string(origin_->port()));
  }
  // The proxy's connections outlive RunWithReady; the test ends after
  // the last of them, so none is torn down while the process exits.
  void TearDown() override {
    // The order matters: cancelling lets RunWithReady return, joining waits for that, and only
    // then is it worth waiting for the last connection. The callback that sets gone_ uses this
    // fixture, so the fixture must not go before it has run.
    ctx_->cancel();
    if (runner_.joinable()) runner_.join();
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 30s, [&] { return gone_ || !started_; }));
  }

  // The dialer gets pointers to the fixture's network and clock, so every dialer and connection
  // made from these options has to end before the fixture does.
  DialerOptions seams() { return {w_.network.get(), &clock_, w_.dir + "/history"}; }

  // Starts the proxy (with `tunnels` in place of its own dialer, when
  // given) and waits for its address.
  void start(const Config& config, std::shared_ptr<TunnelDialer> tunnels = nullptr) {
    // Set before the thread exists, so that TearDown() waits for gone_ even when one of the
    // assertions below ends the test early.
    started_ = true;
    RunOptions options{seams(), std::move(tunnels), [this] {
                         std::lock_guard lock(mu_);
                         gone_ = true;
                         cv_.notify_all();
                       }};
    // The config and options are copied into the thread, because it goes on running after start()
    // has returned and its parameters are gone.
    runner_ = std::thread([this, config, options] {
      auto r = RunWithReady(ctx_, kToken, kSecret, &logger_,
                            [this](const std::string& a) {
                              std::lock_guard lock(mu_);
                              address_ = a;
                              cv_.notify_all();
                            },
                            config, options);
      std::lock_guard lock(mu_);
      result_ = r;
      ended_ = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    // Either event ends the wait: a proxy that cannot listen returns without ever reporting an
    // address, and waiting for the address alone would then cost the full 10 s and hide the error.
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return !address_.empty() || ended_; }));
    ASSERT_FALSE(address_.empty()) << result_.error().message();
  }

  // Puts the credentials in the URL, from which curl builds its Basic Proxy-Authorization header.
  // The defaults are the pair the proxy accepts.
  std::string proxy_url(const std::string& user = "job", const std::string& secret = kSecret) {
    return "http://" + user + ":" + secret + "@" + address_;
  }

  // Runs curl with a limit of 20 s, below the 30 s of the surrounding context, so a hanging
  // request ends with curl's own message in `err`. If curl cannot be run, the result is empty and
  // the caller's comparison fails too.
  base::RunOutput curl(std::vector<std::string> args) {
    base::SpawnOptions o;
    o.argv = {"curl", "-sS", "--max-time", "20"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto out = base::run(o, Context::with_timeout(Context::background(), 30s), 1 << 20);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : base::RunOutput{};
  }

  // Sends `request` on a fresh connection and reads until the proxy closes
  // (or 10 s pass: `end` then says "i/o timeout").
  std::string raw(const std::string& request, std::string* end = nullptr) {
    auto fd = base::netio::dial_tcp(address_, Context::background(), 5s);
    EXPECT_TRUE(fd);
    // One deadline of 10 s covers the write and all the reads together, so a proxy that keeps the
    // connection open holds a test up for that long at most.
    base::netio::Conn c{fd->get(), "proxy", base::netio::deadline_after(10s)};
    EXPECT_TRUE(base::netio::write_all(c, request));
    std::string all, buf;
    for (;;) {
      auto r = base::netio::read_some(c, buf, 65536);
      if (!r) {
        // The end of the stream arrives as an error as well. Its text tells an orderly close
        // (kEOF) from a connection that was still open when the deadline passed.
        if (end) *end = r.error().message();
        break;
      }
      all += *r;
    }
    return all;
  }

  // Renders the records as text, which lets tests match a field together with its quoting, such as
  // responseBody="token expired".
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    for (const auto& r : capture_->records()) out.push_back(base::format_text(r));
    return out;
  }
  // Waits for a log line holding `part`.
  ::testing::AssertionResult wait_logged(const std::string& part) {
    // Polling is needed where the proxy logs after the client already has its answer; a single
    // look could come too early.
    return testing::eventually("a log line with " + part, [&] { return logged(part); });
  }
  bool logged(const std::string& part) { return count_logged(part) > 0; }
  std::size_t count_logged(const std::string& part) {
    std::size_t n = 0;
    // Adds 0 or 1 for each line, so a line that holds the text twice still counts once.
    for (const auto& l : log_lines()) n += l.find(part) != std::string::npos;
    return n;
  }

  WorkerFixture w_;
  testing::ScopedEnv env_;
  std::unique_ptr<testing::HttpServer> origin_;
  // Starts 50 years of 365 days after the epoch. The dialer gets it through seams(), so a test
  // sets how long a tunnel seems to have lasted by calling advance().
  base::FakeClock clock_{base::SysTime{} + std::chrono::hours(24 * 365 * 50)};
  std::shared_ptr<base::CaptureHandler> capture_ = std::make_shared<base::CaptureHandler>();
  base::Logger logger_{capture_};
  base::ContextPtr ctx_ = Context::with_cancel(Context::background());
  std::thread runner_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Empty until the proxy listens. start() returns normally only once it is set, so the tests read
  // it without the lock.
  std::string address_;
  // Says that RunWithReady has returned, which can be well before gone_: open connections go on
  // after it.
  bool ended_ = false;
  bool started_ = false;
  bool gone_ = false;  // guarded by mu_
  base::Result<void> result_;
};

TEST_F(InstallNet, PlainRequestReachesTheWorkerInOriginForm) {
  start(WorkerFixture::config());
  // The Proxy-Connection header is added by hand so that the check further down proves its
  // removal.
  auto out = curl({"-x", proxy_url(), "-H", "Proxy-Connection: keep-alive", "http://o.test/a"});
  EXPECT_EQ(out.out, "hello from /a") << out.err;

  auto tunnels = w_.worker->tunnels();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].path, "/v1/tunnel");
  EXPECT_EQ(tunnels[0].target_host, "o.test");
  EXPECT_EQ(tunnels[0].target_port, "80");
  // Two different secrets are in play: the client shows kSecret to the proxy, and the proxy shows
  // kToken to the worker.
  EXPECT_EQ(tunnels[0].header("Authorization"), "Bearer " + kToken);
  EXPECT_EQ(tunnels[0].header("Host"), kWorkerHost);
  EXPECT_TRUE(tunnels[0].received.starts_with("GET /a HTTP/1.1\r\n")) << tunnels[0].received;
  // The TLS server name stays the worker's host although the network seam sends the connection to
  // loopback.
  EXPECT_EQ(w_.worker->server_names(), std::vector<std::string>{kWorkerHost});

  auto reqs = origin_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/a");
  // The proxy asks the origin to close after this answer, so the end of the response is also the
  // end of the tunnel.
  EXPECT_EQ(reqs[0].header("Connection"), "close");
  EXPECT_EQ(reqs[0].header("Host"), "o.test");
  // These two headers are meant for the proxy alone; passed on, the first would give the job's
  // credentials to the origin.
  EXPECT_FALSE(reqs[0].header("Proxy-Authorization"));
  EXPECT_FALSE(reqs[0].header("Proxy-Connection"));
  // Completion is logged last, so once that line has been waited for, the earlier "connected" line
  // can be checked without a wait.
  EXPECT_TRUE(wait_logged("install tunnel HTTP completed"));
  EXPECT_TRUE(logged("worker tunnel connected"));
}

// The origin answers "100 Continue" before its final answer: the client
// sees both and gets its body's answer instead of waiting out its limit.
TEST_F(InstallNet, PlainRequestWithExpectContinueGetsTheFinalAnswer) {
  origin_->route("POST", "/up", [](const testing::RecordedRequest& r) {
    return testing::Reply::text(201, "stored " + r.body);
  });
  start(WorkerFixture::config());
  // With this header curl holds the body back until it sees the 100 answer or 15 s have passed.
  // The "|" in the output format separates the body from the final status, giving "stored
  // payload|201".
  auto out = curl({"-x", proxy_url(), "-H", "Expect: 100-continue", "--expect100-timeout", "15",
                   "-w", "|%{http_code}", "-d", "payload", "http://o.test/up"});
  EXPECT_EQ(out.out, "stored payload|201") << out.err;
  ASSERT_EQ(origin_->requests().size(), 1u);
  EXPECT_EQ(origin_->requests()[0].header("Expect"), "100-continue");

  // curl hides the interim answer, so the same exchange is repeated in raw bytes to show that both
  // status lines reach the client, in this order. The body "hi" matches the Content-Length of 2.
  std::string answer = raw(
      "POST http://o.test/up HTTP/1.1\r\nProxy-Authorization: Basic " +
      base::base64_encode("job:" + kSecret) +
      "\r\nExpect: 100-continue\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("stored hi")) << answer;
}

// A client that asks for the connection to close has it closed after the
// answer instead of kept for its next request.
TEST_F(InstallNet, PlainRequestWithConnectionCloseEndsTheConnection) {
  start(WorkerFixture::config());
  // The answer alone would not prove the close: raw() returns the same bytes after a 10 s timeout.
  // The text in `end` tells the two apart.
  std::string end;
  std::string answer = raw("GET http://o.test/c HTTP/1.1\r\nProxy-Authorization: Basic " +
                               base::base64_encode("job:" + kSecret) +
                               "\r\nConnection: close\r\n\r\n",
                           &end);
  EXPECT_TRUE(answer.ends_with("hello from /c")) << answer;
  EXPECT_EQ(end, base::netio::kEOF);
}

TEST_F(InstallNet, ConnectRelaysBothWays) {
  start(WorkerFixture::config());
  // The -p option makes curl use CONNECT for an http URL too. As the bytes inside are plain HTTP,
  // the worker's record can be searched for the posted body.
  auto out = curl({"-p", "-x", proxy_url(), "http://o.test:443/b", "-d", "posted"});
  EXPECT_EQ(out.out, "hello from /b") << out.err;
  auto tunnels = w_.worker->tunnels();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].target_port, "443");
  EXPECT_NE(tunnels[0].received.find("posted"), std::string::npos);
  ASSERT_EQ(origin_->requests().size(), 1u);
  EXPECT_EQ(origin_->requests()[0].body, "posted");
  EXPECT_TRUE(wait_logged("install tunnel CONNECT closed"));

  // Bytes sent right behind the CONNECT head reach the tunnel first.
  std::string answer =
      raw("CONNECT o.test:443 HTTP/1.1\r\nHost: o.test:443\r\nProxy-Authorization: Basic " +
          base::base64_encode("job:" + kSecret) +
          "\r\n\r\nGET /early HTTP/1.1\r\nHost: o.test\r\nConnection: close\r\n\r\n");
  // The proxy's own 200 must come before anything from the origin, although the GET was sent in
  // the same write as the CONNECT. Bytes read along with the head would be lost if they were not
  // handed to the tunnel.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 Connection Established\r\n\r\n")) << answer;
  EXPECT_NE(answer.find("hello from /early"), std::string::npos) << answer;
}

// Every row is sent as raw bytes on a fresh connection, and both the status line and the complete
// body are compared. Refusals must come before any dial, which the check for an empty tunnel list
// shows.
TEST_F(InstallNet, RefusedRequests) {
  start(WorkerFixture::config());
  // The target and size cases carry valid credentials, so they get past the 407 check and meet the
  // rule they are named after.
  std::string auth = "Proxy-Authorization: Basic " + base::base64_encode("job:" + kSecret) + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
    std::string body;
  };
  // The wrong secret is the right one with a letter added, so comparing only a prefix would let it
  // in. The wrong user comes with the right secret, which shows that the name counts as well.
  const Case cases[] = {
      {"no credentials", "GET http://o.test/a HTTP/1.1\r\nHost: o.test\r\n\r\n",
       "HTTP/1.1 407 Proxy Authentication Required", "proxy authentication required\n"},
      {"wrong secret",
       "GET http://o.test/a HTTP/1.1\r\nProxy-Authorization: Basic " +
           base::base64_encode("job:" + kSecret + "x") + "\r\n\r\n",
       "HTTP/1.1 407 Proxy Authentication Required", "proxy authentication required\n"},
      {"wrong user",
       "CONNECT o.test:443 HTTP/1.1\r\nProxy-Authorization: Basic " +
           base::base64_encode("other:" + kSecret) + "\r\n\r\n",
       "HTTP/1.1 407 Proxy Authentication Required", "proxy authentication required\n"},
      {"connect port 22", "CONNECT o.test:22 HTTP/1.1\r\n" + auth + "\r\n",
       "HTTP/1.1 403 Forbidden", "target port must be 80 or 443\n"},
      {"plain port 22", "GET http://o.test:22/ HTTP/1.1\r\n" + auth + "\r\n",
       "HTTP/1.1 403 Forbidden", "target port must be 80 or 443\n"},
      {"connect without port", "CONNECT o.test HTTP/1.1\r\n" + auth + "\r\n",
       "HTTP/1.1 403 Forbidden", "target must contain a valid host and port\n"},
      {"host with @", "CONNECT a@o.test:443 HTTP/1.1\r\n" + auth + "\r\n", "HTTP/1.1 403 Forbidden",
       "target host is invalid\n"},
      {"path alone", "GET /a HTTP/1.1\r\nHost: o.test\r\n" + auth + "\r\n",
       "HTTP/1.1 400 Bad Request", std::string(kOnlyProxyRequests) + "\n"},
      {"https target", "GET https://o.test/a HTTP/1.1\r\n" + auth + "\r\n",
       "HTTP/1.1 400 Bad Request", std::string(kOnlyProxyRequests) + "\n"},
      // Too large a head, as a whole or in one field: 431 either way.
      {"head over 1 MiB",
       "GET http://o.test/a HTTP/1.1\r\n" + auth + [] {
         // 40 fields of 30,000 bytes make over 1,200,000 bytes, more than the 1,048,576 of 1 MiB,
         // while each field stays below 65,536. So only the limit on the whole head applies here;
         // the next case does the reverse with a single field of 70,000 bytes.
         std::string fields;
         for (int i = 0; i < 40; ++i) {
           fields += "X-Filler-" + std::to_string(i) + ": " + std::string(30000, 'f') + "\r\n";
         }
         return fields;
       }() + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "request header fields too large\n"},
      {"one field over 64 KiB",
       "GET http://o.test/a HTTP/1.1\r\n" + auth + "X-Big: " + std::string(70000, 'b') +
           "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "request header fields too large\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = raw(c.request);
    EXPECT_TRUE(answer.starts_with(c.status_line + "\r\n")) << answer;
    // Including the blank line before the body makes this an exact match of the body, not just of
    // its ending.
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.body)) << answer;
  }
  EXPECT_TRUE(w_.worker->tunnels().empty());

  auto no_auth = curl(
      {"-o", "/dev/null", "-w", "%{http_code}", "-x", "http://" + address_, "http://o.test/a"});
  EXPECT_EQ(no_auth.out, "407");
  // For a refused CONNECT the status is in http_connect; http_code would describe the request
  // inside the tunnel, which is never sent.
  auto port22 = curl(
      {"-o", "/dev/null", "-w", "%{http_connect}", "-p", "-x", proxy_url(), "http://o.test:22/"});
  EXPECT_EQ(port22.out, "403");
}

// A port probe (connect, then close without a byte) is closed quietly, and
// a tunnel that ends before its first response byte answers 502; the proxy
// serves on after both.
TEST_F(InstallNet, EmptyConnectionAndTunnelEndingEarly) {
  // For eof.test the worker reads the request and then reports the end of the target's stream
  // without having sent a byte. The last read keeps the session open, so the end comes from that
  // message and not from a dropped connection.
  w_.worker->on_tunnel([](testing::WorkerSession& s) {
    if (s.tunnel().target_host == "eof.test") {
      s.read();  // the request
      s.send_text(R"({"type":"read-eof"})");
    }
    s.read();
  });
  start(WorkerFixture::config());
  // The first two probes close the socket at once. The third closes only its sending side, which
  // leaves the other direction open to see whether the proxy writes anything.
  for (int i = 0; i < 3; ++i) {
    auto fd = base::netio::dial_tcp(address_, Context::background(), 5s);
    ASSERT_TRUE(fd) << fd.error().message();
    if (i == 2) {
      // Half-closed: the proxy sees the end at once and answers nothing.
      ::shutdown(fd->get(), SHUT_WR);
      base::netio::Conn c{fd->get(), "proxy", base::netio::deadline_after(10s)};
      std::string buf;
      auto r = base::netio::read_some(c, buf, 4096);
      // Both an error and an empty read are fine here; only actual bytes would mean that the proxy
      // had answered a request nobody made.
      EXPECT_FALSE(r && !r->empty()) << *r;
    }
    fd->reset();
  }

  std::string answer = raw("GET http://eof.test/a HTTP/1.1\r\nProxy-Authorization: Basic " +
                           base::base64_encode("job:" + kSecret) + "\r\n\r\n");
  // A 502 is still possible because nothing of a response has gone to the client yet.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with(std::string("\r\n\r\n") + kReadUpstreamFailed + "\n")) << answer;

  auto out = curl({"-x", proxy_url(), "http://o.test/after"});
  EXPECT_EQ(out.out, "hello from /after") << out.err;
}

TEST_F(InstallNet, UnreachableWorkerAnswers502AndLogsTheCause) {
  // Sends the address the worker host resolves to towards a loopback port that refuses, so every
  // dial fails at the TCP step.
  w_.network->map("9.9.9.9", 443, "127.0.0.1:1");
  start(WorkerFixture::config());
  std::string answer = raw("GET http://o.test/a HTTP/1.1\r\nProxy-Authorization: Basic " +
                           base::base64_encode("job:" + kSecret) + "\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << answer;
  // The client gets a fixed text without the reason. The reason goes to the log, and it has to be
  // there by the time the answer has been read, hence no waiting below.
  EXPECT_TRUE(answer.ends_with("\r\n\r\ninstall tunnel unavailable\n")) << answer;
  EXPECT_TRUE(logged("install tunnel connection failed")) << ::testing::PrintToString(log_lines());
  EXPECT_TRUE(logged("connection refused"));
}

// A client that gives up while its tunnel is being dialled ends the dial:
// no tunnel is opened for it afterwards, and the edge whose handshake was
// cut short carries no penalty.
TEST_F(InstallNet, ClientThatGoesEndsItsDial) {
  auto config =
      WorkerFixture::config(R"("edgeAddresses":["8.8.8.8"])", R"("timeouts":{"dial":"8s"})");
  // The test builds the dialer itself, with the same seams, to keep hold of it and look at its
  // edge penalties while the proxy uses it.
  auto dialer = std::make_shared<WebSocketDialer>(kToken, config, seams());
  dialer->set_logger(&logger_);
  start(config, dialer);
  const std::string auth =
      "Proxy-Authorization: Basic " + base::base64_encode("job:" + kSecret) + "\r\n";
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"CONNECT", "CONNECT o.test:443 HTTP/1.1\r\n" + auth + "\r\n"},
      {"plain", "GET http://o.test/a HTTP/1.1\r\n" + auth + "\r\n"},
  };
  // The worker's record of tunnels grows over both cases: the first expects 1 in total, the second
  // 2. Any extra dial after the client has gone would make the count too high.
  std::size_t tunnels = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the request, so that the line logged for the first case cannot pass for the end
    // of the second case's dial.
    std::size_t ended = count_logged("worker tunnel dial failed");
    w_.worker->withhold_answers(testing::FakeWorker::NoAnswer::kSilence, 1);
    auto fd = base::netio::dial_tcp(address_, Context::background(), 5s);
    ASSERT_TRUE(fd) << fd.error().message();
    base::netio::Conn conn{fd->get(), "proxy", base::netio::deadline_after(10s)};
    ASSERT_TRUE(base::netio::write_all(conn, c.request));
    ASSERT_TRUE(w_.worker->wait_for_tunnels(++tunnels, 10s));  // the handshake is held
    // Closes the client's socket while the worker still holds the handshake; the 8 s dial budget
    // has not run out, so it is the client's going that must end the dial.
    fd->reset();
    // A connected tunnel ends the wait as well. That is the wrong outcome, and the check below
    // then reports it at once instead of after the polling limit.
    EXPECT_TRUE(testing::eventually("the dial's end", [&] {
      return count_logged("worker tunnel dial failed") > ended || logged("worker tunnel connected");
    }));
    EXPECT_FALSE(logged("worker tunnel connected")) << ::testing::PrintToString(log_lines());
    EXPECT_EQ(w_.worker->tunnels().size(), tunnels);
    EXPECT_FALSE(dialer->edges()->blocked("8.8.8.8"));
    // The empty address is a candidate of its own in the selector and can be penalised like any
    // other, so it is checked along with the named edge.
    EXPECT_FALSE(dialer->edges()->blocked(""));
  }
  EXPECT_FALSE(logged("install edge connection failed")) << ::testing::PrintToString(log_lines());
}

TEST_F(InstallNet, ListenFailureAndShutdownWithABridgeOpen) {
  // The 2 s shutdown limit is the yardstick for the time check after the cancel.
  start(WorkerFixture::config("", R"("timeouts":{"shutdown":"2s"})"));
  // A second proxy on the port in use.
  auto busy = WorkerFixture::config("", R"("listenAddress":")" + address_ + "\"");
  // Without a ready callback and with a context that is never cancelled, this call returns only
  // because listening fails.
  auto second = RunWithReady(Context::background(), kToken, kSecret, &logger_, nullptr, busy);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "listen on loopback proxy: listen tcp " + address_ + ": bind: address already in use");

  // A CONNECT bridge to a tunnel that echoes.
  w_.worker->on_tunnel([](testing::WorkerSession& s) {
    // Echoes binary messages and passes over text ones, which carry control messages and not
    // tunnel data. The loop ends when the client goes or a send fails.
    while (auto m = s.read()) {
      if (!m->text && !s.send_binary(m->data)) return;
    }
  });
  auto fd = base::netio::dial_tcp(address_, Context::background(), 5s);
  ASSERT_TRUE(fd);
  base::netio::Conn c{fd->get(), "proxy", base::netio::deadline_after(10s)};
  ASSERT_TRUE(
      base::netio::write_all(c, "CONNECT echo.test:443 HTTP/1.1\r\nProxy-Authorization: Basic " +
                                    base::base64_encode("job:" + kSecret) + "\r\n\r\n"));
  // The head may arrive in pieces, so reading goes on until its closing blank line. Bytes of the
  // tunnel itself cannot follow yet, as the worker only sends what it was sent.
  std::string buf, got;
  while (got.find("\r\n\r\n") == std::string::npos) got += *base::netio::read_some(c, buf, 4096);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 Connection Established"));

  // Real time is measured here, not the fixture's clock, which moves only when a test advances it.
  auto begun = std::chrono::steady_clock::now();
  ctx_->cancel();
  // Joined here so that result_ can be read without the lock; TearDown() then finds the thread no
  // longer joinable and skips it.
  runner_.join();
  // An open bridge must not hold the shutdown up until its limit. A cancelled context is also a
  // normal end, so the result carries no error.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  EXPECT_TRUE(result_) << result_.error().message();
  // The bridge goes on.
  ASSERT_TRUE(base::netio::write_all(c, "ping?"));
  std::string echoed;
  // The five bytes can come back in more than one read.
  while (echoed.size() < 5) {
    auto r = base::netio::read_some(c, buf, 4096);
    ASSERT_TRUE(r) << r.error().message();
    echoed += *r;
  }
  EXPECT_EQ(echoed, "ping?");
  // The bridge ends with its client (before the fixture's clock goes).
  fd->reset();
  EXPECT_TRUE(wait_logged("install tunnel CONNECT closed"));
}

// ---- the tunnel on its own ----

class Tunnel : public InstallNet {
 protected:
  // Makes a dialer that is used directly, with no proxy in front. start() is not called in these
  // tests, so the dialer and its connections belong to the test.
  std::unique_ptr<WebSocketDialer> dialer(const Config& c) {
    auto d = std::make_unique<WebSocketDialer>(kToken, c, seams());
    d->set_logger(&logger_);
    return d;
  }
  // Puts data and ending into one string: "abc" means a clean end after three bytes, "abc<reason>"
  // an error after them. `chunk` is the buffer size of each read, and `sizes` collects what each
  // read returned, leaving out the final zero.
  std::string read_all(ByteConn& conn, std::size_t chunk,
                       std::vector<std::size_t>* sizes = nullptr) {
    std::string out;
    std::vector<char> buf(chunk);
    for (;;) {
      auto n = conn.Read(buf.data(), buf.size());
      if (!n) return out + "<" + n.error().message() + ">";
      if (*n == 0) return out;
      if (sizes) sizes->push_back(*n);
      out.append(buf.data(), *n);
    }
  }
};

TEST_F(Tunnel, RefusedHandshakeNamesTheStatusAndLogsTheBody) {
  // The spaces and the line break around the body show that it is trimmed before it is logged.
  w_.worker->reject_tunnels(401, "  token expired \n");
  auto d = dialer(WorkerFixture::config());
  auto conn = d->Dial(ctx_, "s.test", 443);
  ASSERT_FALSE(conn);
  // The error names only the status. What the worker wrote in the body is found in the log alone.
  EXPECT_EQ(conn.error().message(),
            "worker websocket handshake: HTTP 401: expected handshake response status code 101 but "
            "got 401");
  EXPECT_TRUE(logged("worker tunnel dial failed")) << ::testing::PrintToString(log_lines());
  EXPECT_TRUE(logged("responseBody=\"token expired\"")) << ::testing::PrintToString(log_lines());
}

// A handshake that gets no answer names its cause, not a status that never
// came: a worker that closes once it has read the request, and one that
// stays silent past the dial budget.
TEST_F(Tunnel, UnansweredHandshakeNamesTheRealCause) {
  // A budget of 1 s keeps the silent case short, since that one ends only when the budget does.
  auto d = dialer(WorkerFixture::config("", R"("timeouts":{"dial":"1s"})"));
  struct Case {
    const char* name;
    testing::FakeWorker::NoAnswer how;
  };
  for (auto c : {Case{"dropped", testing::FakeWorker::NoAnswer::kDrop},
                 Case{"silent", testing::FakeWorker::NoAnswer::kSilence}}) {
    SCOPED_TRACE(c.name);
    w_.worker->withhold_answers(c.how);
    auto conn = d->Dial(ctx_, "s.test", 443);
    ASSERT_FALSE(conn);
    const std::string& text = conn.error().message();
    EXPECT_TRUE(text.starts_with("worker websocket handshake: ")) << text;
    // Without an answer there is no status to report, so "HTTP " must be missing, yet some cause
    // has to follow the prefix.
    EXPECT_EQ(text.find("HTTP "), std::string::npos) << text;
    EXPECT_GT(text.size(), std::string("worker websocket handshake: ").size()) << text;
    if (c.how == testing::FakeWorker::NoAnswer::kSilence) {
      EXPECT_TRUE(conn.error().is(base::ErrorKind::kDeadline)) << text;
    }
  }
  w_.worker->withhold_answers(testing::FakeWorker::NoAnswer::kNone);
}

// The worker's normal closure (code 1000) does not count against the edge,
// also when its TCP close comes without a TLS close-notify; a drop does.
TEST_F(Tunnel, NormalClosureWithoutCloseNotifyKeepsTheEdge) {
  w_.worker->on_tunnel([](testing::WorkerSession& s) {
    s.send_binary("bye");
    if (s.tunnel().target_host == "normal.test") {
      s.close_and_drop(1000);
    } else {
      s.drop();
    }
  });
  w_.network->map("9.9.9.9", 443, "127.0.0.1:1");  // only the edge connects
  struct Case {
    const char* target;
    bool blocked;
  };
  for (auto c : {Case{"normal.test", false}, Case{"dropped.test", true}}) {
    SCOPED_TRACE(c.target);
    // A new dialer for each case starts without penalties, so the result of one target cannot leak
    // into the next.
    auto d = dialer(WorkerFixture::config(R"("edgeAddresses":["8.8.8.8"])"));
    auto conn = d->Dial(ctx_, c.target, 443);
    ASSERT_TRUE(conn) << conn.error().message();
    std::string got = read_all(**conn, 64);
    // Both endings reach the reader as an error after the data, the normal closure included. Only
    // the penalty on the edge tells them apart.
    EXPECT_TRUE(got.starts_with("bye<")) << got;
    EXPECT_EQ(d->edges()->blocked("8.8.8.8"), c.blocked) << got;
  }
}

TEST_F(Tunnel, ControlMessagesAndShortReads) {
  w_.worker->on_tunnel([](testing::WorkerSession& s) {
    if (s.tunnel().target_host == "bad.test") {
      s.send_text(R"({"type":"close"})");
    } else {
      // The pong and the empty binary message must not surface in a read: a read of zero bytes
      // means the end of the stream, so passing the empty message on would cut the data off after
      // "ab".
      s.send_binary("ab");
      s.send_text(R"({"type":"pong"})");
      s.send_binary("");
      s.send_binary("cd");
      s.send_binary(std::string(25, 'x'));
      s.send_text(R"({"type":"read-eof"})");
    }
    s.read();  // until the client goes
  });
  auto d = dialer(WorkerFixture::config());
  auto conn = d->Dial(ctx_, "s.test", 443);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ((*conn)->RemoteAddr(), "s.test:443");
  EXPECT_EQ((*conn)->LocalAddr(), "tavrin-loopback-proxy");
  std::vector<std::size_t> sizes;
  EXPECT_EQ(read_all(**conn, 10, &sizes), "abcd" + std::string(25, 'x'));
  // Messages are neither merged nor cut short: "ab" and "cd" stay two reads of 2 although the
  // buffer holds 10, and the 25 bytes come out as 10, 10 and 5.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 10, 10, 5}));

  auto bad = d->Dial(ctx_, "bad.test", 443);
  ASSERT_TRUE(bad);
  // The unknown control message fails the read with its own error, with no data before it.
  EXPECT_EQ(read_all(**bad, 10), std::string("<") + kInvalidControl + ">");
  // An IPv6 host needs brackets, or its colons could not be told from the one before the port.
  EXPECT_EQ(join_host_port("2001:db8::1", 443), "[2001:db8::1]:443");
}

TEST_F(Tunnel, HeartbeatDeadlinesAndCloseReleasingARead) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<testing::WorkerSession::Message> seen;
  bool send_late = false;
  // Records every message under `mu` for the test thread. When send_late is set, the next message
  // to arrive, in practice a ping, triggers a single data message.
  w_.worker->on_tunnel([&](testing::WorkerSession& s) {
    while (auto m = s.read()) {
      std::lock_guard lock(mu);
      seen.push_back(*m);
      cv.notify_all();
      if (send_late) {
        send_late = false;
        s.send_binary("late");
      }
    }
  });
  // A ping every 50 ms lets the test see one soon and uses the pings as a timer for the late data.
  auto d = dialer(WorkerFixture::config("", R"("timeouts":{"heartbeat":"50ms"})"));
  auto conn = d->Dial(ctx_, "s.test", 443);
  ASSERT_TRUE(conn) << conn.error().message();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !seen.empty(); }));
    EXPECT_TRUE(seen[0].text);
    EXPECT_EQ(seen[0].data, R"({"type":"ping"})");
  }
  char buf[16];
  (*conn)->SetReadDeadline(std::chrono::steady_clock::now() - 1s);
  // A deadline in the past makes the read fail straight away. The following read, with the
  // deadline cleared, must work again: a timeout does not end the connection.
  auto timed_out = (*conn)->Read(buf, sizeof buf);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().is(base::ErrorKind::kDeadline)) << timed_out.error().message();
  (*conn)->SetReadDeadline(std::nullopt);
  {
    std::lock_guard lock(mu);
    send_late = true;  // answered after the next ping
  }
  auto late = (*conn)->Read(buf, sizeof buf);
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_EQ(std::string(buf, *late), "late");

  std::thread closer([&] {
    // Closes while the read most likely waits; closing first ends it alike.
    std::this_thread::sleep_for(100ms);
    (*conn)->Close();
  });
  // With no deadline set and no data coming, only the Close() from the other thread can end this
  // read.
  auto released = (*conn)->Read(buf, sizeof buf);
  closer.join();
  EXPECT_FALSE(released);
  EXPECT_FALSE((*conn)->Write("after close"));
}

TEST_F(Tunnel, EdgesAreProbedPinnedAndPenalisedForASlowTunnel) {
  std::mutex mu;
  std::condition_variable cv;
  // Acts as a gate between test and worker: chunk i is sent once `step` is greater than i, so the
  // test decides at which clock time each chunk arrives.
  int step = 0;
  w_.worker->on_tunnel([&](testing::WorkerSession& s) {
    for (int i = 0; i < 3; ++i) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return step > i; });
      }
      s.send_binary(std::string(100 << 10, 'q'));
    }
    s.read();
  });
  // The worker host's own resolution refuses, so the tunnel takes the edge.
  w_.network->map("9.9.9.9", 443, "127.0.0.1:1");
  auto d = dialer(WorkerFixture::config(R"("edgeAddresses":["8.8.8.8"])"));
  // An address in the config makes the policy non-empty; for an empty one EdgeSelector::create()
  // returns null.
  ASSERT_TRUE(d->edges());
  auto conn = d->Dial(ctx_, "s.test", 443);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_GE(w_.worker->probes(), 1);
  // The searched text runs across the closing quote of the log message into its first field, which
  // ties the address to this very message.
  EXPECT_TRUE(logged("install edge measured\" edgeAddress=8.8.8.8"))
      << ::testing::PrintToString(log_lines());
  EXPECT_TRUE(logged("edgeAddress=8.8.8.8:443")) << ::testing::PrintToString(log_lines());
  // Every TLS handshake named the worker, edges included.
  for (const auto& n : w_.worker->server_names()) EXPECT_EQ(n, kWorkerHost);

  // 300 KiB over 12 s is 25 KiB/s: the edge is reported bad.
  std::vector<char> buf(1 << 20);
  std::size_t got = 0;
  for (int i = 0; i < 3; ++i) {
    // The clock moves before the chunk is released, so the chunk counts at the later time. Two
    // steps of 6 s give 12 s for 307,200 bytes, or 25,600 bytes a second.
    if (i > 0) clock_.advance(6s);
    {
      std::lock_guard lock(mu);
      step = i + 1;
    }
    cv.notify_all();
    // The total grows by 102,400 with each step. Reading up to it before the next round keeps
    // bytes of one step from being counted at the time of another.
    std::size_t want = (i + 1) * (100u << 10);
    while (got < want) {
      auto n = (*conn)->Read(buf.data(), buf.size());
      ASSERT_TRUE(n && *n > 0);
      got += *n;
    }
  }
  // Only penalize() makes an edge blocked, as observe() merely records a rate. The tunnel must
  // therefore have judged itself slow and said so.
  EXPECT_TRUE(d->edges()->blocked("8.8.8.8"));
}

TEST_F(Tunnel, RefusalStopsTheWalkAndExclusionsFilterResolution) {
  w_.worker->reject_tunnels(403, "");
  auto d = dialer(WorkerFixture::config(R"("edgeAddresses":["8.8.8.8","8.8.4.4"])"));
  auto refused = d->Dial(ctx_, "s.test", 443);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("worker websocket handshake: HTTP 403: "));
  // A refusal comes from the worker itself and would be the same through any edge. The second edge
  // is not tried, and neither of them is penalised.
  EXPECT_EQ(w_.worker->tunnels().size(), 1u);
  EXPECT_FALSE(d->edges()->blocked("8.8.8.8"));
  EXPECT_FALSE(d->edges()->blocked("8.8.4.4"));

  // Status 0 turns the refusal off again for the dials that follow.
  w_.worker->reject_tunnels(0);
  auto excluded = dialer(WorkerFixture::config(R"("edgePolicy":{"excluded":["9.9.9.9"]})"));
  // This policy holds nothing but an exclusion, and it covers the one address the worker host
  // resolves to, so there is nothing left to dial.
  auto none = excluded->Dial(ctx_, "s.test", 443);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "worker websocket handshake: DNS returned no non-excluded installation ingress");

  w_.network->set_resolved({"9.9.9.9", "1.1.1.1"});
  w_.network->map("9.9.9.9", 443, "127.0.0.1:1");  // would refuse, if it were tried
  // The same dialer now succeeds, so host resolution is repeated for each dial, and the exclusion
  // drops only the address it names.
  auto conn = excluded->Dial(ctx_, "s.test", 443);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_TRUE(logged("edgeAddress=1.1.1.1:443")) << ::testing::PrintToString(log_lines());
}

}  // namespace
}  // namespace tavrin::installproxy
