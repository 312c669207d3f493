// The status check end to end: the real tavrin-agent (catalog,
// runtime-profile, profile and the task daemon) over the fake platform,
// whose published detect workflow runs a shell script that counts its runs
// in a file. Proves the five-minute cache, that a failed detection keeps an
// "installed" snapshot, and that the access token is in no process's argv
// while a check runs.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "desktop/agent_management/agent_status.h"
#include "testing/desktop/live_daemon_fixture.h"
#include "desktop/agent_management/runtime_profile.h"
#include "internal/base/json.h"
#include "internal/platform/proc.h"
#include "testing/fake_platform_api.h"
#include "testing/lifecycle_plans.h"

namespace tavrin::agent_management {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using P = testing::FakePlatformApi;

constexpr const char* kToken = "tok-Zq81-never-in-argv";

class StatusLive : public LiveDaemonTest {
 protected:
  void SetUp() override {
    LiveDaemonTest::SetUp();
    t_.app().services().os_version = [] { return base::Result<std::string>("14.1"); };
    auto started = P::start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    platform_ = std::move(*started);
    ASSERT_TRUE(platform_->load("platform"));
    platform_->set_catalog(
        P::Json::array({P::sample_catalog_entry("alpha"), P::sample_catalog_entry("beta")}));
    publish("alpha", "STATUS=installed\\nVERSION=1.0\\nCOMMAND_PATH=/opt/alpha\\n");
    publish("beta", "STATUS=not_installed\\n");
  }

  // A detect workflow for `agent` that notes its run, fails while the file
  // <root>/broken-<agent> exists, and otherwise reports `result`.
  void publish(const std::string& agent, const std::string& result) {
    const std::string root = t_.root().string();
    const std::string script = "echo " + agent + " >> '" + root + "/runs'\nsleep 0.2\n" + "[ -e '" +
                               root + "/broken-" + agent + "' ] && exit 3\n" + "printf '" + result +
                               "' > \"$TAVRIN_RESULT_FILE\"\n";
    P::Json config = P::sample_runtime_config(agent);
    config["workflows"] =
        P::Json::array({P::Json::parse(base::json::marshal(testing::one_step_workflow("detect")))});
    config["scripts"] =
        P::Json::array({P::Json::parse(base::json::marshal(testing::lifecycle_script(script)))});
    platform_->set_runtime_config(agent, config, "\"" + agent + "-1\"");
    published_[agent] = config;
  }

  std::vector<std::string> runs() {
    std::vector<std::string> out;
    std::ifstream f(t_.root() / "runs");
    for (std::string line; std::getline(f, line);) out.push_back(line);
    std::ranges::sort(out);
    return out;
  }

  base::Result<std::vector<AgentSnapshot>> check(bool force) {
    return agent_status(t_.app(), platform_->base_url(), std::string(kToken), force);
  }

  std::unique_ptr<P> platform_;
  std::map<std::string, P::Json> published_;
};

TEST_F(StatusLive, TwoChecksWithinFiveMinutesDetectOnce) {
  // Unforced with nothing stored, the daemon's empty table (stamped now)
  // is itself a fresh answer: no detection at all.
  auto empty = check(false);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(runs().empty());

  auto first = check(true);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].id, "alpha");
  EXPECT_EQ((*first)[0].status, "installed") << (*first)[0].detail.value_or("");
  EXPECT_EQ((*first)[0].version, "1.0");
  EXPECT_EQ((*first)[0].path, "/opt/alpha");
  EXPECT_EQ((*first)[1].id, "beta");
  EXPECT_EQ((*first)[1].status, "not-installed") << (*first)[1].detail.value_or("");
  EXPECT_EQ(runs(), (std::vector<std::string>{"alpha", "beta"}));

  auto second = check(false);
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ((*second)[0].status, "installed");
  EXPECT_EQ(runs().size(), 2u);  // no second round of detection children
  EXPECT_EQ(platform_->requests_ending("/v1/agents/catalog").size(), 1u);

  // The runtime-profile children asked with the token, from the environment.
  auto fetches = platform_->requests_ending("/runtime-config");
  ASSERT_EQ(fetches.size(), 2u);
  for (auto& f : fetches) EXPECT_EQ(f.header("Authorization"), std::string("Bearer ") + kToken);

  // Forced, it detects again and finds the version the runtime profile was
  // then asked for.
  auto forced = check(true);
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_EQ(runs().size(), 4u);
  EXPECT_EQ(installed_agent_version(t_.app(), "alpha"), "1.0");
}

TEST_F(StatusLive, FailedDetectionKeepsInstalledInTheDaemon) {
  ASSERT_TRUE(check(true));
  testing::write_text(t_.root() / "broken-alpha", "");
  testing::write_text(t_.root() / "broken-beta", "");
  auto again = check(true);
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_EQ(again->size(), 2u);
  EXPECT_EQ((*again)[0].status, "installed");
  EXPECT_EQ((*again)[1].status, "not-installed");
  json items = stored_items();
  ASSERT_EQ(items.size(), 2u) << items.dump();
  EXPECT_EQ(items[0]["status"], "installed");
  EXPECT_EQ(items[0]["version"], "1.0");
  EXPECT_EQ(items[1]["status"], "not-installed");
  EXPECT_EQ(runs().size(), 4u);

  // A new Agent whose detection fails is stored as "error" with the cause.
  platform_->set_catalog(P::Json::array({P::sample_catalog_entry("gamma")}));
  publish("gamma", "STATUS=installed\\n");
  testing::write_text(t_.root() / "broken-gamma", "");
  auto third = check(true);
  ASSERT_TRUE(third) << third.error().message();
  ASSERT_EQ(third->size(), 3u);
  EXPECT_EQ((*third)[2].id, "gamma");
  EXPECT_EQ((*third)[2].status, "error");
  EXPECT_NE((*third)[2].detail.value_or("").find("Agent profile failed"), std::string::npos)
      << (*third)[2].detail.value_or("");
}

TEST_F(StatusLive, NoArgvHoldsTheTokenDuringADetection) {
  // Slow answers keep the runtime-profile children alive to be seen.
  for (const auto& [agent, config] : published_) {
    testing::Reply slow = testing::Reply::json(200, config.dump());
    slow.delay = 300ms;
    platform_->on("GET", "/v1/agents/" + agent + "/runtime-config", slow);
  }
  std::atomic<bool> done = false;
  std::atomic<int> seen_runtime_profile = 0, seen_profile = 0;
  std::vector<std::string> leaks;
  std::thread sampler([&] {
    while (!done) {
      for (pid_t pid : platform::list_pids()) {
        auto argv = platform::process_cmdline(pid);
        if (!argv || argv->size() < 2) continue;
        const std::string& sub = (*argv)[1];
        if (sub == "runtime-profile") ++seen_runtime_profile;
        if (sub == "profile") ++seen_profile;
        for (const auto& a : *argv) {
          if (a.find(kToken) != std::string::npos) leaks.push_back(a);
        }
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  auto got = check(true);
  done = true;
  sampler.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(leaks.empty()) << leaks.front();
  EXPECT_GT(seen_runtime_profile.load(), 0);
  EXPECT_GT(seen_profile.load(), 0);
}

}  // namespace
}  // namespace tavrin::agent_management
