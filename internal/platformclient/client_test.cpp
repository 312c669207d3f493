// The platform client against the fake platform API on loopback: address
// rules, paths and headers as sent, error texts, redirects.

#include "internal/platformclient/client.h"

#include <gtest/gtest.h>

#include "testing/fake_platform_api.h"
#include "testing/scoped_env.h"
#include "testing/temp_home.h"

namespace tavrin::platformclient {
namespace {

using namespace std::chrono_literals;
using base::Context;
using testing::FakePlatformApi;
using testing::Reply;

// Root context for calls that need no deadline of their own. CancelledContextEndsTheCall derives
// its 200 ms timeout from it.
base::ContextPtr bg() { return Context::background(); }

// GoogleTest builds a new fixture object for each TEST_F, so the fake starts with no recorded
// requests. The exact request counts checked in the tests depend on that.
class ClientTest : public ::testing::Test {
 protected:
  // The proxy variables are cleared before a client exists, since a proxy would take the loopback
  // requests away from the fake. The ASSERT lines make a failed start skip the test body, which
  // would otherwise use a null fake_.
  void SetUp() override {
    // The fake is plain HTTP on loopback; no proxy from the environment.
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) env_.unset(v);
    // This is the account token the tests hand to SetBearerToken. A call that needs an account and
    // sends no token is answered "unauthorized", as AccountAndUserHeadersOnlyWhenSet shows.
    auto api = FakePlatformApi::start({"account-token"});
    ASSERT_TRUE(api.has_value()) << api.error().message();
    fake_ = std::move(*api);
    ASSERT_TRUE(fake_->load("platform").has_value());
  }

  // Builds a new Client on each call, with the suffix appended to the fake's address as a path
  // prefix. No token is set here, so a test that needs one keeps the returned object and calls
  // SetBearerToken on it.
  Client client(const std::string& suffix = "") {
    auto c = Client::New(fake_->base_url() + suffix);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    return std::move(*c);
  }

  // Declared before fake_, so it is destroyed after it: members go in reverse order, and the fake
  // is gone before the environment guard ends.
  testing::ScopedEnv env_;
  std::unique_ptr<FakePlatformApi> fake_;
};

TEST(ClientNew, AddressRules) {
  struct Case {
    const char* name;
    const char* address;
    const char* error;  // nullptr: accepted
    const char* base;
  };
  // The two error texts separate the causes. A well-formed address with the wrong scheme for its
  // host gives kMustUseHttps; user information, a query, a fragment or a missing host gives
  // kInvalidUrl, even under https.
  const Case cases[] = {
      {"https with prefix", " https://api.example.com/pre/// ", nullptr,
       "https://api.example.com/pre"},
      {"http on 127.0.0.1 with port", "http://127.0.0.1:8080", nullptr, "http://127.0.0.1:8080"},
      {"http on LOCALHOST", "http://LOCALHOST:9/x/", nullptr, "http://LOCALHOST:9/x"},
      {"http on ::1", "http://[::1]:9", nullptr, "http://[::1]:9"},
      {"http on IPv4-mapped loopback", "http://[::ffff:127.0.0.1]:9", nullptr,
       "http://[::ffff:127.0.0.1]:9"},
      {"http on a private address", "http://192.168.1.10", kMustUseHttps, ""},
      {"http on a name", "http://example.invalid", kMustUseHttps, ""},
      {"another scheme", "ftp://example.com", kMustUseHttps, ""},
      {"user information", "https://u:p@example.com", kInvalidUrl, ""},
      {"query", "https://example.com/?x=1", kInvalidUrl, ""},
      {"fragment", "https://example.com/#top", kInvalidUrl, ""},
      {"no host", "example.invalid", kInvalidUrl, ""},
      {"blank", "  ", kInvalidUrl, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Client::New(c.address);
    if (c.error) {
      // A failed ASSERT returns from the whole test, so the rows after it are not run. The trace
      // set above names the row that failed.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->base(), c.base);
    }
  }
}

TEST_F(ClientTest, CatalogKeepsThePrefixAndSendsNoToken) {
  Client c = client("/pre/");
  // With a token set, the missing Authorization header checked below shows that the catalog call
  // leaves it out, not that there was none to send.
  c.SetBearerToken("  account-token  ");
  // The spaces around the platform are dropped before the query is built, hence
  // "platform=macos-x86_64" below.
  auto catalog = c.ListAgentCatalog(bg(), " macos-x86_64 ");
  ASSERT_TRUE(catalog.has_value()) << catalog.error().message();
  ASSERT_EQ(catalog->size(), 1u);
  EXPECT_EQ((*catalog)[0].agentId, FakePlatformApi::kSampleAgent);
  // The base "/pre/" has lost its trailing slash by now, so joining it with the API path gives one
  // slash and not two.
  auto reqs = fake_->requests_to("/pre/v1/agents/catalog");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "platform=macos-x86_64");
  EXPECT_FALSE(reqs[0].header("Authorization").has_value());
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
}

// The HTTP exchange succeeds here; the refusal comes from checking the decoded entries against the
// platform asked for. One entry that lists just "windows" fails the whole call, so the caller gets
// no partial list.
TEST_F(ClientTest, UntrustedCatalogIsRejected) {
  fake_->set_catalog({{{"agentId", "a"}, {"supportedPlatforms", {"windows"}}}});
  auto got = client().ListAgentCatalog(bg(), "macos-x86_64");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "reject untrusted Agent catalog: Agent \"a\" does not support platform "
            "\"macos-x86_64\"");
}

// Path and query use different escapes. In the path a space becomes %20 and the slash %2F, so "a
// b/c" stays one segment; in the query a space becomes "+" and "p&q" becomes "p%26q", which keeps
// the ampersand from starting a new parameter.
TEST_F(ClientTest, OfferingsQueryIsEscapedAndSorted) {
  auto got = client().ListOfferings(bg(), "sample-agent", "install", "macos-x86_64");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].offeringId, "sample-agent-install");
  EXPECT_EQ((*got)[0].retryWindowSeconds, 600);

  (void)client().ListOfferings(bg(), "a b/c", "up grade", "p&q");
  auto reqs = fake_->requests_to("/v1/agents/a%20b%2Fc/offerings");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "operation=up+grade&platform=p%26q");
}

TEST_F(ClientTest, ErrorAnswers) {
  // The page is 8 + 2100 + 7 = 2115 bytes, which is longer than the 2003 that compact_body leaves.
  // Its one line break sits near the start, inside the part that is kept, so the newline check
  // below really tests the compaction.
  std::string page = "<html>\r\n" + std::string(2100, 'x') + "</html>";
  fake_->on("GET", "/v1/agents/catalog",
            Reply::json(404, R"({"error":{"code":"not_found","message":"no such platform"}})"));
  fake_->on("GET", "/v1/agents/a/offerings", Reply::text(502, page, "text/html"));
  // Valid JSON, but "error" holds a string where the platform's error object with code and message
  // belongs. It is reported as invalid_response, like the HTML page.
  fake_->on("GET", "/v1/agents/b/offerings", Reply::json(500, R"({"error":"boom"})"));

  auto notfound = client().ListAgentCatalog(bg(), "macos-x86_64");
  ASSERT_FALSE(notfound.has_value());
  EXPECT_EQ(notfound.error().message(),
            "platform API not_found: no such platform (HTTP 404) (response: "
            R"({"error":{"code":"not_found","message":"no such platform"}}))");

  auto html = client().ListOfferings(bg(), "a", "install", "macos-x86_64");
  ASSERT_FALSE(html.has_value());
  std::string want_body = compact_body(page);
  EXPECT_EQ(want_body.size(), 2003u);
  EXPECT_EQ(want_body.find('\n'), std::string::npos);
  EXPECT_EQ(html.error().message(),
            "platform API invalid_response: platform API returned a non-JSON error response "
            "(HTTP 502) (response: " +
                want_body + ")");

  auto plain = client().ListOfferings(bg(), "b", "install", "macos-x86_64");
  ASSERT_FALSE(plain.has_value());
  EXPECT_TRUE(plain.error().message().starts_with("platform API invalid_response: "));

  // With no code, message or body to show, the text falls back to the status alone.
  APIError bare{503, "", "", ""};
  EXPECT_EQ(bare.text(), "platform API returned HTTP 503");
}

// A 204 without a body and a 200 holding just white space both give an empty list and no decode
// error. A body that is present but has the wrong shape, such as an object where the list belongs,
// still fails.
TEST_F(ClientTest, EmptyAnswersDecodeNothing) {
  fake_->on("GET", "/v1/agents/a/offerings", Reply::text(204, ""));
  fake_->on("GET", "/v1/agents/b/offerings", Reply::json(200, " \n"));
  for (const char* agent : {"a", "b"}) {
    SCOPED_TRACE(agent);
    auto got = client().ListOfferings(bg(), agent, "install", "macos-x86_64");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_TRUE(got->empty());
  }
  fake_->on("GET", "/v1/agents/c/offerings", Reply::json(200, R"({"offerings":{}})"));
  auto bad = client().ListOfferings(bg(), "c", "install", "macos-x86_64");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "decode platform API response: json: cannot unmarshal object into Go struct field "
            "answer.offerings of type []platformclient.Offering");
}

TEST_F(ClientTest, AccountAndUserHeadersOnlyWhenSet) {
  Client c = client();
  // The empty user id and the unset token each leave their header out, rather than sending it with
  // an empty value. The request still goes out, and the refusal comes from the fake.
  auto none = c.CreateGrant(bg(), "", "device-1", "offer-1", "key-1");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().message().starts_with("platform API unauthorized:"));

  c.SetBearerToken("account-token");
  auto grant = c.CreateGrant(bg(), "user-1", "device-1", "offer-1", "key-1");
  ASSERT_TRUE(grant.has_value()) << grant.error().message();
  EXPECT_EQ(grant->grantId, "grant-1");

  auto reqs = fake_->requests_to("/v1/install-grants");
  // The refused request is recorded too, so index 0 is the call without a token and index 1 the
  // one with it.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].header("Authorization").has_value());
  EXPECT_FALSE(reqs[0].header("X-Tavrin-User-ID").has_value());
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer account-token");
  EXPECT_EQ(reqs[1].header("X-Tavrin-User-ID"), "user-1");
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
  // The user id travels in its header and is absent from the body. The comparison is by text, so
  // the order of the keys counts as well.
  EXPECT_EQ(reqs[1].body,
            R"({"deviceId":"device-1","offeringId":"offer-1","idempotencyKey":"key-1"})");
}

TEST_F(ClientTest, InstallSessionCalls) {
  Client c = client();
  c.SetBearerToken("account-token");
  // The body is sent with the id's spaces intact, while the id handed back has none, so callers
  // should go on with the returned value. The empty last argument is written as null, not [].
  auto device = c.RegisterDeviceResolved(bg(), " device-1 ", "macos-x86_64", "amd64", {});
  ASSERT_TRUE(device.has_value()) << device.error().message();
  EXPECT_EQ(*device, "device-1");
  EXPECT_EQ(fake_->requests_to("/v1/devices/register").at(0).body,
            R"({"deviceId":" device-1 ","platform":"macos-x86_64","architecture":"amd64",)"
            R"("fingerprintHashes":null})");

  auto session = c.RedeemGrant(bg(), "user-1", "device-1", "grant-1");
  ASSERT_TRUE(session.has_value()) << session.error().message();
  EXPECT_EQ(session->credential, "session-credential");

  // Session calls carry the session's credential, never the account token.
  ASSERT_TRUE(c.Heartbeat(bg(), *session).has_value());
  auto hb = fake_->requests_to("/v1/install-sessions/session-1/heartbeat");
  ASSERT_EQ(hb.size(), 1u);
  EXPECT_EQ(hb[0].header("Authorization"), "Bearer session-credential");
  EXPECT_EQ(hb[0].body, "{}");

  // A changed copy, so that *session keeps its working credential for the Finish call further
  // down.
  Session stale = *session;
  stale.credential = "old";
  auto refused = c.Heartbeat(bg(), stale);
  ASSERT_FALSE(refused.has_value());
  // When the platform itself answered with a failure, the error also carries that answer, and a
  // caller can test the status code instead of the text.
  ASSERT_TRUE(refused.error().api.has_value());
  EXPECT_EQ(refused.error().api->StatusCode, 401);

  // The state becomes the last part of the request path, so an unknown one is refused before
  // anything is sent; the empty list of requests ending in "/done" shows it.
  auto bad_state = c.Finish(bg(), "done", "0", *session);
  ASSERT_FALSE(bad_state.has_value());
  EXPECT_EQ(bad_state.error().message(), "unsupported session finish state \"done\"");
  EXPECT_TRUE(fake_->requests_ending("/done").empty());
  ASSERT_TRUE(c.Finish(bg(), "complete", "ok", *session).has_value());

  AgentStateReport report;
  // A single space counts as blank. The report is refused locally and no request reaches the fake.
  report.deviceId = " ";
  report.agentId = "a";
  auto blank = c.RecordAgentState(bg(), report);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "agent state requires deviceId and agentId");
  EXPECT_TRUE(fake_->requests_to("/v1/account/agents/state").empty());
}

// Each answer here is well-formed JSON and decodes without error, because missing keys leave
// members at their defaults. The client must therefore check the needed values itself after
// decoding.
TEST_F(ClientTest, IncompleteAnswersAreRefused) {
  Client c = client();
  c.SetBearerToken("account-token");
  fake_->on("POST", "/v1/install-grants", Reply::json(200, R"({"grantId":""})"));
  EXPECT_EQ(c.CreateGrant(bg(), "u", "d", "o", "k").error().message(),
            "platform API returned an empty grant");
  fake_->set_session({{"sessionId", "s"}, {"credential", "c"}});
  EXPECT_EQ(c.RedeemGrant(bg(), "u", "d", "g").error().message(),
            "platform API returned an incomplete install session");
  fake_->set_runtime_config("a", {{"agentId", "a"}}, "");
  std::string etag;
  EXPECT_EQ(c.FetchRuntimeConfig(bg(), "a", {}, "", &etag).error().message(),
            "platform API returned an incomplete runtime config");
}

TEST_F(ClientTest, RuntimeConfigQueryAndEntityTag) {
  Client c = client();
  c.SetBearerToken("account-token");
  Client::RuntimeConfigQuery q;
  q.platform = "macos-x86_64";
  q.arch = "amd64";
  q.versions.NodeVersion = "v20.1.0";
  // The values are platform, group and model in that order. The empty group, like the unset
  // NPMVersion, adds no parameter to the query, and "m 1" is sent as "m+1".
  q.target = RuntimeConfigTarget{"p1", "", "m 1"};
  std::string etag;
  auto got = c.FetchRuntimeConfig(bg(), "sample-agent", q, "", &etag);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(etag, "\"rev-1\"");
  EXPECT_EQ(got->workflows.size(), 3u);

  // Sending the known tag back turns an unchanged configuration into an error of kind
  // kNotModified, so callers must test for that kind before treating the result as a failure. The
  // tag is still filled in.
  auto again = c.FetchRuntimeConfig(bg(), "sample-agent", q, "\"rev-1\"", &etag);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is(base::ErrorKind::kNotModified));
  EXPECT_EQ(etag, "\"rev-1\"");

  auto reqs = fake_->requests_to("/v1/agents/sample-agent/runtime-config");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].query,
            "apiPlatformId=p1&arch=amd64&modelId=m+1&nodeVersion=v20.1.0&platform=macos-x86_64");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer account-token");
  EXPECT_FALSE(reqs[0].header("If-None-Match").has_value());
  EXPECT_EQ(reqs[1].header("If-None-Match"), "\"rev-1\"");
}

// The second server listens on another port and so is another origin. Status 307 keeps the method
// and body, so the POST itself arrives there, but without the account token and the user id.
TEST_F(ClientTest, RedirectsKeepCredentialsOnTheirOrigin) {
  auto other = testing::HttpServer::start();
  ASSERT_TRUE(other.has_value());
  (*other)->route(
      "", "/v1/install-grants",
      Reply::json(200, R"({"grantId":"elsewhere","expiresAt":"2030-01-01T00:00:00Z"})"));
  fake_->on("POST", "/v1/install-grants",
            Reply::redirect(307, (*other)->url("/v1/install-grants")));
  Client c = client();
  c.SetBearerToken("account-token");
  auto grant = c.CreateGrant(bg(), "user-1", "d", "o", "k");
  ASSERT_TRUE(grant.has_value()) << grant.error().message();
  EXPECT_EQ(grant->grantId, "elsewhere");
  auto seen = (*other)->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].header("Authorization").has_value());
  EXPECT_FALSE(seen[0].header("X-Tavrin-User-ID").has_value());

  // Plain HTTP off loopback is never followed.
  fake_->on("GET", "/v1/agents/catalog", Reply::redirect(302, "http://10.1.2.3/v1/agents/catalog"));
  // Redirect targets follow the same address rule as Client::New. The error names the scheme and
  // host of the target and leaves its path out.
  auto refused = c.ListAgentCatalog(bg(), "macos-x86_64");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "redirect to http://10.1.2.3: platform API URL must use HTTPS");
}

TEST_F(ClientTest, CancelledContextEndsTheCall) {
  ASSERT_TRUE(fake_->load("hang").has_value());
  // The fake's "hang" setup gives no answer in time, so the call can end just through this
  // deadline, and the error kind must say so.
  auto ctx = Context::with_timeout(bg(), 200ms);
  auto got = client().ListAgentCatalog(ctx, "macos-x86_64");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(base::ErrorKind::kDeadline)) << got.error().message();
}

// The path escape leaves $&+:=@~ as they are but encodes the slash, question mark, semicolon and
// comma. The query escape works on UTF-8 bytes, so é becomes %C3%A9. encode_query sorts by key:
// platform is given first here, yet operation comes out first.
TEST(ClientEscape, GoRules) {
  EXPECT_EQ(escape_path_segment("a b/c?d;e,f$&+:=@~"), "a%20b%2Fc%3Fd%3Be%2Cf$&+:=@~");
  EXPECT_EQ(escape_query("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(encode_query({{"platform", "p"}, {"operation", "o"}}), "operation=o&platform=p");
}

}  // namespace
}  // namespace tavrin::platformclient
