// Wire records: member order, omitted empties, raw members kept verbatim,
// and Go's decoding rules; and the state envelope helpers.

#include "internal/taskdaemon/protocol.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/taskdaemon/state_envelope.h"

namespace tavrin::taskdaemon {
namespace {

TEST(Protocol, EncodesInOrderAndLeavesOutEmpties) {
  Request r;
  r.version = 17;
  r.action = "state_put";
  EXPECT_EQ(encode_request(r), R"({"version":17,"action":"state_put"})");
  // Members are set out of order on purpose: taskId comes last here but is written before key,
  // since the order is that of go_fields. The raw value loses its spaces and gets its < escaped,
  // but keeps b before a and 1.0 as spelled.
  r.key = "k";
  r.value = R"({"b": 1.0, "a": "<"})";
  r.cols = 100;
  r.taskId = "t";
  EXPECT_EQ(encode_request(r), R"({"version":17,"action":"state_put","taskId":"t","key":"k",)"
                               R"("value":{"b":1.0,"a":"\u003c"},"cols":100})");

  EXPECT_EQ(encode_response(Response::success()), R"({"ok":true})");
  // ok is written even when false, because it is the one Response member not declared with
  // omitempty.
  Response f = Response::failure("a & b");
  EXPECT_EQ(encode_response(f), R"({"ok":false,"error":"a \u0026 b"})");
  Response v = Response::success();
  // An optional holding the text null is not empty, so the member is written; only nullopt leaves
  // it out.
  v.value = "null";
  v.tasks = {R"({"taskId":"x"})"};
  v.log = "line\n";
  EXPECT_EQ(encode_response(v),
            R"({"ok":true,"tasks":[{"taskId":"x"}],"value":null,"log":"line\n"})");
  // A log tail may begin inside a character: the bytes reach the client as
  // replacement characters.
  Response cut = Response::success();
  // Both bytes are UTF-8 continuation bytes with no lead byte before them, so each becomes its own
  // replacement character.
  cut.log = "\x80\xbf tail";
  EXPECT_EQ(encode_response(cut), R"({"ok":true,"log":"\ufffd\ufffd tail"})");
}

TEST(Protocol, DecodesGoStyle) {
  struct Case {
    const char* name;
    const char* in;
    const char* error;  // nullptr: decodes
  };
  // The error texts are compared whole, so they pin the record, member and type names given in
  // go_fields. 70000 is refused because a uint16 ends at 65535, and job is checked to be an object
  // although it is kept as raw text.
  const Case cases[] = {
      {"plain", R"({"version":17,"action":"ping"})", nullptr},
      {"letter case and unknown members", R"({"VERSION":17,"Action":"ping","extra":[1]})", nullptr},
      {"trailing bytes ignored", R"({"version":17,"action":"ping"} garbage)", nullptr},
      {"null is an empty request", "null", nullptr},
      {"syntax", "xx", "invalid character 'x' looking for beginning of value"},
      {"cut short", R"({"version":17)", "unexpected EOF"},
      {"wrong kind", R"({"version":"17"})",
       "json: cannot unmarshal string into Go struct field Request.version of type int64"},
      {"not an object", "[1]",
       "json: cannot unmarshal array into Go value of type taskdaemon.Request"},
      {"cols too big", R"({"cols":70000})",
       "json: cannot unmarshal number 70000 into Go struct field Request.cols of type uint16"},
      {"job must be an object", R"({"job":"x"})",
       "json: cannot unmarshal string into Go struct field Request.job of type agentjob.Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_request(c.in);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // The table only shows that such input is accepted; this shows that a name in another letter
  // case also fills its member.
  auto r = decode_request(R"({"version":17,"Action":"ping"})");
  EXPECT_EQ(r->version, 17);
  EXPECT_EQ(r->action, "ping");
}

TEST(Protocol, ValueKeepsAbsentNullAndSpelling) {
  // Absent and null must stay apart for value, so that a client can store null. For job both come
  // back as nullopt.
  auto absent = decode_request(R"({"version":17})");
  EXPECT_FALSE(absent->value.has_value());
  auto null = decode_request(R"({"version":17,"value":null})");
  ASSERT_TRUE(null->value.has_value());
  EXPECT_EQ(*null->value, "null");
  auto num = decode_request(R"({"value": {"n": 1.50, "s": "\u00e9"}})");
  EXPECT_EQ(*num->value, R"({"n":1.50,"s":"\u00e9"})");
  auto job_null = decode_request(R"({"job":null})");
  EXPECT_FALSE(job_null->job.has_value());
}

TEST(Protocol, ResponseRoundTrip) {
  Response in = Response::success();
  in.version = "0.2.152";
  in.task = R"({"taskId":"t","progress":5})";
  in.tasks = {R"({"taskId":"a"})", R"({"taskId":"b"})"};
  in.hasMore = true;
  in.nextCursor = 3;
  // Comparing the two encodings covers all wire members at once, including the order of the
  // records in tasks.
  auto out = decode_response(encode_response(in));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(encode_response(*out), encode_response(in));
}

// A session list taken as it came must be exactly what decoding and
// encoding it again would write; every other form goes the long way.
TEST(Protocol, SessionListPassedOnOnlyInItsReencodedForm) {
  // A raw literal, so the backslashes belong to the JSON text. It gathers forms the scan must
  // accept: escapes as the writer spells them, unescaped multi-byte characters, negative and zero
  // integers, the three words, and empty containers inside a record.
  const std::string one =
      R"({"sessionId":"s-1","name":"修复 \u003c\u0026\u003e \"x\"\n\t\\ \u2028 \u0001 😀",)"
      R"("pid":12,"neg":-7,"zero":0,"attached":false,"ok":true,"none":null,)"
      R"("profile":{"resume":["--resume","{id}"],"n":[],"o":{}}})";
  struct Case {
    std::string text;
    bool passed_on;
  };
  const Case cases[] = {
      {R"({"ok":true,"sessions":[)" + one + "]}", true},
      {R"({"ok":true,"sessions":[)" + one + "," + one + "]}", true},
      {R"({"ok":true,"sessions":[{}]})", true},
      {R"({"ok":true,"sessions":[]})", false},
      {R"({"ok":true})", false},
      {R"({"ok":false,"error":"x","sessions":[{}]})", false},
      {R"({"ok":true,"sessions":[{}],"hasMore":true})", false},
      {R"({"ok":true, "sessions":[{}]})", false},
      {R"({"ok":true,"sessions":[{"a": 1}]})", false},
      {R"({"ok":true,"sessions":[{"a":1.0}]})", false},
      {R"({"ok":true,"sessions":[{"a":1e3}]})", false},
      {R"({"ok":true,"sessions":[{"a":01}]})", false},
      {R"({"ok":true,"sessions":[{"a":-0}]})", false},
      {R"({"ok":true,"sessions":[{"a":12345678901234567890}]})", false},
      {R"({"ok":true,"sessions":[{"a":"\u0041"}]})", false},
      {R"({"ok":true,"sessions":[{"a":"\/"}]})", false},
      {R"({"ok":true,"sessions":[{"a":"\b\f"}]})", false},
      {R"({"ok":true,"sessions":[{"a":"\u003C"}]})", false},
      {R"({"ok":true,"sessions":[{"a":"\ufffd"}]})", false},
      {R"({"ok":true,"sessions":[{"a":"<&>"}]})", false},
      {"{\"ok\":true,\"sessions\":[{\"a\":\"\xff\"}]}", false},
      {"{\"ok\":true,\"sessions\":[{\"a\":\"\xc0\xaf\"}]}", false},
      {"{\"ok\":true,\"sessions\":[{\"a\":\"\xed\xa0\x80\"}]}", false},
      {"{\"ok\":true,\"sessions\":[{\"a\":\"\xe2\x80\xa8\"}]}", false},
      {"{\"ok\":true,\"sessions\":[{\"a\":\"\x01\"}]}", false},
      {R"({"ok":true,"sessions":[{"a":1,"a":2}]})", false},
      {R"({"ok":true,"sessions":[null]})", false},
      {R"({"ok":true,"sessions":[{"a":tru}]})", false},
      {R"({"ok":true,"sessions":[{"a":"x}]})", false},
      {R"({"ok":true,"sessions":[{}]}})", false},
      {R"({"ok":true,"sessions":[{},]})", false},
      {R"({"ok":true,"sessions":[{"a":{"a":1},"b":[{"a":1,"b":2}]},{"a":1}]})", true},
      {R"({"ok":true,"sessions":[{"a":{"b":1},"b":2}]})", true},
      {R"({"ok":true,"sessions":[{"a":{"b":{"c":1},"c":2},"c":3}]})", true},
      {R"({"ok":true,"sessions":[{"a":{"b":1},"a":2}]})", false},
      {R"({"ok":true,"sessions":[{"a":{"b":1,"b":2}}]})", false},
      {R"({"ok":true,"sessions":[{"a":[{"b":1}],"c":{"d":1,"e":{},"d":2}}]})", false},
      {R"({"ok":true,"sessions":[{"a":"plain run\u0026then é"}]})", true},
      {R"({"ok":true,"sessions":[{"a":"plain run&"}]})", false},
      {R"({"ok":true,"sessions":[{"a":"plain run)"
       "\x7f"
       R"("}]})",
       true},
      {"{\"ok\":true,\"sessions\":[{\"a\":\"plain run\xe2\x80\"}]}", false},
      {R"({"ok":true,"sessions":[{"a":"plain run)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_reencoded_session_list(c.text), c.passed_on);
    // A false answer promises nothing about the text, so only accepted rows are decoded. For
    // those, the byte comparison checks the very claim that lets a caller skip the decode.
    if (c.passed_on) {
      auto decoded = decode_response(c.text);
      ASSERT_TRUE(decoded) << decoded.error().message();
      EXPECT_EQ(encode_response(*decoded), c.text);
    }
  }
}

TEST(Protocol, TaskPayloadReplacesEveryMember) {
  // All three members belong to the payload, so each is overwritten even where the payload lacks
  // it: cols goes from 100 to 80, while sessionId and data become empty. Members outside the
  // payload, such as action, are not copied.
  Request r;
  r.sessionId = "from-flag";
  r.cols = 100;
  r.data = "AAAA";
  auto p = decode_task_payload(R"({"cols":80,"rows":24})");
  ASSERT_TRUE(p);
  apply_task_payload(*p, r);
  EXPECT_EQ(r.cols, 80);
  EXPECT_EQ(r.rows, 24);
  EXPECT_EQ(r.sessionId, "");
  EXPECT_EQ(r.data, "");
  // Empty input is a decode error, not a payload with nothing in it.
  EXPECT_FALSE(decode_task_payload(""));
}

TEST(StateEnvelope, Unwrap) {
  const std::string inner = R"({"id":"dev-1"})";
  // Pastes v in as it is, so v must already be JSON text; that is what lets the loops below nest
  // envelopes.
  auto wrap = [](const std::string& key, const std::string& v) {
    return R"({"key":")" + key + R"(","value":)" + v + "}";
  };
  std::string nested = inner;
  // Five layers against three: unwrapping stops after four, so this one keeps its innermost
  // envelope while the three-layer text comes out bare.
  for (int i = 0; i < 5; ++i) nested = wrap("device_identity", nested);
  std::string three = inner;
  for (int i = 0; i < 3; ++i) three = wrap("device_identity", three);

  struct Case {
    const char* name;
    std::string key, in, want;
  };
  // An envelope counts only if its key equals the one asked for and it has no members but key and
  // value. Names match by exact case here, so Value is not taken, unlike in the wire records.
  const Case cases[] = {
      {"one envelope", "device_identity", wrap("device_identity", inner), inner},
      {"three deep", "device_identity", three, inner},
      {"five deep leaves one", "device_identity", nested, wrap("device_identity", inner)},
      {"other key kept", "x", wrap("y", inner), wrap("y", inner)},
      {"third member kept", "k", R"({"key":"k","value":1,"updatedAt":2})",
       R"({"key":"k","value":1,"updatedAt":2})"},
      {"value member needed", "k", R"({"key":"k","Value":1})", R"({"key":"k","Value":1})"},
      {"envelope of null", "k", R"({"key":"k","value":null})", "null"},
      {"not an object", "k", "[1]", "[1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unwrapStateEnvelope(c.key, c.in), c.want);
  }
}

TEST(StateEnvelope, GenericReencoding) {
  // Generic re-encoding sorts the keys at each level and passes numbers through a double.
  // 9007199254740993 is 2^53 + 1, which a double can't hold, so it comes out as 9007199254740992;
  // 1.0 becomes 1 and 2.5e3 becomes 2500.
  auto v = base::json::decode_all(R"({"b":[1.0,9007199254740993,2.5e3],"a":{"d":1,"c":"<"}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(regenericJSON(*v), R"({"a":{"c":"\u003c","d":1},"b":[1,9007199254740992,2500]})");
}

}  // namespace
}  // namespace tavrin::taskdaemon
