// Sessions end to end: the real tavrin-agent (catalog, runtime-profile,
// profile and the task daemon with its session hosts) over the fake
// platform, whose published startSession workflow runs `cat` on the
// session's terminal. Proves that a start gives a running session, that a
// stop and a fresh restart keep the id, and that a second desktop, after
// the first one's exit hook, finds the session still running and attaches.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "desktop/terminal_sessions/session_control.h"
#include "desktop/terminal_sessions/session_poll.h"
#include "desktop/terminal_sessions/session_start.h"
#include "desktop/terminal_sessions/session_stream.h"
#include "desktop/terminal_sessions/session_store.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "testing/desktop/live_daemon_fixture.h"
#include "testing/eventually.h"
#include "testing/fake_platform_api.h"

namespace tavrin::terminal_sessions {
namespace {

namespace am = agent_management;
using P = testing::FakePlatformApi;

// A page that keeps every channel message, by channel id.
class RecordingHost : public desktop_shell::WindowlessHost {
 public:
  bool send_channel(const desktop_shell::ChannelRef& channel, std::string json_text) override {
    std::lock_guard lock(mu_);
    got_[channel.id].push_back(P::Json::parse(json_text));
    cv_.notify_all();
    return true;
  }
  void request_exit(int) override {}

  // The messages of channel `id` once `done` holds for them (or at the limit).
  template <typename Pred>
  std::vector<P::Json> wait(std::uint64_t id, Pred done) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, testing::kWaitLimit, [&] { return done(got_[id]); });
    return got_[id];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, std::vector<P::Json>> got_;
};

// The decoded bytes of the data events.
std::string stream_text(const std::vector<P::Json>& events) {
  std::string out;
  for (const auto& e : events) {
    if (e["type"] == "data") out += *base::base64_decode(e["data"].get<std::string>());
  }
  return out;
}

bool ended(const std::vector<P::Json>& events) {
  return !events.empty() && events.back()["type"] != "data";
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
    config["workflows"] = P::Json::array({P::published_workflow("detect", "s-detect"),
                                          P::published_workflow("startSession", "s-start")});
    config["scripts"] = P::Json::array(
        {P::published_script(
             "s-detect", "printf 'STATUS=installed\\nVERSION=2.0\\n' > \"$TAVRIN_RESULT_FILE\"\n"),
         P::published_script("s-start", "exec cat\n")});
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
      EXPECT_TRUE(tasks->wait_watchdog_ended(testing::kWaitLimit));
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
    EXPECT_TRUE(testing::eventually("session " + id + " " + status, [&] {
      if (auto list = refresh_sessions(app, store)) {
        for (auto& r : *list) {
          if (r.sessionId == id) last = r;
        }
      }
      return last.status == status;
    }));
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
  // the same directories finds it running and attaches to it.
  terminate_all_children(t_.app());
  RecordingHost page;  // outlives the desktop that sends to it
  desktop_shell::App second(t_.app().dirs());
  second.set_window_host(&page);
  auto second_store = session_store(second);
  SessionRecord seen = wait_status(second, *second_store, id, "running");
  EXPECT_EQ(seen.status, "running");
  EXPECT_EQ(seen.agentId, "demo");
  auto stream = stream_start(second, id, desktop_shell::Channel(&second, {1, 1}));
  ASSERT_TRUE(stream) << stream.error().message();
  ASSERT_TRUE(stream_write(second, id, base::base64_encode("after-reopen\n")));
  auto events = page.wait(1, [](const auto& e) {
    return stream_text(e).find("after-reopen") != std::string::npos || ended(e);
  });
  EXPECT_NE(stream_text(events).find("after-reopen"), std::string::npos) << stream_text(events);
  ASSERT_TRUE(stream_close(second, *stream));
  // The stream's reader sends its end through `second`: wait for it, so the
  // reader is done with the desktop before it goes out of scope.
  EXPECT_TRUE(ended(page.wait(1, ended)));
  terminate_all_children(second);
  EXPECT_TRUE(daemon_client::task_store(second)->wait_watchdog_ended(testing::kWaitLimit));
  second.set_window_host(nullptr);
}

TEST_F(SessionLive, StreamCarriesTheSessionAndANewerStreamTakesOver) {
  RecordingHost page;
  t_.app().set_window_host(&page);
  auto store = session_store(t_.app());
  auto started = start_session(t_.app(), *store, request());
  ASSERT_TRUE(started) << started.error().message();
  const std::string id = (*started->session)["sessionId"];
  started_.push_back(id);

  auto first = stream_start(t_.app(), id, desktop_shell::Channel(&t_.app(), {1, 1}));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->starts_with("stream-"));
  ASSERT_TRUE(stream_write(t_.app(), id, base::base64_encode("ping-one\n")));
  auto events = page.wait(1, [](const auto& e) {
    return stream_text(e).find("ping-one") != std::string::npos || ended(e);
  });
  EXPECT_NE(stream_text(events).find("ping-one"), std::string::npos) << stream_text(events);

  // A second stream wins the session. The first loses its input at once, so
  // it ends either by that (closed) or by the takeover.
  auto second = stream_start(t_.app(), id, desktop_shell::Channel(&t_.app(), {1, 2}));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(*first, *second);
  events = page.wait(1, ended);
  ASSERT_TRUE(ended(events));
  const P::Json end = events.back();
  EXPECT_TRUE(end == P::Json({{"type", "closed"}}) ||
              end == P::Json({{"type", "error"}, {"message", "会话已在其他窗口打开"}}))
      << end.dump();

  // Closing the ended first stream leaves the second one's input alone.
  ASSERT_TRUE(stream_close(t_.app(), *first));
  ASSERT_TRUE(stream_write(t_.app(), id, base::base64_encode("ping-two\n")));
  events = page.wait(2, [](const auto& e) {
    return stream_text(e).find("ping-two") != std::string::npos || ended(e);
  });
  EXPECT_NE(stream_text(events).find("ping-two"), std::string::npos) << stream_text(events);
  ASSERT_TRUE(stream_resize(t_.app(), id, 0, 0));

  ASSERT_TRUE(stream_close(t_.app(), *second));
  EXPECT_TRUE(ended(page.wait(2, ended)));
  auto w = stream_write(t_.app(), id, "");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), kStreamOtherWindow);
  t_.app().set_window_host(nullptr);
}

TEST_F(SessionLive, PollReadsTheHostDirectlyFromACursor) {
  RecordingHost page;
  t_.app().set_window_host(&page);
  auto store = session_store(t_.app());
  auto started = start_session(t_.app(), *store, request());
  ASSERT_TRUE(started) << started.error().message();
  const std::string id = (*started->session)["sessionId"];
  started_.push_back(id);

  // Typed through a stream, read back through the host's POLL.
  auto stream = stream_start(t_.app(), id, desktop_shell::Channel(&t_.app(), {1, 1}));
  ASSERT_TRUE(stream) << stream.error().message();
  ASSERT_TRUE(stream_write(t_.app(), id, base::base64_encode("poll-me\n")));
  // The terminal's echo and cat's copy: then nothing more is coming.
  auto both = [](const std::string& t) {
    auto first = t.find("poll-me");
    return first != std::string::npos && t.find("poll-me", first + 1) != std::string::npos;
  };
  std::string seen, failed;
  std::uint64_t cursor = 0;
  EXPECT_TRUE(testing::eventually("the echo and cat's copy", [&] {
    auto got = session_attach_poll(t_.app(), id, 0);
    if (!got) return !(failed = got.error().message()).empty();
    EXPECT_EQ((*got)["status"], "running");
    EXPECT_EQ((*got)["sessionId"], id);
    seen = *base::base64_decode((*got)["output"].get<std::string>());
    cursor = (*got)["cursor"].get<std::uint64_t>();
    return both(seen);
  })) << seen;
  ASSERT_EQ(failed, "");
  {
    auto guard = store->lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ((*guard)->attach_cache.count(id), 1u);
  }

  auto rest = session_attach_poll(t_.app(), id, cursor);
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ((*rest)["output"], "");
  EXPECT_GE((*rest)["cursor"].get<std::uint64_t>(), cursor);
  ASSERT_TRUE(stream_close(t_.app(), *stream));
  t_.app().set_window_host(nullptr);
}

}  // namespace
}  // namespace tavrin::terminal_sessions
