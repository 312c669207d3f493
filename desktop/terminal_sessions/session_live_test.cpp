// Sessions end to end: the real tavrin-agent (catalog, runtime-profile,
// profile and the task daemon with its session hosts) over the fake
// platform, whose published startSession workflow runs `cat` on the
// session's terminal. Proves that a start gives a running session, that a
// stop and a fresh restart keep the id, and that a second desktop, after
// the first one's exit hook, finds the session still running.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "desktop/terminal_sessions/session_control.h"
#include "desktop/terminal_sessions/session_start.h"
#include "desktop/terminal_sessions/session_store.h"
#include "internal/base/json.h"
#include "testing/desktop/live_daemon_fixture.h"
#include "testing/fake_platform_api.h"
#include "testing/lifecycle_plans.h"

namespace tavrin::terminal_sessions {
namespace {

namespace am = agent_management;
using namespace std::chrono_literals;
using P = testing::FakePlatformApi;

// One published script under its own id.
P::Json script(const std::string& id, const std::string& content) {
  auto s = P::Json::parse(base::json::marshal(testing::lifecycle_script(content)));
  s["scriptId"] = id;
  return s;
}

P::Json workflow(const std::string& operation, const std::string& script_id) {
  auto w = P::Json::parse(base::json::marshal(testing::one_step_workflow(operation)));
  w["workflowId"] = "wf-" + operation;
  w["actions"][0]["methods"][0]["scriptId"] = script_id;
  return w;
}

class SessionLive : public am::LiveDaemonTest {
 protected:
  void SetUp() override {
    am::LiveDaemonTest::SetUp();
    t_.app().services().os_version = [] { return base::Result<std::string>("14.1"); };
    auto started = P::start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    platform_ = std::move(*started);
    ASSERT_TRUE(platform_->load("platform"));
    platform_->set_catalog(P::Json::array({P::sample_catalog_entry("demo")}));
    P::Json config = P::sample_runtime_config("demo");
    config["workflows"] =
        P::Json::array({workflow("detect", "s-detect"), workflow("startSession", "s-start")});
    config["scripts"] = P::Json::array(
        {script("s-detect",
                "printf 'STATUS=installed\\nVERSION=2.0\\n' > \"$TAVRIN_RESULT_FILE\"\n"),
         script("s-start", "exec cat\n")});
    platform_->set_runtime_config("demo", config, "\"demo-1\"");
  }

  // Session hosts outlive the daemon: stop what the test started, through
  // a desktop of its own (the test's may be shutting down).
  void TearDown() override {
    if (!started_.empty()) {
      desktop_shell::App cleanup(t_.app().dirs());
      SessionStore store;
      for (const auto& id : started_) {
        auto stopped = session_stop_blocking(cleanup, store, id, "", std::nullopt);
        EXPECT_TRUE(stopped || stopped.error().message() == kSessionMissing)
            << stopped.error().message();
      }
      auto tasks = daemon_client::task_store(cleanup);
      tasks->begin_shutdown();
      EXPECT_TRUE(tasks->wait_watchdog_ended(10s));
    }
    am::LiveDaemonTest::TearDown();
  }

  am::AgentActionRequest request() {
    am::AgentActionRequest r;
    r.agent = "demo";
    r.action = am::AgentAction::kStart;
    r.platformApiUrl = platform_->base_url();
    r.workingDirectory = (t_.root() / "work").string();
    return r;
  }

  // The refreshed record of `id` once its status is `status` (or the last).
  SessionRecord wait_status(App& app, SessionStore& store, const std::string& id,
                            const std::string& status) {
    SessionRecord last;
    for (int i = 0; i < 200; ++i) {
      auto list = refresh_sessions(app, store);
      if (list) {
        for (auto& r : *list) {
          if (r.sessionId == id) last = r;
        }
      }
      if (last.status == status) break;
      std::this_thread::sleep_for(50ms);
    }
    return last;
  }

  std::unique_ptr<P> platform_;
  std::vector<std::string> started_;
};

TEST_F(SessionLive, StartStopRestartAndASecondDesktop) {
  auto store = session_store(t_.app());
  auto started = start_session(t_.app(), *store, request());
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(started->session);
  const std::string id = (*started->session)["sessionId"];
  started_.push_back(id);
  EXPECT_EQ((*started->session)["status"], "running");
  EXPECT_EQ(wait_status(t_.app(), *store, id, "running").status, "running");

  auto stopped = session_stop_blocking(t_.app(), *store, id, platform_->base_url(), std::nullopt);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->status, "stopped");

  auto restarted =
      session_restart_blocking(t_.app(), *store, id, platform_->base_url(), std::nullopt, true, {});
  ASSERT_TRUE(restarted) << restarted.error().message();
  EXPECT_EQ(restarted->sessionId, id);
  EXPECT_FALSE(restarted->stoppedAt);
  EXPECT_EQ(wait_status(t_.app(), *store, id, "running").status, "running");

  // The window closes: the exit hook ends no session. A second desktop over
  // the same directories finds it running.
  terminate_all_children(t_.app());
  desktop_shell::App second(t_.app().dirs());
  SessionStore second_store;
  SessionRecord seen = wait_status(second, second_store, id, "running");
  EXPECT_EQ(seen.status, "running");
  EXPECT_EQ(seen.agentId, "demo");
  auto tasks = daemon_client::task_store(second);
  tasks->begin_shutdown();
  EXPECT_TRUE(tasks->wait_watchdog_ended(10s));
}

}  // namespace
}  // namespace tavrin::terminal_sessions
