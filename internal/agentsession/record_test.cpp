#include "internal/agentsession/record.h"

#include <gtest/gtest.h>

namespace tavrin::agentsession {
namespace {

namespace json = base::json;

// Every member set, with texts that need escapes, and a record with only
// what every record carries.
Session full_record() {
  Session s;
  s.sessionId = "s-1";
  s.agentId = "codex";
  s.agentVersion = "2.0.14";
  s.name = "<b>&\xe2\x80\xa8 \x01\t\"\\ 名";
  s.nameCustomized = true;
  s.workingDirectory = "/home/u/a b";
  s.accountId = "acct";
  s.deviceId = "dev";
  s.permissionProfile = "full";
  s.resumeSupported = true;
  s.resumeMode = "native";
  s.nativeSessionProfile = json::decode_all(R"({"z":[1,{"b":"<>&"}],"a":null,"f":1.5})").value();
  s.status = "running";
  s.pid = -7;
  s.candidateNativeSessionId = "cand";
  s.nativeSessionId = "native";
  s.nativeSessionState = "pending";
  s.resumabilityState = "unknown";
  s.nativeSessionObservationStartedAt = "2026-01-02T03:04:05Z";
  s.nativeSessionBaseline = {"x", "y\u2029", ""};
  s.endpoint = "127.0.0.1:4000";
  s.token = "tok";
  s.startedAt = "2026-01-02T03:04:05.123456789Z";
  s.lastOpenedAt = "2026-01-02T03:04:06Z";
  s.stoppedAt = "2026-01-02T03:04:07Z";
  s.logPath = "/tmp/l.log";
  s.attached = true;
  s.attachmentKind = "terminal";
  return s;
}

TEST(SessionRecordText, MembersInOrderWithEmptyOnesLeftOut) {
  Session bare;
  bare.sessionId = "s-2";
  bare.status = "exited";
  bare.nativeSessionProfile = json::Value();  // null is written, not left out
  const struct {
    Session session;
    std::string_view text;
  } cases[] = {
      {full_record(),
       R"({"sessionId":"s-1","agentId":"codex","agentVersion":"2.0.14",)"
       R"("name":"\u003cb\u003e\u0026\u2028 \u0001\t\"\\ 名","nameCustomized":true,)"
       R"("workingDirectory":"/home/u/a b","accountId":"acct","deviceId":"dev",)"
       R"("permissionProfile":"full","resumeSupported":true,"resumeMode":"native",)"
       R"("nativeSessionProfile":{"z":[1,{"b":"\u003c\u003e\u0026"}],"a":null,"f":1.5},)"
       R"("status":"running","pid":-7,"candidateNativeSessionId":"cand",)"
       R"("nativeSessionId":"native","nativeSessionState":"pending",)"
       R"("resumabilityState":"unknown",)"
       R"("nativeSessionObservationStartedAt":"2026-01-02T03:04:05Z",)"
       R"("nativeSessionBaseline":["x","y\u2029",""],"endpoint":"127.0.0.1:4000",)"
       R"("token":"tok","startedAt":"2026-01-02T03:04:05.123456789Z",)"
       R"("lastOpenedAt":"2026-01-02T03:04:06Z","stoppedAt":"2026-01-02T03:04:07Z",)"
       R"("logPath":"/tmp/l.log","attached":true,"attachmentKind":"terminal"})"},
      {bare,
       R"({"sessionId":"s-2","agentId":"","name":"","workingDirectory":"",)"
       R"("nativeSessionProfile":null,"status":"exited","nativeSessionState":"",)"
       R"("resumabilityState":"","startedAt":""})"},
      {Session{},
       R"({"sessionId":"","agentId":"","name":"","workingDirectory":"","status":"",)"
       R"("nativeSessionState":"","resumabilityState":"","startedAt":""})"},
  };
  for (const auto& c : cases) {
    const std::string text = encode_session(c.session);
    EXPECT_EQ(text, c.text);
    auto back = session_from_json(*json::decode_all(text));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->sessionId, c.session.sessionId);
  }
}

}  // namespace
}  // namespace tavrin::agentsession
