// Two users on one machine: another user's program (uid 65534, standing for
// the first user's router) listens on the shared router port when this
// user's real `tavrin-agent daemon` starts. The daemon still answers, runs
// an install against the fake platform API to its end and starts a session
// of an Agent that is not routed; routing says who holds the port, a routed
// Agent's session is held back, and the stranger receives nothing. Runs in
// its own network namespace with a private HOME.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "testing/daemon_call.h"
#include "testing/eventually.h"
#include "testing/fake_platform_api.h"
#include "testing/files.h"
#include "testing/lifecycle_plans.h"
#include "testing/other_user.h"
#include "testing/temp_home.h"

namespace {

namespace fs = std::filesystem;
namespace json = tavrin::base::json;
using namespace std::chrono_literals;
using tavrin::base::Child;
using tavrin::testing::FakePlatformApi;
using tavrin::testing::slurp;

constexpr int kProtocol = 17;
constexpr const char* kToken = "account-token";
const std::string kTaken = "127.0.0.1:60011 被其他用户（uid 65534）的程序占用";

// The proxy member of an ensure: one provider of the user's own API.
json::Value own_providers() {
  return {{"providers",
           {{{"id", "main"},
             {"name", "own"},
             {"protocol", "openai-chat"},
             {"baseUrl", "http://127.0.0.1:9/v1"},
             {"apiKey", "sk-own-key"},
             {"model", "m1"},
             {"models", {"m1"}},
             {"enabled", true}}}}};
}

class SharedMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = home_.root() + "/task-daemon";
    endpoint_ = dir_ + "/tasks.sock";
    log_ = home_.root() + "/daemon.log";
    auto api = FakePlatformApi::start({kToken});
    ASSERT_TRUE(api) << api.error().message();
    fake_ = std::move(*api);
    ASSERT_TRUE(fake_->load("platform"));
    fake_->set_catalog(json::Value::array({FakePlatformApi::sample_catalog_entry("demo")}));
    fake_->set_offerings("demo",
                         json::Value::array({FakePlatformApi::sample_offering("demo", "install")}));
    fake_->set_runtime_config("demo",
                              tavrin::testing::one_step_runtime_config("install", "exit 0\n"), "");
    cache_ = home_.root() + "/runtime-cache.json";
    tavrin::testing::write_one_step_cache(cache_, "startSession", "exec sleep 600\n");
  }
  void TearDown() override {
    if (daemon_ && !daemon_->reaped()) {
      (void)call({{"action", "session_stop"}, {"sessionId", "s1"}});
      (void)daemon_->terminate(5s);
    }
    if (stranger_ && !stranger_->child.reaped()) (void)stranger_->child.terminate(1s);
  }

  std::optional<json::Value> call(json::Value req) {
    return tavrin::testing::daemon_call(endpoint_, std::move(req), kProtocol);
  }
  static std::string dump(const std::optional<json::Value>& v) {
    return v ? json::marshal(*v) : "no answer";
  }
  // Waits for the daemon at `endpoint` to give `text` as the error of
  // aider's router status.
  static ::testing::AssertionResult router_error_reads(const std::string& endpoint,
                                                       const std::string& text) {
    json::Value value;
    if (tavrin::testing::eventually("the router's status to read " + text, [&] {
          auto r = tavrin::testing::daemon_call(
              endpoint, {{"action", "agent_proxy_status"}, {"agentId", "aider"}}, kProtocol);
          if (!r || (*r)["ok"] != true) return false;
          value = (*r)["value"];
          return value.value("error", "") == text;
        })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << json::marshal(value);
  }

  tavrin::testing::TempHome home_;
  std::string dir_, endpoint_, log_, cache_;
  std::unique_ptr<FakePlatformApi> fake_;
  std::optional<tavrin::testing::OtherUserListener> stranger_;
  std::optional<Child> daemon_;
};

TEST_F(SharedMachine, SecondUsersDaemonServesWhileAnotherUserHoldsTheRouterPort) {
  auto stranger = tavrin::testing::listen_as_other_user(60011);
  ASSERT_TRUE(stranger);
  stranger_.emplace(std::move(*stranger));
  auto daemon = tavrin::testing::start_agent_daemon(endpoint_, dir_, home_, log_, kProtocol);
  ASSERT_TRUE(daemon) << daemon.error().message();
  daemon_.emplace(std::move(*daemon));

  // State, as the window keeps its settings.
  auto put = call({{"action", "state_put"}, {"key", "prefs"}, {"value", {{"theme", "dark"}}}});
  ASSERT_TRUE(put && (*put)["ok"] == true) << dump(put);
  auto got = call({{"action", "state_get"}, {"key", "prefs"}});
  ASSERT_TRUE(got && (*got)["ok"] == true) << dump(got);
  EXPECT_EQ((*got)["value"], (json::Value{{"theme", "dark"}}));

  // An install task runs to its end.
  auto submitted = call({{"action", "submit"},
                         {"job",
                          {{"apiUrl", fake_->base_url()},
                           {"agentId", "demo"},
                           {"operation", "install"},
                           {"accessToken", kToken},
                           {"accountId", "acct-1"}}}});
  ASSERT_TRUE(submitted && submitted->contains("task")) << dump(submitted);
  const std::string task_id = (*submitted)["task"]["taskId"].get<std::string>();
  json::Value task;
  EXPECT_TRUE(tavrin::testing::eventually("the install to end", [&] {
    auto r = call({{"action", "status"}, {"taskId", task_id}});
    if (!r || !r->contains("task")) return false;
    task = (*r)["task"];
    return task["status"] != "running";
  })) << json::marshal(task);
  EXPECT_EQ(task["status"], "completed") << json::marshal(task) << "\n" << slurp(log_);
  EXPECT_EQ(task["message"], "demo 安装完成");
  EXPECT_EQ(fake_->posted().back(), "account/agents/state");

  // A session of an Agent that is not routed starts and runs.
  json::Value spec = tavrin::testing::profile_session_spec("s1", home_.root(), cache_);
  spec["agentId"] = "demo";
  spec["args"] = {"profile", "--agent", "demo", "--operation", "start", "--cache-file", cache_};
  auto started = call({{"action", "session_start"}, {"session", spec}});
  ASSERT_TRUE(started && (*started)["ok"] == true) << dump(started) << "\n" << slurp(log_);
  EXPECT_EQ((*started)["session"]["status"], "running");
  auto listed = call({{"action", "session_status"}, {"sessionId", "s1"}});
  ASSERT_TRUE(listed && listed->contains("session")) << dump(listed);
  EXPECT_EQ((*listed)["session"]["status"], "running") << dump(listed);

  // Routing says who holds the port, before and after the Agent's
  // providers are registered; the routed Agent's session is held back.
  auto status = call({{"action", "agent_proxy_status"}, {"agentId", "aider"}});
  ASSERT_TRUE(status && (*status)["ok"] == true) << dump(status);
  EXPECT_EQ((*status)["value"],
            (json::Value{{"address", ""}, {"error", kTaken}, {"running", false}}));
  const json::Value providers = own_providers();
  auto ensured =
      call({{"action", "agent_proxy_ensure"}, {"agentId", "aider"}, {"proxy", providers}});
  ASSERT_TRUE(ensured) << "no answer";
  EXPECT_EQ(*ensured, (json::Value{{"ok", false}, {"error", kTaken}}));
  status = call({{"action", "agent_proxy_status"}, {"agentId", "aider"}});
  ASSERT_TRUE(status && (*status)["ok"] == true) << dump(status);
  EXPECT_EQ((*status)["value"],
            (json::Value{{"address", ""}, {"error", kTaken}, {"running", false}}));
  json::Value routed = spec;
  routed["sessionId"] = "s2";
  routed["agentId"] = "aider";
  auto refused = call({{"action", "session_start"}, {"session", routed}});
  ASSERT_TRUE(refused) << "no answer";
  EXPECT_EQ(*refused, (json::Value{{"ok", false}, {"error", kTaken}}));
  // The unrouted session still runs, unmarked; the daemon said once why
  // routing waits.
  listed = call({{"action", "session_status"}, {"sessionId", "s1"}});
  ASSERT_TRUE(listed && listed->contains("session")) << dump(listed);
  EXPECT_EQ((*listed)["session"]["status"], "running");
  EXPECT_FALSE((*listed)["session"].contains("routingWarning")) << dump(listed);
  EXPECT_NE(slurp(log_).find("the shared API router waits for its port"), std::string::npos)
      << slurp(log_);

  // The stranger is still there and never saw a connection of ours.
  auto alive = stranger_->child.try_wait();
  ASSERT_TRUE(alive);
  EXPECT_FALSE(alive->has_value()) << "the other user's listener ended";
  EXPECT_EQ(stranger_->heard(), "end\n");
}

// A routed session runs while this user's daemon holds the router's port;
// the daemon dies, another user's program takes the port in the gap, and
// the next daemon adopts the session. Its requests would now go to the
// stranger: the session's row says so with the daemon's own text before
// anything registers the Agent again, and the daemon logs it once for that
// session.
TEST_F(SharedMachine, RoutedSessionAdoptedWhileAnotherUserHoldsThePortIsMarked) {
  auto daemon = tavrin::testing::start_agent_daemon(endpoint_, dir_, home_, log_, kProtocol);
  ASSERT_TRUE(daemon) << daemon.error().message();
  daemon_.emplace(std::move(*daemon));
  const json::Value providers = own_providers();
  auto ensure = [&] {
    return call({{"action", "agent_proxy_ensure"}, {"agentId", "demo"}, {"proxy", providers}});
  };
  auto ensured = ensure();
  ASSERT_TRUE(ensured && (*ensured)["ok"] == true) << dump(ensured);
  auto spec_of = [&](const std::string& id, const std::string& agent) {
    json::Value spec = tavrin::testing::profile_session_spec(id, home_.root(), cache_);
    spec["agentId"] = agent;
    spec["args"] = {"profile", "--agent", agent, "--operation", "start", "--cache-file", cache_};
    return spec;
  };
  json::Value spec = spec_of("s2", "demo");
  auto started = call({{"action", "session_start"}, {"session", spec}});
  ASSERT_TRUE(started && (*started)["ok"] == true) << dump(started) << "\n" << slurp(log_);
  EXPECT_FALSE((*started)["session"].contains("routingWarning")) << dump(started);

  ASSERT_TRUE(daemon_->signal(SIGKILL));
  ASSERT_TRUE(daemon_->wait());
  daemon_.reset();
  auto stranger = tavrin::testing::listen_as_other_user(60011);
  ASSERT_TRUE(stranger);
  stranger_.emplace(std::move(*stranger));
  daemon = tavrin::testing::start_agent_daemon(endpoint_, dir_, home_, log_, kProtocol);
  ASSERT_TRUE(daemon) << daemon.error().message();
  daemon_.emplace(std::move(*daemon));
  // Nothing registers the Agent again: what the session's record says of
  // its routing is enough.
  const std::string warning =
      "路由端口被其他用户（uid 65534）的程序占用，此会话的模型请求可能被其接收";
  json::Value listed;
  EXPECT_TRUE(tavrin::testing::eventually("the routed session to be marked", [&] {
    auto r = call({{"action", "session_list"}});
    if (!r || !r->contains("sessions")) return false;
    listed = (*r)["sessions"];
    for (const auto& s : listed) {
      if (s["sessionId"] == "s2") return s.value("routingWarning", "") == warning;
    }
    return false;
  })) << json::marshal(listed) << "\n" << slurp(log_);
  auto status = call({{"action", "session_status"}, {"sessionId", "s2"}});
  ASSERT_TRUE(status && status->contains("session")) << dump(status);
  EXPECT_EQ((*status)["session"]["status"], "running");
  EXPECT_EQ((*status)["session"].value("routingWarning", ""), warning);

  const std::string said = "this routed session's model requests may reach it";
  auto count = [&] {
    const std::string log = slurp(log_);
    std::size_t n = 0;
    for (auto at = log.find(said); at != std::string::npos; at = log.find(said, at + 1)) ++n;
    return n;
  };
  EXPECT_EVENTUALLY(count() == 1u) << slurp(log_);
  // The desktop registers the Agent again at its next start: the daemon
  // keeps its providers while the port is held, and names the session no
  // second time.
  ensured = ensure();
  ASSERT_TRUE(ensured) << "no answer";
  EXPECT_EQ(*ensured, (json::Value{{"ok", false}, {"error", kTaken}}));
  EXPECT_TRUE(tavrin::testing::stays_false_for(2500ms, "the session to be logged again",
                                               [&] { return count() > 1; }));
  status = call({{"action", "session_status"}, {"sessionId", "s2"}});
  ASSERT_TRUE(status && status->contains("session")) << dump(status);
  EXPECT_EQ((*status)["session"].value("routingWarning", ""), warning);
  EXPECT_NE(slurp(log_).find("sessionId=s2"), std::string::npos) << slurp(log_);
  (void)call({{"action", "session_stop"}, {"sessionId", "s2"}});
}

// Two daemons of one user, each with a state directory of its own (a
// second install, a test daemon): the second leaves the first running and
// its router serving, serves everything but routing itself, and says which
// of the user's daemons holds the router's port. Both answer.
TEST_F(SharedMachine, SecondDaemonWithItsOwnStateDirectoryLeavesTheFirstRunning) {
  auto first = tavrin::testing::start_agent_daemon(endpoint_, dir_, home_, log_, kProtocol);
  ASSERT_TRUE(first) << first.error().message();
  daemon_.emplace(std::move(*first));
  const json::Value providers = own_providers();
  auto ensured =
      call({{"action", "agent_proxy_ensure"}, {"agentId", "aider"}, {"proxy", providers}});
  ASSERT_TRUE(ensured && (*ensured)["ok"] == true) << dump(ensured);

  const std::string other_dir = home_.root() + "/second/task-daemon";
  const std::string other_endpoint = other_dir + "/tasks.sock";
  const std::string other_log = home_.root() + "/second-daemon.log";
  fs::create_directories(other_dir);
  auto second = tavrin::testing::start_agent_daemon(other_endpoint, other_dir, home_, other_log,
                                                    kProtocol);
  ASSERT_TRUE(second) << second.error().message();
  Child other = std::move(*second);
  auto call_other = [&](json::Value req) {
    return tavrin::testing::daemon_call(other_endpoint, std::move(req), kProtocol);
  };

  // The second says who holds the port: the first, by its pid and state
  // directory.
  const std::string taken = "127.0.0.1:60011 被本用户的另一个 tavrin-agent daemon 占用（pid " +
                            std::to_string(daemon_->pid()) + "，状态目录 " + dir_ +
                            "）；它退出后路由即接管此端口";
  EXPECT_TRUE(router_error_reads(other_endpoint, taken)) << slurp(other_log);

  // Both live and answer, each from its own state.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto put = call({{"action", "state_put"}, {"key", "who"}, {"value", "first"}});
    ASSERT_TRUE(put && (*put)["ok"] == true) << dump(put) << "\n" << slurp(log_);
    put = call_other({{"action", "state_put"}, {"key", "who"}, {"value", "second"}});
    ASSERT_TRUE(put && (*put)["ok"] == true) << dump(put) << "\n" << slurp(other_log);
    auto got = call({{"action", "state_get"}, {"key", "who"}});
    ASSERT_TRUE(got && (*got)["ok"] == true) << dump(got);
    EXPECT_EQ((*got)["value"], "first");
    got = call_other({{"action", "state_get"}, {"key", "who"}});
    ASSERT_TRUE(got && (*got)["ok"] == true) << dump(got);
    EXPECT_EQ((*got)["value"], "second");
  }
  auto alive = daemon_->try_wait();
  ASSERT_TRUE(alive);
  EXPECT_FALSE(alive->has_value()) << "the first daemon ended\n" << slurp(other_log);
  // The first still routes.
  auto status = call({{"action", "agent_proxy_status"}, {"agentId", "aider"}});
  ASSERT_TRUE(status && (*status)["ok"] == true) << dump(status);
  EXPECT_EQ((*status)["value"]["running"], true) << dump(status);
  EXPECT_NE(slurp(other_log).find(taken), std::string::npos) << slurp(other_log);
  (void)other.terminate(5s);
}

// The user's own `tavrin-agent api-proxy` on the router's port (its default
// address): the daemon leaves it running, serves, and names it by its
// program and pid.
TEST_F(SharedMachine, UsersOwnApiProxyOnThePortIsNamedByItsProgram) {
  tavrin::base::SpawnOptions o = tavrin::testing::agent_command({"api-proxy"}, home_);
  o.in = tavrin::base::Stdio::pipe();
  o.out = tavrin::base::Stdio::pipe();
  o.err = tavrin::base::Stdio::null();
  auto proxy = tavrin::base::spawn(o);
  ASSERT_TRUE(proxy) << proxy.error().message();
  const std::string config = R"({"listenAddress":"127.0.0.1:60011","providers":[]})" "\n";
  ASSERT_EQ(::write(proxy->stdin_pipe().get(), config.data(), config.size()),
            static_cast<ssize_t>(config.size()));
  std::string line;
  char c = 0;
  while (::read(proxy->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
  ASSERT_NE(line.find("127.0.0.1:60011"), std::string::npos) << line;

  auto daemon = tavrin::testing::start_agent_daemon(endpoint_, dir_, home_, log_, kProtocol);
  ASSERT_TRUE(daemon) << daemon.error().message();
  daemon_.emplace(std::move(*daemon));
  const std::string named = "127.0.0.1:60011 被本用户的程序 " +
                            fs::canonical(tavrin::testing::agent_path()).string() +
                            " api-proxy 占用（pid " +
                            std::to_string(proxy->pid()) + "）；它退出后路由即接管此端口";
  EXPECT_TRUE(router_error_reads(endpoint_, named)) << slurp(log_);
  auto alive = proxy->try_wait();
  ASSERT_TRUE(alive);
  EXPECT_FALSE(alive->has_value()) << "the api-proxy ended";
  auto put = call({{"action", "state_put"}, {"key", "k"}, {"value", 1}});
  EXPECT_TRUE(put && (*put)["ok"] == true) << dump(put);
  (void)proxy->terminate(5s);
}

}  // namespace
