// Process tests of tavrin-session-host: the real program on a real
// pseudo-terminal, spoken to over loopback TCP. Each test starts its own
// host and ends it (or waits for it to end) before it returns.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "testing/eventually.h"
#include "testing/session_host_client/session_host_client.h"

namespace {

using namespace std::chrono_literals;
using tavrin::base::Child;
namespace json = tavrin::base::json;
using tavrin::testing::connect_loopback;
using tavrin::testing::read_until;
using tavrin::testing::request;
using tavrin::testing::SessionHost;
using tavrin::testing::start_session_host;

const std::string kHost = std::string(TAVRIN_BIN_DIR) + "/tavrin-session-host";

// Starts the host; a spawn failure is a test failure.
std::optional<SessionHost> start_host(const std::vector<std::string>& args,
                                      std::string* err_out = nullptr) {
  // Callers check two things: an empty result means that the spawn failed, while a host without a
  // port started but announced no address.
  auto h = start_session_host(kHost, args);
  EXPECT_TRUE(h) << (h ? "" : h.error().message());
  if (!h) return std::nullopt;
  if (err_out) *err_out = read_until(h->child.stderr_pipe().get(), 200ms);
  return std::move(*h);
}

// A reply that is not JSON is recorded as a failure and becomes a null value.
json::Value request_json(int port, const std::string& line) {
  auto v = json::decode_all(request(port, line));
  EXPECT_TRUE(v);
  return v ? *v : json::Value();
}

// `since` is a cursor position; 0 asks for everything the host still retains. Output that does not
// decode is returned as an empty string.
std::string poll_output(int port, std::uint64_t since = 0, const std::string& token = "T") {
  auto v = request_json(port, "TAVRIN " + token + " POLL " + std::to_string(since) + "\n");
  auto bytes = tavrin::base::base64_decode(v["output"].get<std::string>());
  return bytes ? *bytes : "";
}

// Polls until the output holds `text`.
::testing::AssertionResult wait_for_output(int port, const std::string& text,
                                           const std::string& token = "T") {
  // Asking from 0 each time finds text that was printed before the call or arrived in several
  // pieces, as long as the host still retains it.
  return tavrin::testing::eventually("output " + text, [&] {
    return poll_output(port, 0, token).find(text) != std::string::npos;
  });
}

// Follows the shell's convention: an exit code is returned as it is, a death by signal as 128 plus
// its number, so SIGKILL gives 137. A host that overruns the limit is killed with its process
// group, so that it does not linger, and gives -1.
int wait_exit(Child& c) {
  auto r = c.wait_for(tavrin::testing::kWaitLimit);
  if (!r || !*r) {
    (void)c.signal_group(SIGKILL);
    (void)c.wait();
    ADD_FAILURE() << "session host did not end";
    return -1;
  }
  return (*r)->exited ? (*r)->code : 128 + (*r)->signal;
}

// The script is passed as one element of a JSON array, so marshal takes care of quotes and
// backslashes in it. Flags in `more` follow the standard ones.
std::vector<std::string> sh(const std::string& script, std::vector<std::string> more = {}) {
  std::vector<std::string> a = {"--program", "/bin/sh",
                                "--args",    json::marshal(json::Value::array({"-c", script})),
                                "--token",   "T"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

TEST(SessionHost, ReadyLinePollAndProgramStatus) {
  // The sleep keeps the program alive while the polls run, so "exited" is still false in the reply
  // below.
  auto h = start_host(sh("printf hello; sleep 2; exit 3"));
  ASSERT_TRUE(h && h->port) << (h ? h->ready : "");
  EXPECT_EQ(h->ready,
            "{\"address\":\"127.0.0.1:" + std::to_string(h->port) + "\",\"token\":\"T\"}\n");
  ASSERT_TRUE(wait_for_output(h->port, "hello"));
  // The cursor is 5 because "hello" has five bytes, and aGVsbG8= is their base64 form.
  EXPECT_EQ(request(h->port, "TAVRIN T POLL 0\n"),
            "{\"cursor\":5,\"exited\":false,\"output\":\"aGVsbG8=\"}\n");
  EXPECT_EQ(wait_exit(h->child), 3);
}

TEST(SessionHost, ExitStatuses) {
  struct Case {
    const char* name;
    std::string script;
    int status;
  };
  // The host passes its program's end on as its own exit code, with 128 added for signals: 137 for
  // SIGKILL and 143 for SIGTERM.
  const Case cases[] = {
      {"killed by a signal", "kill -9 $$", 128 + SIGKILL},
      {"terminated by a signal", "kill -TERM $$", 128 + SIGTERM},
      {"clean exit", "exit 0", 0},
      {"status kept", "exit 42", 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = start_host(sh(c.script));
    ASSERT_TRUE(h && h->port);
    EXPECT_EQ(wait_exit(h->child), c.status);
  }
}

TEST(SessionHost, StopKillsAProgramThatIgnoresTerminate) {
  // "armed" is printed after the trap is set, so STOP cannot arrive while the shell would still
  // die from SIGTERM. Signals ignored through an empty trap stay ignored in the sleep it starts.
  auto h = start_host(sh("trap '' TERM INT; echo armed; sleep 100"));
  ASSERT_TRUE(h && h->port);
  ASSERT_TRUE(wait_for_output(h->port, "armed"));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(request(h->port, "TAVRIN T STOP\n"), "") << "STOP gives no reply";
  // A requested stop counts as success, although the program had to be killed; compare the 137 in
  // ExitStatuses.
  EXPECT_EQ(wait_exit(h->child), 0);
  auto took = std::chrono::steady_clock::now() - started;
  // The duration is printed for information; the limit on it is the one in wait_exit.
  std::printf(
      "stop of a program ignoring SIGTERM took %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST(SessionHost, StartupFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  // Messages ending in a colon and a space are prefixes: the detail that follows depends on the
  // parser or the system, so the check below compares just the start.
  const Case cases[] = {
      {"no program", {"--token", "T"}, "--program is required"},
      {"program as last argument", {"--token", "T", "--program"}, "--program is required"},
      {"bad env",
       {"--program", "/bin/true", "--env", "[[\"A\"]]", "--token", "T"},
       "invalid --env: "},
      {"no token", {"--program", "/bin/true"}, "--token is required"},
      {"program missing",
       {"--program", "/nonexistent/prog", "--token", "T"},
       "spawn PTY process: "},
      {"cwd missing",
       {"--program", "/bin/true", "--cwd", "/nonexistent/dir", "--token", "T"},
       "spawn PTY process: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    auto h = start_host(c.args, &err);
    ASSERT_TRUE(h);
    // A failed start must print no ready line, since a caller would take that line as the address
    // of a working host.
    EXPECT_EQ(h->ready, "") << "no ready line";
    EXPECT_TRUE(err.starts_with(c.message)) << err;
    EXPECT_EQ(wait_exit(h->child), 101);
  }
}

// The daemon's way to hand over the token: in the environment, where other
// users cannot read it. The program does not inherit it; --token wins.
TEST(SessionHost, TokenFromTheEnvironment) {
  // The form ${NAME-unset} prints "unset" just when the variable does not exist. A variable that
  // was merely emptied would print "[]" and fail the test.
  const std::vector<std::string> program = {
      "--program", "/bin/sh", "--args",
      json::marshal(
          json::Value::array({"-c", "echo \"[${TAVRIN_SESSION_HOST_TOKEN-unset}]\"; sleep 5"}))};
  // Builds the command line for env: the assignment, the host's path, then the host's flags. env
  // replaces itself with the host, so the child's pid is the host's own.
  auto with_env = [&](std::vector<std::string> more) {
    std::vector<std::string> a = {"TAVRIN_SESSION_HOST_TOKEN=S3cret", kHost};
    a.insert(a.end(), program.begin(), program.end());
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  auto h = start_session_host("/usr/bin/env", with_env({}));
  ASSERT_TRUE(h && h->port) << (h ? h->ready : h.error().message());
  EXPECT_TRUE(h->ready.ends_with(",\"token\":\"S3cret\"}\n")) << h->ready;
  EXPECT_TRUE(wait_for_output(h->port, "[unset]", "S3cret"));
  // /proc/<pid>/environ shows the memory that held the environment at start. Removing a variable
  // from the environment list leaves its text there, so the token is absent only if those bytes
  // were overwritten.
  std::ifstream environ_file("/proc/" + std::to_string(h->child.pid()) + "/environ");
  const std::string host_env((std::istreambuf_iterator<char>(environ_file)), {});
  EXPECT_EQ(host_env.find("S3cret"), std::string::npos) << "wiped once read";
  (void)request(h->port, "TAVRIN S3cret STOP\n");
  EXPECT_EQ(wait_exit(h->child), 0);

  // Both sources are given here, with different values, so the ready line tells which one was
  // used.
  auto flag = start_session_host("/usr/bin/env", with_env({"--token", "T"}));
  ASSERT_TRUE(flag && flag->port);
  EXPECT_TRUE(flag->ready.ends_with(",\"token\":\"T\"}\n")) << flag->ready;
  (void)request(flag->port, "TAVRIN T STOP\n");
  EXPECT_EQ(wait_exit(flag->child), 0);
}

TEST(SessionHost, ProgramEnvironment) {
  // The printed fields show the rules in turn: the last of two values for A wins, COLORTERM does
  // not get through even when passed with --env, TERM_PROGRAM has its fixed value despite
  // --remove-env, HOME is removed, and TERM is passed on.
  auto h = start_host(
      sh("echo \"[$A][${COLORTERM-none}][$TERM_PROGRAM][${HOME-none}][$TERM]\"; sleep 5",
         {"--env", R"([["COLORTERM","x"],["A","1"],["A","2"],["TERM","xterm-256color"]])",
          "--remove-env", R"(["TERM_PROGRAM","HOME"])"}));
  ASSERT_TRUE(h && h->port);
  EXPECT_TRUE(wait_for_output(h->port, "[2][none][Apple_Terminal][none][xterm-256color]"))
      << poll_output(h->port);
  (void)request(h->port, "TAVRIN T STOP\n");
  EXPECT_EQ(wait_exit(h->child), 0);
}

TEST(SessionHost, RequestLines) {
  auto h = start_host(sh("printf 'ready\\n'; exec cat", {"--cols", "90", "--rows", "30"}));
  ASSERT_TRUE(h && h->port);
  ASSERT_TRUE(wait_for_output(h->port, "ready"));
  // Rejected requests all look alike from outside: the connection closes with no explanation, so a
  // caller cannot tell a wrong token from a malformed line.
  EXPECT_EQ(request(h->port, "TAVRIN wrong POLL 0\n"), "") << "wrong token: closed with no byte";
  EXPECT_EQ(request(h->port, "HELLO T POLL 0\n"), "");
  EXPECT_EQ(request(h->port, "TAVRIN\n"), "");
  EXPECT_EQ(request(h->port, std::string("TAVRIN T \xff POLL\n")), "") << "not UTF-8";
  EXPECT_EQ(request(h->port, "TAVRIN T POLL 0 " + std::string(5000, 'x') + "\n"), "")
      << "over-long line";

  // The line ends in "\r\n" here, so a carriage return before the newline must not become part of
  // the command.
  auto snap = request_json(h->port, "TAVRIN T SNAPSHOT\r\n");
  EXPECT_EQ(snap["cols"], 90);
  EXPECT_EQ(snap["rows"], 30);
  EXPECT_EQ(snap["exited"], false);
  auto boot = tavrin::base::base64_decode(snap["bootstrap"].get<std::string>());
  ASSERT_TRUE(boot);
  // The repaint leaves the alternate screen, clears the display and moves the cursor home before
  // drawing, so it does not depend on what the client showed earlier.
  EXPECT_TRUE(boot->starts_with("\x1b[?1049l\x1b[2J\x1b[H"));
  EXPECT_NE(boot->find("ready"), std::string::npos);

  // Leading and repeated white space is harmless; a bad position means 0.
  auto all = request_json(h->port, "  TAVRIN \t T  POLL   bogus\n");
  // The program printed "ready\n"; the terminal turns the newline into "\r\n", so seven bytes are
  // retained.
  EXPECT_EQ(all["output"], tavrin::base::base64_encode(std::string("ready\r\n")));
  // A cursor from one reply is the starting point of the next request, and nothing new has been
  // printed since.
  auto none = request_json(
      h->port, "TAVRIN T POLL " + std::to_string(all["cursor"].get<std::uint64_t>()) + "\n");
  EXPECT_EQ(none["output"], "");

  (void)request(h->port, "TAVRIN T RESIZE\n");
  // Without numbers RESIZE falls back to 120 by 40, not to the 90 by 30 given at the start.
  snap = request_json(h->port, "TAVRIN T SNAPSHOT\n");
  EXPECT_EQ(snap["cols"], 120);
  EXPECT_EQ(snap["rows"], 40);
  (void)request(h->port, "TAVRIN T RESIZE 100\n");
  snap = request_json(h->port, "TAVRIN T SNAPSHOT\n");
  EXPECT_EQ(snap["cols"], 100);
  EXPECT_EQ(snap["rows"], 40);
  (void)request(h->port, "TAVRIN T RESIZE 0 0\n");
  snap = request_json(h->port, "TAVRIN T SNAPSHOT\n");
  // An explicit zero is taken as it stands; the fallback is for numbers left out.
  EXPECT_EQ(snap["cols"], 0);
  (void)request(h->port, "TAVRIN T RESIZE 90 30\n");

  // A lower-case command word is a live attach: the repaint comes first.
  auto fd = connect_loopback(h->port);
  ASSERT_TRUE(fd.valid());
  // Command words are case-sensitive, so this is not the SNAPSHOT used above and the reply is raw
  // terminal data instead of JSON.
  std::string line = "TAVRIN T snapshot\n";
  (void)!write(fd.get(), line.data(), line.size());
  std::string got = read_until(
      fd.get(), 5s, [](const std::string& s) { return s.find("ready") != std::string::npos; });
  EXPECT_TRUE(got.starts_with("\x1b[?1049l\x1b[2J\x1b[H")) << tavrin::base::go_quote(got);
  fd.reset();
  (void)request(h->port, "TAVRIN T STOP\n");
  EXPECT_EQ(wait_exit(h->child), 0);
}

TEST(SessionHost, InputReachesTheProgramAndLiveAttachSeesIt) {
  // With echo off, typed text appears in the output only after cat has read and written it, which
  // proves that it reached the program. "go" is printed after stty, so waiting for it ensures that
  // the setting is in force.
  auto h = start_host(sh("stty -echo; printf 'go\\n'; exec cat"));
  ASSERT_TRUE(h && h->port);
  ASSERT_TRUE(wait_for_output(h->port, "go"));
  // A live attach: repaint, then live output, and its input goes in too.
  auto live = connect_loopback(h->port);
  ASSERT_TRUE(live.valid());
  // The request line ends at the first newline; the bytes after it are already input for the
  // program.
  std::string attach = "TAVRIN T\nfrom-attach\n";
  (void)!write(live.get(), attach.data(), attach.size());
  // INPUT with bytes in the same packet as the request line.
  auto in = connect_loopback(h->port);
  ASSERT_TRUE(in.valid());
  std::string input = "TAVRIN T INPUT\nfrom-input\n";
  (void)!write(in.get(), input.data(), input.size());
  // Closing just the sending half marks the end of the input and leaves the connection readable,
  // so the next check can see whether the host writes anything.
  shutdown(in.get(), SHUT_WR);
  EXPECT_EQ(read_until(in.get(), 5s), "") << "nothing is written to INPUT";
  in.reset();
  // The two inputs travel over separate connections and may arrive in either order, so the
  // condition waits for both.
  std::string seen = read_until(live.get(), 10s, [](const std::string& s) {
    return s.find("from-attach") != std::string::npos && s.find("from-input") != std::string::npos;
  });
  EXPECT_NE(seen.find("from-attach"), std::string::npos) << tavrin::base::go_quote(seen);
  EXPECT_NE(seen.find("from-input"), std::string::npos) << tavrin::base::go_quote(seen);
  live.reset();
  (void)request(h->port, "TAVRIN T STOP\n");
  EXPECT_EQ(wait_exit(h->child), 0);
}

// Every byte the program writes reaches a stream subscriber exactly once,
// even while the program is writing as it registers.
TEST(SessionHost, StreamDeliversEveryByteOnce) {
  // The output comes to 38899 bytes: 38893 for the numbered lines with their "\r\n" and 6 for
  // "done\r\n". That is below the 131072 bytes checked in the next test, so a late subscriber can
  // still get all of it from position 0.
  auto h = start_host(
      sh("i=0; while [ $i -lt 4000 ]; do i=$((i+1)); echo line$i; done; echo done; sleep 5"));
  ASSERT_TRUE(h && h->port);
  std::this_thread::sleep_for(30ms);  // subscribe while the program is writing
  auto fd = connect_loopback(h->port);
  ASSERT_TRUE(fd.valid());
  std::string line = "TAVRIN T STREAM 0\n";
  (void)!write(fd.get(), line.data(), line.size());
  std::string got = read_until(
      fd.get(), 20s, [](const std::string& s) { return s.find("done\r\n") != std::string::npos; });
  fd.reset();
  // A stream opens with one line of JSON; the bytes after its newline are the program's output,
  // unencoded.
  auto nl = got.find('\n');
  ASSERT_NE(nl, std::string::npos);
  auto head = json::decode_all(got.substr(0, nl));
  ASSERT_TRUE(head);
  EXPECT_EQ((*head)["ok"], true);
  EXPECT_EQ((*head)["gap"], false);
  std::string expected;
  for (int i = 1; i <= 4000; ++i) expected += "line" + std::to_string(i) + "\r\n";
  expected += "done\r\n";
  // Comparing the whole text catches lost, repeated and reordered bytes alike, including at the
  // seam between stored and live output.
  EXPECT_EQ(got.substr(nl + 1), expected);
  (void)request(h->port, "TAVRIN T STOP\n");
  EXPECT_EQ(wait_exit(h->child), 0);
}

TEST(SessionHost, StreamGapAfterTheRetentionWindow) {
  // The output is 200007 bytes long: 200000 letters, 2 for the empty echo and 5 for "end\r\n".
  // With at most 131072 retained, the earliest position left is 68935 or later, so a stream from 0
  // cannot be served.
  auto h = start_host(sh("head -c 200000 /dev/zero | tr '\\0' x; echo; echo end; sleep 5"));
  ASSERT_TRUE(h && h->port);
  ASSERT_TRUE(wait_for_output(h->port, "end"));
  auto p = request_json(h->port, "TAVRIN T POLL 0\n");
  auto out = tavrin::base::base64_decode(p["output"].get<std::string>());
  ASSERT_TRUE(out);
  EXPECT_LE(out->size(), 131072u);
  std::uint64_t cursor = p["cursor"].get<std::uint64_t>();
  // The cursor marks the end of the retained bytes, so subtracting their number gives the position
  // of the first one.
  std::uint64_t earliest = cursor - out->size();
  // The refusal names both ends of the retained range, so a client can choose a position that will
  // be accepted.
  EXPECT_EQ(request(h->port, "TAVRIN T STREAM 0\n"),
            "{\"cursor\":" + std::to_string(cursor) + ",\"earliest\":" + std::to_string(earliest) +
                ",\"gap\":true,\"ok\":false}\n");
  // From exactly cursor: accepted, no backlog.
  auto fd = connect_loopback(h->port);
  ASSERT_TRUE(fd.valid());
  std::string line = "TAVRIN T STREAM " + std::to_string(cursor) + "\n";
  (void)!write(fd.get(), line.data(), line.size());
  // The program is asleep, so the header is all that may arrive during this second.
  EXPECT_EQ(read_until(fd.get(), 1s),
            "{\"cursor\":" + std::to_string(cursor) + ",\"gap\":false,\"ok\":true}\n");
  fd.reset();
  (void)request(h->port, "TAVRIN T STOP\n");
  EXPECT_EQ(wait_exit(h->child), 0);
}

// Nothing typed while the terminal's echo is off is kept as a line: a
// password read by `read -s` and a key read after `stty -echo` (each asks
// only once the echo is off); the lines typed around them are kept.
TEST(SessionHost, KeepsNoLineTypedWhileTheEchoIsOff) {
  // The script reports the hidden answers by length only. Printing them would put the secrets into
  // the output itself.
  const std::string script =
      "IFS= read -r -p 'name:' a; IFS= read -rs -p 'pw:' b; echo\n"
      "stty -echo; printf 'key:'; IFS= read -r c; stty echo; echo\n"
      "IFS= read -r -p 'last:' d\n"
      "printf 'got %s/%s/%s/%s\\n' \"$a\" \"${#b}\" \"${#c}\" \"$d\"\n"
      "exec sleep 30\n";
  // The script needs bash, because the -p and -s options of read are not part of the standard
  // shell. The two flags keep start-up files from printing or changing anything.
  auto h = start_host({"--program", "/bin/bash", "--args",
                       json::marshal(json::Value::array({"--norc", "--noprofile", "-c", script})),
                       "--token", "T"});
  ASSERT_TRUE(h && h->port);
  struct Step {
    const char* asks;
    const char* typed;
  } steps[] = {{"name:", "my name\r"},
               {"pw:", "hunter2\r"},
               {"key:", "sk-secret-key\r"},
               {"last:", "after\r"}};
  // An answer is sent only after its question is visible; sent earlier, it could arrive under the
  // echo setting of the step before.
  for (const auto& step : steps) {
    ASSERT_TRUE(wait_for_output(h->port, step.asks)) << poll_output(h->port);
    tavrin::testing::send_only(h->port, std::string("TAVRIN T INPUT\n") + step.typed);
  }
  // The lengths 7 and 13 match "hunter2" and "sk-secret-key", so the hidden answers did reach the
  // program and are missing just from the host's record.
  ASSERT_TRUE(wait_for_output(h->port, "got my name/7/13/after")) << poll_output(h->port);
  const std::string answer = request(h->port, "TAVRIN T PROMPTS\n");
  auto v = json::decode_all(answer);
  ASSERT_TRUE(v && v->is_object()) << answer;
  std::vector<std::string> texts;
  for (const auto& p : (*v)["prompts"]) texts.push_back(p["text"].get<std::string>());
  EXPECT_EQ(texts, (std::vector<std::string>{"my name", "after"}));
  EXPECT_EQ((*v)["count"], 2);
  // Searches the raw reply, so a secret in a field other than the prompt texts would be found too.
  EXPECT_EQ(answer.find("hunter2"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("secret"), std::string::npos) << answer;
  (void)request(h->port, "TAVRIN T STOP\n");
  EXPECT_EQ(wait_exit(h->child), 0);
}

// Once its program has ended (by itself or after STOP), the host drains
// the terminal and ends even though a job that ignores the hang-up and the
// terminate signal still holds it: what the program wrote last is kept,
// it says the program has exited only once no more output comes, the job
// is not the host's to end, and the host's exit hangs up its terminal (its
// next write fails).
TEST(SessionHost, EndsSoonAfterItsProgramWhateverStillHoldsTheTerminal) {
  char dir[] = "/tmp/tavrin-sh-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string root = dir;
  // In both cases the background job outlives the program; they differ in whether the program
  // exits by itself, giving 7, or is ended by STOP, giving 0.
  struct Case {
    const char* name;
    const char* end;  // how the program ends
    bool stop;
    int status;
  } cases[] = {{"the program exits", "sleep 0.3; printf last; exit 7", false, 7},
               {"stopped", "printf last; exec sleep 300", true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = root + "/out.log", hup = root + "/hup";
    // Files from the previous case would satisfy the checks at once, so they are removed first.
    std::remove(log.c_str());
    std::remove(hup.c_str());
    // The job ignores the signals that would end it and writes every 50 ms. Its loop ends when
    // echo fails, and the hup file it then creates is the sign the test waits for.
    auto h = start_host(sh("(trap '' HUP TERM INT; while :; do sleep 0.05; echo tick || { touch '" +
                               hup + "'; exit 0; }; done) &\necho early\n" + c.end,
                           {"--log-path", log}));
    ASSERT_TRUE(h && h->port);
    // A tick proves that the job has set its trap and holds the terminal before the program is
    // made to end.
    ASSERT_TRUE(wait_for_output(h->port, "tick"));
    if (c.stop) (void)request(h->port, "TAVRIN T STOP\n");
    std::optional<std::string> at_exit;  // the output a POLL first said "exited" with
    std::string later;
    EXPECT_TRUE(tavrin::testing::eventually("the host to end", [&] {
      auto v = json::decode_all(request(h->port, "TAVRIN T POLL 0\n"));
      // Once the host has gone, the request yields no JSON object, and that ends the loop.
      if (!v || !v->is_object()) return true;
      if ((*v)["exited"] != true) return false;
      auto out = tavrin::base::base64_decode((*v)["output"].get<std::string>());
      // Keeps the output from the first reply that says "exited". Later replies must match it,
      // since a client may stop reading at that point.
      if (!at_exit) at_exit = out.value_or("");
      if (out.value_or("") != *at_exit) later = *out;
      return false;
    }));
    EXPECT_EQ(later, "") << "output after the exit was told: " << at_exit.value_or("");
    EXPECT_EQ(wait_exit(h->child), c.status);
    auto text = read_until(open(log.c_str(), O_RDONLY | O_CLOEXEC), 1s);
    EXPECT_NE(text.find("early"), std::string::npos) << text;
    EXPECT_NE(text.find("last"), std::string::npos) << "drained at the end: " << text;
    // The job's first write after the host has gone fails, and it ends.
    EXPECT_TRUE(tavrin::testing::eventually("the job to see its terminal hung up",
                                            [&] { return ::access(hup.c_str(), F_OK) == 0; }));
  }
  // Removed after the loop, because the jobs still write their hup files into this directory at
  // the end of each case.
  std::filesystem::remove_all(root);
}

TEST(SessionHost, LogFileIsPrivateAndGetsEveryByte) {
  char dir[] = "/tmp/tavrin-sh-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string log = std::string(dir) + "/out.log";
  auto h = start_host(sh("printf 'secret output'", {"--log-path", log}));
  ASSERT_TRUE(h && h->port);
  // The log is examined only after the host has ended, so output still on its way at the program's
  // exit is included.
  EXPECT_EQ(wait_exit(h->child), 0);
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  // The mask strips the file type and leaves the permission bits; 0600 lets the owner read and
  // write and gives others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto text = read_until(open(log.c_str(), O_RDONLY | O_CLOEXEC), 1s);
  EXPECT_EQ(text, "secret output");
  // The file goes first, because rmdir removes only an empty directory.
  unlink(log.c_str());
  rmdir(dir);
  // An unwritable log path is not a failure.
  auto h2 = start_host(sh("exit 0", {"--log-path", "/nonexistent/dir/log"}));
  ASSERT_TRUE(h2 && h2->port);
  EXPECT_EQ(wait_exit(h2->child), 0);
}

TEST(SessionHost, AnswersCursorQueriesWhileDetached) {
  // The program asks for the cursor position and prints the answer it reads.
  auto h = start_host(sh(
      "stty -echo raw; printf '\\033[3;7H\\033[6n'; "
      "reply=$(dd bs=1 count=6 2>/dev/null); printf '\\r\\ngot:%s' \"$reply\" | od -c | head -2; "
      "sleep 3"));
  ASSERT_TRUE(h && h->port);
  // The script moves the cursor to row 3, column 7 and sends the position query ESC [6n. The
  // answer ESC [3;7R is six bytes long, which is why dd reads six, and od shows the escape byte as
  // 033. Raw mode lets dd read it without a newline. No terminal client is attached, so the host
  // has to answer.
  EXPECT_TRUE(wait_for_output(h->port, "033   [   3   ;   7   R")) << poll_output(h->port);
  (void)request(h->port, "TAVRIN T STOP\n");
  EXPECT_EQ(wait_exit(h->child), 0);
}

TEST(SessionHost, RequestLineMustArriveInTime) {
  auto h = start_host(sh("sleep 20"));
  ASSERT_TRUE(h && h->port);
  auto fd = connect_loopback(h->port);
  ASSERT_TRUE(fd.valid());
  // The missing newline leaves the request unfinished although its words are valid, so the host
  // has to give up waiting by itself.
  std::string part = "TAVRIN T POLL";
  (void)!write(fd.get(), part.data(), part.size());
  EXPECT_EQ(read_until(fd.get(), 15s), "") << "closed without a reply";
  fd.reset();
  (void)request(h->port, "TAVRIN T STOP\n");
  EXPECT_EQ(wait_exit(h->child), 0);
}

// A paste far larger than the terminal buffers, into a program that prints
// it back as it reads, must neither stall the host nor lose input.
TEST(SessionHost, LargePasteIntoABusyProgramDoesNotStall) {
  // With echo off a pasted byte comes back once, from cat. With echo on it would appear twice and
  // upset the count at the end.
  auto h = start_host(sh("stty -echo; printf 'ready\\n'; exec cat"));
  ASSERT_TRUE(h && h->port);
  ASSERT_TRUE(wait_for_output(h->port, "ready"));
  std::string paste;
  for (int i = 0; paste.size() < (1u << 20); ++i) paste += "paste line " + std::to_string(i) + "\n";
  paste += "last-line\n";
  // The paste is sent from its own thread, because the write can block while the buffers are full
  // and the main thread has to make requests meanwhile.
  std::thread sender([&] {
    auto fd = connect_loopback(h->port);
    ASSERT_TRUE(fd.valid());
    std::string req = "TAVRIN T INPUT\n" + paste;
    std::string_view rest = req;
    // A write may take only part of the data, so the loop goes on with the remainder.
    while (!rest.empty()) {
      ssize_t n = write(fd.get(), rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    fd.reset();
  });
  // Requests are served while the paste flows.
  auto snap = request_json(h->port, "TAVRIN T SNAPSHOT\n");
  EXPECT_EQ(snap["exited"], false);
  EXPECT_TRUE(wait_for_output(h->port, "last-line\r\n"));
  sender.join();
  std::size_t lines = static_cast<std::size_t>(std::count(paste.begin(), paste.end(), '\n'));
  auto p = request_json(h->port, "TAVRIN T POLL 0\n");
  // The cursor is compared and not the output text, because the paste is larger than what the host
  // retains. The total is 7 bytes for "ready\r\n", the paste itself and one carriage return per
  // line.
  EXPECT_EQ(p["cursor"].get<std::uint64_t>(),
            std::string("ready\r\n").size() + paste.size() + lines)
      << "every pasted byte came back";
  (void)request(h->port, "TAVRIN T STOP\n");
  EXPECT_EQ(wait_exit(h->child), 0);
}

}  // namespace
