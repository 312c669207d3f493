// Keystroke echo through the window's terminal stream beside the daemon's
// own attach client, on two real sessions in one run, one byte on each side
// in turn (so a shared machine's load falls on both alike):
//   ours: stream_write of one byte (base64, as the page sends it) until the
//     byte comes back as a data event on the stream's channel (helper
//     `terminal-attach` -> daemon -> session host and back);
//   reference: one byte typed into `tavrin-agent attach` on a pty until its
//     echo shows on the pty (what the user's own terminal runs).
// The sessions run `cat` (started by the desktop's own start over the fake
// platform). Runs in a network namespace of its own (the daemon binds fixed
// loopback ports): it re-executes itself under testing/netns_run.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/daemon_client/agent_program.h"
#include "desktop/daemon_client/readiness.h"
#include "desktop/terminal_sessions/session_control.h"
#include "desktop/terminal_sessions/session_start.h"
#include "desktop/terminal_sessions/session_store.h"
#include "desktop/terminal_sessions/session_stream.h"
#include "bench/fd_reads.h"
#include "bench/netns.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "testing/desktop/live_daemon_app.h"
#include "testing/fake_platform_api.h"

namespace fs = std::filesystem;
using namespace tavrin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using P = testing::FakePlatformApi;
namespace ts = terminal_sessions;

namespace {

using tavrin::bench::drain;
using tavrin::bench::read_for;

constexpr int kKeys = 200;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "terminal_stream_bench: %s\n", what.c_str());
  std::exit(1);
}

// The page: keeps the decoded bytes of the stream's data events.
class Page : public desktop_shell::WindowlessHost {
 public:
  bool send_channel(const desktop_shell::ChannelRef&, std::string json_text) override {
    auto e = nlohmann::json::parse(json_text);
    std::lock_guard lock(mu_);
    if (e["type"] == "data") {
      text_ += *base::base64_decode(e["data"].get<std::string>());
    } else {
      ended_ = true;
    }
    cv_.notify_all();
    return true;
  }
  void request_exit(int) override {}

  std::size_t size() {
    std::lock_guard lock(mu_);
    return text_.size();
  }
  // Waits until `c` arrives at or after `from` (false after 5 s or an end).
  bool wait_for(char c, std::size_t from) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] {
      return ended_ || (text_.size() > from && text_.find(c, from) != std::string::npos);
    }) && !ended_;
  }
  // Waits until nothing new arrives for `quiet`.
  void settle(std::chrono::milliseconds quiet) {
    std::unique_lock lock(mu_);
    for (std::size_t seen = SIZE_MAX; seen != text_.size();) {
      seen = text_.size();
      cv_.wait_for(lock, quiet, [&] { return text_.size() != seen; });
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;    // guarded by mu_
  bool ended_ = false;  // guarded by mu_
};

double median(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

// One byte through the window's stream: stream_write until it comes back
// as a data event.
class Ours {
 public:
  Ours(desktop_shell::App& app, Page& page, std::string id)
      : app_(app), page_(page), id_(std::move(id)) {
    auto stream = ts::stream_start(app_, id_, desktop_shell::Channel(&app_, {1, 1}));
    if (!stream) die("stream_start: " + stream.error().message());
    stream_ = *stream;
    page_.settle(500ms);
  }
  ~Ours() { (void)ts::stream_close(app_, stream_); }
  double key(char c) {
    const std::size_t from = page_.size();
    const auto t0 = Clock::now();
    if (!ts::stream_write(app_, id_, base::base64_encode(std::string(1, c)))) die("stream_write");
    if (!page_.wait_for(c, from)) die("no echo on the stream");
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  }
  // Keep the line short: the terminal's line buffer is bounded.
  void new_line() {
    (void)ts::stream_write(app_, id_, base::base64_encode("\r"));
    page_.settle(50ms);
  }

 private:
  desktop_shell::App& app_;
  Page& page_;
  std::string id_;
  std::string stream_;
};

// One byte typed into `tavrin-agent attach` on a pty until its echo shows.
class Reference {
 public:
  Reference(desktop_shell::App& app, const std::string& id) {
    auto endpoint = daemon_client::ensure_task_daemon(app);
    auto agent = daemon_client::helper_executable(app);
    if (!endpoint || !agent) die("no daemon endpoint or agent program");
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) || unlockpt(master_)) die("pty");
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    base::SpawnOptions o;
    o.argv = {*agent, "attach", "--daemon-endpoint", *endpoint, id};
    o.in = o.out = o.err = base::Stdio::from_fd(slave_);
    o.group = base::SpawnOptions::Group::kNewSession;
    auto child = base::spawn(o);
    if (!child) die("attach: " + child.error().message());
    child_.emplace(std::move(*child));
    drain(master_, 500ms);  // the repaint
  }
  ~Reference() {
    (void)child_->terminate(2s);
    close(slave_);
    close(master_);
  }
  double key(char c) {
    const auto t0 = Clock::now();
    if (write(master_, &c, 1) != 1 || !read_for(master_, c)) die("no echo on the attach pty");
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  }
  void new_line() {
    (void)!write(master_, "\r", 1);
    drain(master_, 50ms);
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::optional<base::Child> child_;
};

}  // namespace

int main() {
  bench::run_in_own_netns();
  base::ignore_sigpipe();
  auto platform = P::start();
  if (!platform || !(*platform)->load("platform")) die("fake platform");
  P& api = **platform;
  api.set_catalog(P::Json::array({P::sample_catalog_entry("demo")}));
  P::Json config = P::sample_runtime_config("demo");
  config["workflows"] = P::Json::array({P::published_workflow("detect", "s-detect"),
                                        P::published_workflow("startSession", "s-start")});
  config["scripts"] = P::Json::array(
      {P::published_script(
           "s-detect", "printf 'STATUS=installed\\nVERSION=2.0\\n' > \"$TAVRIN_RESULT_FILE\"\n"),
       P::published_script("s-start", "exec cat\n")});
  api.set_runtime_config("demo", config, "\"demo-1\"");

  Page page;
  double ours = 0, reference = 0;
  {
    testing::LiveDaemonApp live;
    desktop_shell::App& app = live.app();
    app.services().os_version = [] { return base::Result<std::string>("14.1"); };
    app.set_window_host(&page);
    auto store = ts::session_store(app);
    agent_management::AgentActionRequest r;
    r.agent = "demo";
    r.action = agent_management::AgentAction::kStart;
    r.platformApiUrl = api.base_url();
    r.workingDirectory = (live.temp().root() / "work").string();
    auto start = [&] {
      auto started = ts::start_session(app, *store, r);
      if (!started || !started->session)
        die("start: " + (started ? std::string("no session") : started.error().message()));
      return (*started->session)["sessionId"].get<std::string>();
    };
    // One session for each side, the keys taken in turns, so both meet the
    // same load of a shared machine.
    const std::string mine = start();
    const std::string theirs = start();
    {
      Ours o(app, page, mine);
      Reference ref(app, theirs);
      std::vector<double> a, b;
      for (int i = 0; i < kKeys; ++i) {
        const char c = static_cast<char>('a' + i % 26);
        a.push_back(o.key(c));
        b.push_back(ref.key(c));
        if (i % 50 == 49) {
          o.new_line();
          ref.new_line();
        }
      }
      ours = median(std::move(a));
      reference = median(std::move(b));
    }
    for (const auto& id : {mine, theirs})
      (void)ts::session_stop_blocking(app, *store, id, api.base_url(), std::nullopt);
    ts::terminate_all_children(app);
    app.set_window_host(nullptr);
  }

  std::printf(
      "keystroke echo on sessions running cat, median of %d bytes, taken in turns (goal: at most "
      "1.5x):\n",
      kKeys);
  std::printf("  desktop stream (session_write -> data event): %8.1f us\n", ours);
  std::printf("  daemon's attach client on a pty (reference):  %8.1f us\n", reference);
  std::printf("  ratio ours/reference:                         %8.2f\n", ours / reference);
  return 0;
}
