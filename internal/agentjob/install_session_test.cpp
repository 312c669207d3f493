// The offering choice and the heartbeat with its retries, against the fake
// platform API with short intervals.

#include "internal/agentjob/install_session.h"

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "testing/eventually.h"
#include "testing/fake_platform_api.h"

namespace tavrin::agentjob {
namespace {

namespace pc = platformclient;
using namespace std::chrono_literals;
using testing::FakePlatformApi;
using testing::Reply;

// The defaults match the query made below (demo, install, macos-x86_64), so a case spells out only
// the field that it is about.
pc::Offering offering(std::string id, std::int32_t revision, std::string channel,
                      std::string agent = "demo", std::string platform = "macos-x86_64") {
  pc::Offering o;
  o.offeringId = std::move(id);
  o.agentId = std::move(agent);
  o.operation = "install";
  o.platform = std::move(platform);
  o.channel = std::move(channel);
  o.revision = revision;
  return o;
}

// The cases go through the tie-breaks in order. In the first, "a" would win on id alone, so
// choosing "b" shows that the channel is compared before the id, trimmed and in any case. In the
// second, "z" stands first in the list, so "m" cannot win by position.
TEST(SelectOffering, RevisionThenStableThenId) {
  struct Case {
    const char* name;
    std::vector<pc::Offering> offerings;
    std::string chosen;  // empty: none
  } cases[] = {
      {"stable channel in any case wins at equal revision",
       {offering("a", 1, "beta"), offering("b", 1, "Stable ")},
       "b"},
      {"smaller id among stable ones",
       {offering("z", 2, "stable"), offering("m", 2, "stable")},
       "m"},
      {"higher revision beats stable", {offering("s", 2, "stable"), offering("b", 3, "beta")}, "b"},
      {"platform with a trailing blank matches",
       {offering("p", 1, "", "demo", "macos-x86_64 ")},
       "p"},
      {"Agent id differing in case does not", {offering("c", 1, "stable", "Demo")}, ""},
      {"blank offering id is skipped", {offering(" ", 9, "stable"), offering("k", 1, "")}, "k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The leading blank in " demo" checks that the query is trimmed as well as the offerings; the
    // error text expected below carries the trimmed name.
    auto r = selectOffering(c.offerings, " demo", "install", "macos-x86_64");
    if (c.chosen.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "no valid install offering for demo on macos-x86_64");
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->offeringId, c.chosen);
    }
  }
}

class HeartbeatTest : public ::testing::Test {
 protected:
  // Also called by hand inside a test to get a fresh fake server and client, which sets beats()
  // back to zero. capture_ is left alone, so log records add up over such calls.
  void SetUp() override {
    auto api = FakePlatformApi::start({});
    ASSERT_TRUE(api);
    fake_ = std::move(*api);
    ASSERT_TRUE(fake_->load("platform"));
    auto client = pc::Client::New(fake_->base_url());
    ASSERT_TRUE(client);
    client_.emplace(*client);
    session_ = *pc::decode_Session(FakePlatformApi::sample_session());
  }
  // The path holds the session id, so it has to agree with the id in sample_session().
  void answer(Reply reply) {
    fake_->on("POST", "/v1/install-sessions/session-1/heartbeat", std::move(reply));
  }
  std::size_t beats() const { return fake_->requests_ending("/heartbeat").size(); }

  std::unique_ptr<FakePlatformApi> fake_;
  std::optional<pc::Client> client_;
  pc::Session session_;
  std::shared_ptr<base::CaptureHandler> capture_ = std::make_shared<base::CaptureHandler>();
  base::Logger log_{capture_};
  // The call limit is generous so that only the hanging reply ever times out,
  // however loaded the machine.
  HeartbeatTiming timing_{.interval = 30ms, .pause = 20ms, .call_limit = 2s};
};

// The job context is passed both as the heartbeat's own context and as the one to cancel, just as
// the driver does. The hanging case is the slow one: three tries of 2 s each, plus two pauses of
// 20 ms.
TEST_F(HeartbeatTest, FinalAndRetriedFailuresCancelTheJob) {
  struct Case {
    const char* name;
    Reply reply;
    std::size_t tries;
  } cases[] = {
      {"401 is final", Reply::json(401, R"({"error":"no"})"), 1},
      {"429 is retried", Reply::json(429, R"({"error":"slow"})"), 3},
      {"503 is retried", Reply::json(503, R"({"error":"down"})"), 3},
      {"a time-out is retried", Reply::hanging(), 3},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    answer(c.reply);
    auto job = base::Context::with_cancel(base::Context::background());
    auto r = heartbeat(job, *client_, session_, job, log_, timing_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("install authorization heartbeat failed: "))
        << r.error().message();
    EXPECT_TRUE(job->done());
    EXPECT_EQ(beats(), c.tries);
  }
  int retried = 0;
  for (const auto& rec : capture_->records()) {
    retried += rec.message == "install heartbeat temporarily unavailable; retrying";
  }
  // Three of the four cases are retried, each with 3 tries and so 2 retry records: 3 * 2 = 6. The
  // 401 case adds none.
  EXPECT_EQ(retried, 6);
}

TEST_F(HeartbeatTest, BeatsUntilTheJobEndsWithoutAnError) {
  auto job = base::Context::with_cancel(base::Context::background());
  std::optional<base::Result<void>> r;
  // heartbeat() blocks until its context ends, so it needs a thread of its own. `r` is read after
  // join(), which makes the access free of a race.
  std::thread t([&] { r = heartbeat(job, *client_, session_, job, log_, timing_); });
  // Waiting for a second request shows that a beat that succeeded is followed by another one.
  ASSERT_TRUE(fake_->wait_for_requests(2, testing::kWaitLimit));
  job->cancel();
  t.join();
  ASSERT_TRUE(r && *r);
  auto sent = fake_->requests_ending("/heartbeat");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer session-credential");
  EXPECT_EQ(sent[0].body, "{}");

  // Cancelled between beats, or before the first one: no error either.
  auto early = base::Context::with_cancel(base::Context::background());
  early->cancel();
  // With an interval of one hour, a prompt return shows that the wait itself watches the context.
  EXPECT_TRUE(heartbeat(early, *client_, session_, early, log_,
                        {.interval = 1h, .pause = 1s, .call_limit = 1s}));
  EXPECT_TRUE(authorizationHeartbeatError(early, base::Error("x")).message().empty());
}

}  // namespace
}  // namespace tavrin::agentjob
