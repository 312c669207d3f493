// The status check and the installed check: the cache rule as a table, the
// rest against the recording fake tavrin-agent standing in for the
// catalog, runtime-profile and profile children and the daemon's state.

#include "desktop/agent_management/agent_status.h"

#include <gtest/gtest.h>

#include "testing/desktop/fake_agent_fixture.h"
#include "desktop/agent_management/runtime_profile.h"
#include "internal/base/time.h"
#include "testing/desktop/diagnostics_log.h"

namespace tavrin::agent_management {
namespace {

using nlohmann::json;
using testing::FakeAgent;

// The clock is an argument of fresh_snapshot_items, so the table can hit the limit to the
// millisecond without waiting.
TEST(FreshSnapshotItems, Cases) {
  const json items = json::array({{{"id", "a"}, {"status", "installed"}}});
  const std::int64_t now = 1'000'000'000;
  // Rows built from std::int64_t hold signed numbers and take the signed branch; the row over
  // 2^63-1 is an unsigned literal and takes the other one. The rows with bad items carry a current
  // `updatedAt`, so it is the reading of the items that refuses them.
  struct Case {
    const char* name;
    json stored;
    std::int64_t now;
    bool fresh;
  } cases[] = {
      {"299,999 ms old", {{"items", items}, {"updatedAt", now - 299'999}}, now, true},
      {"300,000 ms old", {{"items", items}, {"updatedAt", now - 300'000}}, now, false},
      {"in the future", {{"items", items}, {"updatedAt", now + 5'000'000}}, now, true},
      {"clock before 1970", {{"items", items}, {"updatedAt", 0}}, -5, true},
      {"empty items", {{"items", json::array()}, {"updatedAt", now}}, now, true},
      {"negative", {{"items", items}, {"updatedAt", -1}}, now, false},
      {"a fraction", {{"items", items}, {"updatedAt", now - 0.5}}, now, false},
      {"text", {{"items", items}, {"updatedAt", std::to_string(now)}}, now, false},
      {"over 2^63-1", {{"items", items}, {"updatedAt", 9'223'372'036'854'775'808ull}}, now, false},
      {"no updatedAt", {{"items", items}}, now, false},
      {"item lacks status", {{"items", {{{"id", "a"}}}}, {"updatedAt", now}}, now, false},
      {"items not a list", {{"items", {{"id", "a"}}}, {"updatedAt", now}}, now, false},
      {"not an object", items, now, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = fresh_snapshot_items(c.stored, c.now);
    EXPECT_EQ(got.has_value(), c.fresh);
  }
}

json snapshots(json items, std::int64_t updated_at) {
  return {{"items", std::move(items)}, {"updatedAt", updated_at}};
}

// The same clock agent_status reads, so a stored time can be given as an age relative to the
// moment of the check.
std::int64_t now_ms() { return base::unix_millis(base::system_clock().now()); }

// One rule answers the runtime-profile call of every Agent. Its cachePath "/c" can be found again
// in the document the profile child receives.
const json kWorkflowAnswer =
    FakeAgent::rule({"runtime-profile"}, R"({"runnerKind":"workflow","config":{},"cachePath":"/c"})"
                                         "\n");

// The verdict follows a line of other output, so a test using it also shows that detection copes
// with text before the JSON.
json verdict(std::string agent, std::string line, int exit = 0) {
  return FakeAgent::rule({"profile", std::move(agent)}, "progress\n" + line + "\n", exit);
}

class AgentStatus : public FakeAgentTest {
 protected:
  // The token is a fixed word, so tests can search recorded arguments for it.
  base::Result<std::vector<AgentSnapshot>> check(bool force, std::string url = "http://p") {
    return agent_status(t_.app(), url, std::string("tok"), force);
  }

  // Picks the writes out of the recorded `task` calls; an empty result means that nothing was
  // committed.
  std::vector<json> state_puts() {
    std::vector<json> out;
    for (auto& c : calls_of("task")) {
      if (c["argv"].dump().find("state_put") != std::string::npos) out.push_back(c);
    }
    return out;
  }

  std::vector<std::string> classes() {
    std::vector<std::string> out;
    for (auto& e : testing::diagnostic_events(t_)) out.push_back(e["errorClass"]);
    return out;
  }
};

TEST_F(AgentStatus, FreshStoredListIsAnsweredWithoutAnyChild) {
  // The Agent is in no catalog and no rule is set, so the answer can only come from the stored
  // list. The unknown key `extra` does not make the item unreadable.
  set_rules({}, snapshots({{{"id", "gone"}, {"status", "not-installed"}, {"extra", 1}}},
                          now_ms() - 1000));
  auto got = check(false);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].id, "gone");
  EXPECT_EQ((*got)[0].status, "not-installed");
  EXPECT_TRUE(calls_of("catalog").empty());
  EXPECT_TRUE(state_puts().empty());
}

TEST_F(AgentStatus, StaleListDetectsEveryCatalogAgentAndAnswersTheMerge) {
  // The catalog lists b before a, while the answer comes in id order. Only z is missing from the
  // catalog, and the merge keeps it. The list is already 300,000 ms old when it is built, one more
  // than the limit, and time passing can only make it older.
  set_rules(
      {FakeAgent::rule({"catalog"}, R"([{"agentId":"b"},{"agentId":"a"}])"), kWorkflowAnswer,
       verdict("a", R"({"status":"installed","version":"1.0","path":"/bin/a"})"),
       verdict("b", "not json", 1)},
      snapshots({{{"id", "z"}, {"status", "installed"}}, {{"id", "b"}, {"status", "installed"}}},
                now_ms() - 300'000));
  auto got = check(false);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].id, "a");
  EXPECT_EQ((*got)[0].version, "1.0");
  EXPECT_EQ((*got)[1].id, "b");
  EXPECT_EQ((*got)[1].status, "installed");  // a failed detection keeps the stored one
  EXPECT_EQ((*got)[2].id, "z");

  EXPECT_EQ(calls_of("catalog").size(), 1u);
  auto profiles = calls_of("runtime-profile");
  ASSERT_EQ(profiles.size(), 2u);
  for (auto& p : profiles) {
    // The token reaches the child through its environment and must stay out of the argument list,
    // which other processes on the machine can often read.
    EXPECT_EQ(p["env"]["TAVRIN_ACCESS_TOKEN"], "tok");
    EXPECT_EQ(p["argv"].dump().find("tok"), std::string::npos);
  }
  auto runs = calls_of("profile");
  ASSERT_EQ(runs.size(), 2u);
  for (auto& r : runs) {
    EXPECT_EQ(r["argv"].dump().find("tok"), std::string::npos);
    // profile_to_json writes cachePath last, so the document ends with the value from the
    // runtime-profile answer, followed by one newline.
    EXPECT_TRUE(r["stdin"].get<std::string>().ends_with(R"("cachePath":"/c"})"
                                                        "\n"));
  }
  auto puts = state_puts();
  // Two Agents were detected but there is one write, since the batch is committed together after
  // the threads are joined.
  ASSERT_EQ(puts.size(), 1u);
  auto written = json::parse(puts[0]["stdin"].get<std::string>());
  EXPECT_EQ(written["items"].size(), 3u);

  auto events = testing::diagnostic_events(t_);
  // Keeping b's stored status does not hide its failed run: the diagnostic is recorded before the
  // merge takes place.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["agentId"], "b");
  EXPECT_EQ(events[0]["errorClass"], "agent_detection_failed");
  EXPECT_EQ(events[0]["errorStage"], "probe");
  EXPECT_EQ(events[0]["operation"], "detect");
  EXPECT_EQ(events[0]["detail"], "progress\nnot json");
}

TEST_F(AgentStatus, PerAgentFailuresBecomeErrorSnapshots) {
  // The two Agents fail at different steps: p when its runtime profile is fetched, k in
  // profile_command, which refuses the runner kind "script". No earlier snapshots are stored, so
  // the error ones show up in the answer.
  set_rules({FakeAgent::rule({"catalog"}, R"([{"agentId":"p"},{"agentId":"k"}])"),
             FakeAgent::rule({"runtime-profile", "p"}, "", 1, "load published runtime profile: x"),
             FakeAgent::rule({"runtime-profile", "k"}, R"({"runnerKind":"script","config":{}})")});
  auto got = check(true);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].id, "k");
  EXPECT_EQ((*got)[0].status, "error");
  EXPECT_EQ((*got)[0].detail, "不支持的 Agent 运行能力：script");
  EXPECT_EQ((*got)[1].id, "p");
  EXPECT_EQ((*got)[1].detail, "读取检测工作流失败：获取 Agent 运行配置失败：安装程序返回错误");
  EXPECT_FALSE((*got)[1].version || (*got)[1].path || (*got)[1].logPath);
  auto seen = classes();
  // The detections run in parallel, so the order in which they log is not fixed.
  std::ranges::sort(seen);
  EXPECT_EQ(seen, (std::vector<std::string>{"profile_invalid", "runtime_workflow_unavailable"}));
}

TEST_F(AgentStatus, FailedCheckFallsBackToAnyStoredList) {
  // Forced, the catalog down, an old list stored: the list is the answer.
  set_rules({FakeAgent::rule({"catalog"}, "", 1, "load Agent catalog: down")},
            snapshots({{{"id", "a"}, {"status", "installed"}}}, 1));
  auto got = check(true);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].id, "a");
  EXPECT_TRUE(state_puts().empty());
  // detection_failed is absent because the stored list served as the answer.
  EXPECT_EQ(classes(), (std::vector<std::string>{"catalog_unavailable"}));

  // Nothing readable stored: the catalog's text, and the check's diagnostic.
  set_rules({FakeAgent::rule({"catalog"}, "", 1, "load Agent catalog: down")},
            snapshots({{{"id", "a"}}}, 1));
  // The stored item now lacks a status, which makes the list unreadable and leaves no fallback.
  auto failed = check(true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), kCatalogFailed);
  // The log carries on from the first half of the test: the first entry is from there, the other
  // two from this call.
  EXPECT_EQ(classes(), (std::vector<std::string>{"catalog_unavailable", "catalog_unavailable",
                                                 "detection_failed"}));
}

TEST_F(AgentStatus, BlankAddressFailsBeforeTheCatalog) {
  set_rules({});
  auto got = check(false, " \t");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kInstallServiceUnavailable);
  EXPECT_TRUE(calls_of("catalog").empty());
  // One failure gives two records, the first from agent_status_blocking where it arose and the
  // second from agent_status when no stored list could replace it.
  EXPECT_EQ(classes(), (std::vector<std::string>{"platform_unavailable", "detection_failed"}));
  auto events = testing::diagnostic_events(t_);
  EXPECT_EQ(events[0]["errorStage"], "catalog");
  EXPECT_EQ(events[1]["errorStage"], "inventory");
  EXPECT_EQ(events[1]["detail"], kInstallServiceUnavailable);
}

// Takes the place of a merged runtime profile, with the runner kind the other tests run
// successfully, so ensure_agent_installed gets as far as the detect run.
CatalogAgentProfile detect_profile(const std::string& id) {
  CatalogAgentProfile p = empty_runtime_profile_base(id);
  p.runnerKind = "workflow";
  p.config = json::object();
  return p;
}

TEST_F(AgentStatus, InstalledCheckTrustsTheFirstStoredStatus) {
  // The first claude-code item has no status and is passed over, the second decides, and the third
  // is never reached. The time of 1 ms after the epoch shows that age plays no part.
  const json stored = snapshots({{{"id", "claude-code"}},
                                 {{"id", "claude-code"}, {"status", "not-installed"}},
                                 {{"id", "claude-code"}, {"status", "installed"}},
                                 {{"id", "e"}, {"status", "error"}},
                                 {{"id", "w"}, {"status", "weird"}}},
                                1);
  set_rules({}, stored);
  auto refused = ensure_agent_installed(t_.app(), "claude-code", detect_profile("claude-code"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Claude Code 尚未安装，请先完成安装");
  EXPECT_TRUE(ensure_agent_installed(t_.app(), "e", detect_profile("e")));
  EXPECT_TRUE(ensure_agent_installed(t_.app(), "w", detect_profile("w")));
  EXPECT_TRUE(calls_of("profile").empty());
  EXPECT_TRUE(state_puts().empty());
}

TEST_F(AgentStatus, InstalledCheckDetectsWhenNothingDecides) {
  // The child's spelling "not_installed" is stored as "not-installed", the form
  // ensure_agent_installed compares with.
  set_rules({verdict("my_agent", R"({"status":"not_installed"})")});
  auto refused = ensure_agent_installed(t_.app(), "my_agent", detect_profile("my_agent"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "My Agent 尚未安装，请先完成安装");
  auto puts = state_puts();
  ASSERT_EQ(puts.size(), 1u);
  auto written = json::parse(puts[0]["stdin"].get<std::string>());
  EXPECT_EQ(written["items"][0]["status"], "not-installed");

  // Getting this text takes a store that still reads as having no status for my_agent, because a
  // stored one would have answered before profile_command was called.
  auto mismatch = ensure_agent_installed(t_.app(), "my_agent", detect_profile("other"));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), kProfileAgentMismatch);

  // An "error" verdict says nothing about a missing installation, so it does not hold the Agent
  // back.
  set_rules({verdict("e", R"({"status":"error"})", 1)});
  EXPECT_TRUE(ensure_agent_installed(t_.app(), "e", detect_profile("e")));
}

TEST_F(AgentStatus, InstalledCheckGoesAheadWhenTheDetectRunTimesOut) {
  json slow = FakeAgent::rule({"profile"}, "");
  // 60,000 ms is far past the 15 s of kStatusDetectSeconds, so the run is stopped by its limit and
  // the test has to wait that long.
  slow["sleepMs"] = 60000;
  set_rules({slow});
  EXPECT_TRUE(ensure_agent_installed(t_.app(), "a", detect_profile("a")));
  // One call shows that the run was started and not tried again after the timeout.
  EXPECT_EQ(calls_of("profile").size(), 1u);
  EXPECT_TRUE(state_puts().empty());
}

}  // namespace
}  // namespace tavrin::agent_management
