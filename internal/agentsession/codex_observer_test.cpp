// The Codex observer against a fake app-server on the control socket under
// a temp HOME, and its binding rules on a table of its own.

#include "internal/agentsession/codex_observer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fcntl.h>

#include <fstream>
#include <mutex>

#include "testing/eventually.h"
#include "testing/native_stores.h"
#include "testing/scoped_env.h"
#include "testing/temp_home.h"
#include "testing/session_daemon_fixture.h"

namespace tavrin::agentsession {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using local = asio::local::stream_protocol;

// A thread/started's thread as Codex announces it: the conversation has a
// rollout path, is not ephemeral and comes from the user.
std::string conversation(const std::string& id, const std::string& cwd,
                         const std::string& rollout) {
  return R"({"id":")" + id + R"(","cwd":")" + cwd +
         R"(","ephemeral":false,"threadSource":"user","path":")" + rollout + R"(","preview":""})";
}
std::string conversation(const std::string& id, const std::string& cwd) {
  return conversation(id, cwd, "/h/.codex/sessions/r-" + id + ".jsonl");
}
// A Codex as the session's program: it keeps its rollout open while the
// conversation lasts.
std::string holding(const std::string& rollout) { return "exec 3<>'" + rollout + "'\nexec cat\n"; }
// The title thread Codex starts beside each conversation.
std::string title_thread(const std::string& id, const std::string& cwd) {
  return R"({"id":")" + id + R"(","cwd":")" + cwd +
         R"(","ephemeral":true,"threadSource":"thread_title","path":null})";
}

// Serves one connection: answers the initialize request after two answers
// that must not count, then announces `threads` (thread objects) and records
// every message until the client closes.
class FakeAppServer {
 public:
  FakeAppServer(const std::string& path, std::vector<std::string> threads)
      : acceptor_(ioc_) {
    fs::create_directories(fs::path(path).parent_path());
    acceptor_.open(local());
    acceptor_.bind(local::endpoint(path));
    acceptor_.listen();
    thread_ = std::thread([this, threads = std::move(threads)] { serve(threads); });
  }
  ~FakeAppServer() {
    beast::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  std::vector<std::string> got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::string close_reason() {
    std::lock_guard lock(mu_);
    return reason_;
  }

 private:
  void serve(const std::vector<std::string>& threads) {
    beast::error_code ec;
    local::socket sock(ioc_);
    acceptor_.accept(sock, ec);
    if (ec) return;
    websocket::stream<local::socket> ws(std::move(sock));
    ws.accept(ec);
    if (ec) return;
    auto say = [&](const std::string& text) { ws.write(asio::buffer(text), ec); };
    auto hear = [&] {
      beast::flat_buffer buf;
      ws.read(buf, ec);
      if (ec) return false;
      std::lock_guard lock(mu_);
      got_.push_back(beast::buffers_to_string(buf.data()));
      return true;
    };
    if (!hear()) return;
    say(R"({"id":"1","result":{}})");
    say(R"({"id":1.0,"result":{}})");
    say("not json");
    say(R"({"id":1,"result":{}})");
    if (!hear()) return;
    for (const auto& thread : threads)
      say(R"({"method":"thread/started","params":{"thread":)" + thread + "}}");
    while (hear()) {
    }
    std::lock_guard lock(mu_);
    reason_ = std::string(ws.reason().reason.c_str());
  }

  asio::io_context ioc_;
  local::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> got_;
  std::string reason_;
};

class CodexObserverTest : public SessionsTest {
 protected:
  json::Value codex(const std::string& id) {
    json::Value s = spec(id);
    s["agentId"] = "codex";
    s["args"][2] = "codex";
    return s;
  }
  // The record once confirmed, or as it is when the wait gives up.
  Session confirmed(const std::string& id) {
    Session now;
    EXPECT_TRUE(testing::eventually("session " + id + " to be confirmed", [&] {
      now = find(id);
      return now.nativeSessionState == "confirmed";
    }));
    return now;
  }
};

TEST_F(CodexObserverTest, TheFirstNewThreadOfTheDirectoryBindsTheSession) {
  const std::string fresh = testing::native_id(21), rollout = root_ + "/rollout-21.jsonl";
  set_program(holding(rollout));
  FakeAppServer server(codex_control_socket(), {conversation(testing::native_id(22), "/elsewhere"),
                                                conversation(fresh, root_ + "/./", rollout)});
  Session s = start(codex("c1"));
  EXPECT_EQ(s.nativeSessionState, "pending");
  Session now = confirmed("c1");
  EXPECT_EQ(now.nativeSessionId, fresh);
  // The index refresh the start asked for may land before or after the bind;
  // a conversation the store does not hold is never offered as resumable.
  EXPECT_TRUE(now.resumabilityState == "unknown" || now.resumabilityState == "not-resumable")
      << now.resumabilityState;
  EXPECT_EVENTUALLY(!server.close_reason().empty());
  EXPECT_EQ(server.got(), (std::vector<std::string>{std::string(kCodexInitialize),
                                                    std::string(kCodexInitialized)}));
  EXPECT_EQ(server.close_reason(), "session identity received");
  EXPECT_EQ(kCodexInitialize.size(), 160u);
}

// Codex serves its control socket in its own home.
TEST(CodexControlSocket, InCodexHome) {
  testing::TempHome home;
  home.apply();
  EXPECT_EQ(codex_control_socket(),
            home.home() + "/.codex/app-server-control/app-server-control.sock");
  testing::ScopedEnv env("CODEX_HOME", "/srv/codex");
  EXPECT_EQ(codex_control_socket(), "/srv/codex/app-server-control/app-server-control.sock");
}

// Codex announces a title thread beside each conversation, and the threads
// of every client of its home: only a new conversation of the user's own,
// with a rollout, binds.
TEST_F(CodexObserverTest, OnlyTheUsersOwnNewConversationBinds) {
  const std::string mine = testing::native_id(40), before = testing::native_id(41);
  // A conversation of this directory from before the start: another start's.
  testing::put_codex_rollout(home_.home(), before, root_);
  auto thread = [&](std::uint64_t n, const std::string& rest) {
    return R"({"id":")" + testing::native_id(n) + R"(","cwd":")" + root_ + "\"," + rest + "}";
  };
  const std::string rollout = root_ + "/rollout-40.jsonl";
  set_program(holding(rollout));
  FakeAppServer server(
      codex_control_socket(),
      {title_thread(testing::native_id(43), root_),
       thread(44, R"("ephemeral":false,"threadSource":"user","path":null)"),
       thread(45, R"("ephemeral":false,"threadSource":"subagent","path":"/h/r.jsonl")"),
       thread(46, R"("ephemeral":true,"threadSource":"user","path":"/h/r.jsonl")"),
       conversation(before, root_), conversation(mine, root_, rollout),
       title_thread(testing::native_id(47), root_)});
  Session s = start(codex("c1"));
  ASSERT_EQ(s.nativeSessionBaseline, std::vector<std::string>{before});
  Session now = confirmed("c1");
  EXPECT_EQ(now.nativeSessionId, mine);
  EXPECT_EQ(now.nativeSessionState, "confirmed");
}

// Two Codex in one directory write their rollouts side by side: one started
// outside tavrin a moment before the session's own. The app-server tells of
// both; the session takes only the thread whose rollout its own processes
// hold, however late its Codex opens it.
TEST_F(CodexObserverTest, OnlyAThreadWhoseRolloutTheSessionHoldsBinds) {
  const std::string other = testing::native_id(50), mine = testing::native_id(51);
  const std::string dir = root_ + "/rollouts";
  fs::create_directories(dir);
  const std::string other_rollout = dir + "/rollout-" + other + ".jsonl";
  const std::string mine_rollout = dir + "/rollout-" + mine + ".jsonl";
  base::SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "exec 3<>\"$0\"; exec sleep 600", other_rollout};
  auto outside = base::spawn(o);
  ASSERT_TRUE(outside) << outside.error().message();
  ASSERT_TRUE(
      testing::eventually("the other Codex's rollout", [&] { return fs::exists(other_rollout); }));
  set_program("sleep 1\n" + holding(mine_rollout));
  FakeAppServer server(codex_control_socket(), {conversation(other, root_, other_rollout),
                                                conversation(mine, root_, mine_rollout)});
  Session s = start(codex("c1"));
  EXPECT_EQ(s.nativeSessionState, "pending");
  Session now = confirmed("c1");
  EXPECT_EQ(now.nativeSessionId, mine);
  (void)outside->terminate(1s);
}

TEST_F(CodexObserverTest, BindingRules) {
  auto table = std::make_shared<Table>();
  CodexObserver observer(Core{server_, table});
  auto put = [&](const std::string& id, const std::string& dir) -> Session& {
    std::lock_guard lock(server_->mu());
    Session& s = table->sessions[id].edit();
    s.sessionId = id;
    s.agentId = "codex";
    s.status = "running";
    s.workingDirectory = dir;
    s.nativeSessionState = "pending";
    return s;
  };
  const std::string t1 = testing::native_id(30), t2 = testing::native_id(31);
  put("a", "/w/one");
  put("b", "/w/one/");
  EXPECT_FALSE(observer.bind("a", t1, "/w/one", "/r.jsonl"));  // two sessions wait there
  {
    std::lock_guard lock(server_->mu());
    table->sessions["b"].edit().status = "stopped";
    table->sessions["b"].edit().nativeSessionId = t2;
  }
  EXPECT_TRUE(observer.pending("a"));
  EXPECT_FALSE(observer.bind("a", t2, "/w/one", "/r.jsonl"));  // another session holds it
  const std::string t3 = testing::native_id(32);
  put("c", "/w/three").candidateNativeSessionId = t3;
  // The session's own process holds the rollouts below open.
  const std::string rollout = root_ + "/rollout.jsonl", loose = root_ + "/loose.jsonl";
  std::ofstream(rollout) << "{}\n";
  std::ofstream(loose) << "{}\n";
  base::UniqueFd held(::open(rollout.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held);
  {
    std::lock_guard lock(server_->mu());
    table->sessions["a"].edit().pid = ::getpid();
  }
  EXPECT_FALSE(observer.bind("a", t3, "/w/one", rollout));  // another session saw it first
  const std::string t4 = testing::native_id(33);
  {
    std::lock_guard lock(server_->mu());
    SessionSpec& starting = table->starts["d"];
    starting.sessionId = "d";
    starting.agentId = "codex";
    starting.nativeSessionId = " " + t4;
  }
  EXPECT_FALSE(observer.bind("a", t4, "/w/one", rollout));  // a start under way resumes it
  EXPECT_FALSE(observer.bind("a", t1, "/w/two", rollout));
  EXPECT_FALSE(observer.bind("a", " ", "/w/one", rollout));
  // Only a well-formed native id can be resumed later.
  for (const char* bad : {"thread-1", "../../etc", "0000-1111"}) {
    EXPECT_FALSE(observer.bind("a", bad, "/w/one", rollout)) << bad;
  }
  // A rollout that no process of the session holds is another Codex's.
  for (const std::string& path : {loose, std::string(" "), root_ + "/missing.jsonl"}) {
    EXPECT_FALSE(observer.bind("a", t1, "/w/one", path)) << path;
  }
  EXPECT_TRUE(observer.pending("a"));
  EXPECT_TRUE(observer.bind("a", " " + t1 + " ", "/w/./one/", rollout));
  EXPECT_FALSE(observer.pending("a"));
  EXPECT_FALSE(observer.bind("a", t1, "/w/one", rollout));  // bound already

  struct Case {
    std::string text;
    bool decoded, answer;
  } cases[] = {{R"({"id":1})", true, true},
               {R"({"id":"1"})", true, false},
               {R"({"id":1.0})", true, false},
               {R"({"id":2})", true, false},
               {R"([1])", false, false},
               {R"({"method":5})", false, false},
               {R"({"params":{"thread":{"id":7}}})", false, false},
               {R"({"params":{"thread":{"id":"t","ephemeral":"no"}}})", false, false},
               {R"({"params":{"thread":{"id":"t","path":5}}})", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = decode_codex_message(c.text);
    ASSERT_EQ(m.has_value(), c.decoded);
    if (m) {
      EXPECT_EQ(m->initializeAnswer, c.answer);
    }
  }
  struct Thread {
    const char* fields;
    bool conversation;
  } threads[] = {
      {R"("ephemeral":false,"threadSource":"user","path":"/r.jsonl")", true},
      {R"("path":"/r.jsonl")", true},  // a Codex that names neither
      {R"("ephemeral":null,"threadSource":null,"path":"/r.jsonl")", true},
      {R"("ephemeral":true,"threadSource":"thread_title","path":null)", false},
      {R"("ephemeral":true,"path":"/r.jsonl")", false},
      {R"("ephemeral":false,"threadSource":"user","path":" ")", false},
      {R"("ephemeral":false,"threadSource":"user")", false},
      {R"("threadSource":"subagent","path":"/r.jsonl")", false},
  };
  for (const auto& t : threads) {
    SCOPED_TRACE(t.fields);
    auto m = decode_codex_message(
        std::string(R"({"method":"thread/started","params":{"thread":{"id":"t","cwd":"/w",)") +
        t.fields + "}}}");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->userConversation(), t.conversation);
  }
}

}  // namespace
}  // namespace tavrin::agentsession
