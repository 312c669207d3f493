// `tavrin-agent check-api` against loopback servers: any HTTP status is a
// reached endpoint, a missing answer is a result with an error type, and
// only an unusable request fails the run. Runs in its own network
// namespace, so no name resolves and nothing leaves the machine.

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "testing/agent_run.h"
#include "testing/http_server.h"
#include "testing/test_ca.h"
#include "testing/temp_home.h"

namespace {

namespace fs = std::filesystem;
namespace json = tavrin::base::json;
using namespace std::chrono_literals;
using tavrin::base::RunOutput;
using tavrin::base::SpawnOptions;
using tavrin::testing::HttpServer;
using tavrin::testing::Reply;

// Each test gets a loopback server and a temporary home of its own. A test registers routes on the
// server, hands a JSON request to the process as its input, then checks what was printed and,
// where it matters, what the server logged. result() is for runs that must succeed; tests that
// need the exit code or the exact text call run() directly.
class CheckApi : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = HttpServer::start();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test dereferences an
    // empty server_.
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s);
  }

  RunOutput run(const std::string& input, std::vector<std::pair<std::string, std::string>> env = {},
                std::vector<std::string> args = {}) {
    // The subcommand has to precede its flags, so it goes in front: {"--timeout", "1"} becomes
    // check-api --timeout 1.
    args.insert(args.begin(), "check-api");
    SpawnOptions opts = tavrin::testing::agent_command(args, home_);
    // Proxy and CA settings of the calling environment would change the results, so they are
    // removed. A variable passed in env still reaches the process even when it is in this list;
    // the proxy and CA tests depend on that.
    opts.unset_env = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",  "https_proxy",
                      "NO_PROXY",   "no_proxy",   "SSL_CERT_FILE"};
    for (auto& e : env) opts.set_env.push_back(std::move(e));
    return tavrin::testing::run_to_end(std::move(opts), input);
  }

  // A run that printed a result: exit 0, one line, keys in order.
  json::Value result(const std::string& input,
                     std::vector<std::pair<std::string, std::string>> env = {}) {
    RunOutput r = run(input, std::move(env));
    // These checks are EXPECT because ASSERT returns without a value and cannot be used in a
    // function that returns one. Output that does not decode is recorded as a failure and yields a
    // null value.
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("}\n")) << r.out;
    auto v = json::decode_all(r.out);
    EXPECT_TRUE(v.has_value()) << r.out;
    return v.value_or(json::Value());
  }

  std::string request(const std::string& url, const std::string& extra = "") {
    return R"({"url":")" + url + "\"" + extra + "}";
  }

  tavrin::testing::TempHome home_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(CheckApi, AnyStatusIsReachedAndPrintedInKeyOrder) {
  server_->route("", "/v1/models", Reply::text(404, "nope"));
  server_->route("", "/auth", Reply::json(401, R"({"error":"no key"})"));
  RunOutput r = run(request(server_->url("/v1/models")));
  ASSERT_EQ(r.status.code, 0) << r.err;
  auto v = json::decode_all(r.out);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(r.out, R"({"host":"127.0.0.1","latencyMs":)" +
                       std::to_string((*v)["latencyMs"].get<long>()) + R"(,"status":404})" + "\n");
  EXPECT_GE((*v)["latencyMs"].get<long>(), 0);

  json::Value unauthorized = result(request(server_->url("/auth")));
  EXPECT_EQ(unauthorized["status"], 401);
  EXPECT_FALSE(unauthorized.contains("errorType"));
}

TEST_F(CheckApi, SendsMethodHeadersAndBodyAsAsked) {
  server_->route("", "/chat", Reply::json(200, "{}"));
  json::Value v = result(request(
      server_->url("/chat"),
      R"(,"method":" post ","body":"{\"q\":1}","headers":{"content-type":"text/plain","Content-Type":"application/json","x-api-key":"k","":"dropped"})"));
  EXPECT_EQ(v["status"], 200);
  auto log = server_->requests();
  ASSERT_EQ(log.size(), 1u);
  // The blanks around the method are trimmed but its case is kept.
  EXPECT_EQ(log[0].method, "post");
  EXPECT_EQ(log[0].body, R"({"q":1})");
  // The two spellings of the content type must collapse into one header; which value wins is not
  // checked.
  EXPECT_EQ(log[0].header_values("Content-Type").size(), 1u);
  EXPECT_EQ(log[0].header("X-Api-Key"), "k");

  result(request(server_->url("/chat")));
  EXPECT_EQ(server_->requests().back().method, "GET");
}

TEST_F(CheckApi, RedirectsAreFollowedAndTheLastStatusReported) {
  server_->route("", "/old", Reply::redirect(301, "/new"));
  server_->route("", "/new", Reply::text(204, ""));
  // This route points at itself, so the run ends only when the client gives up. That counts as no
  // answer: status 0, not the last 302.
  server_->route("", "/loop", Reply::redirect(302, "/loop"));
  EXPECT_EQ(result(request(server_->url("/old")))["status"], 204);
  json::Value loop = result(request(server_->url("/loop")));
  EXPECT_EQ(loop["errorType"], "network_error");
  EXPECT_EQ(loop["status"], 0);
}

TEST_F(CheckApi, NoAnswerIsAResultNotAFailure) {
  server_->route("", "/hang", Reply::hanging());
  Reply big = Reply::text(200, std::string(1 << 20, 'x'));
  server_->route("", "/big", big);
  Reply stalled = Reply::text(200, "");
  // The chunks hold 8 bytes of the promised 100, and the second comes 10 s later, so a client that
  // waited for the whole body would overrun its limit.
  stalled.headers.emplace_back("Content-Length", "100");
  stalled.chunks = {{"part"}, {"rest", 10s}};
  server_->route("", "/stalled", stalled);

  json::Value hang = result(request(server_->url("/hang"), R"(,"timeoutMs":250)"));
  EXPECT_EQ(hang["errorType"], "timeout");
  EXPECT_EQ(hang["host"], "127.0.0.1");
  EXPECT_EQ(hang["status"], 0);

  json::Value unresolved = result(request("https://api.does-not-resolve.invalid/v1"));
  EXPECT_EQ(unresolved["errorType"], "network_error");
  EXPECT_EQ(unresolved["host"], "api.does-not-resolve.invalid");
  EXPECT_EQ(unresolved["status"], 0);

  // The host is printed without the brackets and the port.
  json::Value v6 = result(request("http://[::1]:1/"));
  EXPECT_EQ(v6["host"], "::1");
  EXPECT_EQ(v6["errorType"], "network_error");

  // Once the headers are in, the body no longer matters.
  EXPECT_EQ(result(request(server_->url("/big")))["status"], 200);
  // The limit is far below the stalled body's 10 s and far above a loaded
  // machine's time to the headers.
  json::Value slow_body = result(request(server_->url("/stalled"), R"(,"timeoutMs":3000)"));
  EXPECT_EQ(slow_body["status"], 200);
  EXPECT_FALSE(slow_body.contains("errorType"));
}

TEST_F(CheckApi, UnusableRequestsFailWithTheirTexts) {
  struct Case {
    const char* name;
    std::string input;
    std::string message;
  };
  // From the bad method on, the URL itself is acceptable, so the message can only come from the
  // method or the proxy.
  const Case cases[] = {
      {"no document", "", "decode API check: EOF"},
      {"not json", "{nope",
       "decode API check: invalid character 'n' looking for beginning of object key string"},
      {"ftp", request("ftp://h"), "invalid API check URL"},
      {"no host", request("http://"), "invalid API check URL"},
      {"empty authority", request("http:///v1"), "invalid API check URL"},
      {"no scheme", request("example.com/v1"), "invalid API check URL"},
      {"bad method", request("http://127.0.0.1:1/", R"(,"method":"GE T")"),
       "create API check request: net/http: invalid method \"GE T\""},
      {"https proxy", request("http://127.0.0.1:1/", R"(,"proxyUrl":"https://p:1")"),
       "invalid API check proxy"},
      {"websocket proxy", request("http://127.0.0.1:1/", R"(,"proxyUrl":"ws://p:1")"),
       "invalid API check proxy"},
      {"proxy without host", request("http://127.0.0.1:1/", R"(,"proxyUrl":"http://")"),
       "invalid API check proxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOutput r = run(c.input);
    EXPECT_EQ(r.status.code, 1);
    // The whole error text is compared, so any additional output fails the case.
    EXPECT_EQ(r.err, c.message + "\n");
    EXPECT_EQ(r.out, "");
  }
  // A bad flag exits with 2, unlike the 1 of an unusable request, and does so before the server is
  // contacted.
  EXPECT_EQ(run(request(server_->url("/")), {}, {"--timeout", "1"}).status.code, 2);
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(CheckApi, ProxiesFromTheRequestOrTheEnvironment) {
  auto proxy = HttpServer::start();
  ASSERT_TRUE(proxy.has_value());
  (*proxy)->route("", "*", Reply::text(407, "proxy says no"));
  // Names under .invalid never resolve, so a 407 here proves that the request went through the
  // proxy.
  const std::string remote = "http://api.remote.invalid/v1/models";

  json::Value given = result(request(remote, R"(,"proxyUrl":")" + (*proxy)->url("") + "\""));
  EXPECT_EQ(given["status"], 407);
  EXPECT_EQ(given["host"], "api.remote.invalid");
  ASSERT_EQ((*proxy)->requests().size(), 1u);
  // A proxy receives the absolute URL as its request target, while the printed host stays that of
  // the API.
  EXPECT_EQ((*proxy)->requests()[0].target, remote);

  json::Value from_env = result(request(remote), {{"HTTP_PROXY", (*proxy)->url("")}});
  EXPECT_EQ(from_env["status"], 407);
  EXPECT_EQ((*proxy)->requests().size(), 2u);

  // Loopback never goes through an environment proxy.
  server_->route("", "/local", Reply::text(200, "ok"));
  // The count stays at 2, one request from each run above, which shows that this one bypassed the
  // proxy.
  json::Value local = result(request(server_->url("/local")), {{"http_proxy", (*proxy)->url("")}});
  EXPECT_EQ(local["status"], 200);
  EXPECT_EQ((*proxy)->requests().size(), 2u);
}

TEST_F(CheckApi, HttpsIsVerifiedAgainstTheConfiguredCa) {
  auto dir = fs::path(home_.root()) / "ca";
  fs::create_directories(dir);
  auto ca = tavrin::testing::TestCa::create(dir.string());
  ASSERT_TRUE(ca.has_value()) << ca.error().message();
  auto tls = HttpServer::start({true, ca->cert_file, ca->key_file});
  ASSERT_TRUE(tls.has_value());
  (*tls)->route("", "/v1", Reply::text(200, "secure"));

  // run() removes SSL_CERT_FILE, so the new CA is unknown here and the handshake failure is
  // reported as a network error. The next run differs only in naming the CA file.
  json::Value untrusted = result(request((*tls)->url("/v1")));
  EXPECT_EQ(untrusted["errorType"], "network_error");
  json::Value trusted = result(request((*tls)->url("/v1")), {{"SSL_CERT_FILE", ca->ca_file}});
  EXPECT_EQ(trusted["status"], 200);
}

}  // namespace
