// The relays and the control lease against real session hosts running
// `cat` in their terminal, so what a client writes comes back as echo.

#include "internal/agentsession/host_exchange.h"
#include "internal/agentsession/relay.h"
#include "testing/eventually.h"
#include "testing/other_user.h"
#include "testing/session_daemon_fixture.h"

namespace tavrin::agentsession {
namespace {

Request with_session(const char* action, const std::string& id) {
  Request r;
  r.version = taskdaemon::kProtocolVersion;
  r.action = action;
  r.sessionId = id;
  return r;
}

Session session_of(const Response& r) {
  EXPECT_TRUE(r.session.has_value());
  return r.session ? *session_from_json(*json::decode_all(*r.session)) : Session{};
}

// Polls from 0 until the output holds `want`.
std::string poll_until(taskdaemon::Server& server, const std::string& id, std::string_view want) {
  std::string output;
  EXPECT_TRUE(testing::eventually(want, [&] {
    Request r = with_session("session_attach", id);
    Response got = server.handle(r);
    if (got.ok) {
      auto v = json::decode_all(*got.value);
      output = *base::base64_decode((*v)["output"].get<std::string>());
    }
    return output.find(want) != std::string::npos;
  }));
  return output;
}

TEST_F(SessionsTest, WritePollAndTheLeaseOfOneWindow) {
  Session s = start(spec("w"));
  Request write = with_session("session_write", "w");
  write.data = base::base64_encode(std::string_view("hello\n"));

  // No window holds the session yet.
  write.taskId = "  ";
  EXPECT_EQ(server_->handle(write).error, "会话窗口未登记");
  write.taskId = "win-1";
  EXPECT_EQ(server_->handle(write).error, "会话当前没有活动窗口，请重新打开");

  Request acquire = with_session("session_control_acquire", "w");
  acquire.attachmentId = " ";
  EXPECT_EQ(server_->handle(acquire).error, "attachment id is required");
  acquire.attachmentId = "win-1";
  acquire.attachmentKind = "TERMINAL";  // not exactly a kind: "app"
  Response held = server_->handle(acquire);
  ASSERT_TRUE(held.ok) << held.error;
  EXPECT_TRUE(session_of(held).attached);
  EXPECT_EQ(session_of(held).attachmentKind, "app");

  Response written = server_->handle(write);
  ASSERT_TRUE(written.ok) << written.error;
  EXPECT_NE(poll_until(*server_, "w", "hello").find("hello"), std::string::npos);

  Request poll = with_session("session_attach", "w");
  Response polled = server_->handle(poll);
  ASSERT_TRUE(polled.ok) << polled.error;
  EXPECT_TRUE(polled.value->starts_with("{\"cursor\":")) << *polled.value;
  EXPECT_NE(polled.value->find(",\"exited\":false,\"output\":\""), std::string::npos);

  // Data that is not base64 fails after the live attach; nothing arrives.
  write.data = "%%%";
  EXPECT_TRUE(server_->handle(write).error.starts_with("illegal base64 data at input byte"));

  write.taskId = "win-2";
  write.data = base::base64_encode(std::string_view("x"));
  EXPECT_EQ(server_->handle(write).error, "该会话当前正在另一个窗口中操作");

  Request beat = with_session("session_control_heartbeat", "w");
  beat.attachmentId = "win-2";
  EXPECT_EQ(server_->handle(beat).error, "会话已在其他窗口打开");
  beat.attachmentId = "win-1";
  EXPECT_TRUE(server_->handle(beat).ok);

  // A release by another window leaves the lease; the holder's ends it.
  Request release = with_session("session_control_release", "w");
  release.attachmentId = "win-2";
  EXPECT_TRUE(session_of(server_->handle(release)).attached);
  release.attachmentId = "win-1";
  EXPECT_FALSE(session_of(server_->handle(release)).attached);

  Request resize = with_session("session_resize", "w");
  resize.cols = 100;
  resize.rows = 30;
  EXPECT_TRUE(server_->handle(resize).ok);

  for (const char* action :
       {"session_attach", "session_write", "session_resize", "session_status"}) {
    EXPECT_EQ(server_->handle(with_session(action, "nobody")).error, "session not found") << action;
  }
  (void)s;
}

TEST_F(SessionsTest, AnUnrenewedLeaseEndsAfterSixSeconds) {
  start(spec("lease"));
  Request acquire = with_session("session_control_acquire", "lease");
  acquire.attachmentId = "win-1";
  acquire.attachmentKind = "terminal";
  ASSERT_TRUE(server_->handle(acquire).ok);
  std::this_thread::sleep_for(6200ms);  // the lease runs out unrenewed
  EXPECT_FALSE(find("lease").attached);
  Request beat = with_session("session_control_heartbeat", "lease");
  beat.attachmentId = "win-1";
  EXPECT_EQ(server_->handle(beat).error, "会话控制权已失效，请重新打开");
  // The heartbeat cleared it: now no window holds the session.
  Request write = with_session("session_write", "lease");
  write.taskId = "win-1";
  write.data = base::base64_encode(std::string_view("x"));
  EXPECT_EQ(server_->handle(write).error, "会话当前没有活动窗口，请重新打开");
}

TEST_F(SessionsTest, TheNewestStreamTakesControl) {
  start(spec("st"));
  StreamClient a = StreamClient::open(endpoint_, "st", "win-a");
  ASSERT_EQ(a.header, "{\"ok\":true}\n");
  ASSERT_TRUE(a.send("from-a\n"));
  EXPECT_TRUE(a.read_until("from-a")) << a.got;
  EXPECT_TRUE(find("st").attached);

  StreamClient b = StreamClient::open(endpoint_, "st", "win-b", "app");
  ASSERT_EQ(b.header, "{\"ok\":true}\n");
  // The first window's watchdog cuts it within its period (and some slack).
  EXPECT_TRUE(a.ends_within(3s));
  // Its release left the newer lease in place.
  EXPECT_TRUE(
      testing::stays_false_for(100ms, "the lease ended", [&] { return !find("st").attached; }));
  Session now = find("st");
  EXPECT_TRUE(now.attached);
  EXPECT_EQ(now.attachmentKind, "app");
  ASSERT_TRUE(b.send("from-b\n"));
  EXPECT_TRUE(b.read_until("from-b"));

  // A stream without an attachment id takes no lease, and its input still
  // reaches the host.
  StreamClient c = StreamClient::open(endpoint_, "st", "");
  ASSERT_EQ(c.header, "{\"ok\":true}\n");
  ASSERT_TRUE(c.send("from-c\n"));
  EXPECT_TRUE(c.read_until("from-c"));
  EXPECT_TRUE(b.read_until("from-c"));
  EXPECT_EQ(find("st").attachmentKind, "app");

  // The holder going away ends its lease.
  b.fd.reset();
  EXPECT_EVENTUALLY(!find("st").attached);

  // Refusals are one line.
  StreamClient none = StreamClient::open(endpoint_, "nobody", "win-x");
  EXPECT_EQ(none.header, "{\"ok\":false,\"error\":\"session is not running\"}\n");
  StreamClient blank = StreamClient::open(endpoint_, "st", "   ");
  EXPECT_EQ(blank.header, "{\"ok\":false,\"error\":\"attachment id is required\"}\n");
}

// A client that takes nothing for a while (a window busy drawing) during a
// long burst keeps its stream and gets every byte: the host, which drops a
// subscriber that leaves it waiting 100 ms, never waits on that client.
TEST_F(SessionsTest, AStreamOutlastsAClientThatPausesDuringABurst) {
  set_program(
      "read go\n"
      "head -c 24000000 /dev/zero | tr '\\0' 'a'\n"
      "echo; echo burst-$((6*7))\n"
      "exec cat\n");
  start(spec("burst"));
  StreamClient a = StreamClient::open(endpoint_, "burst", "win-a");
  ASSERT_EQ(a.header, "{\"ok\":true}\n");
  ASSERT_TRUE(a.send("go\n"));
  std::this_thread::sleep_for(1500ms);  // the client pauses as the burst starts
  EXPECT_TRUE(a.read_until("burst-42", 120s)) << a.got.size();
  EXPECT_GE(a.got.size(), 24000000u);
  ASSERT_TRUE(a.send("after\n"));
  EXPECT_TRUE(a.read_until("after\r\n"));
  EXPECT_TRUE(find("burst").attached);
}

TEST_F(SessionsTest, RelaysSeeTheHostsEnd) {
  // The program ends but keeps the terminal open through a child, so the
  // host reports exited while it still serves.
  set_program("(trap '' HUP; exec sleep 10) &\nexit 0\n");
  start(spec("end"));
  Request info = with_session("session_attach_info", "end");
  std::string error;
  EXPECT_TRUE(testing::eventually("attach info to fail", [&] {
    error = server_->handle(info).error;
    return !error.empty();
  }));
  // The host reports exited; under load it may already be gone, which the
  // probe reports as its failure. Either way the session ends "exited".
  EXPECT_TRUE(error == "session is not running (status: exited)" ||
              error.starts_with("session terminal is unavailable: "))
      << error;
  Session s;
  EXPECT_TRUE(testing::eventually("the session to end", [&] {
    s = find("end");
    return s.status != "running";
  }));
  EXPECT_EQ(s.status, "exited");
}

TEST_F(SessionsTest, AttachInfoAnswersTheAttachPoint) {
  Session s = start(spec("info"));
  Response r = server_->handle(with_session("session_attach_info", "info"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(*r.attach, "{\"endpoint\":\"" + s.endpoint + "\",\"token\":\"" + s.token + "\"}");
  EXPECT_EQ(session_of(r).status, "running");
  Response stopped = server_->handle(stop_req("info"));
  ASSERT_TRUE(stopped.ok);
  EXPECT_EQ(server_->handle(with_session("session_attach_info", "info")).error,
            "session is not running (status: stopped)");
  // Resize and poll still try the last endpoint, and answer its failure.
  const std::string polled = server_->handle(with_session("session_attach", "info")).error;
  EXPECT_NE(polled.find("tcp " + s.endpoint), std::string::npos) << polled;
}

TEST(HostFailureTest, TimeOutsAreNeverDefinitive) {
  struct Case {
    const char* text;
    bool definitive;
  } cases[] = {
      {"dial tcp 127.0.0.1:9: connect: connection refused", true},
      {"read tcp 127.0.0.1:9: connection reset by peer", true},
      {"write tcp 127.0.0.1:9: broken pipe", true},
      {"EOF", true},
      {"unexpected EOF", true},
      {"dial tcp 127.0.0.1:9: i/o timeout", false},
      {"read tcp 127.0.0.1:9: i/o timeout", false},
      {"invalid character 'x' looking for beginning of value", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(definitive_host_failure(base::Error(c.text)), c.definitive) << c.text;
  }
  EXPECT_FALSE(definitive_host_failure(base::Error("EOF", base::ErrorKind::kDeadline)));
}

// Every exchange looks at the port before it sends the token: a listener
// of another user, or one that the recorded host does not hold, is never
// connected to, and its refusal says the host is gone.
TEST(HostExchangeTest, NoExchangeReachesAListenerThatIsNotTheHost) {
  auto stranger = testing::listen_as_other_user(0);
  ASSERT_TRUE(stranger);
  const std::string taken = "127.0.0.1:" + std::to_string(stranger->port);
  // Our own process, alive, that holds no listener there.
  for (const std::int64_t pid : {std::int64_t{0}, std::int64_t{::getpid()}}) {
    SCOPED_TRACE(pid);
    const HostAddress host{taken, "tok", pid};
    auto snap = host_snapshot(host, 500ms);
    ASSERT_FALSE(snap);
    EXPECT_TRUE(definitive_host_failure(snap.error())) << snap.error().message();
    EXPECT_NE(snap.error().message().find("tcp " + taken), std::string::npos);
    EXPECT_FALSE(host_poll(host, 0));
    EXPECT_FALSE(host_stream(host, 0));
    EXPECT_FALSE(host_input(host));
    EXPECT_FALSE(host_write(host, "aGk="));
    EXPECT_FALSE(host_resize(host, 80, 24));
    EXPECT_FALSE(host_type(host, "\x03"));
    host_stop(host);
  }
  EXPECT_FALSE(host_poll({"10.0.0.1:80", "tok", 0}, 0));
  EXPECT_EQ(stranger->heard(), "end\n");
}

}  // namespace
}  // namespace tavrin::agentsession
