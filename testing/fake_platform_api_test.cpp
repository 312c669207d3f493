// The fake platform API: routes by scenario, account calls that want the
// bearer token, and the request log.

#include "testing/fake_platform_api.h"

#include <gtest/gtest.h>

#include "internal/httpclient/client.h"

namespace tavrin::testing {
namespace {

// Sends a GET straight to the local server, bypassing proxies; an empty `auth` leaves the
// Authorization header out. A transport failure is recorded but not fatal, and the caller gets a
// default Response.
httpclient::Response get(const std::string& url, const std::string& auth = "") {
  httpclient::Request req;
  req.url = url;
  req.proxy = httpclient::ProxyMode::kNone;
  req.timeout = std::chrono::seconds(10);
  if (!auth.empty()) req.headers = {{"Authorization", auth}};
  auto resp = httpclient::perform(req);
  EXPECT_TRUE(resp.has_value()) << resp.error().message();
  return resp.value_or(httpclient::Response{});
}

TEST(FakePlatformApi, RoutesScenariosAndAccountCalls) {
  // The braces initialise Options in member order, so "tok-1" is the token.
  auto api = FakePlatformApi::start({"tok-1"});
  ASSERT_TRUE(api.has_value()) << api.error().message();
  FakePlatformApi& fake = **api;
  fake.on("GET", "/v1/agents/catalog", Reply::json(200, R"({"agents":[]})"));
  fake.on("GET", "/v1/account", Reply::json(200, R"({"id":"a"})"), /*account_call=*/true);

  EXPECT_EQ(get(fake.base_url() + "/v1/agents/catalog?platform=x").body, R"({"agents":[]})");
  EXPECT_EQ(get(fake.base_url() + "/v1/account").status, 401);
  EXPECT_EQ(get(fake.base_url() + "/v1/account", "Bearer tok-1").status, 200);
  // No route matches this path, since no scenario has been loaded yet.
  EXPECT_EQ(get(fake.base_url() + "/v1/elsewhere").status, 404);

  auto catalog = fake.requests_to("/v1/agents/catalog");
  ASSERT_EQ(catalog.size(), 1u);
  EXPECT_EQ(catalog[0].query, "platform=x");
  // The log also holds the calls answered 401 and 404, so all four requests above count.
  EXPECT_EQ(fake.requests().size(), 4u);

  // The name stays defined for the rest of the process, so other tests in the same binary can load
  // it too.
  FakePlatformApi::define_scenario("empty-catalog", [](FakePlatformApi& a) {
    a.on("GET", "/v1/agents/catalog", Reply::json(200, R"({"agents":null})"));
  });
  ASSERT_TRUE(fake.load("empty-catalog").has_value());
  // The scenario's route replaces the answer set by on() for the same path, because it was added
  // later.
  EXPECT_EQ(get(fake.base_url() + "/v1/agents/catalog").body, R"({"agents":null})");

  ASSERT_TRUE(fake.load("down").has_value());
  // Order beats precision: the catch-all route of "down" wins over the exact catalog routes added
  // before it.
  EXPECT_EQ(get(fake.base_url() + "/v1/agents/catalog").status, 503);
  EXPECT_EQ(fake.load("no-such").error().message(),
            "fake platform api: unknown scenario \"no-such\"");
}

// The interface's account routes of the "platform" scenario, and headers
// the server adds to every reply.
TEST(FakePlatformApi, InterfaceAccountRoutesAndReplyHeaders) {
  FakePlatformApi::Options options;
  options.token = "tok-2";
  options.server.reply_headers = {{"Access-Control-Allow-Origin", "*"}};
  auto api = FakePlatformApi::start(options);
  ASSERT_TRUE(api.has_value()) << api.error().message();
  FakePlatformApi& fake = **api;
  ASSERT_TRUE(fake.load("platform").has_value());

  // Registers without an Authorization header, as a client with no token yet would.
  httpclient::Request reg;
  reg.url = fake.base_url() + "/v1/auth/first-register";
  reg.method = "POST";
  reg.body = "{}";
  reg.proxy = httpclient::ProxyMode::kNone;
  auto registered = httpclient::perform(reg);
  ASSERT_TRUE(registered.has_value()) << registered.error().message();
  auto account = nlohmann::json::parse(registered->body);
  EXPECT_EQ(account["accessToken"], "tok-2");
  EXPECT_EQ(account["accountId"], "account-1");
  // Both come from the same account record, so they stay equal whatever address it holds.
  EXPECT_EQ(account["generatedEmail"], account["email"]);

  auto checked = get(fake.base_url() + "/v1/account");
  EXPECT_EQ(checked.status, 401);
  EXPECT_NE(checked.body.find("authentication_required"), std::string::npos);
  EXPECT_EQ(get(fake.base_url() + "/v1/account", "Bearer tok-2").status, 200);

  fake.set_update_policy({{"enabled", true}});
  auto policy = get(fake.base_url() + "/v1/desktop/update-policy");
  // The setter replaces the policy as a whole instead of merging, so none of the default members
  // appear in the body.
  EXPECT_EQ(policy.body, R"({"enabled":true})");
  bool cors = false;
  for (const auto& [name, value] : policy.headers) {
    cors = cors || (name == "Access-Control-Allow-Origin" && value == "*");
  }
  EXPECT_TRUE(cors);
  // Sent without a bearer on purpose: the content path is open, unlike its account counterpart.
  EXPECT_EQ(nlohmann::json::parse(
                get(fake.base_url() + "/v1/content/operational-settings").body)["resolved"],
            true);
}

}  // namespace
}  // namespace tavrin::testing
