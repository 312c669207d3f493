/*
 * Drives both offerings calls against a fake agent program whose answers are set by rules and
 * whose runs are recorded. Each test sets the rules, makes the call, then checks the returned
 * value or error text and, where it matters, the recorded arguments and environment. An empty call
 * record is the proof that a refused input started no child.
 */
#include "desktop/agent_management/offerings.h"

#include <gtest/gtest.h>

#include "desktop/desktop_base/failure_text.h"
#include "testing/desktop/fake_agent_fixture.h"

namespace tavrin::agent_management {
namespace {

using Offerings = FakeAgentTest;
using CacheRefresh = FakeAgentTest;

TEST_F(Offerings, ReadsExactlyTheFiveKeysOrRefusesTheWholeAnswer) {
  struct Case {
    const char* name;
    json rule;
    std::string want;  // the failure, or the answer written back
  };
  // The first two cases succeed: white space around the array is accepted, and an unknown key such
  // as revision is dropped from the answer. One entry without its channel spoils the whole list.
  // In the last case stdout is a valid empty list, yet exit status 1 decides, and the fixed text
  // keeps the child's detail out.
  const Case cases[] = {
      {"empty list", FakeAgent::rule({"offerings"}, " []\n"), "[]"},
      {"extra key skipped",
       FakeAgent::rule({"offerings"}, R"([{"revision":3,"offeringId":"o","agentId":"a",)"
                                      R"("operation":"install","platform":"p","channel":"c"}])"),
       R"([{"offeringId":"o","agentId":"a","operation":"install","platform":"p","channel":"c"}])"},
      {"null", FakeAgent::rule({"offerings"}, "null"), std::string(kOfferingsInvalid)},
      {"channel missing",
       FakeAgent::rule({"offerings"}, R"([{"offeringId":"o","agentId":"a",)"
                                      R"("operation":"install","platform":"p"}])"),
       std::string(kOfferingsInvalid)},
      {"exit not 0", FakeAgent::rule({"offerings"}, "[]", 1, "list offerings: secret detail"),
       std::string(kOfferingsFailed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->set_rules(json::array({c.rule}));
    auto got = agent_offerings_blocking(t_.app(), " http://p ");
    // Folds both outcomes into one string, so a case that succeeds when it should fail shows up as
    // a plain mismatch.
    std::string text = got ? base::strict::to_value(*got).dump() : got.error().message();
    EXPECT_EQ(text, c.want);
  }
  // Every case passes the same URL, so the first run stands for the rest. The spaces around it
  // must reach the child unchanged.
  auto runs = calls_of("offerings");
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs[0]["argv"],
            json::array({fake_->path().string(), "offerings", "--api", " http://p "}));
}

TEST_F(Offerings, BlankUrlStartsNoChild) {
  auto got = agent_offerings_blocking(t_.app(), " \t");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kOfferingsUnavailable);
  EXPECT_TRUE(fake_->calls().empty());
}

TEST_F(CacheRefresh, PassesVersionsAndTokenAndAnswersTheTrimmedSummary) {
  fake_->set_rules(
      json::array({FakeAgent::rule({"runtime-cache-refresh"}, "{\"failed\":0,\"updated\":2}\n")}));
  // The first pass sends no versions and the second sends one, which is why runs[0] and runs[1]
  // below expect {} and the codex entry. The trailing line feed in the rule's output must be gone
  // from the answer.
  for (const auto& versions : {std::map<std::string, std::string>{},
                               std::map<std::string, std::string>{{"codex", "1.2"}}}) {
    auto got = refresh_agent_runtime_cache_blocking(t_.app(), "http://api", " tok ", versions);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, R"({"failed":0,"updated":2})");
  }
  auto runs = calls_of("runtime-cache-refresh");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["argv"], json::array({fake_->path().string(), "runtime-cache-refresh", "--api",
                                          "http://api", "--agent-versions", "{}"}));
  // Index 5 is the JSON text, after the program, the subcommand, --api, the URL and
  // --agent-versions.
  EXPECT_EQ(runs[1]["argv"][5], R"({"codex":"1.2"})");
  EXPECT_EQ(runs[0]["env"]["TAVRIN_ACCESS_TOKEN"], " tok ");
  // The token never reaches the command line.
  EXPECT_EQ(runs[0]["argv"].dump().find("tok\""), std::string::npos);
}

TEST_F(CacheRefresh, FailuresAreWordedAndBlankCredentialsStartNoChild) {
  // One pair has a blank token and the other an empty URL, so either one alone is enough to refuse
  // the call.
  for (auto [url, token] : {std::pair{"http://api", "  "}, std::pair{"", "tok"}}) {
    auto got = refresh_agent_runtime_cache_blocking(t_.app(), url, token, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kCacheRefreshNeedsAccount);
  }
  EXPECT_TRUE(fake_->calls().empty());

  fake_->set_rules(json::array({FakeAgent::rule({"runtime-cache-refresh"}, "", 1,
                                                "fetch runtime config: permission denied")}));
  auto failed = refresh_agent_runtime_cache_blocking(t_.app(), "http://api", "tok", {});
  ASSERT_FALSE(failed);
  // The expected cause is built with the same failure_summary function, so the test pins the
  // prefix and the use of the summary, not the summary's wording.
  EXPECT_EQ(failed.error().message(),
            "刷新 Agent 本地配置失败：" + std::string(desktop_base::failure_summary(
                                              "fetch runtime config: permission denied")));
}

}  // namespace
}  // namespace tavrin::agent_management
