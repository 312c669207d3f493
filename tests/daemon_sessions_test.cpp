// The real daemon over many sessions: starting and stopping hundreds of
// sessions leaves its descriptor count where it was, since every record
// stays in the table for the daemon's whole life; a session whose Agent
// exits ends though a job still holds its terminal; another user's
// listener beside a session's port that cannot take a dial to it does not
// cut the user off. Runs in its own network namespace with a private HOME.

#include <dirent.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "testing/agent_run.h"
#include "testing/daemon_call.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/lifecycle_plans.h"
#include "testing/other_user.h"
#include "testing/temp_home.h"

namespace {

namespace json = tavrin::base::json;
using namespace std::chrono_literals;

constexpr int kProtocol = 17;

// The open descriptors of a process; -1 when they cannot be listed.
int open_descriptors(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return -1;
  int n = 0;
  while (auto* e = ::readdir(dir)) n += e->d_name[0] != '.';
  ::closedir(dir);
  return n;
}

class DaemonSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = home_.root() + "/task-daemon";
    endpoint_ = dir_ + "/tasks.sock";
    cache_ = home_.root() + "/runtime-cache.json";
    std::ofstream(cache_) << "{}";
    auto c = tavrin::testing::start_agent_daemon(endpoint_, dir_, home_,
                                                 home_.root() + "/daemon.log", kProtocol);
    ASSERT_TRUE(c) << c.error().message();
    daemon_.emplace(std::move(*c));
  }
  void TearDown() override {
    if (daemon_ && !daemon_->reaped()) {
      (void)call({{"action", "shutdown"}});
      if (auto r = daemon_->wait_for(tavrin::testing::kWaitLimit); !r || !*r)
        (void)daemon_->terminate(5s);
    }
  }

  std::optional<json::Value> call(json::Value req) {
    return tavrin::testing::daemon_call(endpoint_, std::move(req), kProtocol);
  }

  json::Value session_spec(const std::string& id) {
    return tavrin::testing::profile_session_spec(id, home_.root(), cache_);
  }

  // Starts the session and stops it; false when either is refused.
  bool start_and_stop(const std::string& id) {
    auto started = call({{"action", "session_start"}, {"session", session_spec(id)}});
    if (!started || (*started)["ok"] != true) {
      ADD_FAILURE() << id << ": " << (started ? json::marshal(*started) : "no answer");
      return false;
    }
    auto stopped = call({{"action", "session_stop"}, {"sessionId", id}});
    if (!stopped || (*stopped)["ok"] != true) {
      ADD_FAILURE() << id << ": " << (stopped ? json::marshal(*stopped) : "no answer");
      return false;
    }
    return true;
  }

  // A session whose start workflow runs `script` (as the Agent of "demo").
  std::optional<json::Value> start_scripted(const std::string& id, const std::string& script) {
    const std::string cache = home_.root() + "/" + id + "-cache.json";
    tavrin::testing::write_one_step_cache(cache, "startSession", script);
    json::Value spec = session_spec(id);
    spec["agentId"] = "demo";
    spec["args"] = {"profile", "--agent", "demo", "--operation", "start", "--cache-file", cache};
    auto r = call({{"action", "session_start"}, {"session", spec}});
    if (!r || (*r)["ok"] != true || !r->contains("session")) {
      ADD_FAILURE() << id << ": " << (r ? json::marshal(*r) : "no answer");
      return std::nullopt;
    }
    return (*r)["session"];
  }
  std::string status_of(const std::string& id) {
    auto r = call({{"action", "session_status"}, {"sessionId", id}});
    return r && r->contains("session") ? (*r)["session"].value("status", "") : "";
  }
  static bool alive(std::int64_t pid) {
    return pid > 1 && ::kill(static_cast<pid_t>(pid), 0) == 0 &&
           tavrin::testing::slurp("/proc/" + std::to_string(pid) + "/stat").find(") Z ") ==
               std::string::npos;
  }

  tavrin::testing::TempHome home_;
  std::string dir_, endpoint_, cache_;
  std::optional<tavrin::base::Child> daemon_;
};

TEST_F(DaemonSessions, ManyEndedSessionsHoldNoDescriptors) {
  // A few first, so that what the daemon opens once (its logs, the
  // database's statements) is open before the count is taken.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(start_and_stop("warm-" + std::to_string(i)));
  const pid_t pid = daemon_->pid();
  // A host's standard error is drained until the host has gone: the count
  // is taken once it holds still for half a second.
  using clock = std::chrono::steady_clock;
  int before = open_descriptors(pid);
  auto changed_at = clock::now();
  EXPECT_TRUE(tavrin::testing::eventually("the descriptor count to hold still for 0.5 s", [&] {
    if (const int now = open_descriptors(pid); now != before) {
      before = now;
      changed_at = clock::now();
    }
    return clock::now() - changed_at >= 500ms;
  }));
  ASSERT_GT(before, 0);

  constexpr int kClients = 4, kEach = 75;
  std::atomic<int> done{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        if (!start_and_stop("s" + std::to_string(c) + "-" + std::to_string(i))) return;
        ++done;
      }
    });
  }
  for (auto& t : clients) t.join();
  ASSERT_EQ(done, kClients * kEach);

  int after = 0;
  auto settled = [&] {
    after = open_descriptors(pid);
    return after <= before + 4;
  };
  EXPECT_TRUE(tavrin::testing::eventually("the descriptors to settle", settled))
      << "before " << before << ", after " << after;
  auto list = call({{"action", "session_list"}});
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["sessions"].size(), static_cast<std::size_t>(kClients * kEach + 3));
}

// An Agent that exits while a job that ignores the hang-up still holds its
// terminal (writing to it): the host ends all the same, the record reads
// "exited" as when nothing is left, and the job, which is in the Agent's
// terminal session, ends with the session.
TEST_F(DaemonSessions, AnAgentThatExitsEndsItsSessionThoughAJobHoldsItsTerminal) {
  const std::string run = home_.root() + "/run";
  std::filesystem::create_directories(run);
  std::string script = "(trap '' HUP TERM INT; while :; do echo tick; sleep 0.2; done) &\n";
  script += "echo $! > '" + run + "/job'\n";
  script += "while [ ! -e '" + run + "/quit' ]; do sleep 0.1; done\nexit 0\n";
  auto started = start_scripted("holder", script);
  ASSERT_TRUE(started);
  const std::int64_t host = started->value("pid", std::int64_t{0});
  ASSERT_GT(host, 1);
  std::int64_t job = 0;
  ASSERT_TRUE(tavrin::testing::eventually("the job to start", [&] {
    job = std::atoll(tavrin::testing::slurp(run + "/job").c_str());
    return alive(job);
  }));
  std::ofstream(run + "/quit").flush();
  EXPECT_TRUE(tavrin::testing::eventually("the session to end", [&] {
    return status_of("holder") == "exited";
  })) << status_of("holder");
  EXPECT_TRUE(tavrin::testing::eventually("the host to end", [&] { return !alive(host); }));
  EXPECT_TRUE(tavrin::testing::eventually("the job to end", [&] { return !alive(job); }));
  if (alive(job)) ::kill(static_cast<pid_t>(job), SIGKILL);
}

// Another user listening on [::1] (or an IPv6-only wildcard) at the port of
// a live session's host can never take a dial to 127.0.0.1 there: the
// session is polled, resized and stopped as before.
TEST_F(DaemonSessions, AnotherUsersIpv6ListenerOnTheHostsPortCutsNobodyOff) {
  auto started = start_scripted("beside", "echo session-ready\nexec sleep 300\n");
  ASSERT_TRUE(started);
  const std::string endpoint = started->value("endpoint", "");
  const int port = std::atoi(endpoint.substr(endpoint.rfind(':') + 1).c_str());
  ASSERT_GT(port, 0) << endpoint;
  struct Stranger {
    const char* host;
    bool v6only;
  };
  for (const Stranger& at : {Stranger{"::1", false}, Stranger{"::", true}}) {
    SCOPED_TRACE(at.host);
    auto stranger = tavrin::testing::listen_as_other_user(port, at.host, at.v6only);
    ASSERT_TRUE(stranger);
    std::string output;
    EXPECT_TRUE(tavrin::testing::eventually("the session's output through the daemon", [&] {
      auto r = call({{"action", "session_attach"}, {"sessionId", "beside"}, {"cursor", 0}});
      if (!r || (*r)["ok"] != true) {
        output = r ? json::marshal(*r) : "no answer";
        return false;
      }
      const json::Value& v = (*r)["value"];
      auto bytes = tavrin::base::base64_decode(v.value("output", ""));
      output = bytes ? *bytes : "";
      return output.find("session-ready") != std::string::npos;
    })) << output;
    auto resized =
        call({{"action", "session_resize"}, {"sessionId", "beside"}, {"cols", 100}, {"rows", 30}});
    ASSERT_TRUE(resized);
    EXPECT_EQ((*resized)["ok"], true) << json::marshal(*resized);
    EXPECT_EQ(status_of("beside"), "running");
    EXPECT_EQ(stranger->heard(), "end\n");
  }
  auto on_loopback = tavrin::testing::listen_as_other_user(port, "::1");
  ASSERT_TRUE(on_loopback);
  auto stopped = call({{"action", "session_stop"}, {"sessionId", "beside"}});
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["ok"], true) << json::marshal(*stopped);
  EXPECT_EQ(on_loopback->heard(), "end\n");
}

}  // namespace
