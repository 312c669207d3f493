// The endpoint listener and the server on a real socket in a temp directory:
// framing, limits, refusals, the state actions and the way serving ends.

#include "internal/taskdaemon/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/taskdaemon/client.h"
#include "internal/base/netio.h"
#include "testing/temp_home.h"

namespace tavrin::taskdaemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes `bytes` on a fresh connection and reads until the daemon closes.
std::string raw_exchange(const std::string& endpoint, std::string_view bytes) {
  // Uses the bare socket rather than Call, so tests can send malformed requests and compare the
  // answer byte for byte.
  auto fd = base::netio::dial_unix(endpoint, base::Context::background());
  EXPECT_TRUE(fd) << fd.error().message();
  if (!fd) return {};
  EXPECT_TRUE(base::netio::write_all({.fd = fd->get()}, bytes));
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd->get(), POLLIN, 0};
    // Thirty seconds is longer than the daemon's 15 second request deadline, so a timeout answer
    // still arrives before this gives up.
    if (::poll(&p, 1, 30000) <= 0) break;
    ssize_t n = ::recv(fd->get(), buf, sizeof(buf), 0);
    // Zero is the daemon's close, the normal end; a receive error ends the loop as well and
    // returns what came so far.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Runs a real Server in the test's process, with Serve on its own thread and the state in a
// temporary home. Tests that need other options call stop, then start again on the same directory,
// so saved state carries over. served_ belongs to the serving thread until serving_ is joined.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = home_.root() + "/daemon";
    endpoint_ = dir_ + "/tasks.sock";
    start();
  }
  void TearDown() override { stop(); }

  // A failed ASSERT leaves only this helper, not the test that called it.
  void start(Server::Options options = {}) {
    // The listener comes first because New requires that this process already holds the endpoint
    // lock.
    auto l = UnixListener::listen(endpoint_);
    ASSERT_TRUE(l) << l.error().message();
    listener_ = std::move(*l);
    auto s = Server::New(dir_, std::move(options));
    ASSERT_TRUE(s) << s.error().message();
    server_ = *s;
    ctx_ = base::Context::with_cancel(base::Context::background());
    serving_ = std::thread([this] { served_ = server_->Serve(ctx_, *listener_); });
  }
  void stop() {
    // Does nothing when the test has joined the thread itself, so TearDown may follow any way of
    // ending.
    if (!serving_.joinable()) return;
    ctx_->cancel();
    serving_.join();
    // Serve has already closed both objects by now; this drops the fixture's references so that
    // start can build new ones.
    server_.reset();
    listener_.reset();
  }
  // The ten second limit turns a hanging daemon into a failed test.
  Result<Response> call(Request r) {
    return Call(base::Context::with_timeout(base::Context::background(), 10s), endpoint_,
                std::move(r));
  }
  // Leaves the version unset because Call fills it in.
  Request req(std::string action, std::string key = {}, std::optional<std::string> value = {}) {
    Request r;
    r.action = std::move(action);
    r.key = std::move(key);
    r.value = std::move(value);
    return r;
  }

  testing::TempHome home_;
  std::string dir_, endpoint_;
  std::unique_ptr<UnixListener> listener_;
  std::shared_ptr<Server> server_;
  base::ContextPtr ctx_;
  std::thread serving_;
  Result<void> served_;
};

TEST_F(ServerTest, PingIsOneLineThenClose) {
  // The whole answer is compared, including the single newline that ends it.
  EXPECT_EQ(raw_exchange(endpoint_, "{\"version\":17,\"action\":\"ping\"}\n"), "{\"ok\":true}\n");
  // No newline needed; what follows the first value is ignored.
  EXPECT_EQ(raw_exchange(endpoint_, "{\"version\":17,\"action\":\"ping\"}{\"x\""),
            "{\"ok\":true}\n");
}

// Sends each request on a fresh connection and expects the exact error text. The ping at the end
// shows that no refusal, not even of the old-version shutdown, stopped the daemon.
TEST_F(ServerTest, Refusals) {
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
  };
  // The decoding errors use the wording of Go's encoding/json, down to the path of the offending
  // member, such as Request.job.agentId.
  const Case cases[] = {
      {"old protocol, even shutdown", R"({"version":16,"action":"shutdown"})",
       R"({"ok":false,"error":"unsupported task daemon protocol"})"},
      {"old protocol stream", R"({"version":16,"action":"session_stream"})",
       R"({"ok":false,"error":"unsupported task daemon protocol"})"},
      {"case matters", R"({"version":17,"action":"Ping"})",
       R"({"ok":false,"error":"unsupported action"})"},
      {"empty action", R"({"version":17})", R"({"ok":false,"error":"unsupported action"})"},
      {"undecodable", "xx",
       R"({"ok":false,"error":"invalid request: invalid character 'x' looking for beginning of value"})"},
      {"wrong kind", R"({"version":"17"})",
       R"({"ok":false,"error":"invalid request: json: cannot unmarshal string into Go struct field Request.version of type int64"})"},
      {"missing job", R"({"version":17,"action":"submit"})",
       R"({"ok":false,"error":"job is required"})"},
      {"job member of the wrong kind", R"({"version":17,"action":"submit","job":{"agentId":7}})",
       R"({"ok":false,"error":"invalid request: json: cannot unmarshal number into Go struct field Request.job.agentId of type string"})"},
      {"missing key", R"({"version":17,"action":"state_get"})",
       R"({"ok":false,"error":"key is required"})"},
      {"missing value", R"({"version":17,"action":"state_put","key":"k"})",
       R"({"ok":false,"error":"key and value are required"})"},
      {"missing session", R"({"version":17,"action":"session_start"})",
       R"({"ok":false,"error":"session is required"})"},
      {"missing runtime", R"({"version":17,"action":"runtime_start"})",
       R"({"ok":false,"error":"runtime is required"})"},
      {"unknown task", R"({"version":17,"action":"status","taskId":"nope"})",
       R"({"ok":false,"error":"task not found"})"},
      {"windows only", R"({"version":17,"action":"continue_chatgpt_install"})",
       R"({"ok":false,"error":"ChatGPT MSIX continuation is available only on Windows"})"},
      {"catalog request shape", R"({"version":17,"action":"api_catalog_refresh","value":[1]})",
       R"({"ok":false,"error":"invalid catalog refresh request"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(raw_exchange(endpoint_, c.request), c.answer + "\n");
  }
  // Still serving.
  EXPECT_TRUE(call(req("ping")));
}

TEST_F(ServerTest, OversizedRequestIsNotRun) {
  // A valid state_put padded with spaces inside the object to 1 MiB + 1.
  std::string body = R"({"version":17,"action":"state_put","key":"big","value":1)";
  // The two ones are the byte over the limit and the closing brace. With a limit of 1048576 and 56
  // bytes so far, 1048520 spaces are added, and the brace makes 1048577.
  body += std::string(kMaxRequestBytes + 1 - body.size() - 1, ' ');
  body += "}";
  ASSERT_EQ(body.size(), kMaxRequestBytes + 1);
  // The brace is the one byte past the limit, so the reader sees an object that never ends.
  EXPECT_EQ(raw_exchange(endpoint_, body),
            "{\"ok\":false,\"error\":\"invalid request: unexpected EOF\"}\n");
  // A key that was never written answers without a value, which shows that the request was not
  // carried out.
  auto got = call(req("state_get", "big"));
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->value.has_value());
}

TEST_F(ServerTest, SilentClientTimesOutAfterFifteenSeconds) {
  // Sends nothing and keeps the connection open, so the test really takes about fifteen seconds.
  std::string answer = raw_exchange(endpoint_, "");
  EXPECT_TRUE(answer.starts_with("{\"ok\":false,\"error\":\"invalid request: ")) << answer;
  EXPECT_NE(answer.find("i/o timeout"), std::string::npos) << answer;
}

TEST_F(ServerTest, CallReportsTheDaemonsTextExactly) {
  Response answer;
  // The capital P makes the action unknown. The error must be the daemon's own text, with nothing
  // put in front of it by the client.
  auto r = Call(base::Context::background(), endpoint_, req("Ping"), &answer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsupported action");
  EXPECT_FALSE(answer.ok);
  // The client always speaks version 17.
  Request old = req("ping");
  // Call replaces this value; sent as it is, version 3 would be refused as an unsupported
  // protocol.
  old.version = 3;
  EXPECT_TRUE(call(old));
}

// Writes each value and reads it back through the socket, showing which keys are rewritten on the
// way and which keep their text.
TEST_F(ServerTest, StateRoundTrips) {
  struct Case {
    const char* name;
    std::string key, put, get;
  };
  const Case cases[] = {
      {"sorted and escaped", "k", R"({"b":1,"a":"<"})", R"({"a":"\u003c","b":1})"},
      {"numbers as doubles", "n", R"([1.0, 2.50, 1e2])", "[1,2.5,100]"},
      {"envelope", "device_identity", R"({"key":"device_identity","value":{"id":"d"}})",
       R"({"id":"d"})"},
      {"null", "nothing", "null", "null"},
      {"account session kept as given", "account_auth_session",
       R"({"accountId":"a","accessToken":"secret-token-123","expiresAt":1.0})",
       R"({"accountId":"a","accessToken":"secret-token-123","expiresAt":1.0})"},
      {"account session signed out", "account_auth_session", "null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(call(req("state_put", c.key, c.put)));
    auto got = call(req("state_get", c.key));
    ASSERT_TRUE(got) << got.error().message();
    // A stored JSON null is still a value, with the text null, unlike the missing key below.
    ASSERT_TRUE(got->value);
    EXPECT_EQ(*got->value, c.get);
  }
  auto missing = call(req("state_get", "never-written"));
  ASSERT_TRUE(missing);
  // Reading an unknown key succeeds; the answer just has no value member.
  EXPECT_EQ(encode_response(*missing), R"({"ok":true})");
}

TEST_F(ServerTest, StructuredKeysLiveInTheirTables) {
  // Nothing was written yet, but this key still answers an empty list. The comparison stops before
  // the value of updatedAt, which the test does not fix.
  auto empty = call(req("state_get", "agent_snapshots"));
  ASSERT_TRUE(empty && empty->value);
  EXPECT_TRUE(empty->value->starts_with(R"({"items":[],"updatedAt":)")) << *empty->value;

  ASSERT_TRUE(call(req("state_put", "agent_snapshots",
                       R"({"items":[{"id":"a","status":"installed"}],"updatedAt":5})")));
  auto got = call(req("state_get", "agent_snapshots"));
  EXPECT_EQ(*got->value, R"({"items":[{"id":"a","status":"installed"}],"updatedAt":5})");
  // The general key table has no such row, so the snapshots were saved elsewhere.
  EXPECT_FALSE(server_->store()->Get("agent_snapshots")->has_value());

  // An empty reachability table falls back to a row left by earlier builds.
  ASSERT_TRUE(server_->store()->Put("api_reachability", R"({"legacy":true})"));
  // Put goes straight to the store, past the daemon's handling of this key, to plant the old kind
  // of row.
  EXPECT_EQ(*call(req("state_get", "api_reachability"))->value, R"({"legacy":true})");
  ASSERT_TRUE(call(
      req("state_put", "api_reachability", R"({"x":{"status":"reachable","checkedAt":"t"}})")));
  // The answer is built from the table's columns: configured was not sent and comes back as false.
  EXPECT_EQ(*call(req("state_get", "api_reachability"))->value,
            R"({"x":{"status":"reachable","configured":false,"checkedAt":"t"}})");
  // The successful put also removed the old row, so the fallback cannot bring it back.
  EXPECT_FALSE(server_->store()->Get("api_reachability")->has_value());

  // items must be a list; a number is refused instead of being stored as it is.
  auto bad = call(req("state_put", "agent_snapshots", R"({"items":7})"));
  ASSERT_FALSE(bad);
}

// Checks info and the answers of the routing, session and runtime parts when nothing has been
// started.
TEST_F(ServerTest, InfoAndStandIns) {
  auto info = call(req("info"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, base::kVersion);
  // The Z marks UTC, as base::format_rfc3339_utc writes it.
  EXPECT_TRUE(info->startedAt.ends_with("Z")) << info->startedAt;
  EXPECT_FALSE(info->executable.empty());
  // The test binary has no session host beside it.
  EXPECT_TRUE(info->error.starts_with("session host is missing: ")) << info->error;
  // The start time is taken once, when the Server is built, so a second call must repeat it.
  EXPECT_EQ(call(req("info"))->startedAt, info->startedAt);

  auto status = call(req("agent_proxy_status"));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status->value, R"({"address":"","running":false})");
  EXPECT_EQ(call(req("agent_proxy_ensure")).error().message(), "agent id is required");
  EXPECT_EQ(call(req("session_attach")).error().message(), "session not found");
  auto runtimes = call(req("runtime_list"));
  ASSERT_TRUE(runtimes) << runtimes.error().message();
  EXPECT_TRUE(runtimes->runtimes.empty());
}

TEST_F(ServerTest, AcceptedShutdownEndsServing) {
  ASSERT_TRUE(call(req("shutdown")));
  // ctx_ is not cancelled here, so this join returns only if the shutdown request alone ends
  // Serve.
  serving_.join();
  EXPECT_TRUE(served_);
  // The socket file goes but the lock file stays: a free lock, not a missing file, is what lets
  // the next daemon in.
  EXPECT_FALSE(fs::exists(endpoint_));
  EXPECT_TRUE(fs::exists(endpoint_ + ".lock"));
  // The lock is free again, and the state is reopened on the next start.
  start();
  EXPECT_TRUE(call(req("ping")));
}

// Fails the thread starts whose number (from 1) is listed, as a system out
// of threads does.
base::netio::ThreadStarter failing_starts(std::set<int> fail) {
  // The starter is copied along with the options, so the counter is shared between the copies; it
  // is atomic because starts may come from different threads.
  auto calls = std::make_shared<std::atomic<int>>(0);
  return [fail, calls](base::netio::Job job) -> Result<void> {
    // Counts before comparing, so the first start is number 1. A failing start drops the job
    // without running it.
    if (fail.contains(++*calls))
      return base::error("start thread: resource temporarily unavailable");
    return base::netio::start_detached(std::move(job));
  };
}

TEST_F(ServerTest, FailedConnectionThreadStartLosesOnlyThatConnection) {
  // The server from SetUp holds the endpoint lock and must go before another can start.
  stop();
  Server::Options o;
  o.start_thread = failing_starts({3});  // the two loops start, the first connection does not
  start(std::move(o));
  // The refused start closes the connection before anything is read, so the client gets no bytes
  // at all, not even an error answer.
  EXPECT_EQ(raw_exchange(endpoint_, "{\"version\":17,\"action\":\"ping\"}\n"), "");
  EXPECT_TRUE(call(req("ping")));
  stop();  // Close waits for no thread that never ran
  EXPECT_TRUE(served_) << served_.error().message();
}

TEST_F(ServerTest, FailedWorkerThreadStartEndsServingWithAnError) {
  stop();
  Server::Options o;
  // Start 2 is the second background loop. The first already runs by then, so Serve must also
  // cancel it and wait for it.
  o.start_thread = failing_starts({2});
  start(std::move(o));
  // Serve returns by itself with the error; a cancel here would hide a server that kept going.
  serving_.join();
  ASSERT_FALSE(served_);
  EXPECT_EQ(served_.error().message(),
            "start task daemon worker: start thread: resource temporarily unavailable");
  EXPECT_FALSE(fs::exists(endpoint_));
}

// Shows what a connection that outlives the server meets: the store object still exists but
// answers with an error.
TEST_F(ServerTest, StoreFailsCleanlyAfterClose) {
  // This copy keeps the store object alive after stop has dropped the server.
  auto store = server_->store();
  stop();
  auto r = store->Get("k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sql: database is closed");
}

// Another user is told why it is refused before the connection closes;
// the log names it once however often it tries.
TEST_F(ServerTest, RefusesAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  auto capture = std::make_shared<base::CaptureHandler>();
  base::Logger log(capture);
  stop();
  Server::Options o;
  o.log = &log;
  start(std::move(o));
  // Open the socket's mode so that only the peer check stands in the way.
  ASSERT_EQ(::chmod(endpoint_.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(home_.root().c_str(), 0755), 0);
  // Built before the fork, because the child must not allocate memory.
  const std::string want = encode_response(Response::failure(
                               "connection from uid 65534 refused: this task daemon serves only "
                               "its own user (uid 0)")) +
                           "\n";
  // Two attempts well within a minute, so the second must be refused without a second log line.
  for (int i = 0; i < 2; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The group changes first, since a process that has given up root may no longer change it.
      // Exit codes 3, 4 and 5 tell a failed user switch, a failed connect and a wrong answer
      // apart.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, endpoint_.c_str(), sizeof(addr.sun_path) - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(4);
      const char msg[] = "{\"version\":17,\"action\":\"ping\"}\n";
      // The daemon may have refused and closed before the request is sent:
      // no SIGPIPE for that.
      (void)::send(fd, msg, sizeof(msg) - 1, MSG_NOSIGNAL);
      // No allocation in the child of a threaded process: a plain buffer.
      char got[512];
      std::size_t len = 0;
      // Reads until the daemon closes, because the answer may come in pieces and a bare close must
      // count as a failure.
      for (ssize_t n; len < sizeof(got) && (n = ::read(fd, got + len, sizeof(got) - len)) > 0;) {
        len += static_cast<std::size_t>(n);
      }
      // The refusal, then the close.
      ::_exit(len == want.size() && std::memcmp(got, want.data(), len) == 0 ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  // The daemon's own user is still served after the refusals.
  EXPECT_TRUE(call(req("ping")));
  int lines = 0;
  for (const auto& rec : capture->records()) {
    if (rec.message != "task daemon refused a connection from another user") continue;
    ++lines;
    // Two attributes are expected, first the uid as a number and then the reason text.
    ASSERT_EQ(rec.attrs.size(), 2u);
    EXPECT_EQ(std::get<std::int64_t>(rec.attrs[0].value), 65534);
    EXPECT_EQ(rec.attrs[1].key, "reason");
  }
  EXPECT_EQ(lines, 1);
}

TEST_F(ServerTest, ChildrenInheritNoDaemonDescriptor) {
  base::SpawnOptions o;
  // The server runs inside this test's process, so a descriptor it left inheritable would show up
  // in the shell's list.
  o.argv = {"/bin/sh", "-c", "ls -l /proc/$$/fd"};
  auto out = base::run(o, base::Context::background(), 1 << 16);
  ASSERT_TRUE(out) << out.error().message();
  // The lock file's path contains tasks.sock too, so this search covers an inherited lock as well.
  EXPECT_EQ(out->out.find("tasks.sock"), std::string::npos) << out->out;
  EXPECT_EQ(out->out.find("state.db"), std::string::npos) << out->out;
}

// A session part whose stream sends a greeting, then echoes what it gets.
class EchoSessions : public SessionHooks {
 public:
  Result<void> load() override { return {}; }
  // Blocks until the context ends, as a real loop would, so that Close has a worker to cancel and
  // wait for.
  void run_recovery_refresh(const base::ContextPtr& ctx) override { ctx->wait(); }
  Response handle(const Request&) override { return Response::failure("session not found"); }
  void stream(base::UniqueFd conn, const Request& r) override {
    // The header line and the first data go out in a single write, so the client is likely to read
    // them together.
    if (r.sessionId == "short") {
      (void)base::netio::write_all({.fd = conn.get()}, "{\"ok\":true}\nbye");
      return;
    }
    if (r.sessionId != "s1") {
      (void)base::netio::write_all(
          {.fd = conn.get()}, encode_response(Response::failure("session is not running")) + "\n");
      return;
    }
    (void)base::netio::write_all({.fd = conn.get()}, "{\"ok\":true}\nhello ");
    char buf[256];
    for (;;) {
      pollfd p{conn.get(), POLLIN, 0};
      // Ten seconds without input end the stream, so a broken client cannot hang the test.
      if (::poll(&p, 1, 10000) <= 0) return;
      ssize_t n = ::recv(conn.get(), buf, sizeof(buf), 0);
      if (n <= 0) return;
      // Echo up to a '!', then end: input that arrives in one piece on a
      // slow machine ("abc!") is echoed just the same.
      std::string_view got(buf, static_cast<std::size_t>(n));
      // Without a '!' the position is npos and the whole piece is echoed; for "abc!" it is 3, so
      // "abc" goes back and the stream ends.
      const auto bang = got.find('!');
      (void)base::netio::write_all({.fd = conn.get()}, got.substr(0, bang));
      if (bang != std::string_view::npos) return;
    }
  }
  void stop_for_shutdown() override {}
};

// Runs the same fixture with EchoSessions in place of the default session part. SetUp replaces the
// inherited one rather than calling it, so only one server is started.
class StreamTest : public ServerTest {
 protected:
  void SetUp() override {
    dir_ = home_.root() + "/daemon";
    endpoint_ = dir_ + "/tasks.sock";
    Server::Options o;
    // The factory runs inside Server::New, which then calls load on the new object.
    o.sessions = [](Server&) { return std::make_unique<EchoSessions>(); };
    start(std::move(o));
  }
  Request stream_req(std::string id) {
    Request r;
    r.action = "session_stream";
    r.sessionId = std::move(id);
    return r;
  }
};

// Reads what a pipe holds once its write end is closed.
std::string drain(int fds[2]) {
  ::close(fds[1]);
  // The write end has to be closed before this loop, or read would never report the end. Reading
  // starts after the stream is over, so the output must fit in the pipe's buffer.
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return got;
}

TEST_F(StreamTest, StreamCopiesUntilTheDaemonCloses) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // Bytes that arrive with the header line are not lost.
  EXPECT_TRUE(Stream(base::Context::background(), endpoint_, out[1], stream_req("short")));
  // Only the data after the header line reaches the output.
  EXPECT_EQ(drain(out), "bye");

  // The refusal comes in the header line, so Stream returns it as an error and nothing is copied
  // to standard output.
  auto refused = Stream(base::Context::background(), endpoint_, 1, stream_req("other"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "session is not running");
}

TEST_F(StreamTest, StreamEndsWithTheContext) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  auto ctx = base::Context::with_cancel(base::Context::background());
  // Cancelled once the stream is under way (its first bytes are waiting in
  // the pipe), however long the connection took.
  std::thread stopper([&] {
    // Polling does not consume the bytes, so drain still finds the greeting later. The limit keeps
    // this thread from waiting forever if the stream never starts.
    pollfd p{out[0], POLLIN, 0};
    (void)::poll(&p, 1, 30000);
    ctx->cancel();
  });
  auto r = Stream(ctx, endpoint_, out[1], stream_req("s1"));
  stopper.join();
  // Ending through the context is an error, whereas the daemon closing the stream is a normal end.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_EQ(drain(out), "hello ");
}

TEST_F(StreamTest, BridgeRelaysBothWays) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  std::thread typist([&] {
    (void)::write(in[1], "abc", 3);
    std::this_thread::sleep_for(200ms);  // input in two pieces, as typed
    (void)::write(in[1], "!", 1);  // the fake ends its side, whenever "abc" came
  });
  // Starts as true so that the check below proves that Bridge set it.
  bool input_first = true;
  auto r =
      Bridge(base::Context::background(), endpoint_, in[0], out[1], stream_req("s1"), &input_first);
  typist.join();
  EXPECT_TRUE(r) << r.error().message();
  // The write end of in is still open, so the daemon's side must have ended first.
  EXPECT_FALSE(input_first);
  ::close(out[1]);
  // The test's own write end is closed above; otherwise the loop below would wait forever for
  // more.
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof(buf))) > 0) got.append(buf, static_cast<std::size_t>(n));
  // The greeting and the echo arrive in order, and the '!' that ended the stream is not echoed.
  EXPECT_EQ(got, "hello abc");

  // The local input ending first is reported as such, without an error.
  int in2[2];
  // With its write end closed and nothing written, this pipe reports the end of input at once.
  ASSERT_EQ(::pipe(in2), 0);
  ::close(in2[1]);
  // out[1] was closed above and now takes a copy of standard output, which the last line can close
  // without touching the real one.
  r = Bridge(base::Context::background(), endpoint_, in2[0], out[1] = ::dup(1), stream_req("s1"),
             &input_first);
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_TRUE(input_first);
  for (int fd : {in[0], in[1], out[0], in2[0], out[1]}) ::close(fd);
}

// A session part whose list answers `count` records of about 1 KiB each.
class BigListSessions : public SessionHooks {
 public:
  explicit BigListSessions(int count) : count_(count) {}
  Result<void> load() override { return {}; }
  void run_recovery_refresh(const base::ContextPtr& ctx) override { ctx->wait(); }
  // Gives the same list for whatever action reaches the session part; the test asks for
  // session_list.
  Response handle(const Request&) override {
    Response out = Response::success();
    for (int i = 0; i < count_; ++i) {
      // The records are ready JSON text, not objects. One is a little over 1000 bytes, so 2000 of
      // them make more than two million.
      out.sessions.push_back("{\"sessionId\":\"s" + std::to_string(i) + "\",\"name\":\"" +
                             std::string(1000, 'n') + "\"}");
    }
    return out;
  }
  // Drops the connection, which closes it without an answer.
  void stream(base::UniqueFd, const Request&) override {}
  void stop_for_shutdown() override {}

 private:
  int count_;
};

// The request limit of 1048576 bytes must not apply to answers: this one is about twice as long.
TEST_F(ServerTest, AnswersLargerThanARequestAreRead) {
  stop();
  Server::Options o;
  o.sessions = [](Server&) { return std::make_unique<BigListSessions>(2000); };
  start(std::move(o));
  auto list = call(req("session_list"));
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->sessions.size(), 2000u);
  // The twenty characters end right after s1999, so the last record arrived and the order was
  // kept.
  EXPECT_EQ(list->sessions.back().substr(0, 20), "{\"sessionId\":\"s1999\"");
}

// Uses a hand-written peer instead of a Server, since the answer has to be endless from the
// client's point of view.
TEST(CallTest, AnAnswerPastTheBoundIsNamed) {
  testing::TempHome home;
  const std::string endpoint = home.root() + "/big.sock";
  auto listener = UnixListener::listen(endpoint);
  ASSERT_TRUE(listener) << listener.error().message();
  // A peer that answers one string longer than the bound (a small one
  // here: the default holds 200 MB).
  constexpr std::size_t kBound = 1 << 20;
  std::thread peer([&] {
    auto conn = (*listener)->accept();
    if (!conn) return;
    const std::string chunk(64 << 10, 'x');
    base::netio::Conn c{.fd = conn->get(), .peer = "test"};
    if (!base::netio::write_all(c, "{\"ok\":true,\"log\":\"")) return;
    // Sends up to 17 chunks of 65536 bytes, 1114112 in all, which is past the bound of 1048576.
    // The string is never closed, so the client cannot finish early.
    for (std::size_t sent = 0; sent <= kBound; sent += chunk.size()) {
      // Once the client gives up and closes, writing fails and the thread ends, so the join below
      // returns.
      if (!base::netio::write_all(c, chunk)) return;
    }
  });
  Request log;
  log.action = "task_log";
  // The last argument replaces the default bound, and the null before it means that no raw answer
  // is wanted.
  auto r = Call(base::Context::background(), endpoint, log, nullptr, kBound);
  peer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "answer larger than 1048576 bytes");
}

// Tests the listener without a server. The directory d does not exist yet, so listen has to create
// it. endpoint_ is built from home_ and must stay declared after it.
class ListenerTest : public ::testing::Test {
 protected:
  testing::TempHome home_;
  std::string endpoint_ = home_.root() + "/d/tasks.sock";
};

TEST_F(ListenerTest, ModesAndOneOwner) {
  auto first = UnixListener::listen(endpoint_);
  ASSERT_TRUE(first) << first.error().message();
  struct stat st {};
  // Socket and lock file must be open to their owner alone, and so must the directory that listen
  // made.
  ASSERT_EQ(::stat(endpoint_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((endpoint_ + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home_.root() + "/d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The lock also works within one process: a second listener is refused while the first one
  // lives.
  auto second = UnixListener::listen(endpoint_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "task daemon already running");
  // The refused listener must not remove the owner's socket file on its way out.
  EXPECT_TRUE(fs::exists(endpoint_));

  ASSERT_TRUE((*first)->Close());
  EXPECT_FALSE(fs::exists(endpoint_));
  EXPECT_TRUE(fs::exists(endpoint_ + ".lock"));
  // Closing twice is allowed and gives no error.
  EXPECT_TRUE((*first)->Close());
  // The lock file left behind is no obstacle, because only a held lock counts.
  EXPECT_TRUE(UnixListener::listen(endpoint_));
}

// A home deeper than a socket address holds: the daemon binds, and its
// client connects, through a name that fits.
TEST_F(ListenerTest, APathLongerThanASocketAddressStillServes) {
  std::string dir = home_.root();
  // Four names of 40 characters with their slashes add 164, and the rest of the path adds 23. That
  // is 187 even without the home, against 108 bytes for sun_path on Linux.
  for (int i = 0; i < 4; ++i) dir += "/" + std::string(40, static_cast<char>('a' + i));
  const std::string endpoint = dir + "/task-daemon/tasks.sock";
  ASSERT_GT(endpoint.size(), sizeof(sockaddr_un::sun_path));
  auto l = UnixListener::listen(endpoint);
  ASSERT_TRUE(l) << l.error().message();
  struct stat st {};
  // Looks the socket up by its full path, so it must really lie there and not just under a shorter
  // name.
  ASSERT_EQ(::stat(endpoint.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The long path has to lead to the same lock, or two daemons could share one directory.
  auto second = UnixListener::listen(endpoint);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "task daemon already running");

  auto server = Server::New(dir + "/task-daemon", {});
  ASSERT_TRUE(server) << server.error().message();
  auto ctx = base::Context::with_cancel(base::Context::background());
  // The thread uses ctx, server and l by reference, so it is joined before they go out of scope.
  std::thread serving([&] { (void)(*server)->Serve(ctx, **l); });
  Request ping;
  ping.action = "ping";
  // The client is given the long path too and has to shorten it by itself.
  auto r = Call(base::Context::with_timeout(base::Context::background(), 10s), endpoint, ping);
  EXPECT_TRUE(r && r->ok) << (r ? r->error : r.error().message());
  ctx->cancel();
  serving.join();
  EXPECT_FALSE(fs::exists(endpoint));
}

TEST_F(ListenerTest, StaleSocketIsReplacedLiveOneIsNot) {
  fs::create_directories(home_.root() + "/d");
  // A socket file that nobody serves, as a killed daemon leaves it.
  {
    // Binding creates the file, and closing the descriptor does not remove it. What stays is a
    // socket that refuses connections.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, endpoint_.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  {
    // The listener is destroyed at the end of this block, which frees the lock for the attempts
    // below.
    auto l = UnixListener::listen(endpoint_);
    ASSERT_TRUE(l) << l.error().message();
  }
  // Something that answers on the socket without holding the lock.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, endpoint_.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Listening is enough for a connect to succeed, so the socket counts as live although nobody
  // accepts.
  ASSERT_EQ(::listen(fd, 4), 0);
  auto l = UnixListener::listen(endpoint_);
  // The lock itself is free here, so the refusal must come from finding that the socket answers.
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "task daemon already running");
  // A socket that is in use must stay where it is.
  EXPECT_TRUE(fs::exists(endpoint_));
  ::close(fd);
  // Its lock was released on the way out.
  EXPECT_TRUE(UnixListener::listen(endpoint_));
}

}  // namespace
}  // namespace tavrin::taskdaemon
