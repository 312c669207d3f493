// Sessions through the programs as the desktop and a terminal use them:
// the test daemon (the task daemon trusting a shell script as its own
// program), `tavrin-agent task`, and `attach` / `terminal-attach` in real
// pseudo-terminals. Each test runs in its own network namespace with a
// private HOME.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "testing/agent_run.h"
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

// The test daemon is looked up in a tests directory beside TAVRIN_BIN_DIR, while the session host
// comes from TAVRIN_BIN_DIR itself.
const std::string kTestDaemon =
    std::string(TAVRIN_BIN_DIR) + "/../tests/tavrin-test-session-daemon";
const std::string kHost = std::string(TAVRIN_BIN_DIR) + "/tavrin-session-host";

using tavrin::testing::process_running;

// A status of -1 means either that the program could not be run, with the reason in err, or that
// it ended without an ordinary exit.
struct Ran {
  int status = -1;
  std::string out, err;
};

// A pseudo-terminal pair; the test keeps the controlling side and hands the
// terminal side to a client as its three standard streams.
struct Pty {
  tavrin::base::UniqueFd master, slave;
  termios initial{};

  // On failure this returns early with slave unset, so a caller checks that member before use.
  // O_NOCTTY keeps the test process from acquiring the pair as its controlling terminal, and
  // O_CLOEXEC keeps stray copies out of the programs it spawns.
  static Pty open() {
    Pty p;
    p.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!p.master || ::grantpt(p.master.get()) != 0 || ::unlockpt(p.master.get()) != 0) return p;
    p.slave.reset(::open(::ptsname(p.master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    // A new pseudo-terminal reports a size of 0 by 0, so a plausible one is set before a client
    // can ask for it.
    winsize ws{};
    ws.ws_col = 100;
    ws.ws_row = 30;
    ::ioctl(p.master.get(), TIOCSWINSZ, &ws);
    ::tcgetattr(p.slave.get(), &p.initial);
    return p;
  }
  // Reads through the test's own slave descriptor, which stays open, so the settings can still be
  // read after the client has ended.
  termios now() const {
    termios t{};
    ::tcgetattr(slave.get(), &t);
    return t;
  }
  // All three flags must be off; a terminal that has merely stopped echoing does not count.
  bool raw() const { return (now().c_lflag & (ECHO | ICANON | ISIG)) == 0; }
  // Compares the four flag words with those saved in open(). Control characters and line speeds
  // are not compared.
  bool restored() const {
    termios t = now();
    return t.c_lflag == initial.c_lflag && t.c_iflag == initial.c_iflag &&
           t.c_oflag == initial.c_oflag && t.c_cflag == initial.c_cflag;
  }
  // What the client wrote, until `want` shows up or the wait limit passes.
  std::string read_until(std::string_view want) {
    const auto until = std::chrono::steady_clock::now() + tavrin::testing::kWaitLimit;
    // The search covers everything gathered since the pair was opened, because seen is not cleared
    // between calls. Text that arrived earlier therefore satisfies a later call at once.
    while (seen.find(want) == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{master.get(), POLLIN, 0};
      // Waiting in slices of 50 ms lets the loop look at its deadline again even when the client
      // writes nothing.
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(master.get(), buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    return seen;
  }
  // Writing to the master side acts as the keyboard, so callers end a line with "\r", as the Enter
  // key does. A lost write shows up as missing text in a later read_until.
  void type(std::string_view bytes) {
    [[maybe_unused]] auto n = ::write(master.get(), bytes.data(), bytes.size());
  }
  std::string seen;
};

class SessionAttach : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = home_.root() + "/daemon";
    endpoint_ = dir_ + "/tasks.sock";
    program_ = home_.root() + "/agent-program";
    cache_ = home_.root() + "/cache.json";
    std::ofstream(cache_) << "{}";
    std::ofstream(program_) << "#!/bin/sh\nexec cat\n";
    fs::permissions(program_, fs::perms::owner_all);
  }
  // Stopping the session needs a daemon that still answers, so it comes before the daemon is
  // terminated. The recorded hosts are then killed directly, since a host can outlive its daemon.
  void TearDown() override {
    if (daemon_ && !daemon_->reaped()) {
      (void)task({"--action", "session_stop", "--session-id", "s1"});
      (void)daemon_->terminate(5s);
    }
    for (auto pid : hosts_) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }

  // May be called again after kill_daemon with another version; endpoint and state directory stay
  // the same, so the new daemon finds what the old one left.
  void start_daemon(const std::string& version = "7.1.3", std::vector<std::string> extra = {}) {
    SpawnOptions o;
    o.argv = {kTestDaemon, "--endpoint", endpoint_, "--state-dir", dir_, "--version",
              version,     "--program",  program_,  "--host",      kHost};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    o.set_env = home_.env();
    o.in = Stdio::null();
    // Appending keeps the output of an earlier daemon when a test starts a second one.
    o.out = Stdio::append(home_.root() + "/daemon.log");
    o.err = Stdio::append(home_.root() + "/daemon.log");
    auto c = tavrin::base::spawn(o);
    ASSERT_TRUE(c) << c.error().message();
    // Stored before the ping loop, so TearDown ends the daemon even if it never answers.
    daemon_.emplace(std::move(*c));
    ASSERT_EVENTUALLY(task({"--action", "ping"}).status == 0)
        << "\n"
        << tavrin::testing::slurp(home_.root() + "/daemon.log");
  }
  // SIGKILL leaves the daemon no chance to tidy up or end its sessions. Waiting for it here means
  // that the next start_daemon does not overlap with the old process.
  void kill_daemon() {
    ASSERT_TRUE(daemon_->signal(SIGKILL));
    (void)daemon_->wait();
    daemon_.reset();
  }

  // The default input is an empty string, not an absent one, so the program meets the end of its
  // input at once.
  Ran run(std::vector<std::string> args, std::optional<std::string> input = std::string()) {
    auto r = tavrin::base::run(
        tavrin::testing::agent_command(args, home_),
        tavrin::base::Context::with_timeout(tavrin::base::Context::background(), 60s), 1 << 20,
        input);
    if (!r) return {-1, "", r.error().message()};
    return {r->status.exited ? r->status.code : -1, r->out, r->err};
  }
  // Puts the current endpoint_ in front of the arguments, so a test that moves the endpoint needs
  // no other change.
  Ran task(std::vector<std::string> args, std::string input = "") {
    std::vector<std::string> full = {"task", "--endpoint", endpoint_};
    full.insert(full.end(), args.begin(), args.end());
    return run(full, input);
  }
  // Yields a null value when the output is not JSON, after recording the failure; start_session
  // checks for an object before it reads the pid.
  json::Value session_answer(const Ran& r) {
    auto doc = json::decode_all(r.out);
    EXPECT_TRUE(doc) << r.out << r.err;
    return doc ? (*doc)["session"] : json::Value();
  }
  json::Value start_session(const std::string& id) {
    json::Value spec{
        {"sessionId", id},
        {"agentId", "claude"},
        {"name", id},
        {"workingDirectory", home_.root()},
        {"workerPath", kHost},
        {"program", program_},
        {"args", {"profile", "--agent", "claude", "--operation", "start", "--cache-file", cache_}},
    };
    // The session description travels as JSON on standard input; the command line carries just the
    // action.
    Ran r = task({"--action", "session_start"}, json::marshal(json::Value{{"session", spec}}));
    EXPECT_EQ(r.status, 0) << r.err;
    json::Value s = session_answer(r);
    // Recorded straight away, so TearDown can kill the host whichever later check fails.
    if (s.is_object()) hosts_.push_back(s["pid"].get<std::int64_t>());
    return s;
  }
  // Asks the daemon afresh on each call. A missing session is recorded as a failure even inside a
  // polling loop, so use this just for sessions that should already be listed.
  json::Value session_of(const std::string& id) {
    Ran r = task({"--action", "session_list"});
    auto doc = json::decode_all(r.out);
    if (doc && (*doc)["sessions"].is_array()) {
      for (const auto& s : (*doc)["sessions"]) {
        if (s["sessionId"] == id) return s;
      }
    }
    ADD_FAILURE() << "no session " << id << ": " << r.out;
    return {};
  }
  // terminal-attach in its own session on the pty's terminal side.
  Child attach_in(Pty& pty, const std::string& id) {
    SpawnOptions o = tavrin::testing::agent_command(
        {"terminal-attach", "--daemon-endpoint", endpoint_, "--session-id", id}, home_);
    // One terminal descriptor serves as all three streams, as in a real terminal window, so error
    // messages also arrive in Pty::seen.
    o.in = Stdio::from_fd(pty.slave.get());
    o.out = Stdio::from_fd(pty.slave.get());
    o.err = Stdio::from_fd(pty.slave.get());
    o.group = SpawnOptions::Group::kNewSession;
    auto c = tavrin::base::spawn(o);
    EXPECT_TRUE(c) << c.error().message();
    return std::move(*c);
  }

  tavrin::testing::TempHome home_;
  std::string dir_, endpoint_, program_, cache_;
  std::optional<Child> daemon_;
  std::vector<std::int64_t> hosts_;
};

TEST_F(SessionAttach, TheNewestTerminalTakesTheSessionAndTheFirstIsRestored) {
  start_daemon();
  json::Value s = start_session("s1");
  ASSERT_EQ(s["status"], "running");
  std::string cmdline =
      tavrin::testing::slurp("/proc/" + std::to_string(s["pid"].get<std::int64_t>()) + "/cmdline");
  // The kernel separates the arguments in cmdline with NUL bytes; turning them into spaces lets
  // flags and values be searched as one text.
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  EXPECT_NE(cmdline.find("--session-id s1 --tavrin-version 7.1.3"), std::string::npos) << cmdline;

  Pty a = Pty::open();
  ASSERT_TRUE(a.slave);
  Child first = attach_in(a, "s1");
  ASSERT_EVENTUALLY(a.raw());
  // Raw mode shows that the client has set up its terminal, attachmentKind that the daemon counts
  // it as attached. Typing waits for both.
  ASSERT_EVENTUALLY(session_of("s1")["attachmentKind"] == "terminal");
  a.type("from-a\r");
  // The terminal's own echo is off by now, so the text can come back only by way of the session.
  EXPECT_NE(a.read_until("from-a").find("from-a"), std::string::npos) << a.seen;

  Pty b = Pty::open();
  Child second = attach_in(b, "s1");
  ASSERT_EVENTUALLY(b.raw());
  // Nothing signals the first client; it has to end by itself because the second one took the
  // session.
  auto ended = first.wait_for(tavrin::testing::kWaitLimit);
  ASSERT_TRUE(ended && *ended) << a.seen;
  EXPECT_EQ((*ended)->code, 1);
  EXPECT_NE(a.read_until("会话已在其他窗口打开").find("会话已在其他窗口打开"), std::string::npos)
      << a.seen;
  EXPECT_TRUE(a.restored());

  b.type("from-b\r");
  EXPECT_NE(b.read_until("from-b").find("from-b"), std::string::npos) << b.seen;
  // A signal ends the second one quietly, its terminal restored too.
  ASSERT_TRUE(second.signal(SIGTERM));
  auto st = second.wait_for(tavrin::testing::kWaitLimit);
  ASSERT_TRUE(st && *st);
  // A client ended by SIGTERM reports success, unlike the displaced one above, which exits with 1.
  EXPECT_EQ((*st)->code, 0);
  EXPECT_TRUE(b.restored());
  EXPECT_EQ(session_of("s1")["status"], "running");
}

// A stream the host dropped (its client fell too far behind) while the
// session runs and nobody else took it is a lost connection, not another
// window. A small relay backlog lets the drop come within seconds.
TEST_F(SessionAttach, AStreamDroppedByTheHostIsNoOtherWindow) {
  // Rewriting the file keeps the execute permission given in SetUp. The script blocks in read
  // until a line arrives, so the burst cannot begin before the helper is attached.
  std::ofstream(program_) << "#!/bin/sh\nread go\nhead -c 16000000 /dev/zero | tr '\\0' 'a'\n"
                             "exec cat\n";
  start_daemon("7.1.3", {"--relay-backlog", "65536"});
  start_session("s1");
  SpawnOptions o =
      tavrin::testing::agent_command({"terminal-attach", "--daemon-endpoint", endpoint_,
                                      "--session-id", "s1", "--attachment-kind", "app"},
                                     home_);
  // With pipes the test decides when output is read: left alone, the stdout pipe fills up and the
  // helper falls behind.
  o.in = Stdio::pipe();
  o.out = Stdio::pipe();
  o.err = Stdio::pipe();
  auto spawned = tavrin::base::spawn(o);
  ASSERT_TRUE(spawned) << spawned.error().message();
  Child helper = std::move(*spawned);
  ASSERT_EVENTUALLY(session_of("s1")["attached"] == true);
  // Its output is not read until the host has let the stream go: the host
  // gets through the whole burst only once it no longer waits on the stream.
  const std::string go = "go\n";
  ASSERT_EQ(::write(helper.stdin_pipe().get(), go.data(), go.size()),
            static_cast<ssize_t>(go.size()));
  // The cursor counts the bytes of output so far, so 16000000 means that the whole burst has
  // passed through the host.
  ASSERT_TRUE(tavrin::testing::eventually("the host to get through the burst", [&] {
    auto doc = json::decode_all(task({"--action", "session_attach", "--session-id", "s1"}).out);
    return doc && (*doc)["value"]["cursor"].is_number() &&
           (*doc)["value"]["cursor"].get<std::uint64_t>() >= 16000000u;
  }));

  std::size_t drained = 0;
  char buf[65536];
  // Stdout is emptied before the wait, because a helper blocked on a full pipe could not exit.
  for (ssize_t n; (n = ::read(helper.stdout_pipe().get(), buf, sizeof buf)) > 0;) {
    drained += static_cast<std::size_t>(n);
  }
  std::string err;
  for (ssize_t n; (n = ::read(helper.stderr_pipe().get(), buf, sizeof buf)) > 0;) {
    err.append(buf, static_cast<std::size_t>(n));
  }
  auto ended = helper.wait_for(tavrin::testing::kWaitLimit);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->code, 1);
  // Fewer bytes than the burst held show that the stream really was cut short.
  EXPECT_LT(drained, 16000000u);
  EXPECT_EQ(err.find("其他窗口"), std::string::npos) << err;
  EXPECT_TRUE(err.starts_with("会话连接已断开")) << err;
  EXPECT_EQ(session_of("s1")["status"], "running");
}

TEST_F(SessionAttach, AttachOnPipesUsesTheDefaultEndpoint) {
  // Both paths change before start_daemon, so the daemon listens where attach looks when no
  // endpoint is given.
  endpoint_ = home_.config_home() + "/Tavrin/task-daemon/tasks.sock";
  dir_ = home_.config_home() + "/Tavrin/task-daemon";
  start_daemon();
  start_session("s1");
  // Input closed at once: the attachment ends with success, the session
  // keeps running.
  Ran r = run({"attach", "s1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(session_of("s1")["status"], "running");

  Ran missing = run({"attach", "nobody"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "连接会话：session not found\n");

  // Each case must exit with 1 and print exactly this text. They cover a surplus argument, a flag
  // placed after the session ID, a blank ID, a missing endpoint, and a token without its endpoint.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"attach", "a", "b"},
       "usage: tavrin-agent attach [--daemon-endpoint <socket-or-pipe>] <session-id>\n"},
      {{"attach", "s1", "--daemon-endpoint", endpoint_},
       "usage: tavrin-agent attach [--daemon-endpoint <socket-or-pipe>] <session-id>\n"},
      {{"attach", " "},
       "usage: tavrin-agent attach [--daemon-endpoint <socket-or-pipe>] <session-id>\n"},
      {{"terminal-attach", "--session-id", "s1"},
       "daemon endpoint and session ID are both required\n"},
      {{"terminal-attach", "--token", "t"}, "terminal attach endpoint and token are required\n"},
  };
  for (const auto& c : cases) {
    Ran got = run(c.args);
    EXPECT_EQ(got.status, 1) << c.args[1];
    EXPECT_EQ(got.err, c.err);
  }
}

TEST_F(SessionAttach, SessionsOutliveAKilledDaemonOfTheSameVersion) {
  start_daemon();
  json::Value s = start_session("s1");
  const auto pid = s["pid"].get<std::int64_t>();
  kill_daemon();

  start_daemon();
  json::Value again = session_of("s1");
  EXPECT_EQ(again["status"], "running");
  // The same pid shows that the new daemon took over the running host instead of starting another.
  EXPECT_EQ(again["pid"].get<std::int64_t>(), pid);
  Ran info = task({"--action", "session_attach_info", "--session-id", "s1"});
  EXPECT_EQ(info.status, 0) << info.err;
  // Attachable: what the client sends comes back.
  Pty a = Pty::open();
  Child client = attach_in(a, "s1");
  ASSERT_EVENTUALLY(a.raw());
  ASSERT_EVENTUALLY(session_of("s1")["attachmentKind"] == "terminal");
  a.type("after-restart\r");
  EXPECT_NE(a.read_until("after-restart").find("after-restart"), std::string::npos) << a.seen;
  ASSERT_TRUE(client.signal(SIGTERM));
  (void)client.wait_for(tavrin::testing::kWaitLimit);
  // The session is still running when this daemon dies, so the restart below differs from the
  // first one in its version alone.
  kill_daemon();

  start_daemon("7.2.0");
  json::Value other = session_of("s1");
  EXPECT_EQ(other["status"], "interrupted");
  EXPECT_FALSE(other.contains("pid"));
  // Polled, because the old host may take a moment to disappear after the session is reported as
  // interrupted.
  EXPECT_EVENTUALLY(!process_running(pid));
}

TEST_F(SessionAttach, ATaskRequestToASilentDaemonTimesOut) {
  // No daemon runs here to create the directory, and bind does not create missing parents.
  fs::create_directories(dir_);
  tavrin::base::UniqueFd silent(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying at most one byte less than the array holds keeps the final zero from the
  // initialisation as terminator.
  std::strncpy(addr.sun_path, endpoint_.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nobody calls accept, but the kernel completes connections to a listening socket. The client
  // can therefore connect and send, and gets stuck only on reading the answer, as the expected
  // message says.
  ASSERT_EQ(::listen(silent.get(), 4), 0);
  Ran r = task({"--action", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "task daemon request: read unix " + endpoint_ + ": i/o timeout\n");
}

}  // namespace
