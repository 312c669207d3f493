// The fake platform API: routes by scenario, account calls that want the
// bearer token, and the request log.

#include "testing/fake_platform_api.h"

#include <gtest/gtest.h>

#include "internal/httpclient/client.h"

namespace tavrin::testing {
namespace {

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
  auto api = FakePlatformApi::start({"tok-1"});
  ASSERT_TRUE(api.has_value()) << api.error().message();
  FakePlatformApi& fake = **api;
  fake.on("GET", "/v1/agents/catalog", Reply::json(200, R"({"agents":[]})"));
  fake.on("GET", "/v1/account", Reply::json(200, R"({"id":"a"})"), /*account_call=*/true);

  EXPECT_EQ(get(fake.base_url() + "/v1/agents/catalog?platform=x").body, R"({"agents":[]})");
  EXPECT_EQ(get(fake.base_url() + "/v1/account").status, 401);
  EXPECT_EQ(get(fake.base_url() + "/v1/account", "Bearer tok-1").status, 200);
  EXPECT_EQ(get(fake.base_url() + "/v1/elsewhere").status, 404);

  auto catalog = fake.requests_to("/v1/agents/catalog");
  ASSERT_EQ(catalog.size(), 1u);
  EXPECT_EQ(catalog[0].query, "platform=x");
  EXPECT_EQ(fake.requests().size(), 4u);

  FakePlatformApi::define_scenario("empty-catalog", [](FakePlatformApi& a) {
    a.on("GET", "/v1/agents/catalog", Reply::json(200, R"({"agents":null})"));
  });
  ASSERT_TRUE(fake.load("empty-catalog").has_value());
  EXPECT_EQ(get(fake.base_url() + "/v1/agents/catalog").body, R"({"agents":null})");

  ASSERT_TRUE(fake.load("down").has_value());
  EXPECT_EQ(get(fake.base_url() + "/v1/agents/catalog").status, 503);
  EXPECT_EQ(fake.load("no-such").error().message(),
            "fake platform api: unknown scenario \"no-such\"");
}

}  // namespace
}  // namespace tavrin::testing
