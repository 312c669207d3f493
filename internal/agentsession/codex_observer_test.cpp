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
// A Codex as the session's program: a client of the app-server for as long
// as it runs (the server, not the client, writes the rollouts).
std::string client_of(const std::string& socket) {
  return "exec socat -u UNIX-CONNECT:'" + socket + "' -\n";
}
// A thread id as Codex makes them, a UUID version 7 that tells when the
// thread was created: `ahead` from now, distinct for each n.
std::string thread_id(std::uint64_t n, std::chrono::milliseconds ahead) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch() + ahead)
                      .count();
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08llx-%04llx-7000-8000-%012llx",
                static_cast<unsigned long long>(ms >> 16),
                static_cast<unsigned long long>(ms & 0xffff),
                static_cast<unsigned long long>(n & 0xffffffffffffULL));
  return buf;
}

// The title thread Codex starts beside each conversation.
std::string title_thread(const std::string& id, const std::string& cwd) {
  return R"({"id":")" + id + R"(","cwd":")" + cwd +
         R"(","ephemeral":true,"threadSource":"thread_title","path":null})";
}

// Serves every connection on the socket. A WebSocket client (the observer)
// gets the initialize answer after two answers that must not count, then
// `threads` (thread objects) as thread/started, then each notification of
// `later` every 100 ms while it listens; its messages are recorded until it
// closes. Plain clients (the Codex stand-ins) are held open. connected()
// counts the connections accepted before the WebSocket client's.
class FakeAppServer {
 public:
  FakeAppServer(const std::string& path, std::vector<std::string> threads,
                std::vector<std::string> later = {})
      : acceptor_(ioc_) {
    fs::create_directories(fs::path(path).parent_path());
    acceptor_.open(local());
    acceptor_.bind(local::endpoint(path));
    acceptor_.listen();
    thread_ = std::thread([this, threads = std::move(threads), later = std::move(later)] {
      for (;;) {
        auto sock = std::make_shared<local::socket>(ioc_);
        beast::error_code ec;
        acceptor_.accept(*sock, ec);
        if (ec) return;
        std::lock_guard lock(mu_);
        fds_.push_back(sock->native_handle());
        const int before = static_cast<int>(fds_.size()) - 1;
        conns_.emplace_back([this, sock, threads, later, before] { serve(*sock, threads, later, before); });
      }
    });
  }
  ~FakeAppServer() {
    beast::error_code ec;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptor_.close(ec);
    thread_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      stop_ = true;
    }
    for (auto& t : conns_) t.join();
  }
  std::vector<std::string> got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::string close_reason() {
    std::lock_guard lock(mu_);
    return reason_;
  }
  int connected_before_observer() {
    std::lock_guard lock(mu_);
    return before_observer_;
  }

 private:
  void serve(local::socket& sock, const std::vector<std::string>& threads,
             const std::vector<std::string>& later, int before) {
    beast::error_code ec;
    websocket::stream<local::socket&> ws(sock);
    ws.accept(ec);
    if (ec) return;
    {
      std::lock_guard lock(mu_);
      before_observer_ = before;
    }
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
    // Later notifications come from a writer of their own while this
    // thread reads until the observer closes.
    std::thread writer([&] {
      for (const auto& n : later) {
        for (int i = 0; i < 10; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          std::lock_guard lock(mu_);
          if (stop_ || !reason_.empty()) return;
        }
        beast::error_code wec;
        ws.write(asio::buffer(n), wec);
        if (wec) return;
      }
    });
    while (hear()) {
    }
    {
      std::lock_guard lock(mu_);
      reason_ = std::string(ws.reason().reason.c_str());
      if (reason_.empty()) reason_ = "(closed)";
    }
    writer.join();
  }

  asio::io_context ioc_;
  local::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::thread> conns_;
  std::mutex mu_;
  std::vector<int> fds_;
  bool stop_ = false;
  int before_observer_ = -1;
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
  // Created by the session's Codex once it runs, a moment after the start.
  const std::string fresh = thread_id(21, 1500ms);
  testing::put_codex_rollout(home_.home(), testing::native_id(22), "/elsewhere");
  set_program(client_of(codex_control_socket()));
  FakeAppServer server(codex_control_socket(), {conversation(testing::native_id(22), "/elsewhere"),
                                                conversation(fresh, root_ + "/./")});
  Session s = start(codex("c1"));
  // Its rollout appears with the first prompt, after the start.
  testing::put_codex_rollout(home_.home(), fresh, root_);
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
  // The server takes its name from the client that initializes first: the
  // observer came only after the session's own Codex.
  EXPECT_EQ(server.connected_before_observer(), 1);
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
  const std::string mine = thread_id(40, 1500ms), before = testing::native_id(41);
  // A conversation of this directory from before the start: another start's.
  testing::put_codex_rollout(home_.home(), before, root_);
  auto thread = [&](std::uint64_t n, const std::string& rest) {
    return R"({"id":")" + testing::native_id(n) + R"(","cwd":")" + root_ + "\"," + rest + "}";
  };
  set_program(client_of(codex_control_socket()));
  FakeAppServer server(
      codex_control_socket(),
      {title_thread(testing::native_id(43), root_),
       thread(44, R"("ephemeral":false,"threadSource":"user","path":null)"),
       thread(45, R"("ephemeral":false,"threadSource":"subagent","path":"/h/r.jsonl")"),
       thread(46, R"("ephemeral":true,"threadSource":"user","path":"/h/r.jsonl")"),
       conversation(before, root_), conversation(mine, root_),
       title_thread(testing::native_id(47), root_)});
  Session s = start(codex("c1"));
  ASSERT_EQ(s.nativeSessionBaseline, std::vector<std::string>{before});
  for (std::uint64_t n : {43, 44, 45, 46, 47})
    testing::put_codex_rollout(home_.home(), testing::native_id(n), "/elsewhere");
  testing::put_codex_rollout(home_.home(), mine, root_);
  Session now = confirmed("c1");
  EXPECT_EQ(now.nativeSessionId, mine);
  EXPECT_EQ(now.nativeSessionState, "confirmed");
}

// The user's own Codex works in the session's folder, a client of the same
// app-server, which writes every rollout: while it is connected no thread
// of that folder can be told to be the session's, one created meanwhile
// never is, and neither is its conversation from before the start. A
// thread created once it has gone binds.
TEST_F(CodexObserverTest, NoThreadBindsWhileAnotherClientWorksInTheFolder) {
  const std::string other = testing::native_id(50), meanwhile = thread_id(52, 1000ms);
  const std::string mine = thread_id(51, 8000ms);
  testing::put_codex_rollout(home_.home(), other, root_);
  base::SpawnOptions o;
  o.argv = {"socat", "-u", "UNIX-CONNECT:" + codex_control_socket(), "-"};
  o.cwd = root_;
  o.in = base::Stdio::null();
  set_program(client_of(codex_control_socket()));
  FakeAppServer server(
      codex_control_socket(),
      {conversation(other, root_), conversation(meanwhile, root_), conversation(mine, root_)},
      {R"({"method":"thread/status/changed","params":{"threadId":")" + other + R"("}})",
       R"({"method":"thread/status/changed","params":{"threadId":")" + meanwhile + R"("}})",
       R"({"method":"thread/status/changed","params":{"threadId":")" + mine + R"("}})"});
  auto outside = base::spawn(o);
  ASSERT_TRUE(outside) << outside.error().message();
  Session s = start(codex("c1"));
  testing::put_codex_rollout(home_.home(), meanwhile, root_);
  testing::put_codex_rollout(home_.home(), mine, root_);
  EXPECT_TRUE(testing::stays_false_for(3s, "the session binding a thread", [&] {
    return find("c1").nativeSessionState == "confirmed";
  }));
  (void)outside->terminate(1s);
  Session now = confirmed("c1");
  EXPECT_EQ(now.nativeSessionId, mine);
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
  for (std::uint64_t n : {30, 31, 32, 33})
    testing::put_codex_rollout(home_.home(), testing::native_id(n), "/w/one");
  EXPECT_FALSE(observer.bind("a", t1, "/w/one"));  // two sessions wait there
  {
    std::lock_guard lock(server_->mu());
    table->sessions["b"].edit().status = "stopped";
    table->sessions["b"].edit().nativeSessionId = t2;
  }
  EXPECT_TRUE(observer.pending("a"));
  EXPECT_FALSE(observer.bind("a", t2, "/w/one"));  // another session holds it
  const std::string t3 = testing::native_id(32);
  put("c", "/w/three").candidateNativeSessionId = t3;
  // Without a connection of its own to the app-server, no thread is the
  // session's.
  {
    std::lock_guard lock(server_->mu());
    table->sessions["a"].edit().pid = ::getpid();
  }
  EXPECT_FALSE(observer.bind("a", t1, "/w/one"));
  // The session's own process (this one) becomes a client.
  fs::create_directories(fs::path(codex_control_socket()).parent_path());
  asio::io_context ioc;
  local::acceptor acceptor(ioc, local::endpoint(codex_control_socket()));
  local::socket client(ioc), accepted(ioc);
  client.connect(local::endpoint(codex_control_socket()));
  acceptor.accept(accepted);
  EXPECT_FALSE(observer.bind("a", t3, "/w/one"));  // another session saw it first
  const std::string t4 = testing::native_id(33);
  {
    std::lock_guard lock(server_->mu());
    SessionSpec& starting = table->starts["d"];
    starting.sessionId = "d";
    starting.agentId = "codex";
    starting.nativeSessionId = " " + t4;
  }
  EXPECT_FALSE(observer.bind("a", t4, "/w/one"));  // a start under way resumes it
  EXPECT_FALSE(observer.bind("a", t1, "/w/two"));
  EXPECT_FALSE(observer.bind("a", " ", "/w/one"));
  // Only a well-formed native id can be resumed later.
  for (const char* bad : {"thread-1", "../../etc", "0000-1111"}) {
    EXPECT_FALSE(observer.bind("a", bad, "/w/one")) << bad;
  }
  // A thread the store does not hold in the session's folder is none of its
  // conversations (Codex's title threads have no rollout).
  const std::string t5 = testing::native_id(34), t6 = testing::native_id(35);
  testing::put_codex_rollout(home_.home(), t6, "/w/two");
  EXPECT_FALSE(observer.bind("a", t5, "/w/one"));
  EXPECT_FALSE(observer.bind("a", t6, ""));
  EXPECT_TRUE(observer.pending("a"));
  EXPECT_TRUE(observer.bind("a", " " + t1 + " ", "/w/./one/"));
  EXPECT_FALSE(observer.pending("a"));
  EXPECT_FALSE(observer.bind("a", t1, "/w/one"));  // bound already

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
