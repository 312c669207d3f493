// The router end to end: real sockets, the fake upstream model APIs, and
// the project's HTTP client as the Agent.

#include "internal/apiproxy/runtime.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/httpclient/client.h"
#include "testing/eventually.h"
#include "testing/fake_model_api.h"
#include "testing/other_user.h"
#include "testing/raw_http.h"
#include "testing/scoped_env.h"

namespace tavrin::apiproxy {
namespace {

using namespace std::chrono_literals;
using testing::FakeModelApi;

// What the Agent side saw of one exchange. When the exchange itself fails, status stays 0 and body
// holds the client's error text instead of a reply, so tests print body when a status check fails.
struct Got {
  int status = 0;
  std::string body;
  httpclient::HeaderList headers;
  // Measured from just before the request is performed, so the first value also contains
  // connecting and the upstream's own delay.
  std::vector<std::chrono::steady_clock::duration> pieces;  // arrival of each body piece
  // Field names match without regard to ASCII case and the first match wins. nullopt means the
  // field is absent, which is different from present but empty.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (base::equal_fold_ascii(k, name)) return v;
    }
    return std::nullopt;
  }
};

// Builds a provider that points at a fake upstream. Its key is "sk-" plus the id, so an upstream's
// log shows whose credential arrived: id "a" gives "sk-a". Of two providers that offer the model,
// the one with the lower priority number is tried first.
Provider provider(std::string id, const FakeModelApi& api, std::int64_t priority,
                  std::string base_path = "/v1") {
  Provider p;
  p.id = std::move(id);
  p.name = p.id + " group";
  p.protocol = "openai-chat";
  p.baseUrl = api.url(base_path);
  p.apiKey = "sk-" + p.id;
  p.enabled = true;
  p.priority = priority;
  p.models = {"gpt-4o", "claude-sonnet-4", "gemini-2.5-pro"};
  return p;
}

// Two fake upstreams and one router, with the test acting as the Agent. A test configures the
// fakes, starts the router through start or start_with, sends requests through call or chat, then
// compares the reply with what the fakes logged and with the router's health table.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = std::move(*FakeModelApi::start());
    b_ = std::move(*FakeModelApi::start());
  }
  // The router's health clock reads now_ through this fixture, so the router is closed before the
  // fixture is destroyed. A test that has reset router_ itself is skipped here, and the 2 s limit
  // keeps a stuck request from holding up the run.
  void TearDown() override {
    if (router_) (void)router_->Close(base::Context::with_timeout(base::Context::background(), 2s));
  }

  // Port 0 lets the system pick a free port, so url_ is known only after Start. The ASSERT lines
  // leave only this helper when they fail; the calling test carries on.
  void start(Config c) {
    c.listenAddress = "127.0.0.1:0";
    // Health time comes from now_ rather than from the real clock, so a test decides when a
    // tripped provider falls due for a probe.
    auto r = Runtime::New(nullptr, std::move(c), {[this] { return now_; }});
    ASSERT_TRUE(r) << r.error().message();
    router_ = *r;
    auto addr = router_->Start(base::Context::background());
    ASSERT_TRUE(addr) << addr.error().message();
    url_ = *addr;
  }

  void start_with(std::vector<Provider> providers, std::int64_t timeout_ms = 0) {
    Config c;
    c.providers = std::move(providers);
    c.requestTimeoutMs = timeout_ms;
    start(std::move(c));
  }

  // Sends one request as the Agent and blocks until the reply has ended, failed or been cancelled
  // through ctx. The path is appended to the router's base URL, so it must begin with a slash.
  Got call(std::string method, std::string path, std::string body,
           httpclient::HeaderList headers = {}, base::ContextPtr ctx = nullptr) {
    httpclient::Request req;
    req.method = std::move(method);
    req.url = url_ + path;
    req.body = std::move(body);
    req.headers = std::move(headers);
    // The Agent must reach the router directly even when a test sets HTTP_PROXY for the router's
    // own upstream requests.
    req.proxy = httpclient::ProxyMode::kNone;
    req.timeout = 120s;  // the largest bodies are slow on a loaded machine
    req.max_body = 128u << 20;
    req.context = std::move(ctx);
    Got got;
    auto t0 = std::chrono::steady_clock::now();
    // Each invocation is recorded as one piece, which is how the streaming tests count events. The
    // callback writes to got by reference, so got has to outlive perform.
    req.on_body = [&](std::string_view d) -> base::Result<void> {
      got.body.append(d);
      got.pieces.push_back(std::chrono::steady_clock::now() - t0);
      return {};
    };
    auto resp = httpclient::perform(req);
    // Any part of the body already gathered is replaced by the error text, and status keeps its 0.
    if (!resp) {
      got.body = resp.error().message();
      return got;
    }
    got.status = resp->status;
    got.headers = resp->headers;
    return got;
  }

  // The model goes into the JSON unescaped, so it must hold no quotes or backslashes. The bearer
  // value is the Agent's own and is neither a provider's key nor the router's token.
  Got chat(std::string model = "gpt-4o", bool stream = false) {
    return call("POST", "/v1/chat/completions",
                R"({"model":")" + model + R"(","messages":[]})" + (stream ? "" : ""),
                {{"Content-Type", "application/json"}, {"Authorization", "Bearer agent-key"}});
  }

  // Members are destroyed in reverse order, so the router's handle goes before the upstreams it
  // talks to.
  std::unique_ptr<FakeModelApi> a_, b_;
  std::shared_ptr<Runtime> router_;
  std::string url_;
  // Stands still until a test adds to it; real waiting does not make a provider due for a probe.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point(1000h);
};

// An upstream's answer is treated in one of three ways: relayed at once (400, 404), passed over
// for the next provider without blame (409, 425), or passed over with one failure recorded (401,
// 429, 503, no connection). When every candidate fails, a real answer is preferred to a transport
// failure, so 429 followed by a dropped connection gives the Agent the 429.
TEST_F(RouterTest, FailoverByStatus) {
  struct Case {
    const char* name;
    int a_status;  // 0: refuse the connection
    int b_status;  // 0: drop the connection
    int want;
    bool b_called;
    int a_failures;  // recorded for A's key
  };
  const Case cases[] = {
      {"503 then 200", 503, 200, 200, true, 1},
      {"400 is relayed at once", 400, 200, 400, false, 0},
      {"404 is relayed at once", 404, 200, 404, false, 0},
      {"409 fails over unrecorded", 409, 200, 200, true, 0},
      {"425 fails over unrecorded", 425, 200, 200, true, 0},
      {"401 fails over recorded", 401, 200, 200, true, 1},
      {"429 then a transport failure relays the 429", 429, 0, 429, true, 1},
      {"refused connection fails over", 0, 200, 200, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets new upstreams and, below, a new router, so request logs and failure counts
    // begin at zero and no row depends on an earlier one.
    a_ = std::move(*FakeModelApi::start());
    b_ = std::move(*FakeModelApi::start());
    auto pa = provider("a", *a_, 0);
    if (c.a_status == 0) {
      // Nothing is expected to listen on port 1, so the connection is refused at once instead of
      // timing out.
      pa.baseUrl = "http://127.0.0.1:1/v1";
    } else {
      a_->fail_with(c.a_status);
    }
    if (c.b_status == 0) b_->drop();
    start_with({pa, provider("b", *b_, 1)});
    auto got = chat();
    EXPECT_EQ(got.status, c.want) << got.body;
    EXPECT_EQ(b_->requests().size(), c.b_called ? 1u : 0u);
    // The entry has to exist even in the rows that expect 0 failures, so an attempt that blames
    // nobody still leaves one behind.
    auto e = router_->health().entry(health_key("a", "gpt-4o", "openai-chat"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->consecutiveFailures, c.a_failures);
    if (c.want == 200) {
      EXPECT_NE(got.body.find("chat.completion"), std::string::npos);
    }
    (void)router_->Close(base::Context::with_timeout(base::Context::background(), 2s));
    // Leaves router_ null after the last row, so TearDown does not close the same router again.
    router_.reset();
  }
}

// Each attempt leaves one debug line: the provider, its status and whether
// it could be reached at all.
TEST_F(RouterTest, EachAttemptIsLoggedWithItsOutcome) {
  // The router is built by hand here because start passes a null logger, and this test has to read
  // what is logged.
  auto capture = std::make_shared<base::CaptureHandler>();
  base::Logger log(capture);
  auto unreachable = provider("a", *a_, 0);
  unreachable.baseUrl = "http://127.0.0.1:1/v1";
  Config c;
  c.providers = {unreachable, provider("b", *b_, 1)};
  c.listenAddress = "127.0.0.1:0";
  auto r = Runtime::New(&log, std::move(c), {[this] { return now_; }});
  ASSERT_TRUE(r) << r.error().message();
  router_ = *r;
  auto addr = router_->Start(base::Context::background());
  ASSERT_TRUE(addr) << addr.error().message();
  url_ = *addr;
  ASSERT_EQ(chat().status, 200);

  // The relayed attempt is logged once its reply has ended.
  auto route_lines = [&] {
    // Turns each route record into one line of "key=value " pairs in the order they were logged,
    // so the comparison below also fixes the order and the set of attributes. durationMs is left
    // out because it differs from run to run.
    std::vector<std::string> lines;
    for (const auto& rec : capture->records()) {
      if (rec.message != "Agent API route") continue;
      std::string line;
      for (const auto& a : rec.attrs) {
        if (a.key == "durationMs") continue;
        line += a.key + "=";
        // The attribute value is a variant; the generic lambda formats whichever type it holds, so
        // a bool becomes "true" or "false" and an empty string leaves nothing after the "=".
        std::visit([&](const auto& v) { line += fmt::format("{}", v); }, a.value);
        line += " ";
      }
      lines.push_back(line);
    }
    return lines;
  };
  ASSERT_EVENTUALLY(route_lines().size() == 2);
  auto lines = route_lines();
  // Status 0 together with transportFailed=true stands for an attempt that got no HTTP answer. The
  // second line has the same source and target model because no mapping applied, which also leaves
  // mappingRule empty.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "agentId= modelType= sourceModel=gpt-4o targetModel=gpt-4o mappingRule= "
                       "group=a group providerId=a status=0 transportFailed=true ",
                       "agentId= modelType= sourceModel=gpt-4o targetModel=gpt-4o mappingRule= "
                       "group=b group providerId=b status=200 transportFailed=false ",
                   }));
}

// A model call is not idempotent: a provider that drops a kept connection
// after reading the request gets it once, as a failed attempt, and the next
// candidate answers.
TEST_F(RouterTest, DroppedKeptConnectionFailsOverWithoutSendingTwice) {
  start_with({provider("a", *a_, 0), provider("b", *b_, 1)});
  ASSERT_EQ(chat().status, 200);  // a's connection is kept for the next call
  a_->drop();
  auto got = chat();
  EXPECT_EQ(got.status, 200) << got.body;
  // One request from the first chat and one from the second. A third would mean that the router
  // sent the call again after the drop.
  EXPECT_EQ(a_->request_count(), 2u);
  EXPECT_EQ(b_->request_count(), 1u);
}

// The query string, the body and unrelated headers pass through as sent. The Agent's Authorization
// is replaced by the provider's key, and its Accept-Encoding is not passed on.
TEST_F(RouterTest, ForwardsOnceAndWithProviderCredential) {
  start_with({provider("a", *a_, 0)});
  auto got = call(
      "POST", "/v1/chat/completions?trace=1", R"({"model":"gpt-4o"})",
      {{"Authorization", "Bearer agent-key"}, {"X-Request-Id", "r1"}, {"Accept-Encoding", "gzip"}});
  ASSERT_EQ(got.status, 200) << got.body;
  auto reqs = a_->requests();
  // Exactly one request: a successful attempt is neither repeated nor preceded by a check of the
  // provider.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/chat/completions?trace=1");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sk-a");
  EXPECT_EQ(reqs[0].header("X-Request-Id"), "r1");
  EXPECT_EQ(reqs[0].header("Accept-Encoding"), std::nullopt);
  EXPECT_EQ(reqs[0].body, R"({"model":"gpt-4o"})");
  EXPECT_EQ(got.header("Content-Type"), "application/json");
}

// Requests the router answers itself, without an upstream. The rows cover the Agent path, the
// model lookup, the mapping and the model list; the request count at the end shows that none of
// them was forwarded.
TEST_F(RouterTest, LocalAnswers) {
  auto agent = provider("a", *a_, 0);
  agent.agentId = "codex";
  agent.mappings = {{"", "", "sonnet", "sonnet", "claude-sonnet-4", 0}};
  Config c;
  c.providers = {agent};
  // With this set, a path without an Agent id is refused with an explanation instead of being
  // routed.
  c.requireAgentPath = true;
  start(c);
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* text;
  };
  // In the broken body row the path names "sonnet", which maps to claude-sonnet-4, but "[1]" is
  // not an object a model could be written into, hence 400. The model list comes back sorted by
  // id, although the provider names gpt-4o first, and it ends with a newline.
  const Case cases[] = {
      {"options", "OPTIONS", "/anything", "", 204, ""},
      {"no agent id", "POST", "/agents/", "{}", 400, "agent id is required"},
      {"agent path required", "POST", "/agents", "{}", 400,
       "Agent-specific API address required; apply the Agent configuration again"},
      {"unknown agent", "POST", "/agents/gemini/v1/chat/completions", R"({"model":"gpt-4o"})", 503,
       "no applied API route is configured for this Agent"},
      {"unknown agent model list", "GET", "/agents/gemini/v1/models", "", 503,
       "no applied API route is configured for this Agent"},
      {"no model", "POST", "/agents/codex/v1/chat/completions", R"({"messages":[]})", 422,
       "requested model is not available in this Agent's applied model category"},
      {"model outside the category", "POST", "/agents/codex/v1/chat/completions",
       R"({"model":"o3"})", 422,
       "requested model is not available in this Agent's applied model category"},
      {"mapping into a broken body", "POST", "/agents/codex/v1beta/models/sonnet:generateContent",
       "[1]", 400, "request model could not be mapped"},
      {"model list", "GET", "/agents/codex/v1/models", "", 200,
       R"({"data":[{"display_name":"claude-sonnet-4","id":"claude-sonnet-4","object":"model","type":"model"},{"display_name":"gemini-2.5-pro","id":"gemini-2.5-pro","object":"model","type":"model"},{"display_name":"gpt-4o","id":"gpt-4o","object":"model","type":"model"}],"has_more":false,"object":"list"})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = call(c.method, c.path, c.body);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.text);
    // A refusal is plain text, not JSON, so its body can be compared as the bare message.
    if (c.status >= 400) {
      EXPECT_EQ(got.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  EXPECT_EQ(a_->requests().size(), 0u);
}

// A web page can have its own host name resolve to the loopback address, but the browser still
// sends that name in Host. Checking Host therefore refuses such requests even though they arrive
// on the right socket.
TEST_F(RouterTest, RefusesForeignHostNames) {
  start_with({provider("a", *a_, 0)});
  // The whole name has to match: "127.0.0.1.evil.example" begins with an accepted address and
  // "localhost.evil" with an accepted name, and both are refused.
  for (const char* host :
       {"evil.example", "evil.example:60011", "127.0.0.1.evil.example", "localhost.evil"}) {
    SCOPED_TRACE(host);
    auto got = call("POST", "/v1/chat/completions", R"({"model":"gpt-4o"})", {{"Host", host}});
    EXPECT_EQ(got.status, 403);
  }
  // Case does not matter, and neither does the port given in Host: 60011 and 1 are accepted
  // although the router listens on a port the system chose.
  for (const char* host : {"localhost", "LOCALHOST:60011", "127.0.0.1", "[::1]:1"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(
        call("POST", "/v1/chat/completions", R"({"model":"gpt-4o"})", {{"Host", host}}).status,
        200);
  }
  // One for each accepted name; the four refused ones left no trace upstream.
  EXPECT_EQ(a_->requests().size(), 4u);
}

// A web page the user opens may send requests to the router; what a
// browser marks as coming from another site is refused before anything is
// forwarded, a preflight included. Command-line clients send neither header.
TEST_F(RouterTest, RefusesCrossSiteRequests) {
  start_with({provider("a", *a_, 0)});
  // The real port is needed because an Origin counts as the router's own only when its port
  // matches too.
  std::string port = url_.substr(url_.rfind(':') + 1);
  // Each row misses the router's own origin in one respect: another host, another loopback
  // address, a wrong or absent port, https instead of http, or extra text after the port. An
  // Origin that is "null" or empty is refused as well, so a present but meaningless value is not
  // treated as an absent header.
  const std::pair<std::string, std::string> refused[] = {
      {"Origin", "http://evil.example"},
      {"Origin", "http://127.0.0.2:" + port},
      {"Origin", "http://127.0.0.1:1"},
      {"Origin", "http://127.0.0.1"},
      {"Origin", "https://127.0.0.1:" + port},
      {"Origin", "http://127.0.0.1:" + port + ".evil.example"},
      {"Origin", "null"},
      {"Origin", ""},
      {"Sec-Fetch-Site", "cross-site"},
      {"Sec-Fetch-Site", "same-site"},
  };
  for (const auto& [name, value] : refused) {
    SCOPED_TRACE(name + ": " + value);
    // OPTIONS is otherwise answered with 204, as LocalAnswers shows, so the origin check has to
    // come before that answer.
    for (const char* method : {"POST", "OPTIONS"}) {
      auto got = call(method, "/v1/chat/completions", R"({"model":"gpt-4o"})", {{name, value}});
      EXPECT_EQ(got.status, 403);
      EXPECT_EQ(got.body, "cross-site requests are not accepted");
    }
  }
  EXPECT_EQ(a_->request_count(), 0u);
  // "none" is what a browser sends when the user, not a page, started the request. The last row
  // carries neither header, as a command-line client would.
  const std::pair<std::string, std::string> served[] = {
      {"Origin", "http://127.0.0.1:" + port},
      {"Origin", "http://localhost:" + port},
      {"Origin", "http://LOCALHOST:" + port},
      {"Sec-Fetch-Site", "same-origin"},
      {"Sec-Fetch-Site", "none"},
      {"X-Nothing", "at all"},
  };
  for (const auto& [name, value] : served) {
    SCOPED_TRACE(name + ": " + value);
    EXPECT_EQ(call("POST", "/v1/chat/completions", R"({"model":"gpt-4o"})", {{name, value}}).status,
              200);
  }
  // One forwarded request for each accepted row, and still none from the refused ones.
  EXPECT_EQ(a_->request_count(), std::size(served));
}

// Another user of the machine reaching the loopback port is told why it
// is refused, in a plain 403, before its request is read; the log names it
// once however often it tries.
TEST_F(RouterTest, ClosesConnectionsOfOtherUsers) {
  auto capture = std::make_shared<base::CaptureHandler>();
  base::Logger log(capture);
  Config c;
  c.providers = {provider("a", *a_, 0)};
  c.listenAddress = "127.0.0.1:0";
  auto r = Runtime::New(&log, std::move(c), {[this] { return now_; }});
  ASSERT_TRUE(r) << r.error().message();
  router_ = *r;
  auto addr = router_->Start(base::Context::background());
  ASSERT_TRUE(addr) << addr.error().message();
  url_ = *addr;
  // The text names both users, the caller and the one the router runs as, so it has to be built at
  // run time.
  const std::string reason = fmt::format(
      "connection from uid {} refused: this local API router serves only its own user (uid {})",
      testing::kOtherUid, ::geteuid());
  // The second attempt gets the same full answer as the first; only the log line is not repeated.
  for (int i = 0; i < 2; ++i) {
    auto got =
        testing::post_reply_as_other_user(url_ + "/v1/chat/completions", R"({"model":"gpt-4o"})");
    EXPECT_EQ(got.code, "403") << got.body;
    EXPECT_EQ(got.body, reason);
  }
  EXPECT_EQ(a_->request_count(), 0u);
  int lines = 0;
  for (const auto& rec : capture->records()) {
    if (rec.message != "local API router refused a connection") continue;
    ++lines;
    ASSERT_EQ(rec.attrs.size(), 2u);
    EXPECT_EQ(rec.attrs[0].key, "uid");
    // std::get throws if the attribute was logged as another type, so this also checks that the
    // uid is logged as a 64-bit integer.
    EXPECT_EQ(std::get<std::int64_t>(rec.attrs[0].value), testing::kOtherUid);
    EXPECT_EQ(rec.attrs[1].key, "reason");
  }
  EXPECT_EQ(lines, 1);
  // Refusing another user's connections leaves the router open to its own user.
  EXPECT_EQ(chat().status, 200);
  EXPECT_EQ(a_->request_count(), 1u);
}

TEST_F(RouterTest, AuthToken) {
  Config c;
  c.providers = {provider("a", *a_, 0)};
  // With a token set, a request has to present it in one of the headers listed below. chat sends
  // "Bearer agent-key", which does not match.
  c.authToken = "local-secret";
  start(c);
  // Refused before its body was read: the connection closes after the
  // answer, and the answer says so, so that no client sends its next
  // request on it.
  auto refused = chat();
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.header("Connection"), "close");
  // The token is accepted in the router's own header or in the places where model clients usually
  // put their key, so an Agent can be given it as an ordinary API key.
  for (auto h :
       std::vector<std::pair<std::string, std::string>>{{"x-tavrin-proxy-token", "local-secret"},
                                                        {"Authorization", "Bearer local-secret"},
                                                        {"x-api-key", "local-secret"},
                                                        {"x-goog-api-key", "local-secret"}}) {
    SCOPED_TRACE(h.first);
    auto got = call("POST", "/v1/chat/completions", R"({"model":"gpt-4o"})", {h});
    EXPECT_EQ(got.status, 200);
    auto last = a_->requests().back();
    // The token is for the router alone: its own header is removed, and an Authorization that
    // carried it is overwritten with the provider's key.
    EXPECT_EQ(last.header("x-tavrin-proxy-token"), std::nullopt);
    EXPECT_EQ(last.header("Authorization"), "Bearer sk-a");
  }
}

TEST_F(RouterTest, BodyLimit) {
  start_with({provider("a", *a_, 0)});
  // The bodies are large: each is built once and moved, and the upstream's
  // log is counted, not copied, so the test stays quick on a loaded machine.
  auto body_of = [](std::size_t size) {
    std::string body = R"({"model":"gpt-4o","pad":")";
    body.reserve(size);
    // Leaves room for the closing quote and brace. The opening text is 25 bytes, so at the limit
    // of 67108864 the padding is 67108864 - 25 - 2 = 67108837. A size under 27 would wrap around,
    // as the arithmetic is unsigned.
    body.append(size - body.size() - 2, 'x');
    body += "\"}";
    return body;
  };
  std::string at_limit = body_of(kMaxRequestBody);
  ASSERT_EQ(at_limit.size(), kMaxRequestBody);
  // The limit is inclusive: exactly 64 MiB is forwarded, and one byte more is refused.
  EXPECT_EQ(call("POST", "/v1/chat/completions", std::move(at_limit)).status, 200);
  auto got = call("POST", "/v1/chat/completions", body_of(kMaxRequestBody + 1));
  EXPECT_EQ(got.status, 413);
  EXPECT_EQ(got.body, "request body is too large");
  // Only the body at the limit went upstream; the larger one was refused without calling the
  // provider.
  EXPECT_EQ(a_->request_count(), 1u);
}

TEST_F(RouterTest, TooLargeBodyWithoutExpectStillGets413) {
  // A client that sends its body without waiting for 100 Continue reads
  // the refusal; the connection is not reset under it.
  start_with({provider("a", *a_, 0)});
  int port = std::stoi(url_.substr(url_.rfind(':') + 1));
  // A raw socket is used to control exactly what is sent: no Expect header, and a body that begins
  // straight after the head.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Declares one byte over the limit. Only 256 KiB of that body is ever sent, so an answer can
  // come only if the router judges by Content-Length and does not wait for the rest.
  std::string head = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                     std::to_string(kMaxRequestBody + 1) + "\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::string chunk(256u << 10, 'x');
  (void)::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  // Reads until the router closes its side. If the connection were reset instead, recv would fail
  // and the checks below would find the answer missing or cut short.
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 413 ")) << got;
  EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("request body is too large")) << got;
  EXPECT_EQ(a_->requests().size(), 0u);
}

// A head too large, by one field or by all of them together, gets 431;
// nothing reaches the upstream.
TEST_F(RouterTest, HeadsTooLargeGet431) {
  start_with({provider("a", *a_, 0)});
  int port = std::stoi(url_.substr(url_.rfind(':') + 1));
  std::string many;
  // 20 fields of 60000 bytes make about 1.2 million bytes, over 1 MiB (1048576), while each field
  // stays below 64 KiB (65536). That way only the total can cause the refusal.
  for (int i = 0; i < 20; ++i)
    many += "X-Pad-" + std::to_string(i) + ": " + std::string(60000, 'p') + "\r\n";
  const std::pair<const char*, std::string> cases[] = {
      {"one field over 64 KiB", "X-Big: " + std::string(70000, 'x') + "\r\n"},
      {"a head over 1 MiB", many},
  };
  for (const auto& [name, fields] : cases) {
    SCOPED_TRACE(name);
    // The body is just "{}", so the refusal comes from the head alone and not from the body limit.
    std::string got =
        testing::raw_exchange(port, "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                        fields + "Content-Length: 2\r\n\r\n{}");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 431 ")) << got.substr(0, 200);
    EXPECT_TRUE(got.ends_with("request header fields too large")) << got.substr(0, 200);
  }
  EXPECT_EQ(a_->request_count(), 0u);
}

// Without close-on-exec, a program started by this process would inherit these sockets and could
// keep the port or a connection open after the router has closed its own ends.
TEST_F(RouterTest, ListenerAndAcceptedSocketsCloseOnExec) {
  start_with({provider("a", *a_, 0)});
  int port = std::stoi(url_.substr(url_.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The router's ends: the listener and, once accepted, the connection.
  auto router_ends = [&] {
    std::vector<int> ends;
    // Walks every open descriptor of this process. Those that are not IPv4 sockets, including the
    // one held by the directory walk itself, are skipped because getsockname fails or reports
    // another family.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      int n = std::stoi(e.path().filename().string());
      sockaddr_in local{};
      socklen_t len = sizeof local;
      if (::getsockname(n, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
          local.sin_family != AF_INET)
        continue;
      // Compares the local port. The test's own socket has this port as its peer and a different
      // local one, so it is not counted.
      if (ntohs(local.sin_port) == port) ends.push_back(n);
    }
    return ends;
  };
  // connect returns once the kernel has finished the handshake, which can be before the router has
  // accepted, so the second descriptor may take a moment to appear.
  EXPECT_EVENTUALLY(router_ends().size() == 2);
  for (int n : router_ends()) {
    EXPECT_TRUE(::fcntl(n, F_GETFD) & FD_CLOEXEC) << "descriptor " << n;
  }
  ::close(fd);
}

TEST_F(RouterTest, MappedModelRewritesOnlyTheModel) {
  auto agent = provider("a", *a_, 0);
  agent.agentId = "claude-code";
  agent.protocol = "anthropic-messages";
  agent.modelType = "claude";
  agent.models = {"claude-sonnet-4"};
  agent.authMode = "request";
  // The last two texts are the pattern and its target: "claude-3-7-sonnet-latest" fits
  // "claude-*sonnet*" and becomes "claude-sonnet-4".
  agent.mappings = {{"", "", "tier", "claude-*sonnet*", "claude-sonnet-4", 0}};
  start_with({agent});
  // The line break, the uneven spaces, the key order and the number 1.50 would not survive parsing
  // the JSON and writing it out again. Finding them unchanged shows that only the model's value
  // was replaced in the text.
  std::string body =
      "{\"zzz\":1,\n \"model\": \"claude-3-7-sonnet-latest\", "
      "\"x-unknown\":[1.50,{\"b\":1,\"a\":2}],\"stream\":false}";
  auto got = call("POST", "/agents/claude-code/v1/messages", body, {{"x-api-key", "agent-key"}});
  ASSERT_EQ(got.status, 200) << got.body;
  auto reqs = a_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The "/agents/claude-code" prefix selects the provider and is removed before the request goes
  // upstream.
  EXPECT_EQ(reqs[0].path, "/v1/messages");
  EXPECT_EQ(reqs[0].body,
            "{\"zzz\":1,\n \"model\": \"claude-sonnet-4\", "
            "\"x-unknown\":[1.50,{\"b\":1,\"a\":2}],\"stream\":false}");
  EXPECT_EQ(reqs[0].header("x-api-key"), "sk-a");
  // The Agent sent no version header, so the router supplied this one for the Anthropic protocol.
  EXPECT_EQ(reqs[0].header("anthropic-version"), "2023-06-01");
}

// The Gemini Agent's provider, mapping "gemini-pro" to `target`.
Provider gemini_agent(const FakeModelApi& api, std::string target) {
  // The id "g" makes the key "sk-g", which the tests look for in the upstream's query string.
  auto agent = provider("g", api, 0, "/v1beta");
  agent.agentId = "gemini";
  agent.protocol = "gemini-generate-content";
  agent.modelType = "gemini";
  agent.models = {target};
  agent.mappings = {{"", "exact", "pro", "gemini-pro", target, 0}};
  return agent;
}

TEST_F(RouterTest, GeminiStreamMapsThePathSegment) {
  auto agent = gemini_agent(*a_, "gemini-2.5-pro");
  agent.authMode = "request";
  start_with({agent});
  // Three events with a pause between them, so that the relay has three separate pieces to pass
  // on.
  a_->set_stream(3, 100ms);
  auto got = call("POST", "/agents/gemini/v1beta/models/gemini-pro:streamGenerateContent?alt=sse",
                  R"({"contents":[]})", {{"x-goog-api-key", "agent"}});
  ASSERT_EQ(got.status, 200) << got.body;
  auto reqs = a_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  // This protocol names the model in the path, so the mapping changes that segment and keeps the
  // ":streamGenerateContent" suffix. The body names no model and is passed on as it came.
  EXPECT_EQ(reqs[0].path, "/v1beta/models/gemini-2.5-pro:streamGenerateContent");
  // The provider's key is appended after the Agent's own query, which is kept, while the header
  // that carried the Agent's key is dropped.
  EXPECT_EQ(reqs[0].query, "alt=sse&key=sk-g");
  EXPECT_EQ(reqs[0].header("x-goog-api-key"), std::nullopt);
  EXPECT_EQ(reqs[0].body, R"({"contents":[]})");
  EXPECT_EQ(got.pieces.size(), 3u);  // flushed piece by piece
  EXPECT_EQ(got.header("Content-Type"), "text/event-stream");
}

// A mapped model holding "/" stays one path segment upstream.
TEST_F(RouterTest, GeminiMappedModelWithASlashIsOneSegment) {
  start_with({gemini_agent(*a_, "vendor/gemini-2.5-pro")});
  auto got = call("POST", "/agents/gemini/v1beta/models/gemini-pro:generateContent",
                  R"({"contents":[]})", {{"x-goog-api-key", "agent"}});
  ASSERT_EQ(got.status, 200) << got.body;
  auto reqs = a_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Left unescaped, the slash would split the name into two segments and the upstream would see a
  // different path.
  EXPECT_EQ(reqs[0].path, "/v1beta/models/vendor%2Fgemini-2.5-pro:generateContent");
  EXPECT_EQ(reqs[0].query, "key=sk-g");
}

TEST_F(RouterTest, StreamsEachEventAsItArrives) {
  // Gaps shorter than the attempt limit keep a stream going well past it;
  // the margin between the two holds on a loaded machine.
  start_with({provider("a", *a_, 0)}, 1000);
  // The last of the six events comes five gaps after the first, about 2000 ms in, or twice the
  // 1000 ms limit. The stream survives only if the limit does not apply to the exchange as a
  // whole.
  a_->set_stream(6, 400ms);
  auto got = call("POST", "/v1/chat/completions", R"({"model":"gpt-4o","stream":true})");
  ASSERT_EQ(got.status, 200) << got.body;
  ASSERT_EQ(got.pieces.size(), 6u);
  // Only a lower bound is checked, since a loaded machine can make a piece late but not early.
  // With 100 ms of slack, event 5 may not arrive before 1900 ms.
  for (std::size_t i = 1; i < got.pieces.size(); ++i) {
    EXPECT_GE(got.pieces[i], std::chrono::milliseconds(400 * i - 100))
        << "event " << i << " came early";
  }
  // The closing event came through, so the stream was not cut off on the way.
  EXPECT_NE(got.body.find("data: [DONE]"), std::string::npos);
}

TEST_F(RouterTest, HangingProviderFailsOverAfterTheAttemptLimit) {
  // The upstream takes the request but does not answer, so only the 300 ms limit set below can end
  // the attempt.
  a_->hang();
  start_with({provider("a", *a_, 0), provider("b", *b_, 1)}, 300);
  auto got = chat();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(b_->requests().size(), 1u);
  // Running into the limit counts against the provider just as a refused connection does.
  EXPECT_EQ(router_->health().entry(health_key("a", "gpt-4o", "openai-chat"))->consecutiveFailures,
            1);
}

TEST_F(RouterTest, AgentLeavingAbortsTheUpstreamExchange) {
  a_->hang();
  start_with({provider("a", *a_, 0), provider("b", *b_, 1)});
  // The Agent leaves only once the request is upstream, however slow the machine.
  auto ctx = base::Context::with_cancel(base::Context::background());
  Got got;
  std::thread agent(
      [&] { got = call("POST", "/v1/chat/completions", R"({"model":"gpt-4o"})", {}, ctx); });
  // The result is kept and asserted only after the join. An ASSERT here would return while the
  // thread is still joinable, and destroying a joinable std::thread ends the whole process.
  const bool upstream = a_->server().wait_for_requests(1, 30s);
  ctx->cancel();
  agent.join();
  ASSERT_TRUE(upstream);
  // The cancelled call has no reply, so status is still 0. Reading got is sound only because the
  // thread that writes it has been joined.
  EXPECT_EQ(got.status, 0);
  // The handler ends promptly: a graceful close finds nothing in progress.
  auto closed = router_->Close(base::Context::with_timeout(base::Context::background(), 5s));
  EXPECT_TRUE(closed) << closed.error().message();
  // An Agent that leaves is not a failure of the provider: the request is not offered to the next
  // one, and the count checked below stays at 0.
  EXPECT_EQ(b_->requests().size(), 0u);
  EXPECT_EQ(router_->health().entry(health_key("a", "gpt-4o", "openai-chat"))->consecutiveFailures,
            0);
}

TEST_F(RouterTest, RedirectToAnotherHostCarriesNoCredential) {
  // A 307 keeps the method and the body, so the request is repeated as a POST at the second
  // upstream, which differs in port and is addressed by name.
  a_->server().route(
      "POST", "/v1/chat/completions",
      testing::Reply::redirect(
          307, "http://localhost:" + std::to_string(b_->port()) + "/v1/chat/completions"));
  auto pa = provider("a", *a_, 0);
  // The same header is configured with a fixed value and named as the place for the credential;
  // the credential wins, so the first upstream sees "sk-a" and not "extra".
  pa.headers = {{"X-Custom-Key", "extra"}};
  pa.authMode = "bearer";
  pa.authName = "X-Custom-Key";
  start_with({pa});
  auto got = chat();
  EXPECT_EQ(got.status, 200) << got.body;
  ASSERT_EQ(a_->requests().size(), 1u);
  EXPECT_EQ(a_->requests()[0].header("X-Custom-Key"), "sk-a");
  ASSERT_EQ(b_->requests().size(), 1u);
  // The header name is the provider's own choice, so dropping just the well-known Authorization on
  // a redirect would not be enough to keep the key from the other host.
  EXPECT_EQ(b_->requests()[0].header("X-Custom-Key"), std::nullopt);
  EXPECT_EQ(b_->requests()[0].header("Authorization"), std::nullopt);
}

TEST_F(RouterTest, FiveFailuresTripAndAProbeReadmits) {
  a_->fail_with(503);
  start_with({provider("a", *a_, 0), provider("b", *b_, 1)});
  // Each call fails on the first provider and is answered by the second, so the Agent sees 200
  // throughout while five failures build up in a row.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(chat().status, 200);
  EXPECT_EQ(a_->requests().size(), 5u);
  std::string key = health_key("a", "gpt-4o", "openai-chat");
  EXPECT_FALSE(router_->providerEligible(key));
  EXPECT_EQ(chat().status, 200);
  EXPECT_EQ(a_->requests().size(), 5u);  // skipped while tripped

  a_->serve();
  // The upstream is healthy again, but now_ has not moved, so no probe is sent and the provider
  // stays out.
  router_->recoverProviders();  // not yet due
  EXPECT_FALSE(router_->providerEligible(key));
  now_ += 5min;
  // Calls the probe pass directly instead of waiting for the background loop; with the clock 5
  // minutes on, the key is due.
  router_->recoverProviders();
  EXPECT_TRUE(router_->providerEligible(key));
  auto probe = a_->requests().back();
  EXPECT_EQ(probe.path, "/v1/chat/completions");
  // The probe is a real but tiny model call, limited to one token, sent to the same endpoint and
  // with the same credential as ordinary requests.
  EXPECT_EQ(
      probe.body,
      R"({"max_tokens":1,"messages":[{"content":"Hi","role":"user"}],"model":"gpt-4o","stream":false})");
  EXPECT_EQ(probe.header("Authorization"), "Bearer sk-a");
  chat();
  // Five failures, one probe and this chat make 7, which shows the readmitted provider is first
  // choice again.
  EXPECT_EQ(a_->requests().size(), 7u);
}

TEST_F(RouterTest, AllTrippedGives502) {
  a_->fail_with(500);
  start_with({provider("a", *a_, 0)});
  // With no other candidate, the upstream's own 500 is relayed each time. After the fifth the
  // provider is tripped, and the next call finds nobody to ask, so the router answers 502 itself.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(chat().status, 500);
  auto got = chat();
  EXPECT_EQ(got.status, 502);
  EXPECT_EQ(got.body, "all configured API providers are unavailable");
}

TEST_F(RouterTest, ReloadSwapsConfigAndKeepsHealthOfUnchangedProviders) {
  // The first provider fails so that the chat below tries both, which gives each of them a health
  // entry before the reload.
  a_->fail_with(503);
  start_with({provider("a", *a_, 0), provider("b", *b_, 1)});
  chat();
  std::string key_a = health_key("a", "gpt-4o", "openai-chat");
  std::string key_b = health_key("b", "gpt-4o", "openai-chat");
  ASSERT_TRUE(router_->health().entry(key_a));

  Config bad;
  bad.listenAddress = "10.0.0.5:1";
  EXPECT_EQ(router_->Reload(bad).error().message(), "local API proxy must bind to loopback");
  EXPECT_TRUE(router_->health().entry(key_a));

  Config next;
  next.providers = {provider("a", *a_, 0), provider("b", *b_, 1)};
  // A new key makes the second provider a different one as far as health goes: its entry is
  // dropped, while the untouched first provider keeps its own.
  next.providers[1].apiKey = "sk-rotated";
  ASSERT_TRUE(router_->Reload(next));
  // next left the address empty, so the current setting was carried over. It reads port 0 because
  // the config holds the address as configured, not the port that was bound.
  EXPECT_EQ(router_->config()->listenAddress, "127.0.0.1:0");
  EXPECT_TRUE(router_->health().entry(key_a));
  EXPECT_FALSE(router_->health().entry(key_b));
  chat();
  // The first provider still answers 503, so this chat reaches the second one, now with the new
  // key.
  EXPECT_EQ(b_->requests().back().header("Authorization"), "Bearer sk-rotated");
}

// A provider that leads back to the router (its own address under a name,
// found only once the name is resolved, or a loop through a second router)
// is refused at once instead of calling the router again and again.
TEST_F(RouterTest, RequestsThatWouldComeBackAreRefused) {
  const std::string loop_text =
      "the API provider's address leads back to this local API router; the request was not "
      "forwarded";
  // The router has to be running before a provider can point at it, because its port is unknown
  // until then. That is why the loop is set up through Reload.
  start_with({provider("a", *a_, 1)});
  const std::string port = url_.substr(url_.rfind(':') + 1);
  auto self = provider("self", *a_, 0);
  self.baseUrl = "http://localhost:" + port + "/v1";

  Config next;
  next.providers = {self, provider("a", *a_, 1)};
  ASSERT_TRUE(router_->Reload(next));
  auto got = chat();
  EXPECT_EQ(got.status, 200) << got.body;  // the next provider answers
  EXPECT_EQ(a_->request_count(), 1u);

  // With nobody left to fail over to, the Agent gets the refusal itself: status 421 and the
  // reason.
  next.providers = {self};
  ASSERT_TRUE(router_->Reload(next));
  got = chat();
  EXPECT_EQ(got.status, 421);
  EXPECT_EQ(got.body, loop_text);

  // Two routers that point at each other.
  Config other;
  // The second router starts without providers and is given one afterwards, since each router
  // needs the other's address. A request then goes from the first to the second and back to the
  // first, which recognises it.
  other.listenAddress = "127.0.0.1:0";
  auto r2 = Runtime::New(nullptr, other, {});
  ASSERT_TRUE(r2) << r2.error().message();
  auto addr2 = (*r2)->Start(base::Context::background());
  ASSERT_TRUE(addr2) << addr2.error().message();
  // The fake upstream only fills in the helper's argument; its address is replaced on the next
  // line, so it must not see any of these requests.
  auto to_first = provider("first", *a_, 0);
  to_first.baseUrl = url_ + "/v1";
  other.providers = {to_first};
  ASSERT_TRUE((*r2)->Reload(other));
  auto to_second = provider("second", *a_, 0);
  to_second.baseUrl = *addr2 + "/v1";
  next.providers = {to_second};
  ASSERT_TRUE(router_->Reload(next));
  // The refusal is this router's own: relayed at once every time, no
  // provider blamed (five blamed would trip it into 502s), no hop mark
  // shown to the Agent.
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    got = chat();
    EXPECT_EQ(got.status, 421);
    EXPECT_EQ(got.body, loop_text);
    EXPECT_EQ(got.header("X-Tavrin-Router-Hop"), std::nullopt);
  }
  EXPECT_EQ(router_->health().entry(health_key("second", "gpt-4o", "openai-chat"))->consecutiveFailures,
            0);
  // Still the single request from the very first chat, so no round of the loop reached the real
  // upstream.
  EXPECT_EQ(a_->request_count(), 1u);
  (void)(*r2)->Close(base::Context::with_timeout(base::Context::background(), 2s));
}

// The hop mark goes only to upstreams on this machine, after the marks the
// request came with; an upstream elsewhere (here behind a proxy, as the
// environment names one) sees neither, so no two relays can link a user's
// requests by it.
TEST_F(RouterTest, HopMarkStaysOnThisMachine) {
  // A name that is not expected to resolve; the provider is reached only through the proxy set
  // below, and the second fake plays that proxy.
  auto remote = provider("remote", *b_, 0);
  remote.baseUrl = "http://api.example.test/v1";
  auto by_name = provider("by-name", *a_, 1);
  by_name.baseUrl = "http://localhost:" + std::to_string(a_->port()) + "/v1";
  // Priorities 0, 1 and 2 fix the order: the remote provider first, then this machine under a
  // name, then this machine by its plain address as a last resort.
  start_with({remote, by_name, provider("a", *a_, 2)});
  testing::ScopedEnv env;
  env.set("HTTP_PROXY", b_->url()).unset("NO_PROXY").unset("no_proxy");

  const httpclient::HeaderList marked = {{"Content-Type", "application/json"},
                                         {"X-Tavrin-Router-Hop", "earlier-router"}};
  b_->fail_with(503);  // the remote one fails over to the local ones
  EXPECT_EQ(call("POST", "/v1/chat/completions", R"({"model":"gpt-4o"})", marked).status, 200);
  ASSERT_EQ(b_->requests().size(), 1u);
  // A proxied request carries the full URL as its target, which confirms that this one went
  // through the proxy and not straight to a host.
  EXPECT_TRUE(b_->requests()[0].target.starts_with("http://api.example.test/"))
      << b_->requests()[0].target;
  EXPECT_EQ(b_->requests()[0].header("X-Tavrin-Router-Hop"), std::nullopt);
  // The provider addressed as localhost answered, so the third was not needed. The proxy's log
  // holds just one request, so the local upstream was called directly in spite of HTTP_PROXY.
  ASSERT_EQ(a_->requests().size(), 1u);
  auto hop = a_->requests()[0].header("X-Tavrin-Router-Hop");
  ASSERT_TRUE(hop);
  EXPECT_TRUE(hop->starts_with("earlier-router, ")) << *hop;
  // The router's own mark is 32 characters and follows the mark that was already there.
  EXPECT_EQ(hop->size(), std::string("earlier-router, ").size() + 32) << *hop;

  // Without a mark of its own the request carries just the router's.
  b_->serve();
  Config only_local;
  only_local.providers = {provider("a", *a_, 0)};
  ASSERT_TRUE(router_->Reload(only_local));
  EXPECT_EQ(chat().status, 200);
  // "earlier-router, " is 16 characters long, so substr(16) leaves the router's own mark. Finding
  // it again after a Reload shows that the mark belongs to the router and not to one
  // configuration.
  EXPECT_EQ(a_->requests().back().header("X-Tavrin-Router-Hop"), hop->substr(16));
}

}  // namespace
}  // namespace tavrin::apiproxy
