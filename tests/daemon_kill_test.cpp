// The real daemon killed with SIGKILL at random moments while a client
// streams state writes, session starts and task submits at it. After every
// restart each acknowledged write reads back, the state database passes
// SQLite's integrity check, and no task or session is left in a state it
// cannot leave. Runs in its own network namespace with a private HOME.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "testing/agent_run.h"
#include "testing/daemon_call.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/processes.h"
#include "testing/temp_home.h"

namespace {

namespace fs = std::filesystem;
namespace json = tavrin::base::json;
using namespace std::chrono_literals;
using tavrin::base::Child;
using tavrin::base::SpawnOptions;
using tavrin::base::Stdio;

constexpr int kCycles = 200;
constexpr int kProtocol = 17;

using tavrin::testing::process_running;

// Each restart reuses the same state directory and socket path, so a new daemon finds what the
// killed one left. daemon_ is empty between kill_daemon() and start_daemon().
class DaemonKill : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = home_.root() + "/task-daemon";
    endpoint_ = dir_ + "/tasks.sock";
    cache_ = home_.root() + "/runtime-cache.json";
    std::ofstream(cache_) << "{}";
  }
  void TearDown() override {
    // A test that ends normally or on a failed check leaves its last daemon running; one already
    // waited for must not be signalled again.
    if (daemon_ && !daemon_->reaped()) (void)daemon_->terminate(5s);
    // Hosts can outlive a daemon ended by SIGKILL, so those the client recorded in any cycle are
    // ended here.
    for (auto pid : hosts_)
      if (process_running(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }

  // A failed ASSERT returns only from this method, so the caller has to check HasFatalFailure()
  // before it uses the daemon.
  void start_daemon() {
    auto c = tavrin::testing::start_agent_daemon(endpoint_, dir_, home_,
                                                 home_.root() + "/daemon.log", kProtocol);
    ASSERT_TRUE(c) << c.error().message();
    daemon_.emplace(std::move(*c));
  }

  void kill_daemon() {
    ASSERT_TRUE(daemon_->signal(SIGKILL));
    // Waiting reaps the process, so the database check and the next daemon begin only once the old
    // one is gone.
    ASSERT_TRUE(daemon_->wait());
    daemon_.reset();
  }

  // One request on its own connection; nullopt when the daemon is not there
  // or went away before answering.
  std::optional<json::Value> call(json::Value req) {
    return tavrin::testing::daemon_call(endpoint_, std::move(req), kProtocol);
  }

  json::Value session_spec(const std::string& id) {
    return tavrin::testing::profile_session_spec(id, home_.root(), cache_);
  }

  // Error output is appended to the result, so a database that cannot be opened also differs from
  // the expected "ok\n".
  std::string integrity() {
    SpawnOptions o;
    o.argv = {"sqlite3", dir_ + "/state.db", "PRAGMA integrity_check;"};
    auto r = tavrin::testing::run_to_end(o);
    return r.out + r.err;
  }

  tavrin::testing::TempHome home_;
  std::string dir_, endpoint_, cache_;
  std::optional<Child> daemon_;
  std::vector<std::int64_t> hosts_;
};

// What the client saw acknowledged in one cycle.
struct Acked {
  // Guards the fields below and, while the client runs, the test's counter and tasks_submitted and
  // the fixture's hosts_. After the join the test reads them without it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, json::Value>> puts;
  std::int64_t last_counter = -1;  // the highest acknowledged "counter" write
  std::int64_t sent_counter = -1;  // the highest sent
  std::vector<std::string> sessions;
  // Counts answers, refused ones included, so the wait for the target advances even when a request
  // is not ok.
  int count = 0;
};

TEST_F(DaemonKill, AcknowledgedWritesSurviveKillsAndNothingIsLeftStuck) {
  std::mt19937 rng(std::random_device{}());
  // Never reset between cycles: the key "counter" only grows, which lets its value be compared
  // across all restarts.
  std::int64_t counter = 0;
  std::int64_t highest_acked_counter = -1;
  int sessions_started = 0, tasks_submitted = 0, puts_checked = 0;
  start_daemon();
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    Acked acked;
    // With a target of 0 the wait below returns at once, so the kill may land before the first
    // answer.
    const int target = std::uniform_int_distribution<int>(0, 24)(rng);
    std::atomic<bool> stop{false};
    std::thread client([&] {
      for (int i = 0; !stop; ++i) {
        // Adding the cycle shifts which kind of request comes first. In cycle 4, i = 1 gives kind
        // 5 and starts session "s4-1"; in cycle 3, i = 2 also gives kind 5, but 3 % 4 is not 0, so
        // it falls through to a put of "k3-2".
        const int kind = (i + cycle) % 12;
        if (kind == 5 && cycle % 4 == 0) {
          const std::string id = "s" + std::to_string(cycle) + "-" + std::to_string(i);
          auto r = call({{"action", "session_start"}, {"session", session_spec(id)}});
          if (!r) break;
          std::lock_guard lock(acked.mu);
          if ((*r)["ok"] == true) {
            acked.sessions.push_back(id);
            if ((*r)["session"].contains("pid"))
              hosts_.push_back((*r)["session"]["pid"].get<std::int64_t>());
          }
          ++acked.count;
        } else if (kind == 9) {
          auto r = call({{"action", "submit"},
                         {"job",
                          {{"apiUrl", "http://127.0.0.1:1"},
                           {"agentId", "a"},
                           {"operation", "install"},
                           {"accessToken", "kill-test-token"}}}});
          if (!r) break;
          std::lock_guard lock(acked.mu);
          ++acked.count;
          if ((*r)["ok"] == true) ++tasks_submitted;
        } else if (kind % 2 == 0) {
          std::int64_t n;
          {
            // The lock covers only taking the number and is released before the request, so the
            // main thread is not held up while the daemon answers.
            std::lock_guard lock(acked.mu);
            n = ++counter;
            acked.sent_counter = n;
          }
          auto r = call({{"action", "state_put"}, {"key", "counter"}, {"value", {{"n", n}}}});
          // An unanswered write may or may not have been stored, so it is not recorded as
          // acknowledged; the counter's upper bound below allows for it.
          if (!r) break;
          std::lock_guard lock(acked.mu);
          if ((*r)["ok"] == true) acked.last_counter = std::max(acked.last_counter, n);
          ++acked.count;
        } else {
          const std::string key = "k" + std::to_string(cycle) + "-" + std::to_string(i);
          // The text grows with i, so writes differ in size: i = 10 gives 370 characters.
          json::Value value = {{"cycle", cycle}, {"i", i}, {"text", std::string(i * 37, 'x')}};
          auto r = call({{"action", "state_put"}, {"key", key}, {"value", value}});
          if (!r) break;
          std::lock_guard lock(acked.mu);
          if ((*r)["ok"] == true) acked.puts.emplace_back(key, value);
          ++acked.count;
        }
        acked.cv.notify_all();
      }
    });
    {
      std::unique_lock lock(acked.mu);
      // The result is ignored: if the target is not reached in time, the kill goes ahead with
      // whatever was acknowledged.
      acked.cv.wait_for(lock, tavrin::testing::kWaitLimit, [&] { return acked.count >= target; });
    }
    // Land the kill anywhere inside the next request or two.
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
    // The kill comes before stop is set, so the client is still sending when it lands. A request
    // cut off returns nullopt and ends the loop; stop ends a client caught between requests. The
    // join must precede the unlocked reads of acked.
    kill_daemon();
    stop = true;
    client.join();

    // Checked before the restart, while no daemon has the database open.
    EXPECT_EQ(integrity(), "ok\n");
    start_daemon();
    if (HasFatalFailure()) return;

    for (const auto& [key, value] : acked.puts) {
      auto r = call({{"action", "state_get"}, {"key", key}});
      ASSERT_TRUE(r);
      EXPECT_EQ((*r)["value"], value) << key;
      ++puts_checked;
    }
    // A cycle may acknowledge no counter write and leave -1; the maximum of earlier cycles must
    // still hold then.
    highest_acked_counter = std::max(highest_acked_counter, acked.last_counter);
    if (highest_acked_counter >= 0) {
      auto r = call({{"action", "state_get"}, {"key", "counter"}});
      ASSERT_TRUE(r);
      const auto n = (*r)["value"]["n"].get<std::int64_t>();
      // If 41 was acknowledged and 42 was sent but its answer lost, both 41 and 42 are right; 40
      // would be a lost write and 43 one never sent.
      EXPECT_GE(n, highest_acked_counter);
      EXPECT_LE(n, counter);
    }

    // Tasks of the killed daemon are settled when the new one loads them.
    auto tasks = call({{"action", "list"}});
    ASSERT_TRUE(tasks);
    if (tasks->contains("tasks")) {
      for (const auto& t : (*tasks)["tasks"]) {
        EXPECT_NE(t["status"], "running") << t.dump();
        EXPECT_NE(t["status"], "cancelling") << t.dump();
      }
    }
    // Sessions: each one ended, or running with its host alive (adopted).
    auto settled = [&](std::string* why) {
      auto list = call({{"action", "session_list"}});
      if (!list) return false;
      if (!list->contains("sessions")) return true;
      for (const auto& s : (*list)["sessions"]) {
        const std::string status = s["status"];
        if (status == "stopped" || status == "exited" || status == "failed" ||
            status == "interrupted")
          continue;
        if (status == "running" && s.contains("pid") && process_running(s["pid"].get<std::int64_t>()))
          continue;
        *why = s.dump();
        return false;
      }
      return true;
    };
    std::string why;
    EXPECT_TRUE(tavrin::testing::eventually("every session to settle", [&] {
      return settled(&why);
    })) << why;
    sessions_started += static_cast<int>(acked.sessions.size());
    // Stopped only after the checks, so that hosts do not pile up over the cycles; the answers do
    // not matter.
    for (const auto& id : acked.sessions)
      (void)call({{"action", "session_stop"}, {"sessionId", id}});
    // Breaks instead of returning, so the final integrity check, the totals and the token check
    // still run after a failed expectation.
    if (HasFailure()) break;
  }
  EXPECT_EQ(integrity(), "ok\n");
  std::printf("cycles %d, acknowledged puts checked %d, sessions %d, tasks %d\n", kCycles,
              puts_checked, sessions_started, tasks_submitted);
  // Every submitted job carried this token; the daemon's task file must not contain it.
  EXPECT_EQ(tavrin::testing::slurp(dir_ + "/tasks.json").find("kill-test-token"),
            std::string::npos);
}

}  // namespace
