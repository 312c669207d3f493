/*
 * Runs the app stream against real child processes and checks its events, input, resizing and
 * shutdown. A shell wrapper takes the place of the agent program: it turns a terminal-attach run
 * into the script the test wrote and passes other runs to the recording fake. Events arrive on
 * reader threads and are collected by channel id in a recording page, so a test waits for the end
 * event before it compares. The helper script has to be written before stream_start, and the page
 * has to stay in place until terminate_all_children has returned.
 */
#include "desktop/terminal_sessions/session_stream.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "desktop/terminal_sessions/session_store.h"
#include "internal/base/text.h"
#include "testing/desktop/fake_agent_fixture.h"
#include "testing/eventually.h"

namespace tavrin::terminal_sessions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeAgent;

TEST(SessionStream, IdsAndInputRefusals) {
  // 1'700'000'000'000 is 18bcfe56800 in hex, and the sequence 7 is padded to 0007 right behind it,
  // with no separator.
  EXPECT_EQ(stream_id_at(1'700'000'000'000, 7), "stream-18bcfe568000007");
  // The millis part is not padded (0 gives a single "0"), and 0x1abcd loses its top digit, leaving
  // abcd.
  EXPECT_EQ(stream_id_at(0, 0x1abcd), "stream-0abcd");
  testing::TempApp t;
  // "abc" and "YQ" are not a multiple of four characters long, and "a b=" has a space inside. No
  // stream exists for "s" either, so the format error also shows that decoding comes before the
  // session lookup.
  for (const char* bad : {"abc", "YQ", "a b="}) {
    EXPECT_EQ(stream_write(t.app(), "s", bad).error().message(), "会话输入格式无效");
  }
  // Empty text decodes to zero bytes, so it gets past the format check and fails at the lookup
  // instead.
  EXPECT_EQ(stream_write(t.app(), "s", "").error().message(), kStreamOtherWindow);
  EXPECT_TRUE(stream_close(t.app(), "stream-unknown"));
}

// A page that keeps every channel message, by channel id.
class RecordingHost : public desktop_shell::WindowlessHost {
 public:
  // Called on the streams' reader threads while the test thread sits in wait_end, which is why the
  // map is locked.
  bool send_channel(const desktop_shell::ChannelRef& channel, std::string json_text) override {
    // Each event is the compact text the JSON library writes, in the
    // order the page reads its keys.
    EXPECT_EQ(json_text, nlohmann::ordered_json::parse(json_text).dump());
    std::lock_guard lock(mu_);
    got_[channel.id].push_back(json::parse(json_text));
    cv_.notify_all();
    return true;
  }
  void request_exit(int) override {}

  // The messages of channel `id` once one of them is not data (or at the limit).
  std::vector<json> wait_end(std::uint64_t id) {
    std::unique_lock lock(mu_);
    // Looks at the last message only, which is enough because the end event is the last one of a
    // stream. At the limit it returns whatever came, possibly nothing.
    cv_.wait_for(lock, testing::kWaitLimit,
                 [&] { return !got_[id].empty() && got_[id].back()["type"] != "data"; });
    return got_[id];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, std::vector<json>> got_;
};

// The helper is a shell script (helper.sh beside the program) run for
// `terminal-attach`; every other run is the recording fake, which stands in
// for the daemon.
class SessionStreamTest : public agent_management::FakeAgentTest {
 protected:
  void SetUp() override {
    FakeAgentTest::SetUp();
    const fs::path root = t_.root();
    fs::rename(root / "tavrin-agent", root / "fake-real");
    // Both branches use exec, so the script keeps the process id of the child the store started
    // and a kill reaches it directly.
    testing::write_text(root / "tavrin-agent",
                        "#!/bin/sh\n"
                        "d=$(dirname \"$0\")\n"
                        "if [ \"$1\" = terminal-attach ]; then exec /bin/sh \"$d/helper.sh\"; fi\n"
                        "exec \"$d/fake-real\" \"$@\"\n");
    fs::permissions(root / "tavrin-agent", fs::perms::owner_all);
    // The daemon names the wrapper as its program, as the real one would.
    const json info = {{"ok", true},
                       {"version", desktop_shell::kAppVersion},
                       {"startedAt", "t-1"},
                       {"executable", (root / "tavrin-agent").string()}};
    set_rules({FakeAgent::rule({"task", "info"}, info.dump())});
    t_.app().set_window_host(&page_);
  }
  void TearDown() override {
    // The order matters: the readers send through page_ until this returns, and only then may the
    // host be taken away and page_ destroyed.
    terminate_all_children(t_.app());
    t_.app().set_window_host(nullptr);
    FakeAgentTest::TearDown();
  }

  // Reads the three tables under one lock, so the answer describes a single moment.
  bool tables_empty() {
    auto guard = session_store(t_.app())->lock();
    return (*guard)->stream_helpers.empty() && (*guard)->stream_inputs.empty() &&
           (*guard)->active_stream.empty();
  }

  // `p`'s text once it holds some.
  std::string wait_text(const fs::path& p) {
    // Existence alone is not enough: the shell creates the file of a redirection before the
    // command writes into it.
    EXPECT_EVENTUALLY(fs::exists(p) && !base::trim_space(testing::read_text(p)).empty()) << p;
    return fs::exists(p) ? testing::read_text(p) : "";
  }

  void helper(const std::string& body) { testing::write_text(t_.root() / "helper.sh", body); }

  // Joins the decoded pieces, since how the output is split over data events depends on how the
  // reads fall.
  std::string data_of(const std::vector<json>& events) {
    std::string out;
    for (const auto& e : events) {
      if (e["type"] == "data") out += *base::base64_decode(e["data"].get<std::string>());
    }
    return out;
  }

  RecordingHost page_;
};

// The exit code and the standard error text together choose the end event: a message naming the
// other window is passed on as that error, other text becomes "disconnected", and a failure
// without text becomes "unreachable".
TEST_F(SessionStreamTest, HowTheHelperEndsGivesTheEndEvent) {
  struct Case {
    const char* name;
    std::string script;
    std::string data;
    json end;
  };
  const json other = {{"type", "error"}, {"message", "会话已在其他窗口打开"}};
  const Case cases[] = {
      {"attach refused",
       "echo '连接会话：no such session' >&2; exit 1",
       "",
       {{"type", "error"}, {"message", "会话连接已断开"}}},
      {"silent failure", "exit 1", "", {{"type", "error"}, {"message", "暂时无法连接会话"}}},
      {"taken over", "echo 'attach: 会话已在其他窗口打开' >&2; exit 3", "", other},
      {"clean end after output",
       "printf 'hello '; printf world; exit 0",
       "hello world",
       {{"type", "closed"}}},
  };
  std::uint64_t channel = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    helper(c.script + "\n");
    // Each case gets its own channel id, so wait_end cannot pick up the end event of the case
    // before.
    auto id = stream_start(t_.app(), "s1", desktop_shell::Channel(&t_.app(), {1, ++channel}));
    ASSERT_TRUE(id) << id.error().message();
    auto events = page_.wait_end(channel);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), c.end);
    EXPECT_EQ(data_of(events), c.data);
    for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i]["type"], "data");
    // The ended stream left nothing behind (its reader unregisters just
    // after the end event).
    EXPECT_EVENTUALLY(tables_empty());
  }
}

// The script ignores TERM and HUP and never reads its input, so closing the input does nothing and
// only the kill after the grace period ends it.
TEST_F(SessionStreamTest, CloseKillsAHelperThatIgnoresEndOfInput) {
  const fs::path pid_file = t_.root() / "helper.pid";
  helper("trap '' TERM HUP\necho $$ > '" + pid_file.string() + "'\nwhile :; do sleep 1; done\n");
  auto id = stream_start(t_.app(), "s1", desktop_shell::Channel(&t_.app(), {1, 1}));
  ASSERT_TRUE(id) << id.error().message();
  const std::string pid_text(base::trim_space(wait_text(pid_file)));
  ASSERT_FALSE(pid_text.empty());
  const pid_t pid = std::stoi(pid_text);

  ASSERT_TRUE(stream_close(t_.app(), *id));
  EXPECT_EQ(page_.wait_end(1).back()["type"], "error");
  // Signal 0 delivers nothing and only asks whether the process exists. An unreaped child would
  // still count as existing, so this also proves that the close reaped it.
  EXPECT_NE(::kill(pid, 0), 0) << "the helper outlived its close";
  ASSERT_TRUE(stream_close(t_.app(), *id)) << "a closed id is no error";
}

TEST_F(SessionStreamTest, WritesReachTheHelperAndResizeKeepsAMinimum) {
  const fs::path got = t_.root() / "typed";
  helper("cat > '" + got.string() + "'\n");
  auto id = stream_start(t_.app(), "s1", desktop_shell::Channel(&t_.app(), {1, 1}));
  ASSERT_TRUE(id) << id.error().message();

  // With a stream present an empty write succeeds; without one the same write is refused.
  EXPECT_TRUE(stream_write(t_.app(), "s1", ""));
  // "aGk=" is valid base64 for "hi", so the refusal can only come from s2 having no stream.
  auto other = stream_write(t_.app(), "s2", "aGk=");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), kStreamOtherWindow);
  ASSERT_TRUE(stream_write(t_.app(), "s1", base::base64_encode("ls -l\r")));
  EXPECT_EQ(wait_text(got), "ls -l\r");
  ASSERT_TRUE(stream_close(t_.app(), *id));
  EXPECT_FALSE(page_.wait_end(1).empty());

  // Forgets the daemon calls made while starting the stream, so that the two resizes stand out
  // below.
  fake_->clear_calls();
  ASSERT_TRUE(stream_resize(t_.app(), "s1", 0, 0));
  ASSERT_TRUE(stream_resize(t_.app(), "s1", 80, 24));
  std::vector<json> sizes;
  for (auto& c : calls_of("task")) {
    if (std::find(c["argv"].begin(), c["argv"].end(), "session_resize") == c["argv"].end()) {
      continue;
    }
    json payload = json::parse(c["stdin"].get<std::string>());
    sizes.push_back({payload["cols"], payload["rows"]});
  }
  // 0 by 0 is raised to the minimum of 20 by 5, while 80 by 24 passes through unchanged.
  EXPECT_EQ(sizes, (std::vector<json>{{20, 5}, {80, 24}}));
}

TEST_F(SessionStreamTest, TheExitHookEndsEveryHelperAndTheDaemonStaysAlone) {
  helper("trap '' TERM HUP\nwhile :; do sleep 1; done\n");
  auto first = stream_start(t_.app(), "s1", desktop_shell::Channel(&t_.app(), {1, 1}));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(stream_start(t_.app(), "s2", desktop_shell::Channel(&t_.app(), {1, 2})));
  terminate_all_children(t_.app());
  EXPECT_EQ(page_.wait_end(1).back()["type"], "error");
  EXPECT_EQ(page_.wait_end(2).back()["type"], "error");
  // Checked without waiting: the exit hook returns only after the readers have unregistered.
  EXPECT_TRUE(tables_empty());
  // Once the exit hook has run, new streams and daemon requests are refused, so nothing can be
  // started behind it.
  EXPECT_FALSE(stream_start(t_.app(), "s1", desktop_shell::Channel(&t_.app(), {1, 3})));
  EXPECT_FALSE(stream_resize(t_.app(), "s1", 80, 24));
}

// A page slow to take the end event: the exit hook still returns only once
// every reader has sent its end and let go of the App, which the program may
// then tear down.
class SlowEndHost : public desktop_shell::WindowlessHost {
 public:
  bool send_channel(const desktop_shell::ChannelRef&, std::string json_text) override {
    if (json::parse(json_text)["type"] != "data") {
      std::this_thread::sleep_for(300ms);  // the slowness under test
      // Counted after the sleep, so a hook that returned too early would find fewer than two ends.
      ++ends_;
    }
    return true;
  }
  void request_exit(int) override {}
  std::atomic<int> ends_{0};
};

TEST_F(SessionStreamTest, TheExitHookWaitsForEveryReaderToLetGoOfTheApp) {
  helper("trap '' TERM HUP\nwhile :; do echo output; sleep 0.05; done\n");
  SlowEndHost slow;
  t_.app().set_window_host(&slow);
  ASSERT_TRUE(stream_start(t_.app(), "s1", desktop_shell::Channel(&t_.app(), {1, 1})));
  ASSERT_TRUE(stream_start(t_.app(), "s2", desktop_shell::Channel(&t_.app(), {1, 2})));
  terminate_all_children(t_.app());
  EXPECT_EQ(slow.ends_.load(), 2) << "a reader was still sending when the exit hook returned";
  // The host is a local of this test, so it must be replaced before it goes out of scope; TearDown
  // still uses the App.
  t_.app().set_window_host(&page_);
  // Running the hook a second time, with no helpers left, has to work as well.
  terminate_all_children(t_.app());
  EXPECT_TRUE(tables_empty());
}

}  // namespace
}  // namespace tavrin::terminal_sessions
