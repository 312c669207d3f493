// The HTTP layer against real loopback servers: what goes on the wire,
// redirects and credentials, every time limit, cancellation, size caps,
// streaming, proxies from the environment and verified TLS.

#include "internal/httpclient/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/httpclient/proxy.h"
#include "internal/httpclient/url.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/http_server.h"
#include "testing/scoped_env.h"
#include "testing/test_ca.h"

namespace tavrin::httpclient {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::RecordedRequest;
using testing::Reply;

// Starts loopback servers, scripts their replies with route(), sends a Request through perform(),
// then compares both ends: the Result the caller gets and the requests the server recorded. Tests
// that reach a server hold a NoProxyEnv first, because the client reads proxy variables from the
// process environment. Routes are set before the perform() that needs them. Connections outlive a
// call and are reused, so tests that count them start servers of their own. The proxy-choice,
// header-name and URL tests call their functions directly, with no server.
std::unique_ptr<HttpServer> start_server(HttpServer::Options options = {}) {
  auto s = HttpServer::start(std::move(options));
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return std::move(*s);
}

using tavrin::testing::ScopedEnv;

// Proxy variables cleared, so the machine's own settings cannot leak in.
struct NoProxyEnv {
  // Both spellings are cleared because both are read, upper case winning. REQUEST_METHOD goes too:
  // it marks a CGI process, in which HTTP_PROXY is ignored. Declare this before any other
  // ScopedEnv in a test, or it would clear the value that one has just set.
  ScopedEnv a{"HTTP_PROXY", nullptr}, b{"http_proxy", nullptr}, c{"HTTPS_PROXY", nullptr},
      d{"https_proxy", nullptr}, e{"NO_PROXY", nullptr}, f{"no_proxy", nullptr},
      g{"REQUEST_METHOD", nullptr};
};

TEST(HttpClient, SendsExactlyWhatWasAskedAndReportsTheAnswer) {
  NoProxyEnv env;
  auto server = start_server();
  Reply reply = Reply::json(201, R"({"ok":true})");
  reply.headers.emplace_back("X-Reply", "yes");
  server->route("POST", "/v1/things", reply);

  Request req;
  req.method = "POST";
  req.url = server->url("/v1/things?q=1");
  // X-Empty checks that a header with an empty value still goes out instead of being dropped.
  req.headers = {{"Content-Type", "application/json"}, {"X-Empty", ""}, {"X-Multi", "a"}};
  req.body = R"({"name":"x"})";
  auto resp = perform(req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, R"({"ok":true})");
  // The server sent X-Reply; looking it up in lower case shows that response header names are
  // matched without regard to case.
  EXPECT_EQ(resp->header("x-reply"), "yes");
  EXPECT_EQ(resp->remote_ip, "127.0.0.1");
  EXPECT_EQ(resp->remote_port, server->port());
  // The headers cannot arrive later than the end of the whole exchange, so this holds however slow
  // the machine is.
  EXPECT_LE(resp->headers_after, resp->total);

  auto log = server->requests();
  ASSERT_EQ(log.size(), 1u);
  const RecordedRequest& r = log[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/things");
  EXPECT_EQ(r.query, "q=1");
  EXPECT_EQ(r.body, R"({"name":"x"})");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // The recorded lookup yields an optional, so a header that was not sent would be empty and
  // differ from "". This passes only if X-Empty was on the wire.
  EXPECT_EQ(r.header("X-Empty"), "");
  // The body {"name":"x"} is 1+6+1+3+1 = 12 bytes.
  EXPECT_EQ(r.header("Content-Length"), "12");
  // libcurl adds Accept by itself, and Expect for some uploads. The caller asked for neither, so
  // neither may show up.
  EXPECT_FALSE(r.header("Accept").has_value());
  EXPECT_FALSE(r.header("Expect").has_value());
}

TEST(HttpClient, AnyStatusIsAnAnswerAndMethodsGoOutAsGiven) {
  NoProxyEnv env;
  auto server = start_server();
  // An empty method in route() matches every method, which lets the five cases share one route.
  // The 404 must come back as a value: an error Result would make callers lose the status.
  server->route("", "/gone", Reply::text(404, "missing"));
  struct Case {
    const char* method;
    const char* body;
  };
  // PATCH goes out with an empty body and PUT with a filled one, so neither the method nor the
  // body may be derived from the other.
  for (Case c : {Case{"GET", ""}, Case{"DELETE", ""}, Case{"PUT", "x"}, Case{"HEAD", ""},
                 Case{"PATCH", ""}}) {
    SCOPED_TRACE(c.method);
    Request req;
    req.method = c.method;
    req.url = server->url("/gone");
    req.body = c.body;
    auto resp = perform(req);
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->status, 404);
    EXPECT_EQ(server->requests().back().method, c.method);
    EXPECT_EQ(server->requests().back().body, c.body);
  }
}

TEST(HttpClient, RefusesBadInputBeforeSending) {
  struct Case {
    const char* name;
    const char* method;
    const char* url;
    HeaderList headers;
    const char* want;
  };
  // Nothing has to listen on port 1, since these requests must fail before a connection is tried.
  // The expected text is what tells a refusal of the input from a failed connection. The value
  // with a line break would otherwise put a second header line, X-Injected, on the wire.
  const Case cases[] = {
      {"method with space", "GE T", "http://127.0.0.1:1/", {}, "invalid method \"GE T\""},
      {"ftp", "GET", "ftp://127.0.0.1/", {}, "unsupported protocol scheme \"ftp\""},
      {"no host", "GET", "http://:80/x", {}, "invalid URL"},
      {"header value with a line break",
       "GET",
       "http://127.0.0.1:1/",
       {{"X-A", "v\r\nX-Injected: 1"}},
       "invalid header field \"X-A\""},
      {"header name with a space",
       "GET",
       "http://127.0.0.1:1/",
       {{"X A", "v"}},
       "invalid header field \"X A\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method = c.method;
    req.url = c.url;
    req.headers = c.headers;
    auto resp = perform(req);
    ASSERT_FALSE(resp.has_value());
    EXPECT_NE(resp.error().message().find(c.want), std::string::npos) << resp.error().message();
  }
}

TEST(HttpClient, RefusedConnectionIsAnErrorNamingOnlyTheOrigin) {
  NoProxyEnv env;
  auto server = start_server();
  // Taken while the server runs, since the port is part of it. After stop() nobody listens there
  // and the connection is refused.
  std::string url = server->url("/secret-path?key=abc");
  server->stop();
  Request req;
  req.url = url;
  auto resp = perform(req);
  ASSERT_FALSE(resp.has_value());
  // A refused connection must stay distinct from a time limit, so that callers can treat the two
  // differently.
  EXPECT_FALSE(resp.error().is(base::ErrorKind::kDeadline));
  const std::string& msg = resp.error().message();
  // rfind with position 0 is a starts-with test. The method was not set, so this also shows that
  // GET is the default. The message stops at the origin because paths and queries can hold secrets
  // that would end up in logs.
  EXPECT_EQ(msg.rfind("GET http://127.0.0.1:", 0), 0u) << msg;
  EXPECT_EQ(msg.find("secret-path"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("abc"), std::string::npos) << msg;
}

// A connection kept for reuse outlives the call; a child started later
// (session hosts, scripts) must not inherit it.
TEST(HttpClient, KeptConnectionsAreNotInheritedByChildren) {
  NoProxyEnv env;
  auto server = start_server();
  server->route("GET", "/x", Reply::text(200, "ok"));
  Request req;
  req.url = server->url("/x");
  // This call leaves its connection open in the client, which is what the scan below looks for.
  auto resp = perform(req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();

  int client_sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // Descriptors that are not connected sockets, such as the one the directory iterator itself
    // holds, fail here and are skipped.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    // The server lives in the same process, so its accepted sockets are listed too. Their peer
    // port is the client's, not the server's, so only the client's ends pass this test.
    if (peer.sin_family != AF_INET || ntohs(peer.sin_port) != server->port()) continue;
    ++client_sockets;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
  }
  // Without this the test would pass when no connection was kept at all, having checked nothing.
  EXPECT_GE(client_sockets, 1);
}

TEST(HttpClient, RedirectsFollowOnlyWhenAllowed) {
  NoProxyEnv env;
  auto server = start_server();
  server->route("", "/a", Reply::redirect(302, "/b"));
  server->route("", "/b", Reply::text(200, "at b"));
  server->route("", "/loop", Reply::redirect(302, "/loop"));
  server->route("", "/ftp", Reply::redirect(302, "ftp://127.0.0.1/x"));

  Request req;
  req.url = server->url("/a");
  // No redirects are allowed by default, and then the 302 is itself the answer, with its Location
  // left for the caller to read.
  auto direct = perform(req);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->status, 302);
  EXPECT_EQ(direct->header("Location"), "/b");

  req.max_redirects = 10;
  auto followed = perform(req);
  ASSERT_TRUE(followed.has_value()) << followed.error().message();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "at b");
  // Counts the hops taken, not the requests sent: /a to /b is one hop and two requests.
  EXPECT_EQ(followed->redirects, 1);
  EXPECT_EQ(followed->url, server->url("/b"));

  // The limit of 10 still stands from above. Running out of allowed hops is an error, unlike a
  // limit of zero, which hands back the redirect as the answer.
  req.url = server->url("/loop");
  auto loop = perform(req);
  ASSERT_FALSE(loop.has_value());
  EXPECT_NE(loop.error().message().find("stopped after 10 redirects"), std::string::npos);

  // The scheme is checked again for the target of a redirect, so a server cannot lead the client
  // to a protocol that a first URL could not use.
  req.url = server->url("/ftp");
  auto ftp = perform(req);
  ASSERT_FALSE(ftp.has_value());
  EXPECT_NE(ftp.error().message().find("unsupported protocol scheme"), std::string::npos);
}

TEST(HttpClient, RedirectPolicyIsAskedBeforeEachHop) {
  NoProxyEnv env;
  auto server = start_server();
  server->route("", "/r*", [](const RecordedRequest& r) {
    // Drops the "/r" and reads the number: "/r0" gives 0 and redirects to "/r1", and so on until
    // "/r3" would answer 200.
    int n = std::stoi(r.path.substr(2));
    return n < 3 ? Reply::redirect(302, "/r" + std::to_string(n + 1)) : Reply::text(200, "end");
  });

  std::vector<std::pair<std::string, int>> asked;
  Request req;
  req.url = server->url("/r0");
  req.max_redirects = 10;
  // Gets the next URL and the number of hops already followed, before that URL is requested. The
  // calls are (/r1, 0), (/r2, 1) and (/r3, 2), and the third one refuses.
  req.on_redirect = [&](const Url& next, int followed) -> base::Result<void> {
    asked.emplace_back(next.text, followed);
    if (followed >= 2) return base::error("refused here");
    return {};
  };
  auto refused = perform(req);
  ASSERT_FALSE(refused.has_value());
  // The policy's own error comes back unchanged, without the method and origin that a connection
  // error carries in front.
  EXPECT_EQ(refused.error().message(), "refused here");
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0], std::make_pair(server->url("/r1"), 0));
  EXPECT_EQ(asked[2], std::make_pair(server->url("/r3"), 2));
  // /r0, /r1 and /r2 were requested. /r3 was refused before it was sent, or there would be four.
  EXPECT_EQ(server->requests().size(), 3u);
}

TEST(HttpClient, FreshConnectionNeitherTakesNorLeavesACachedOne) {
  NoProxyEnv env;
  auto server = start_server();
  server->route("", "/", Reply::text(200, "ok"));
  // Fresh (new, then closed), plain (new: nothing was left), plain (reuses
  // that one), fresh (new, though one is cached).
  Request req;
  req.url = server->url("/");
  for (bool fresh : {true, false, false, true}) {
    req.fresh_connection = fresh;
    ASSERT_TRUE(perform(req).has_value());
  }
  // Either mistake would lower the count to 2: a fresh connection left in the cache would serve
  // both plain requests, and a final fresh request that took the cached one would open none.
  EXPECT_EQ(server->connections(), 3u);
}

// A kept connection that the server drops after reading the next request:
// a GET may be sent again on a new connection, a POST never (its effects
// may have happened), so the POST fails and reached the server once.
TEST(HttpClient, DroppedKeptConnectionResendsOnlyRepeatableRequests) {
  NoProxyEnv env;
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    // A new server and counter for each method, so the counts below start from zero and no
    // connection from the GET round serves the POST round.
    auto server = start_server();
    std::atomic<int> seen{0};
    server->route(method, "/call", [&](const RecordedRequest&) {
      Reply r = Reply::text(200, "ok");
      r.drop = ++seen == 2;  // the second request: on the kept connection
      return r;
    });
    Request req;
    req.method = method;
    req.url = server->url("/call");
    req.body = std::string(method) == "POST" ? "{}" : "";
    ASSERT_TRUE(perform(req).has_value());
    auto again = perform(req);
    if (std::string(method) == "GET") {
      ASSERT_TRUE(again.has_value()) << again.error().message();
      EXPECT_EQ(again->status, 200);
      // The first request, the dropped one and its repeat. The repeat is the third one seen, so it
      // is answered, and it came over the second connection.
      EXPECT_EQ(server->request_count(), 3u);
      EXPECT_EQ(server->connections(), 2u);
    } else {
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(
          again.error().message(),
          "POST " + server->url("") + ": kept connection closed without an answer; not sent again");
      // The answered request and the dropped one; a third would mean that the POST was repeated.
      EXPECT_EQ(server->request_count(), 2u);
    }
  }
}

// Transfer handles are reused between requests: nothing one request set
// may reach the next one, nor a request made from inside its callbacks.
TEST(HttpClient, NothingOfOneRequestCarriesIntoTheNext) {
  NoProxyEnv env;
  auto server = start_server();
  server->route("", "/", Reply::text(200, "ok"));
  const char* kSecrets[] = {"Authorization", "X-Api-Key", "Cookie", "X-Session", "Content-Type"};

  Request secret;
  secret.method = "PUT";
  auto at = server->url("/first").find("127.0.0.1");
  secret.url = server->url("/first").insert(at, "user:pw@");
  secret.body = "secret body";
  secret.headers = {{"Authorization", "Bearer sk-1"},
                    {"X-Api-Key", "k"},
                    {"Cookie", "c=1"},
                    {"X-Session", "s"},
                    {"Content-Type", "text/plain"}};
  secret.credential_headers = {"x-session"};
  secret.fresh_connection = true;
  Request plain;
  plain.url = server->url("/next");
  // The plain request made while the secret one's answer is arriving
  // takes other handles.
  secret.on_headers = [&](int, const HeaderList&) -> base::Result<void> {
    auto nested = perform(plain);
    // Passing the nested failure on makes the outer request fail as well, so the ASSERT below
    // catches both.
    if (!nested) return base::error(nested.error());
    return {};
  };

  ASSERT_TRUE(perform(secret).has_value());
  // Cleared so that the second secret request makes no nested one, which would shift the log
  // positions checked below.
  secret.on_headers = nullptr;
  ASSERT_TRUE(perform(secret).has_value());
  ASSERT_TRUE(perform(plain).has_value());  // after, on the same thread

  auto log = server->requests();
  ASSERT_EQ(log.size(), 4u);
  // Shows that the secrets really were sent, without which their absence later would prove
  // nothing, and that the caller's own header wins over the user info in the URL.
  EXPECT_EQ(log[0].header("Authorization"), "Bearer sk-1");
  // The log holds secret, nested plain, secret, plain, so the plain requests are at 1 and 3.
  for (std::size_t i : {1u, 3u}) {
    SCOPED_TRACE(i);
    const RecordedRequest& r = log[i];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/next");
    EXPECT_EQ(r.body, "");
    for (const char* h : kSecrets) {
      SCOPED_TRACE(h);
      EXPECT_FALSE(r.header(h).has_value());
    }
  }
  // The fresh connection of the secret requests was closed, not kept for
  // the plain ones: every request had a connection of its own except the
  // last, which reused the nested one's.
  EXPECT_EQ(server->connections(), 3u);
}

TEST(HttpClient, CredentialsNeverFollowARedirectToAnotherOrigin) {
  NoProxyEnv env;
  auto first = start_server();
  auto other = start_server();
  other->route("", "/land", Reply::text(200, "ok"));
  // The second server differs in its port alone, and that is enough to make it another origin. 307
  // and 308 keep the method and body, so the POST must arrive whole while its credentials stay
  // behind.
  first->route("", "/away", Reply::redirect(307, other->url("/land")));
  first->route("", "/here", Reply::redirect(308, "/land"));
  first->route("", "/land", Reply::text(200, "ok"));

  Request req;
  req.method = "POST";
  req.body = "payload";
  req.max_redirects = 5;
  req.headers = {{"Authorization", "Bearer sk-1"},
                 {"X-Api-Key", "k"},
                 {"Cookie", "c=1"},
                 {"X-Session", "s"},
                 {"X-Trace", "t"}};
  // X-Session is a credential only because it is named here, and the name matches whatever its
  // case. The three headers above it are held back without being named. X-Trace is not listed and
  // travels on.
  req.credential_headers = {"x-session"};

  req.url = first->url("/away");
  ASSERT_TRUE(perform(req).has_value());
  auto landed = other->requests().at(0);
  EXPECT_EQ(landed.method, "POST");
  EXPECT_EQ(landed.body, "payload");
  EXPECT_EQ(landed.header("X-Trace"), "t");
  for (const char* h : {"Authorization", "X-Api-Key", "Cookie", "X-Session"}) {
    SCOPED_TRACE(h);
    EXPECT_FALSE(landed.header(h).has_value());
  }

  req.url = first->url("/here");
  ASSERT_TRUE(perform(req).has_value());
  auto same = first->requests().back();
  EXPECT_EQ(same.path, "/land");
  // A redirect within the same origin keeps the credentials; dropping them there would break
  // ordinary logged-in requests.
  EXPECT_EQ(same.header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(same.header("X-Session"), "s");
}

TEST(HttpClient, SeeOtherTurnsAPostIntoABodilessGet) {
  NoProxyEnv env;
  auto server = start_server();
  // 303 asks for the result to be fetched with GET, unlike 307 and 308, which repeat the request
  // as it was.
  server->route("", "/submit", Reply::redirect(303, "/result"));
  server->route("", "/result", Reply::text(200, "done"));
  Request req;
  req.method = "POST";
  req.url = server->url("/submit");
  req.body = "form";
  req.headers = {{"Content-Type", "text/plain"}};
  req.max_redirects = 3;
  auto resp = perform(req);
  ASSERT_TRUE(resp.has_value());
  auto last = server->requests().back();
  EXPECT_EQ(last.method, "GET");
  EXPECT_EQ(last.body, "");
  // Content-Type described the body, so it has to go when the body does.
  EXPECT_FALSE(last.header("Content-Type").has_value());
}

TEST(HttpClient, EveryTimeLimitEndsWithADeadlineError) {
  NoProxyEnv env;
  auto server = start_server();
  server->route("", "/hang", Reply::hanging());
  Reply slow = Reply::text(200, "");
  // The first piece goes out at once, so headers and some data arrive before the stall. The 5000
  // ms pause is far beyond the 200 and 300 ms limits below, so a limit that does not fire lets the
  // request succeed and the test fail.
  slow.chunks = {{"first", 0ms}, {"second", 5000ms}};
  server->route("", "/slow-body", slow);

  struct Case {
    const char* name;
    const char* path;
    std::chrono::milliseconds timeout, header_timeout, idle_timeout;
  };
  // Zero means no limit, so each row leaves one limit alone to end the request. An error can then
  // come from no other.
  const Case cases[] = {
      {"whole exchange", "/hang", 200ms, 0ms, 0ms},
      {"response headers", "/hang", 0ms, 200ms, 0ms},
      {"stalled body", "/slow-body", 0ms, 0ms, 200ms},
      {"whole exchange during body", "/slow-body", 300ms, 0ms, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.url = server->url(c.path);
    req.timeout = c.timeout;
    req.header_timeout = c.header_timeout;
    req.idle_timeout = c.idle_timeout;
    auto resp = perform(req);
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(resp.error().is(base::ErrorKind::kDeadline)) << resp.error().message();
    EXPECT_NE(resp.error().message().find("timeout"), std::string::npos);
  }

  // Limits too far away to reach are no limits, not an overflow.
  server->route("", "/ok", Reply::text(200, "ok"));
  Request far;
  far.url = server->url("/ok");
  far.timeout = far.connect_timeout = far.header_timeout = far.idle_timeout =
      std::chrono::milliseconds::max();
  auto resp = perform(far);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->body, "ok");
}

TEST(HttpClient, ContextCancelsABlockedRequest) {
  NoProxyEnv env;
  auto server = start_server();
  server->route("", "/hang", Reply::hanging());
  auto ctx = base::Context::with_cancel(base::Context::background());
  std::thread canceller([&] {
    // Waits until the server has the request, so that the cancel hits a call already blocked on
    // the answer and not one that has yet to start.
    server->wait_for_requests(1, testing::kWaitLimit);
    ctx->cancel();
  });
  Request req;
  req.url = server->url("/hang");
  req.context = ctx;
  auto resp = perform(req);
  // Must come before the ASSERT, which returns from the test on failure: destroying a thread that
  // is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().is(base::ErrorKind::kCancelled)) << resp.error().message();

  // A context that is already done sends nothing.
  auto before = server->requests().size();
  auto again = perform(req);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(server->requests().size(), before);
}

TEST(HttpClient, BodyCapFailsOrTruncates) {
  NoProxyEnv env;
  auto server = start_server();
  server->route("", "/big", Reply::text(200, std::string(10000, 'x')));
  Reply chunked = Reply::text(200, "");
  chunked.framing = Reply::Framing::kChunked;
  // The chunks total 6000 bytes, and chunked framing does not announce that. The first 3000 fit
  // under the cap of 4096, so it is crossed inside the second chunk and a cut body ends with 1096
  // bytes of it.
  chunked.chunks = {{std::string(3000, 'a')}, {std::string(3000, 'b')}};
  server->route("", "/chunked", chunked);

  for (const char* path : {"/big", "/chunked"}) {
    SCOPED_TRACE(path);
    Request req;
    req.url = server->url(path);
    req.max_body = 4096;
    auto fails = perform(req);
    ASSERT_FALSE(fails.has_value());
    EXPECT_EQ(fails.error().message(), "response body exceeds 4096 bytes");

    // With truncation the transfer is still stopped early, but that stop must count as success,
    // keep exactly the capped size and set body_truncated so callers can tell.
    req.truncate_body = true;
    auto cut = perform(req);
    ASSERT_TRUE(cut.has_value()) << cut.error().message();
    EXPECT_EQ(cut->status, 200);
    EXPECT_EQ(cut->body.size(), 4096u);
    EXPECT_TRUE(cut->body_truncated);
  }
}

TEST(HttpClient, StreamsAnEventStreamThroughTheSinks) {
  NoProxyEnv env;
  auto server = start_server();
  server->route("", "/events", Reply::sse({"one", "two", "three"}, 20ms));
  int seen_status = 0;
  std::string streamed;
  Request req;
  req.url = server->url("/events");
  req.on_headers = [&](int status, const HeaderList& headers) -> base::Result<void> {
    seen_status = status;
    for (const auto& [k, v] : headers) {
      if (base::equal_fold_ascii(k, "Content-Type")) {
        EXPECT_EQ(v, "text/event-stream");
      }
    }
    return {};
  };
  req.on_body = [&](std::string_view data) -> base::Result<void> {
    // Pieces need not match events, so they are joined before the comparison.
    streamed.append(data);
    return {};
  };
  auto resp = perform(req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(seen_status, 200);
  EXPECT_EQ(streamed, "data: one\n\ndata: two\n\ndata: three\n\n");
  // Data handed to on_body is not collected a second time, so the body stays empty.
  EXPECT_EQ(resp->body, "");

  // A sink's error ends the transfer with that error.
  req.on_headers = [](int, const HeaderList&) -> base::Result<void> {
    return base::error("unwanted answer");
  };
  auto refused = perform(req);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "unwanted answer");
}

TEST(HttpClient, CutBodyIsAnError) {
  NoProxyEnv env;
  auto server = start_server();
  Reply cut = Reply::text(200, "");
  cut.chunks = {{"part"}};
  // Promises 100 bytes while 4 are sent before the connection is cut. Accepting that would pass
  // off a partial body as a whole one.
  cut.headers.emplace_back("Content-Length", "100");
  cut.cut = true;
  server->route("", "/cut", cut);
  Request req;
  req.url = server->url("/cut");
  EXPECT_FALSE(perform(req).has_value());
}

TEST(ProxyFor, GoRules) {
  // Dereferences without a check, so the targets in the table must be valid URLs.
  auto url = [](const char* s) { return *parse_url(s); };
  struct Case {
    const char* name;
    ProxyConfig config;
    const char* target;
    const char* want;
  };
  // The config fields are the HTTP proxy, the HTTPS proxy, the no_proxy list and the CGI flag; an
  // empty want means a direct connection. A bare domain covers itself and its subdomains, a
  // leading dot the subdomains alone, and matches start at a label, so ample.com does not cover
  // example.com. An entry with a port needs the target's port, 80 being implied for http.
  const Case cases[] = {
      {"http target uses HTTP_PROXY",
       {"proxy:3128", "", ""},
       "http://example.com/",
       "http://proxy:3128/"},
      {"https target uses HTTPS_PROXY",
       {"http://p1:1", "http://p2:2", ""},
       "https://example.com/",
       "http://p2:2/"},
      {"https target without HTTPS_PROXY is direct",
       {"http://p1:1", "", ""},
       "https://example.com/",
       ""},
      {"localhost is never proxied", {"http://p:1", "", ""}, "http://localhost:8080/", ""},
      {"loopback v4 is never proxied", {"http://p:1", "", ""}, "http://127.0.0.2/", ""},
      {"loopback v6 is never proxied", {"http://p:1", "", ""}, "http://[::1]:80/", ""},
      {"localhost in capitals is never proxied", {"http://p:1", "", ""}, "http://LOCALHOST/", ""},
      {"mapped loopback is never proxied",
       {"http://p:1", "", ""},
       "http://[::ffff:127.0.0.1]/",
       ""},
      {"loopback as a label is proxied",
       {"http://p:1", "", ""},
       "http://127.0.0.1.example.com/",
       "http://p:1/"},
      {"no_proxy star", {"http://p:1", "", "*"}, "http://example.com/", ""},
      {"no_proxy domain matches host",
       {"http://p:1", "", "example.com"},
       "http://example.com/",
       ""},
      {"no_proxy domain matches subdomain",
       {"http://p:1", "", " Example.COM "},
       "http://api.example.com/",
       ""},
      {"no_proxy dot form skips the bare host",
       {"http://p:1", "", ".example.com"},
       "http://example.com/",
       "http://p:1/"},
      {"no_proxy star-dot form matches subdomain",
       {"http://p:1", "", "*.example.com"},
       "http://a.example.com/",
       ""},
      {"no_proxy suffix is not a partial label",
       {"http://p:1", "", "ample.com"},
       "http://example.com/",
       "http://p:1/"},
      {"no_proxy port must match",
       {"http://p:1", "", "example.com:8080"},
       "http://example.com/",
       "http://p:1/"},
      {"no_proxy port matches",
       {"http://p:1", "", "example.com:8080"},
       "http://example.com:8080/",
       ""},
      {"no_proxy default port", {"http://p:1", "", "example.com:80"}, "http://example.com/", ""},
      {"no_proxy cidr", {"http://p:1", "", "10.0.0.0/8"}, "http://10.1.2.3/", ""},
      {"no_proxy ip", {"http://p:1", "", "a.b,192.168.1.1"}, "http://192.168.1.1/", ""},
      {"cgi ignores HTTP_PROXY", {"http://p:1", "", "", true}, "http://example.com/", ""},
      {"socks5 kept", {"socks5://s:1080", "", ""}, "http://example.com/", "socks5://s:1080/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(proxy_for(c.config, url(c.target)), c.want);
  }
}

TEST(ProxyFor, EnvironmentEitherCaseUpperWins) {
  NoProxyEnv env;
  {
    ScopedEnv lower("https_proxy", "http://lower:1");
    EXPECT_EQ(proxy_config_from_environment().https_proxy, "http://lower:1");
    // Set while the lower-case variable is still there, so the check below shows which one wins
    // and not merely that upper case is read.
    ScopedEnv upper("HTTPS_PROXY", "http://upper:1");
    EXPECT_EQ(proxy_config_from_environment().https_proxy, "http://upper:1");
  }
  ScopedEnv lower("no_proxy", "x.test");
  EXPECT_EQ(proxy_config_from_environment().no_proxy, "x.test");
}

TEST(HttpClient, EnvironmentProxyCarriesRemoteTargetsButNotLoopback) {
  NoProxyEnv env;
  auto proxy = start_server();
  // The proxy is an ordinary test server. The star catches whatever target it is sent, including
  // the full URLs that proxied requests carry.
  proxy->route("", "*", Reply::text(200, "via proxy"));
  auto target = start_server();
  target->route("", "/direct", Reply::text(200, "direct"));
  ScopedEnv set("http_proxy", proxy->url("").c_str());

  Request remote;
  // This name does not resolve here. The request can succeed because the proxy is handed the name
  // and the client has no need to look it up.
  remote.url = "http://remote.example.test/path";
  auto via = perform(remote);
  ASSERT_TRUE(via.has_value()) << via.error().message();
  EXPECT_EQ(via->body, "via proxy");
  ASSERT_EQ(proxy->requests().size(), 1u);
  EXPECT_EQ(proxy->requests()[0].target, "http://remote.example.test/path");

  Request local;
  local.url = target->url("/direct");
  auto direct = perform(local);
  ASSERT_TRUE(direct.has_value()) << direct.error().message();
  EXPECT_EQ(direct->body, "direct");
  // Still one: the loopback request went past the proxy although http_proxy is set.
  EXPECT_EQ(proxy->requests().size(), 1u);

  // An explicit proxy carries even loopback targets; kNone carries nothing.
  local.proxy = ProxyMode::kExplicit;
  local.proxy_url = proxy->url("");
  auto forced = perform(local);
  ASSERT_TRUE(forced.has_value());
  EXPECT_EQ(forced->body, "via proxy");

  // Covers remote.example.test as a subdomain. The remote request must now go direct and fail, and
  // the proxy count stays at 2: the first remote request and the forced local one.
  ScopedEnv none("NO_PROXY", "example.test");
  // Bounds the wait in case the name lookup is slow to give up.
  remote.timeout = 5s;
  auto excluded = perform(remote);  // direct: this name does not resolve here
  EXPECT_FALSE(excluded.has_value());
  EXPECT_EQ(proxy->requests().size(), 2u);
}

// Gives each test its own CA, certificate and TLS server in a temporary directory. If SetUp stops
// at its ASSERT, the test body is skipped but TearDown still runs; resetting the null server_ is
// then harmless. TearDown stops the server before it removes the files it was started with.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_temp_dir("tavrin-ca");
    auto ca = testing::TestCa::create(dir_.string());
    ASSERT_TRUE(ca.has_value()) << ca.error().message();
    ca_ = *ca;
    server_ = start_server({true, ca_.cert_file, ca_.key_file});
    server_->route("", "/hello", Reply::text(200, "secure"));
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  testing::TestCa ca_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(TlsTest, VerifiesAgainstTheGivenCaAndNothingElse) {
  NoProxyEnv env;
  // A value from the machine could change which CAs are trusted by default, and the first request
  // must fail for want of the test CA.
  ScopedEnv no_file("SSL_CERT_FILE", nullptr);
  Request req;
  req.url = server_->url("/hello");
  auto unknown = perform(req);
  ASSERT_FALSE(unknown.has_value());

  // The same request now succeeds, so the missing CA was the reason for the failure above.
  req.ca_file = ca_.ca_file;
  auto ok = perform(req);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->body, "secure");
  EXPECT_TRUE(server_->requests().back().tls);

  // The host name is checked too: the certificate names 127.0.0.1 and
  // localhost, not this alias.
  req.url = "https://127.0.0.1.nip.invalid:" + std::to_string(server_->port()) + "/hello";
  EXPECT_FALSE(perform(req).has_value());
}

TEST_F(TlsTest, StandardCertFileVariableIsHonoured) {
  NoProxyEnv env;
  // The request sets no ca_file, so trust in the test CA can come from this variable alone.
  ScopedEnv file("SSL_CERT_FILE", ca_.ca_file.c_str());
  Request req;
  req.url = "https://localhost:" + std::to_string(server_->port()) + "/hello";
  auto ok = perform(req);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
}

TEST(CanonicalHeaderKey, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The first letter of each part between dashes is raised and the rest lowered, so "CONTENT-TYPE"
  // becomes "Content-Type". A name with a character not allowed in headers, here a space, comes
  // back unchanged.
  for (Case c : {Case{"content-type", "Content-Type"}, Case{"CONTENT-TYPE", "Content-Type"},
                 Case{"x-api-key", "X-Api-Key"}, Case{"a", "A"}, Case{"bad name", "bad name"},
                 Case{"www-authenticate", "Www-Authenticate"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(canonical_header_key(c.in), c.want);
  }
}

TEST(ParseUrl, HostsAndOrigins) {
  auto v6 = parse_url("http://[::1]:8080/x");
  ASSERT_TRUE(v6.has_value());
  // The host is stored without brackets, and origin() puts them back, since without them the port
  // could not be told from the address.
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, "8080");
  EXPECT_EQ(v6->origin(), "http://[::1]:8080");
  auto upper = parse_url("HTTPS://Example.COM/a?b");
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(upper->scheme, "https");
  // The scheme is lowered but the host keeps its case, so code that compares hosts has to ignore
  // case itself, as same_origin() does below.
  EXPECT_EQ(upper->host, "Example.COM");
  EXPECT_EQ(upper->effective_port(), 443);
  // Equal although the port is written in one URL and implied in the other: both come to 443. The
  // http URL differs in scheme and port.
  EXPECT_TRUE(upper->same_origin(*parse_url("https://example.com:443/other")));
  EXPECT_FALSE(upper->same_origin(*parse_url("http://example.com/")));
  EXPECT_FALSE(parse_url("not a url").has_value());
  EXPECT_FALSE(upper->has_user_info);
  // The @ alone decides, even with an empty name or password around it.
  for (const char* with_user : {"https://u@h/", "https://u:p@h/", "https://@h/", "https://:p@h/"}) {
    SCOPED_TRACE(with_user);
    auto u = parse_url(with_user);
    ASSERT_TRUE(u.has_value());
    EXPECT_TRUE(u->has_user_info);
  }
  // curl alone would read these as "http://h/".
  for (const char* no_authority : {"http:/h/", "http:///h/"}) {
    SCOPED_TRACE(no_authority);
    auto u = parse_url(no_authority);
    ASSERT_FALSE(u.has_value()) << u->text;
    EXPECT_EQ(u.error().message(), "invalid URL: no host");
  }
}

}  // namespace
}  // namespace tavrin::httpclient
