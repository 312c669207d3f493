/*
 * Checks the JSON form of session records from both sides: the exact text the encoder writes, a
 * full record sent through encoder and decoder, and the decoder's rules for odd or wrong input.
 * Decoded records are mostly compared by encoding them again, so these checks lean on the encoder,
 * whose output the first test pins against literal text. The first two tests share one filled
 * record.
 */
#include "internal/agentsession/record.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"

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
  // Covers the different escape rules at once: the HTML characters, U+2028, a control byte, a tab,
  // a quote and a backslash are written as escapes, while the last character stays as plain UTF-8.
  s.name = "<b>&\xe2\x80\xa8 \x01\t\"\\ 名";
  s.nameCustomized = true;
  s.workingDirectory = "/home/u/a b";
  s.accountId = "acct";
  s.deviceId = "dev";
  s.permissionProfile = "full";
  s.resumeSupported = true;
  s.resumeMode = "native";
  // The key z stands before a so that a writer or parser that sorted keys would change the
  // expected text. The nested "<>&" shows that escaping also reaches strings inside the profile.
  s.nativeSessionProfile = json::decode_all(R"({"z":[1,{"b":"<>&"}],"a":null,"f":1.5})").value();
  s.status = "running";
  // A negative pid shows that zero alone is left out, not everything below one.
  s.pid = -7;
  s.candidateNativeSessionId = "cand";
  s.nativeSessionId = "native";
  // The state has to be "pending" here, or the encoder would leave out the baseline set below.
  s.nativeSessionState = "pending";
  s.resumabilityState = "unknown";
  s.nativeSessionObservationStartedAt = "2026-01-02T03:04:05Z";
  // The empty last element must be kept: leaving out empty values applies to members of the
  // record, not to the elements of a list.
  s.nativeSessionBaseline = {"x", "y\u2029", ""};
  s.endpoint = "127.0.0.1:4000";
  s.token = "tok";
  s.startedAt = "2026-01-02T03:04:05.123456789Z";
  s.lastOpenedAt = "2026-01-02T03:04:06Z";
  s.stoppedAt = "2026-01-02T03:04:07Z";
  s.logPath = "/tmp/l.log";
  s.routed = true;
  s.attached = true;
  s.attachmentKind = "terminal";
  return s;
}

TEST(SessionRecordText, MembersInOrderWithEmptyOnesLeftOut) {
  Session bare;
  bare.sessionId = "s-2";
  bare.status = "exited";
  bare.nativeSessionProfile = json::Value();  // null is written, not left out
  // The expected texts are compared byte for byte, so they fix the member order as well as the
  // values. The last case, a default Session, shows which members are written even when empty.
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
       R"("logPath":"/tmp/l.log","routed":true,"attached":true,"attachmentKind":"terminal"})"},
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
    // Only the id is compared after reading back. Comparing whole records would fail for `bare`,
    // because its null profile comes back as unset.
    auto back = session_from_json(*json::decode_all(text));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->sessionId, c.session.sessionId);
  }
}

TEST(SessionRecord, EveryMemberComesBack) {
  const std::string text = encode_session(full_record());
  auto v = json::decode_all(text);
  ASSERT_TRUE(v);
  auto s = session_from_json(*v);
  ASSERT_TRUE(s) << s.error().message();
  // Comparing the texts covers the members the record sets: one that the decoder dropped or
  // changed would make the second text differ from the first.
  EXPECT_EQ(encode_session(*s), text);
}

// A decoded record as Go fills a struct: keys match under case folding and
// the last match wins, null leaves a member as it is, unknown keys are
// ignored; a member of the wrong kind fails with Go's text, and of two such
// members the one a decode checks first is named.
TEST(SessionRecord, DecodeCases) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;  // the decoded record encoded again, or the error
    // Tells how to read `want`: the encoded record when true, the exact error message when false.
    // A null `want` in a passing case stands for the default record.
    bool ok;
  };
  // The text of a default record, which the cases with nothing to store must decode to.
  const std::string empty = encode_session(Session{});
  // Several failing cases hold two wrong members, with the one checked later placed first in the
  // input, so that input order cannot produce the expected error. In the folding case the bytes c5
  // bf are the long s, U+017F, which folds to s. That literal is split after them because the next
  // letter, e, is a hex digit and would otherwise be read as part of the escape.
  const Case cases[] = {
      {"null", "null", nullptr, true},
      {"other case", R"({"SESSIONID":"a","AgentId":"b","PID":7,"ATTACHED":true})",
       R"({"sessionId":"a","agentId":"b","name":"","workingDirectory":"","status":"","pid":7,)"
       R"("nativeSessionState":"","resumabilityState":"","startedAt":"","attached":true})",
       true},
      {"last match wins", R"({"sessionId":"a","SessionID":"b","sessionid":"c"})",
       R"({"sessionId":"c","agentId":"","name":"","workingDirectory":"","status":"",)"
       R"("nativeSessionState":"","resumabilityState":"","startedAt":""})",
       true},
      {"unicode folding", "{\"\xc5\xbf" R"(essionId":"long s"})",
       R"({"sessionId":"long s","agentId":"","name":"","workingDirectory":"","status":"",)"
       R"("nativeSessionState":"","resumabilityState":"","startedAt":""})",
       true},
      {"null and unknown", R"({"status":null,"pid":null,"nativeSessionProfile":null,"x":[1]})",
       nullptr, true},
      {"wrong kind shadowed by a later key", R"({"name":1,"NAME":"n"})",
       R"({"sessionId":"","agentId":"","name":"n","workingDirectory":"","status":"",)"
       R"("nativeSessionState":"","resumabilityState":"","startedAt":""})",
       true},
      {"raw profile kept", R"({"nativeSessionProfile":{"b":1,"a":[true]}})",
       R"({"sessionId":"","agentId":"","name":"","workingDirectory":"",)"
       R"("nativeSessionProfile":{"b":1,"a":[true]},"status":"","nativeSessionState":"",)"
       R"("resumabilityState":"","startedAt":""})",
       true},
      {"string of wrong kind", R"({"name":1})",
       "json: cannot unmarshal number into Go struct field Session.name of type string", false},
      {"strings before bools", R"({"attached":"yes","token":false})",
       "json: cannot unmarshal bool into Go struct field Session.token of type string", false},
      {"bools in their order", R"({"attached":"yes","resumeSupported":0})",
       "json: cannot unmarshal number into Go struct field Session.resumeSupported of type bool",
       false},
      {"bools before pid", R"({"pid":"1","nameCustomized":[]})",
       "json: cannot unmarshal array into Go struct field Session.nameCustomized of type bool",
       false},
      {"pid fraction", R"({"pid":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field Session.pid of type int64", false},
      {"pid text", R"({"Pid":"1"})",
       "json: cannot unmarshal string into Go struct field Session.pid of type int64", false},
      {"baseline not a list", R"({"nativeSessionBaseline":"a"})",
       "json: cannot unmarshal string into Go struct field Session.nativeSessionBaseline of type "
       "[]string",
       false},
      {"baseline element", R"({"nativeSessionBaseline":["a",1]})",
       "json: cannot unmarshal number into Go struct field Session.nativeSessionBaseline of type "
       "string",
       false},
      {"not an object", "[]",
       "json: cannot unmarshal array into Go value of type agentsession.Session", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each input is valid JSON by itself, so an expected error has to come from session_from_json
    // and not from the parser.
    auto v = json::decode_all(c.in);
    ASSERT_TRUE(v) << v.error().message();
    auto s = session_from_json(*v);
    // On a mismatch the message shows what came back, record or error. The assertion ends the test
    // there, so the lines below can open the result according to c.ok.
    ASSERT_EQ(s.has_value(), c.ok) << (s ? encode_session(*s) : s.error().message());
    if (c.ok) {
      // Encoding the result again checks the whole record, so a value that landed in the wrong
      // member shows up as well.
      EXPECT_EQ(encode_session(*s), c.want != nullptr ? std::string(c.want) : empty);
    } else {
      EXPECT_EQ(s.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace tavrin::agentsession
