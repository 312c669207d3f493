// The reachability check through the real `tavrin-agent check-api` against
// a loopback server, and its own failures against the recording fake.
// What the command adds on top is in the command table's tests.

#include "desktop/agent_environment/api_reachability.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/desktop/diagnostics_log.h"
#include "testing/desktop/temp_app.h"
#include "testing/fake_agent/fake_agent.h"
#include "testing/http_server.h"
#include "testing/stand_in.h"

namespace tavrin::agent_environment {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeAgent;

class Reachability : public ::testing::Test {
 protected:
  // The link has to exist before the first check, because the check looks for the helper on each
  // call.
  void use_real_agent() {
    fs::create_symlink(fs::path(TAVRIN_BIN_DIR) / "tavrin-agent", t_.root() / "tavrin-agent");
  }
  // Folds both outcomes into one string, so a single comparison can expect either an error text or
  // "(answered)".
  std::string error_of(const json& request) {
    auto got = api_reachability_check(t_.app(), request);
    return got ? "(answered)" : got.error().message();
  }
  testing::TempApp t_;
};

TEST_F(Reachability, AnswersAreTheChildsWhateverTheStatus) {
  use_real_agent();
  auto server = testing::HttpServer::start();
  ASSERT_TRUE(server);
  (*server)->route("", "/v1", testing::Reply::text(401, "no"));
  // The blank proxyToken is there on purpose: it counts as unset, so the request must still reach
  // the child.
  auto got = api_reachability_check(
      t_.app(), {{"url", (*server)->url("/v1")}, {"method", "POST"}, {"proxyToken", "  "}});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)["status"], 401);
  EXPECT_EQ((*got)["host"], "127.0.0.1");
  EXPECT_FALSE(got->contains("errorType"));
  EXPECT_EQ((*server)->requests().at(0).method, "POST");

  // The address is read while the server still runs. After stop() nothing listens there, and the
  // missing answer must still come back as a result with status 0, not as an error.
  const std::string closed = (*server)->url("/v1");
  (*server)->stop();
  auto none = api_reachability_check(t_.app(), {{"url", closed}});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ((*none)["status"], 0);
  EXPECT_EQ((*none)["errorType"], "network_error");
}

TEST_F(Reachability, SessionProxySettingsAreRefusedBeforeAnyChild) {
  FakeAgent fake(t_.root(), TAVRIN_FAKE_AGENT);
  // The first value covers leading white space and letter case together, the second a token that
  // is non-blank only after trimming.
  for (const json& request :
       {json{{"proxyUrl", " \tWSS://relay.example"}}, json{{"proxyToken", " t "}}}) {
    EXPECT_EQ(error_of(request), kSessionProxyRemoved) << request.dump();
  }
  EXPECT_TRUE(fake.calls().empty());

  fake.set_rules(json::array({FakeAgent::rule({"check-api"}, R"({"status":0})")}));
  // None of these may be refused: two proxyUrl values that are not strings, one with another
  // scheme, and a request that is not an object.
  for (const json& request : {json{{"proxyUrl", 7}}, json{{"proxyUrl", nullptr}},
                              json{{"proxyUrl", "https://p"}}, json::array({1})}) {
    EXPECT_EQ(error_of(request), "(answered)") << request.dump();
  }
  // Four accepted requests make four calls, so the two refused ones above added none.
  ASSERT_EQ(fake.calls().size(), 4u);
  EXPECT_EQ(fake.calls()[0]["argv"], json::array({fake.path().string(), "check-api"}));
  EXPECT_EQ(fake.calls()[0]["stdin"], R"({"proxyUrl":7})");
  // A process whose session id equals its own pid leads that session, which shows that the child
  // was detached from the caller's.
  EXPECT_EQ(fake.calls()[0]["sid"], fake.calls()[0]["pid"]);
}

TEST_F(Reachability, ProcessLeftHoldingTheRequestDoesNotHoldTheAnswer) {
  // The child answers at once; what it leaves behind keeps its stdin open
  // and never reads a request that is more than a pipe holds.
  testing::StandIn child(t_.root() / "tavrin-agent",
                         "exec 3<&0; sleep 60 <&3 3<&- >/dev/null 2>&1 &\n"
                         "exec 0<&- 3<&-; printf '{\"status\":200}'");
  auto got = testing::returned(
      [&] {
        // The url alone is 307200 bytes, well above the usual 64 KiB pipe capacity on Linux, so
        // the write cannot complete while nobody reads.
        return api_reachability_check(t_.app(), {{"url", std::string(300 * 1024, 'u')}});
      },
      [&] { child.end(); });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)["status"], 200);
}

TEST_F(Reachability, FailuresAndTheirDiagnostics) {
  FakeAgent fake(t_.root(), TAVRIN_FAKE_AGENT);
  // Empty output from a successful run gets past the status test and fails only in the JSON
  // parser.
  fake.set_rules(json::array({FakeAgent::rule({"check-api"}, "")}));
  EXPECT_TRUE(error_of(json::object()).starts_with("网络检测响应无效："));
  fake.set_rules(json::array({FakeAgent::rule({"check-api"}, "", 3)}));
  // Exact equality matters here: with both output streams empty, no colon and no detail may follow
  // the text.
  EXPECT_EQ(error_of(json::object()), "网络检测失败");
  EXPECT_EQ(testing::diagnostic_events(t_).back()["errorStage"], "probe");
}

}  // namespace
}  // namespace tavrin::agent_environment
