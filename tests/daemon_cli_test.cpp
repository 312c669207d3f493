// The real `tavrin-agent daemon` and `tavrin-agent task` programs: what the
// desktop sees of the daemon through its task child, how a second daemon is
// refused, how state survives a kill, and how the daemon ends on SIGTERM.
// Each test runs in its own network namespace with a private HOME.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "testing/agent_run.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrin::base::Child;
using tavrin::base::Context;
using tavrin::base::SpawnOptions;
using tavrin::base::Stdio;

using tavrin::testing::slurp;

// status stays -1 both when the program could not be run and when a signal ended it. In the first
// case run() puts the spawn error in err, so a failed check can print the cause.
struct Ran {
  int status = -1;
  std::string out, err;
};

class DaemonCli : public ::testing::Test {
 protected:
  // Only the names are set here. The directory is not created, so a test can prepare it before the
  // daemon starts, or check that a refused command made nothing in it.
  void SetUp() override {
    dir_ = home_.root() + "/task-daemon";
    endpoint_ = dir_ + "/tasks.sock";
  }
  // Tests that kill or stop the daemon themselves have already reaped it, and only a child still
  // unreaped is terminated here. This also covers a test that a fatal assertion cut short.
  void TearDown() override {
    if (daemon_ && !daemon_->reaped()) (void)daemon_->terminate(5s);
  }

  // Builds the command without running it, so that a caller can still swap argv[0], redirect the
  // streams or add environment variables.
  SpawnOptions agent(const std::vector<std::string>& args) {
    return tavrin::testing::agent_command(args, home_);
  }

  // Starts the daemon and waits until it answers.
  void start_daemon() {
    SpawnOptions o = agent({"daemon", "--endpoint", endpoint_, "--state-dir", dir_});
    o.in = Stdio::null();
    // Both streams append to one file, so a test that starts the daemon twice keeps the first
    // run's output for the failure text.
    o.out = Stdio::append(home_.root() + "/daemon.log");
    o.err = Stdio::append(home_.root() + "/daemon.log");
    auto c = tavrin::base::spawn(o);
    ASSERT_TRUE(c) << c.error().message();
    // Replaces the Child of an earlier daemon. The tests that restart have waited for the old one
    // or terminated it before they call this again.
    daemon_.emplace(std::move(*c));
    // A successful spawn says nothing about the socket yet. Polling with ping until it exits 0
    // shows that the daemon listens and answers, so tests can send requests at once.
    ASSERT_EVENTUALLY(task({"--action", "ping"}).status == 0)
        << "\n"
        << slurp(home_.root() + "/daemon.log");
  }

  Ran run(std::vector<std::string> args, std::optional<std::string> input = std::string()) {
    auto r = tavrin::base::run(agent(std::move(args)), Context::background(), 1 << 20, input);
    if (!r) return {-1, "", r.error().message()};
    // A death by signal becomes -1, which no test expects, so a crash cannot pass for an ordinary
    // error exit.
    return {r->status.exited ? r->status.code : -1, r->out, r->err};
  }
  // Puts the word and this fixture's endpoint in front of args. Tests that need another endpoint,
  // or none, call run() with the whole command line.
  Ran task(std::vector<std::string> args, std::string input = "") {
    std::vector<std::string> full = {"task", "--endpoint", endpoint_};
    full.insert(full.end(), args.begin(), args.end());
    return run(full, input);
  }
  // Bytes written straight to the socket, as a client of another build might.
  std::string raw(const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy leaves the last byte of the zeroed address alone, which keeps the path terminated.
    // The endpoint therefore has to be shorter than sun_path.
    std::strncpy(addr.sun_path, endpoint_.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
  }

  // Members are destroyed in reverse order, so the home outlives daemon_, whose files lie in it.
  tavrin::testing::TempHome home_;
  std::string dir_, endpoint_;
  // Empty until a test starts a daemon. InstallProxyMode stores its proxy here too, so that
  // TearDown ends it.
  std::optional<Child> daemon_;
};

TEST_F(DaemonCli, PingAndRefusals) {
  start_daemon();
  Ran ping = task({"--action", "ping"});
  EXPECT_EQ(ping.status, 0);
  EXPECT_EQ(ping.out, "{\"ok\":true}\n");

  // The action is a valid one, so only the version can be the reason for the refusal. The requests
  // below with 17 get past this check and fail on their form or their action.
  EXPECT_EQ(raw("{\"version\":16,\"action\":\"ping\"}\n"),
            "{\"ok\":false,\"error\":\"unsupported task daemon protocol\"}\n");
  // Only the beginning is compared, because the rest of the text describes where the parsing
  // failed.
  EXPECT_TRUE(raw("{\"version\":17,\"action\"\n")
                  .starts_with("{\"ok\":false,\"error\":\"invalid request: "));
  EXPECT_TRUE(raw("nonsense\n").starts_with("{\"ok\":false,\"error\":\"invalid request: "));
  EXPECT_EQ(raw("{\"version\":17,\"action\":\"no_such_action\"}\n"),
            "{\"ok\":false,\"error\":\"unsupported action\"}\n");

  // An error answer from the daemon becomes exit status 1 and a prefixed line on stderr, with
  // stdout left empty. The ping afterwards shows that none of the refusals stopped the daemon.
  Ran unknown = task({"--action", "status", "--task-id", "nope"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "task daemon request: task not found\n");
  EXPECT_EQ(task({"--action", "ping"}).out, "{\"ok\":true}\n");
}

// The words that talk only to the daemon start without the modules that
// ship beside the program; a word that needs HTTP says plainly why it
// cannot work, whatever is wrong with its module.
TEST_F(DaemonCli, LightWordsRunWithoutTheirModules) {
  start_daemon();
  const std::string bin = home_.root() + "/bin";
  const std::string agent_copy = bin + "/tavrin-agent";
  const std::string module = bin + "/tavrin-http.so";
  fs::create_directories(bin);
  // The copy stands alone in its own bin directory, so the test decides which modules lie beside
  // it. The daemon started above runs from the usual path and is not affected.
  fs::copy_file(tavrin::testing::agent_path(), agent_copy);
  // Overwriting is needed because an earlier case may have left a file there. The mode is set
  // after the copy, since the copy itself can change the permissions.
  auto place_module = [&](fs::perms mode) {
    fs::copy_file(std::string(TAVRIN_BIN_DIR) + "/tavrin-http.so", module,
                  fs::copy_options::overwrite_existing);
    fs::permissions(module, mode);
  };
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string want;
  };
  // The order matters, because nothing removes the module between cases: "missing" has to run
  // while the directory holds only the program. The last case places the real module with mode
  // 0774, so the group's write bit is the only thing wrong with it.
  const Case cases[] = {
      {"missing", [] {}, module + ": No such file or directory"},
      {"broken", [&] { std::ofstream(module) << "not a module"; }, "load " + module + ": "},
      {"writable by the group",
       [&] { place_module(fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read); },
       module + " is writable by group or others"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto run_copy = [&](std::vector<std::string> args, const std::string& input) {
      SpawnOptions o = agent(std::move(args));
      // Only the program path changes. The private home and the rest of the command stay as
      // agent() made them.
      o.argv[0] = agent_copy;
      auto r = tavrin::base::run(o, Context::background(), 1 << 20, input);
      return r ? Ran{r->status.exited ? r->status.code : -1, r->out, r->err} : Ran{};
    };
    Ran ping = run_copy({"task", "--endpoint", endpoint_, "--action", "ping"}, "");
    EXPECT_EQ(ping.status, 0) << ping.err;
    EXPECT_EQ(ping.out, "{\"ok\":true}\n");
    // With no word at all the copy still gets as far as its own argument check and exits 2,
    // whatever the state of the module.
    EXPECT_EQ(run_copy({}, "").status, 2);

    Ran check = run_copy({"check-api"}, R"({"url":"http://127.0.0.1:9/"})");
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, "");
    EXPECT_TRUE(check.err.starts_with("HTTP layer not available: ")) << check.err;
    // The wanted text names the module by its path in bin, which shows that the copy looked beside
    // itself and not beside the original program.
    EXPECT_NE(check.err.find(c.want), std::string::npos) << check.err;
  }
  // The install proxy refuses to start without its TLS tunnel module
  // rather than failing each request it would take.
  const std::string proxy_config = home_.root() + "/proxy.json";
  // The temporary stream is destroyed at the end of the statement, so the file is complete and
  // closed before the proxy reads it.
  std::ofstream(proxy_config)
      << R"({"listenAddress":"127.0.0.1:0","worker":{"webSocketUrl":)"
         R"("wss://abcdefghijklmnopqr.maldrix.com/v1/tunnel","tokenEnv":"TAVRIN_INSTALL_TOKEN"},)"
         R"("localAuth":{"secretEnv":"TAVRIN_LOCAL_PROXY_SECRET"}})";
  SpawnOptions proxy = agent({"daemon", "--config", proxy_config});
  proxy.argv[0] = agent_copy;
  // Both credentials are supplied so that a missing one cannot be the reason for the refusal. The
  // tunnel module was never copied to bin; the cases above only placed the HTTP one.
  proxy.set_env.emplace_back("TAVRIN_INSTALL_TOKEN", std::string(40, 't'));
  proxy.set_env.emplace_back("TAVRIN_LOCAL_PROXY_SECRET", "local-secret-0123456789");
  auto refused = tavrin::testing::run_to_end(proxy, std::string(), 30s);
  EXPECT_EQ(refused.status.code, 1) << refused.err;
  EXPECT_EQ(refused.err, "daemon failed: worker tunnel layer not available: " + bin +
                             "/tavrin-tunnel.so: No such file or directory\n");
  // With the module in place the same copy makes its request.
  place_module(fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
               fs::perms::others_read | fs::perms::others_exec);
  SpawnOptions o = agent({"check-api"});
  o.argv[0] = agent_copy;
  auto r = tavrin::base::run(o, Context::background(), 1 << 20,
                             std::string(R"({"url":"http://127.0.0.1:9/"})"));
  ASSERT_TRUE(r.has_value());
  // A connection that fails is a result of check-api, not a failure of the command: it exits 0 and
  // reports the network error in its output. Status 1 above meant that no request could be made.
  EXPECT_EQ(r->status.code, 0) << r->err;
  EXPECT_NE(r->out.find("\"errorType\":\"network_error\""), std::string::npos) << r->out;
}

TEST_F(DaemonCli, TaskClientErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int status;
    // An empty text means that stderr is not compared, as for the bad flag, where only the status
    // counts.
    std::string err;
  };
  // No daemon runs in this test, so getting these texts instead of a connect error shows that the
  // arguments and the input are checked before connecting. Empty input gives "EOF", while input
  // cut off inside a value, such as "[", gives "unexpected EOF".
  const Case cases[] = {
      {"no endpoint",
       {"task", "--action", "ping"},
       "",
       1,
       "usage: tavrin-agent task --endpoint <socket-or-pipe> --action <action>\n"},
      {"state_put without key",
       {"task", "--endpoint", endpoint_, "--action", "state_put"},
       "1",
       1,
       "state_put requires --key\n"},
      {"state_get without key",
       {"task", "--endpoint", endpoint_, "--action", "state_get"},
       "",
       1,
       "state_get requires --key\n"},
      {"state_put of nothing",
       {"task", "--endpoint", endpoint_, "--action", "state_put", "--key", "k"},
       "",
       1,
       "decode state value: EOF\n"},
      {"submit of a bad job",
       {"task", "--endpoint", endpoint_, "--action", "submit"},
       "[",
       1,
       "decode task request: unexpected EOF\n"},
      {"bad flag", {"task", "--bogus"}, "", 2, ""},
      {"daemon without flags",
       {"daemon"},
       "",
       1,
       "usage: tavrin-agent daemon --config <file> OR --endpoint <socket-or-pipe> --state-dir "
       "<directory>\n"},
      {"daemon with one of two",
       {"daemon", "--endpoint", endpoint_},
       "",
       1,
       "usage: tavrin-agent daemon --endpoint <socket-or-pipe> --state-dir <directory>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = run(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.out, "");
  }
  // No daemon: the connect error, through the common failure text.
  Ran none = task({"--action", "ping"});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(none.err.starts_with("task daemon request: dial unix " + endpoint_)) << none.err;
  // None of the commands above, including the two incomplete daemon ones, may have created a state
  // database.
  EXPECT_FALSE(fs::exists(dir_ + "/state.db"));
}

TEST_F(DaemonCli, SecondDaemonTouchesNothing) {
  start_daemon();
  const std::string other_state = home_.root() + "/other-state";
  // The endpoint is the one in use but the state directory is new. That the directory does not
  // exist afterwards shows that the endpoint is checked before any state is created.
  Ran second = run({"daemon", "--endpoint", endpoint_, "--state-dir", other_state});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "task daemon failed: task daemon already running\n");
  EXPECT_FALSE(fs::exists(other_state));
  EXPECT_EQ(task({"--action", "ping"}).status, 0);
}

TEST_F(DaemonCli, StateSurvivesKillAndRestart) {
  start_daemon();
  Ran put = task({"--action", "state_put", "--key", "prefs"}, R"({"b":1,"a":"<"})");
  EXPECT_EQ(put.status, 0) << put.err;
  EXPECT_EQ(put.out, "{\"ok\":true}\n");
  EXPECT_EQ(task({"--action", "state_get", "--key", "prefs"}).out,
            "{\"ok\":true,\"value\":{\"a\":\"\\u003c\",\"b\":1}}\n");
  // A key that was never stored is not an error: the answer is ok and simply has no value member.
  EXPECT_EQ(task({"--action", "state_get", "--key", "missing"}).out, "{\"ok\":true}\n");

  ASSERT_TRUE(daemon_->signal(SIGKILL));
  // Waiting makes sure that the old process is gone and reaped before the next daemon starts on
  // the same endpoint and state directory.
  ASSERT_TRUE(daemon_->wait());
  EXPECT_TRUE(fs::exists(endpoint_));  // left behind by the kill

  // This start has to cope with the socket file that the killed daemon could not remove. The value
  // must have reached the disk before the kill, as there was no orderly end to write it.
  start_daemon();
  EXPECT_EQ(task({"--action", "state_get", "--key", "prefs"}).out,
            "{\"ok\":true,\"value\":{\"a\":\"\\u003c\",\"b\":1}}\n");
}

TEST_F(DaemonCli, AccessTokenNeverReachesTheDatabaseInTheClear) {
  start_daemon();
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.tavrin-test-token.c2lnbmF0dXJl";
  const std::string session = R"({"accountId":"acct-7","email":"u@example.com","accessToken":")" +
                              token + R"(","expiresAt":"2030-01-01T00:00:00Z"})";
  ASSERT_EQ(task({"--action", "state_put", "--key", "account_auth_session"}, session).status, 0);
  // The members are not in alphabetical order, yet the session is expected back exactly as it was
  // sent, unlike the sorted value in the previous test.
  Ran got = task({"--action", "state_get", "--key", "account_auth_session"});
  EXPECT_EQ(got.out, "{\"ok\":true,\"value\":" + session + "}\n");

  // The daemon is ended first, so the files do not change while they are being searched.
  ASSERT_TRUE(daemon_->terminate(10s));
  for (const auto& e : fs::directory_iterator(dir_)) {
    if (!e.is_regular_file()) continue;
    // The search is for the readable middle part of the token, so a copy that lost its first or
    // last part would still be found.
    EXPECT_EQ(slurp(e.path()).find("tavrin-test-token"), std::string::npos) << e.path();
  }
  // A new process has to give the session back, which shows that the stored form can be turned
  // into the token again without anything held in the first daemon's memory.
  start_daemon();
  EXPECT_EQ(task({"--action", "state_get", "--key", "account_auth_session"}).out,
            "{\"ok\":true,\"value\":" + session + "}\n");
}

// The shared router's fixed port: a stale daemon of this state directory
// (one that another endpoint no longer reaches) gives it up; a daemon of
// another state directory, or anything else, is left holding it.
TEST_F(DaemonCli, SecondDaemonTakesTheRouterPortFromTheFirst) {
  start_daemon();
  const std::string other = home_.root() + "/other";
  fs::create_directories(other);
  // The state directory is the first daemon's but the endpoint is new, so the refusal for a used
  // endpoint does not apply and the two meet only at the port.
  SpawnOptions o = agent({"daemon", "--endpoint", other + "/tasks.sock", "--state-dir", dir_});
  o.in = Stdio::null();
  o.out = o.err = Stdio::append(home_.root() + "/second.log");
  auto second = tavrin::base::spawn(o);
  ASSERT_TRUE(second) << second.error().message();
  auto first_end = daemon_->wait_for(tavrin::testing::kWaitLimit);
  // The outer value says whether waiting worked, the inner one whether the process ended within
  // the limit.
  ASSERT_TRUE(first_end && *first_end) << "first daemon still runs";
  // The first daemon is expected to die by SIGKILL and not to exit by itself. The wait above has
  // reaped it, so TearDown leaves it alone.
  EXPECT_EQ((*first_end)->signal, SIGKILL);
  EXPECT_TRUE(tavrin::testing::eventually("the second daemon to answer", [&] {
    return run({"task", "--endpoint", other + "/tasks.sock", "--action", "agent_proxy_status"},
               R"({"agentId":"x"})")
               .out == "{\"ok\":true,\"value\":{\"address\":\"\",\"running\":false}}\n";
  })) << slurp(home_.root() + "/second.log");
  (void)second->terminate(5s);
}

// Another program on the router's port is left alone; the daemon serves
// everything but routing, says why in the routing answers, and takes the
// port once it is free.
TEST_F(DaemonCli, ForeignListenerOnTheRouterPortIsLeftAndRoutingWaits) {
  // SOCK_CLOEXEC keeps the listener out of the daemon started below. If the daemon inherited it,
  // closing it here would not free the port. The process holding the port is this test itself.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(60011);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  start_daemon();
  Ran ensured = task({"--action", "agent_proxy_ensure"},
                     R"({"agentId":"aider","proxy":{"providers":[]}})");
  EXPECT_NE(ensured.status, 0);
  // The answer joins two causes: the failed listen, and then why the holder of the port was not
  // removed.
  EXPECT_NE(ensured.err.find("listen local API proxy: "), std::string::npos) << ensured.err;
  EXPECT_NE(ensured.err.find("; could not release the fixed Tavrin API port: could not "
                             "terminate the process holding port 60011"),
            std::string::npos)
      << ensured.err;
  // Still listening: a connection is accepted into its backlog.
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel completes the connection from the backlog without an accept, so this succeeds for
  // as long as the listener is open.
  EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(c);
  ::close(fd);
  // Free again: the daemon's router takes it.
  EXPECT_EVENTUALLY(task({"--action", "agent_proxy_ensure"},
                         R"({"agentId":"aider","proxy":{"providers":[]}})")
                        .status == 0)
      << slurp(home_.root() + "/daemon.log");
}

TEST_F(DaemonCli, TermEndsCleanly) {
  start_daemon();
  ASSERT_TRUE(daemon_->signal(SIGTERM));
  auto status = daemon_->wait();
  ASSERT_TRUE(status);
  // An exit with code 0 means that the daemon handled the signal; the default action would have
  // ended it by the signal instead.
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  // An orderly end removes the socket, while a kill leaves it behind. The lock file beside it
  // stays in both the name and the directory it had.
  EXPECT_FALSE(fs::exists(endpoint_));
  EXPECT_TRUE(fs::exists(endpoint_ + ".lock"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/state.db").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: only the owner may read or write
  // the database.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace

namespace {

// Background tasks through the task child, with the program's own runner.
TEST_F(DaemonCli, SubmittedTaskFailsWithTheBuiltInRunnerAndKeepsItsLog) {
  start_daemon();
  // Nothing listens at this address in the test's namespace, so the task is accepted as running
  // and can only fail later. The access token is there for the search in tasks.json below.
  Ran submitted = task({"--action", "submit"},
                       R"({"apiUrl":"http://127.0.0.1:1","agentId":"a","operation":"install",)"
                       R"("accessToken":"do-not-keep-this"})");
  ASSERT_EQ(submitted.status, 0) << submitted.err;
  EXPECT_NE(
      submitted.out.find(
          R"("status":"running","message":"安装任务正在后台运行","phase":"preparing","progress":5)"),
      std::string::npos)
      << submitted.out;
  // The 10 is the length of "taskId":" with its quotes and colon, so start points at the first
  // character of the id.
  auto start = submitted.out.find("\"taskId\":\"") + 10;
  const std::string id = submitted.out.substr(start, submitted.out.find('"', start) - start);
  // The id is "task-" and 32 more characters, 37 in all.
  ASSERT_EQ(id.size(), 37u) << submitted.out;

  std::string status;
  EXPECT_TRUE(tavrin::testing::eventually("the task to fail", [&] {
    // The last answer is kept outside the lambda, so the checks after the wait look at the very
    // text that ended it.
    status = task({"--action", "status", "--task-id", id}).out;
    return status.find("\"status\":\"failed\"") != std::string::npos;
  }));
  EXPECT_NE(
      status.find(R"("status":"failed","message":"安装任务失败","phase":"failed","progress":100)"),
      std::string::npos)
      << status;

  Ran log = task({"--action", "log", "--task-id", id});
  ASSERT_EQ(log.status, 0) << log.err;
  // The log arrives as a string inside the JSON answer, so the quotes of each log line are escaped
  // once more.
  EXPECT_NE(log.out.find(R"(\"msg\":\"task started\",\"agent\":\"a\",\"operation\":\"install\"})"),
            std::string::npos)
      << log.out;
  EXPECT_NE(log.out.find(R"(\"level\":\"ERROR\",\"msg\":\"agent job failed\")"), std::string::npos);

  Ran list = task({"--action", "list"});
  EXPECT_NE(list.out.find(id), std::string::npos);
  EXPECT_EQ(slurp(dir_ + "/tasks.json").find("do-not-keep-this"), std::string::npos);
  // The same kind of job without apiUrl and accessToken is refused at submission and never becomes
  // a task.
  Ran bad = task({"--action", "submit"}, R"({"agentId":"a","operation":"install"})");
  EXPECT_EQ(bad.err, "task daemon request: invalid Agent task\n");
}

TEST_F(DaemonCli, RunningTaskFromAnEarlierDaemonIsInterrupted) {
  // The task list has to exist before the daemon's first start, so the test creates the directory
  // itself.
  fs::create_directories(dir_);
  std::ofstream(dir_ + "/tasks.json")
      << R"([{"taskId":"task-00000000000000000000000000000001","agentId":"a",)"
         R"("operation":"install","status":"running","message":"m","phase":"installing",)"
         R"("progress":65,"createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z"}])";
  start_daemon();
  Ran list = task({"--action", "list"});
  // Progress goes from 65 to 100 and the message is replaced, but the phase stays "installing" and
  // so still tells how far the task had got.
  EXPECT_NE(
      list.out.find(
          R"("status":"interrupted","message":"后台服务曾异常退出，任务状态无法恢复","phase":"installing","progress":100)"),
      std::string::npos)
      << list.out;
  EXPECT_EQ(task({"--action", "list"}).status, 0);
  // A repeated list gives the same bytes, so asking does not alter the interrupted task again.
  EXPECT_EQ(run({"task", "--endpoint", endpoint_, "--action", "list"}).out, list.out);
}

TEST_F(DaemonCli, EmptyTaskListHasNoTasksMember) {
  start_daemon();
  // An empty list is left out of the answer instead of being sent as [], so a client has to read
  // the missing member as no tasks.
  EXPECT_EQ(task({"--action", "list"}).out, "{\"ok\":true}\n");
}

}  // namespace

namespace {

// A stand-in daemon on the endpoint: session_stream answers the header and
// then output for as long as the client reads; session_status says the
// session still runs. Counts the streams it was asked for.
class StreamingDaemon {
 public:
  explicit StreamingDaemon(const std::string& endpoint) {
    fs::create_directories(fs::path(endpoint).parent_path());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, endpoint.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    // The thread starts last: the socket already listens, so a client can connect as soon as the
    // constructor returns, and serve() finds every member initialised.
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown makes the blocked accept fail, which ends serve(). The descriptor is closed only
  // after the join, so the thread never uses a number that has been given to something else. If a
  // stream is being sent, the join waits for it to end.
  ~StreamingDaemon() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int streams() const { return streams_; }

 private:
  // Serves one connection at a time, so a status request waits until the stream before it is over.
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      ssize_t n;
      while (req.find('\n') == std::string::npos && (n = ::read(c, buf, sizeof(buf))) > 0) {
        req.append(buf, static_cast<std::size_t>(n));
      }
      if (req.find("\"session_stream\"") != std::string::npos) {
        ++streams_;
        // Only the first block carries the header line; later blocks are plain output. With 100
        // rounds and a pause of 20 ms, a stream lasts at least about two seconds unless the client
        // leaves.
        std::string out = "{\"ok\":true}\n" + std::string(64 * 1024, 'x');
        // Until the client goes away, or a few seconds pass; paced like a
        // session that keeps printing.
        for (int i = 0; i < 100; ++i) {
          // MSG_NOSIGNAL turns a vanished client into an error return; without it SIGPIPE would
          // end the whole test program.
          if (::send(c, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
          out = std::string(64 * 1024, 'y');
          std::this_thread::sleep_for(20ms);
        }
      } else {
        // Any other request is told that the session is still running, which gives the relay a
        // reason to connect again after a stream ends.
        const std::string out = "{\"ok\":true,\"session\":{\"status\":\"running\"}}\n";
        (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  std::thread thread_;
  // Atomic because serve() counts on its own thread while the test reads the number.
  std::atomic<int> streams_{0};
};

// The stream relay follows a running session across broken streams, but a
// reader of its output that went away ends it (status 0) instead of leaving
// it to reconnect for ever.
TEST_F(DaemonCli, StreamRelayEndsWhenItsReaderIsGone) {
  StreamingDaemon fake(endpoint_);
  int out[2];
  // O_CLOEXEC keeps the read end out of the relay. If the relay held a reader itself, its writes
  // would not fail once the test closes its end.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  SpawnOptions o =
      agent({"task", "--endpoint", endpoint_, "--action", "session_stream", "--session-id", "s1"});
  o.in = Stdio::null();
  o.out = Stdio::from_fd(out[1]);
  o.err = Stdio::null();
  auto child = tavrin::base::spawn(o);
  ASSERT_TRUE(child) << child.error().message();
  ::close(out[1]);
  // Read a little of the output, then go away.
  char buf[1024];
  // Getting some bytes first shows that the relay was really passing output on when its reader
  // left.
  EXPECT_GT(::read(out[0], buf, sizeof(buf)), 0);
  ::close(out[0]);

  auto status = child->wait_for(tavrin::testing::kWaitLimit);
  ASSERT_TRUE(status);
  // An empty inner value means that the relay still runs. It is ended before FAIL, which leaves
  // the test at once, because TearDown knows only daemon_.
  if (!*status) {
    (void)child->terminate(1s);
    FAIL() << "the relay kept running after its reader left; streams opened: " << fake.streams();
  }
  EXPECT_TRUE((*status)->exited);
  EXPECT_EQ((*status)->code, 0);
}

}  // namespace

namespace {

// session_start through `task` with the real programs: the daemon trusts
// only the session host beside itself and itself as the program.
TEST_F(DaemonCli, SessionStartThroughTask) {
  start_daemon();
  const std::string cache = home_.root() + "/runtime-cache.json";
  std::ofstream(cache) << "{}";
  // The two requests differ only in session id and host path, so the refusal of the second comes
  // down to the path.
  auto payload = [&](const std::string& id, const std::string& worker) {
    tavrin::base::json::Value spec = {
        {"sessionId", id},
        {"agentId", "claude"},
        {"name", "One"},
        {"workingDirectory", home_.root()},
        {"workerPath", worker},
        {"program", tavrin::testing::agent_path()},
        {"args", {"profile", "--agent", "claude", "--operation", "start", "--cache-file", cache}},
    };
    return tavrin::base::json::marshal(tavrin::base::json::Value{{"session", spec}});
  };
  Ran started = task({"--action", "session_start"},
                     payload("s1", std::string(TAVRIN_BIN_DIR) + "/tavrin-session-host"));
  ASSERT_EQ(started.status, 0) << started.err;
  auto doc = tavrin::base::json::decode_all(started.out);
  ASSERT_TRUE(doc) << started.out;
  // A reference into doc, which must stay alive while it is used.
  const auto& session = (*doc)["session"];
  EXPECT_EQ(session["status"], "running");
  // The program may end at once here, and its host with it; the host's
  // command line is checked in session_attach_test, whose program stays.
  EXPECT_GT(session["pid"].get<std::int64_t>(), 1);

  Ran wrong = task({"--action", "session_start"}, payload("s2", "/bin/true"));
  EXPECT_EQ(wrong.status, 1);
  EXPECT_TRUE(wrong.err.starts_with("task daemon request: untrusted session host path: "))
      << wrong.err;

  // Stopping must succeed even if the program has already ended by itself. The exact final status
  // depends on which came first, so only "running" is ruled out.
  Ran stopped = task({"--action", "session_stop", "--session-id", "s1"});
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_FALSE(tavrin::base::json::decode_all(stopped.out)->at("session")["status"] == "running");
}

}  // namespace

// `daemon --config`: the install proxy from a configuration file, its
// credentials from the environment; refused requests need no worker.
TEST_F(DaemonCli, InstallProxyMode) {
  const std::string url = "wss://abcdefghijklmnopqr.maldrix.com/v1/tunnel";
  auto write_config = [&](const std::string& listen) {
    std::string path = home_.root() + "/c.json";
    std::ofstream(path)
        << R"({"listenAddress":")" << listen << R"(","worker":{"webSocketUrl":")" << url
        << R"(","tokenEnv":"TAVRIN_INSTALL_TOKEN"},"localAuth":{"secretEnv":"TAVRIN_LOCAL_PROXY_SECRET"}})";
    return path;
  };
  // The name is refused even though it usually means loopback: the address has to be written as an
  // IP.
  Ran named = run({"daemon", "--config", write_config("localhost:8080")});
  EXPECT_EQ(named.status, 1);
  EXPECT_EQ(named.err, "load daemon config: listenAddress must use a literal loopback IP\n");
  Ran missing = run({"daemon", "--config", home_.root() + "/none.json"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("load daemon config: ")) << missing.err;

  // Port 0 lets the system choose a free port, so the real address has to be read from the log
  // further down.
  std::string config = write_config("127.0.0.1:0");
  // The configuration is now valid, and the command gets as far as the credentials and stops
  // there.
  Ran no_token = run({"daemon", "--config", config});
  EXPECT_EQ(no_token.status, 1);
  EXPECT_EQ(no_token.err,
            "load daemon credentials: environment variable TAVRIN_INSTALL_TOKEN must contain the "
            "install token\n");

  const std::string secret = "local-secret-0123456789";
  SpawnOptions o = agent({"daemon", "--config", config});
  o.set_env.emplace_back("TAVRIN_INSTALL_TOKEN", std::string(32, 't'));
  o.set_env.emplace_back("TAVRIN_LOCAL_PROXY_SECRET", secret);
  std::string log = home_.root() + "/proxy.log";
  o.in = Stdio::null();
  o.out = Stdio::append(log);
  o.err = Stdio::append(log);
  auto c = tavrin::base::spawn(o);
  ASSERT_TRUE(c) << c.error().message();
  daemon_.emplace(std::move(*c));
  std::string address;
  ASSERT_TRUE(tavrin::testing::eventually("the proxy's listening address", [&] {
    std::string text = slurp(log);
    auto at = text.find("install proxy listening address=");
    // The address is taken only once its line has ended, as the log may be read while the line is
    // half written.
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
      at += std::strlen("install proxy listening address=");
      address = text.substr(at, text.find('\n', at) - at);
    }
    return !address.empty();
  })) << slurp(log);

  auto curl = [&](std::vector<std::string> args) {
    SpawnOptions co;
    co.argv = {"curl", "-sS", "--max-time", "20", "-o", "/dev/null"};
    co.argv.insert(co.argv.end(), args.begin(), args.end());
    // Proxy variables from the environment are removed so that only the -x argument decides the
    // route. The body goes to /dev/null, leaving just the -w code on stdout, and a failed run
    // returns its message, which matches no expected code.
    co.unset_env = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                    "https_proxy", "ALL_PROXY",  "all_proxy"};
    auto r = tavrin::base::run(co, Context::with_timeout(Context::background(), 30s), 1 << 16);
    return r ? r->out : r.error().message();
  };
  std::string with_auth = "http://job:" + secret + "@" + address;
  // Without credentials the proxy answers 407 itself. With them, a plain request passes that check
  // and ends in 502 because no tunnel exists.
  EXPECT_EQ(curl({"-w", "%{http_code}", "-x", "http://" + address, "http://o.test/a"}), "407");
  // The -p option makes curl open a tunnel with CONNECT, and http_connect is the proxy's answer to
  // that. Port 22 is refused with 403 although the credentials are right.
  EXPECT_EQ(curl({"-w", "%{http_connect}", "-p", "-x", with_auth, "http://o.test:22/"}), "403");
  // No worker is reachable from this namespace.
  EXPECT_EQ(curl({"-w", "%{http_code}", "-x", with_auth, "http://o.test/a"}), "502");

  ASSERT_EQ(::kill(daemon_->pid(), SIGTERM), 0);
  auto status = daemon_->wait_for(tavrin::testing::kWaitLimit);
  ASSERT_TRUE(status && *status) << slurp(log);
  EXPECT_TRUE((*status)->success()) << (*status)->describe() << slurp(log);
}
