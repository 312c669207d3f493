// The platform records' JSON forms: member names and order, what is left
// out when empty, what an empty record writes, and Go's texts for what does
// not decode.

#include "internal/platformclient/records.h"

#include <gtest/gtest.h>

namespace tavrin::platformclient {
namespace {

namespace json = base::json;

// A plain function pointer, so a case can pass &decode_Offering and have T deduced from it. The
// cases therefore never spell out the record type as a template argument.
template <class T>
using Decoder = base::Result<T> (*)(const Value&);

// Gives the compact JSON text of a record. The cases compare this text byte for byte, so member
// order, spacing and escaping are checked along with the values.
template <class T>
std::string encoded(const T& v) {
  return json::marshal(encode(v));
}

// Decodes `doc` and writes the record again.
template <class T>
std::string round_trip(Decoder<T> decode, std::string_view doc) {
  // Number text is kept because some cases depend on it: 1.50 inside a raw member must come back
  // with its trailing zero, and 9007199254740993 must not pass through a double on its way to an
  // int64.
  auto v = json::decode_all(doc, {.keep_number_text = true});
  // Failures come back as text instead of stopping the test, because the case tables are filled
  // before any check runs. The prefix tells a malformed document from one the record decoder
  // refused, and neither text can be mistaken for a written record.
  if (!v) return "syntax: " + v.error().message();
  auto r = decode(*v);
  if (!r) return "error: " + r.error().message();
  return encoded(*r);
}

// The counterpart of round_trip for documents that must be refused. The decoder's message is
// returned bare, so a case can hold the exact expected text.
template <class T>
std::string decode_error(Decoder<T> decode, std::string_view doc) {
  // Parsed with the same option as in round_trip, so a refused number can be quoted the way the
  // document wrote it, as the 2.55e1 case expects.
  auto v = json::decode_all(doc, {.keep_number_text = true});
  if (!v) return "syntax: " + v.error().message();
  auto r = decode(*v);
  // An unexpected success becomes a word that none of the expected messages equals, so the case
  // fails with a readable difference.
  if (r) return "decoded";
  return r.error().message();
}

// Pins which members are written even when unset. A member missing from the expected text here but
// present in the full documents below is one that is left out when empty, such as repositoryUrl.
// Unset lists are written as [], while unset raw members such as capabilities and baseConfig are
// written as null.
TEST(PlatformRecords, EmptyRecordsWriteTheirRequiredMembers) {
  // The computed text is owned by the case because it comes from a temporary. The expected text
  // can stay a pointer, since it refers to a string literal.
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  // Adjacent raw literals are joined without a separator, so a comma between members has to sit
  // inside one of them. RuntimeVersionRange is the extreme case: both bounds are left out and only
  // {} remains. An unset required time, as in Session, is written as Go's zero time, year 1 in
  // UTC.
  const Case cases[] = {
      {"AgentCatalogEntry", encoded(AgentCatalogEntry{}),
       R"({"agentId":"","displayName":"","description":"","publisher":"","iconKey":"",)"
       R"("sortOrder":0,"capabilities":null,"supportedPlatforms":[],"official":false,)"
       R"("openSource":false,"hasOffering":false})"},
      {"Offering", encoded(Offering{}),
       R"({"offeringId":"","agentId":"","operation":"","platform":"","channel":"",)"
       R"("descriptorId":"","retryWindowSeconds":0,"revision":0})"},
      {"Session", encoded(Session{}),
       R"({"sessionId":"","expiresAt":"0001-01-01T00:00:00Z","workerWebSocketUrl":"",)"
       R"("workerFetchUrl":"","workerEdgeAddresses":[],"credential":"","descriptorId":""})"},
      {"RuntimeVersionRange", encoded(RuntimeVersionRange{}), "{}"},
      {"RuntimeConfigMatch", encoded(RuntimeConfigMatch{}),
       R"({"configId":"","ruleId":"","priority":0,"revision":0,)"
       R"("updatedAt":"0001-01-01T00:00:00Z"})"},
      {"RuntimeActionMethod", encoded(RuntimeActionMethod{}),
       R"({"methodId":"","methodIndex":0,"scriptId":"","enabled":false,"useProxy":false})"},
      {"RuntimeAction", encoded(RuntimeAction{}),
       R"({"actionId":"","actionKey":"","platform":"","enabled":false,"aiEnabled":false,)"
       R"("methods":[]})"},
      {"RuntimeWorkflowStep", encoded(RuntimeWorkflowStep{}),
       R"({"stepId":"","stepIndex":0,"actionId":"","continueOnFailure":false,)"
       R"("aiEnabled":false,"enabled":false})"},
      {"RuntimeWorkflowRule", encoded(RuntimeWorkflowRule{}),
       R"({"ruleId":"","ruleIndex":0,"priority":0,"isDefault":false,"enabled":false})"},
      {"RuntimeWorkflow", encoded(RuntimeWorkflow{}),
       R"({"workflowId":"","workflowKey":"","operation":"","platform":"","priority":0,)"
       R"("isDefault":false,"enabled":false,"revision":0,"actions":[],"steps":[],)"
       R"("requiresProxy":false})"},
      {"RuntimeConfigFile", encoded(RuntimeConfigFile{}),
       R"({"logicalPath":"","format":"","operation":"","content":"","mode":0})"},
      {"RuntimeScript", encoded(RuntimeScript{}),
       R"({"scriptId":"","platforms":[],"interpreter":"","content":"","sha256":"",)"
       R"("signature":""})"},
      {"RuntimeConfig", encoded(RuntimeConfig{}),
       R"({"agentId":"","capabilities":null,"platform":"","baseConfig":null,)"
       R"("effectiveConfig":null,"matchedOverrides":[],"configRevision":"","workflows":[],)"
       R"("configPaths":null,"configFiles":[],"scripts":[],"supported":false})"},
      {"AgentStateEvent", encoded(AgentStateEvent{}), R"({"operation":""})"},
      {"AgentStateReport", encoded(AgentStateReport{}),
       R"({"deviceId":"","agentId":"","status":""})"},
      {"DiagnosticEvent", encoded(DiagnosticEvent{}), R"({"time":"","level":"","message":""})"},
      {"AIInstallResult", encoded(AIInstallResult{}),
       R"({"runId":"","turn":0,"maxTurns":0,"result":null})"},
  };
  // EXPECT_EQ does not stop the loop, so one run shows all the records that differ, and the trace
  // names the record each difference belongs to.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// Every member set, in the order the records write them: each document
// reads and writes back byte for byte.
TEST(PlatformRecords, FullRecordsRoundTrip) {
  // The document serves as input and as expected output. It is a std::string here because larger
  // documents are put together from smaller ones.
  struct Case {
    const char* name;
    std::string got;
    std::string doc;
  };
  // capabilities has "z" before "a" to show that raw members keep their key order instead of being
  // sorted. The null in apiCheck counts as a set value and has to be written back.
  const std::string catalog =
      R"({"agentId":"a","displayName":"A","description":"d","publisher":"p","iconKey":"k",)"
      R"("sortOrder":-3,"capabilities":{"z":1,"a":[true]},"supportedPlatforms":["macos"],)"
      R"("official":true,"openSource":true,"repositoryUrl":"https://r","installCommand":"i",)"
      R"("iconUrl":"https://i","apiCheck":null,"providerProfiles":[1],"runtimeSettings":"s",)"
      R"("supportUrl":"https://s","hasOffering":true})";
  // The revision is the largest int32. One more, 2147483648, is refused in
  // ReadingErrorsUseGoTexts, so the two cases mark the upper limit from both sides.
  const std::string offering =
      R"({"offeringId":"o","agentId":"a","operation":"install","platform":"macos",)"
      R"("channel":"stable","descriptorId":"d","retryWindowSeconds":30,"revision":2147483647})";
  // The time carries a fraction and an offset, and both must survive. A record that turned times
  // into UTC would write 2025-01-01T19:04:05.5Z here and fail the comparison.
  const std::string session =
      R"({"sessionId":"s","expiresAt":"2025-01-02T03:04:05.5+08:00","workerWebSocketUrl":"wss://w",)"
      R"("workerFetchUrl":"https://f","workerEdgePolicy":{"addresses":["1.2.3.4"]},)"
      R"("workerEdgeAddresses":["5.6.7.8:443"],"credential":"c","descriptorId":"d"})";
  // The revision is 2^53 + 1, the first whole number a double cannot hold. Read through a double
  // it would come back as 9007199254740992.
  const std::string match =
      R"({"configId":"c","ruleId":"r","name":"n","platforms":["macos"],"apiPlatformIds":["p"],)"
      R"("groupIds":["g"],"modelIds":["m"],"modelRegex":"^m","agentVersionMin":"1",)"
      R"("agentVersionMax":"2","osVersionMin":"13","osVersionMax":"15","priority":9,)"
      R"("revision":9007199254740993,"updatedAt":"2025-01-02T03:04:05Z"})";
  // Checked alone and again inside action, workflow and config. retryCount and timeoutSeconds are
  // nonzero because zero would leave them out of the text.
  const std::string method =
      R"({"methodId":"m","methodIndex":1,"scriptId":"s","retryCount":2,"timeoutSeconds":60,)"
      R"("enabled":true,"useProxy":true})";
  const std::string action =
      R"({"actionId":"a","actionKey":"k","agentId":"ag","platform":"macos","name":"n",)"
      R"("description":"d","enabled":true,"state":"published","revision":4,"aiEnabled":true,)"
      R"("aiPromptTemplate":"t","aiMaxTurns":3,"methods":[)" +
      method + "]}";
  // timeoutSeconds is the one member of a step that disappears when zero, so it needs a nonzero
  // value here to be covered.
  const std::string step =
      R"({"stepId":"s","stepIndex":2,"actionId":"a","continueOnFailure":true,"aiEnabled":true,)"
      R"("timeoutSeconds":5,"enabled":true})";
  // Both bounds are set here. The ranges written inline in the rule and the workflow set just one,
  // which checks that a missing bound stays missing in nested records too.
  const std::string range = R"({"min":"1.0","max":"2.0"})";
  const std::string rule = R"({"ruleId":"r","ruleIndex":1,"name":"n","subPlatforms":["arm64"],)"
                           R"("osVersionRanges":[)" +
                           range +
                           R"(],"agentVersionRanges":[{"min":"3"}],"priority":7,)"
                           R"("isDefault":true,"enabled":true})";
  // Built from action, step and rule, so those strings must be defined first. The rules list is
  // left out when empty, while actions and steps are written as [].
  const std::string workflow =
      R"({"workflowId":"w","workflowKey":"k","operation":"install","name":"n","platform":"macos",)"
      R"("subPlatforms":["x"],"osVersionMin":"1","osVersionMax":"2","osVersionRanges":[{"max":"9"}],)"
      R"("agentVersionMin":"3","agentVersionMax":"4","agentVersionRanges":[{"min":"5"}],)"
      R"("priority":1,"isDefault":true,"enabled":true,"state":"s","revision":6,"actions":[)" +
      action + R"(],"steps":[)" + step + R"(],"rules":[)" + rule + R"(],"requiresProxy":true})";
  // variables is raw JSON: "b" stays before "a" and 1.50 is not shortened to 1.5. content is text
  // that happens to hold {}, not a nested object.
  const std::string file =
      R"({"fileId":"f","logicalPath":"l","pathTemplate":"~/p","format":"json","operation":"merge",)"
      R"("content":"{}","mode":420,"variables":{"b":2,"a":1.50}})";
  // The raw literal keeps the backslashes, so the document holds JSON escapes that decode to <ok>.
  // The writer has to escape both brackets again, in lower-case hex as Go's encoding/json does by
  // default, or the text would differ.
  const std::string script =
      R"({"scriptId":"s","name":"n","description":"d","platforms":["macos"],"interpreter":"bash",)"
      R"("content":"echo \u003cok\u003e","sha256":"h","signature":"g","signatureScheme":"ed25519"})";
  // The deepest document: config holds workflow, which holds action, which holds method. 5e9 has
  // to stay in that form inside baseConfig, and the empty array in capabilities must not turn into
  // the null that an unset one writes.
  const std::string config =
      R"({"agentId":"a","capabilities":[],"platform":"macos","osVersion":"14.1",)"
      R"("agentVersion":"1.2","baseConfig":{"x":5e9},"effectiveConfig":{},"matchedOverrides":[)" +
      match + R"(],"configRevision":"r","workflows":[)" + workflow +
      R"(],"configPaths":["p"],"configFiles":[)" + file + R"(],"scripts":[)" + script +
      R"(],"supported":true,"supportRuleId":"sr","supportReason":"why"})";
  // occurredAt is left out when unset, as the empty AgentStateEvent shows, unlike expiresAt in
  // Session, which falls back to the zero time. It is set here so that its written form is
  // covered.
  const std::string event =
      R"({"eventId":"e","operation":"install","fromVersion":"1","toVersion":"2","status":"ok",)"
      R"("errorMessage":"m","occurredAt":"2025-01-02T03:04:05Z"})";
  // event is an optional nested record and goes last. ReadingFollowsGo covers the other side,
  // where a null event leaves the member out.
  const std::string report =
      R"({"deviceId":"d","agentId":"a","platform":"macos","osVersion":"14","architecture":"arm64",)"
      R"("version":"1","installPath":"/i","configPath":"/c","manifestRevision":"m",)"
      R"("status":"installed","clientVersion":"0.1","detail":{"k":"v"},"event":)" +
      event + "}";
  // "t" is accepted as the time because this member is plain text, not a parsed timestamp as in
  // Session.
  const std::string diagnostic =
      R"({"time":"t","level":"info","component":"c","message":"m","detail":"d"})";
  const std::string ai = R"({"runId":"r","turn":1,"maxTurns":5,"result":{"done":true}})";
  // The nested records also have entries of their own. A fault in RuntimeActionMethod shows up
  // again in RuntimeAction, RuntimeWorkflow and RuntimeConfig, so start with the smallest record
  // that fails.
  const Case cases[] = {
      {"AgentCatalogEntry", round_trip(&decode_AgentCatalogEntry, catalog), catalog},
      {"Offering", round_trip(&decode_Offering, offering), offering},
      {"Session", round_trip(&decode_Session, session), session},
      {"RuntimeVersionRange", round_trip(&decode_RuntimeVersionRange, range), range},
      {"RuntimeConfigMatch", round_trip(&decode_RuntimeConfigMatch, match), match},
      {"RuntimeActionMethod", round_trip(&decode_RuntimeActionMethod, method), method},
      {"RuntimeAction", round_trip(&decode_RuntimeAction, action), action},
      {"RuntimeWorkflowStep", round_trip(&decode_RuntimeWorkflowStep, step), step},
      {"RuntimeWorkflowRule", round_trip(&decode_RuntimeWorkflowRule, rule), rule},
      {"RuntimeWorkflow", round_trip(&decode_RuntimeWorkflow, workflow), workflow},
      {"RuntimeConfigFile", round_trip(&decode_RuntimeConfigFile, file), file},
      {"RuntimeScript", round_trip(&decode_RuntimeScript, script), script},
      {"RuntimeConfig", round_trip(&decode_RuntimeConfig, config), config},
      {"AgentStateEvent", round_trip(&decode_AgentStateEvent, event), event},
      {"AgentStateReport", round_trip(&decode_AgentStateReport, report), report},
      {"DiagnosticEvent", round_trip(&decode_DiagnosticEvent, diagnostic), diagnostic},
      {"AIInstallResult", round_trip(&decode_AIInstallResult, ai), ai},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.doc);
  }
}

// Covers documents that are accepted although they differ from what the writer produces. Each case
// reads such a document and compares the normalized text, so the expected strings show both what
// was understood and which defaults filled the rest.
TEST(PlatformRecords, ReadingFollowsGo) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  // Null means "leave as is" for a member, but inside a list it still takes a place: ["a",null]
  // becomes ["a",""], and [null] in a list of ranges becomes [{}]. Typed integers are written from
  // their value, not their text, so 3.0 comes back as 3 and 1e1 as 10.
  const Case cases[] = {
      {"keys in any case, unknown keys ignored",
       round_trip(&decode_RuntimeVersionRange, R"({"MIN":"1","Max":"2","other":3})"),
       R"({"min":"1","max":"2"})"},
      {"the last key that matches wins",
       round_trip(&decode_RuntimeVersionRange, R"({"min":"1","MIN":"2"})"), R"({"min":"2"})"},
      {"null members keep their defaults",
       round_trip(&decode_RuntimeScript, R"({"scriptId":null,"platforms":null})"),
       R"({"scriptId":"","platforms":[],"interpreter":"","content":"","sha256":"",)"
       R"("signature":""})"},
      {"a null record is the empty record", round_trip(&decode_RuntimeVersionRange, "null"), "{}"},
      {"null list elements are empty",
       round_trip(&decode_RuntimeScript, R"({"platforms":["a",null]})"),
       R"({"scriptId":"","platforms":["a",""],"interpreter":"","content":"","sha256":"",)"
       R"("signature":""})"},
      {"null record elements are empty records",
       round_trip(&decode_RuntimeWorkflowRule, R"({"osVersionRanges":[null]})"),
       R"({"ruleId":"","ruleIndex":0,"osVersionRanges":[{}],"priority":0,"isDefault":false,)"
       R"("enabled":false})"},
      {"whole numbers in float form are integers",
       round_trip(&decode_RuntimeActionMethod, R"({"methodIndex":3.0,"retryCount":1e1})"),
       R"({"methodId":"","methodIndex":3,"scriptId":"","retryCount":10,"enabled":false,)"
       R"("useProxy":false})"},
      {"a raw null is written back, an absent one is left out",
       round_trip(&decode_AgentCatalogEntry, R"({"apiCheck":null})"),
       R"({"agentId":"","displayName":"","description":"","publisher":"","iconKey":"",)"
       R"("sortOrder":0,"capabilities":null,"supportedPlatforms":[],"official":false,)"
       R"("openSource":false,"apiCheck":null,"hasOffering":false})"},
      {"the zero time reads",
       round_trip(&decode_Session, R"({"expiresAt":"0001-01-01T00:00:00Z"})"),
       R"({"sessionId":"","expiresAt":"0001-01-01T00:00:00Z","workerWebSocketUrl":"",)"
       R"("workerFetchUrl":"","workerEdgeAddresses":[],"credential":"","descriptorId":""})"},
      {"an absent event stays absent", round_trip(&decode_AgentStateReport, R"({"event":null})"),
       R"({"deviceId":"","agentId":"","status":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// Pins the whole message, since the texts follow the wording of Go's encoding/json and time
// packages. The type at the end is the Go name, so a 64-bit revision reads int64 while priority
// reads int.
TEST(PlatformRecords, ReadingErrorsUseGoTexts) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  // A number of the wrong kind is reported just as "number", but one that is out of range or not
  // whole is quoted: 2.55e1 is 25.5 and shows as written. Errors inside a nested record name that
  // record, not the outer one. In the last case revision comes first in the document, yet agentId
  // is reported, because members are checked in the record's order.
  const Case cases[] = {
      {"not an object", decode_error(&decode_Offering, R"("x")"),
       "json: cannot unmarshal string into Go value of type platformclient.Offering"},
      {"text of the wrong kind", decode_error(&decode_Offering, R"({"agentId":5})"),
       "json: cannot unmarshal number into Go struct field Offering.agentId of type string"},
      {"int32 out of range", decode_error(&decode_Offering, R"({"revision":2147483648})"),
       "json: cannot unmarshal number 2147483648 into Go struct field Offering.revision of type "
       "int32"},
      {"int32 below range", decode_error(&decode_Offering, R"({"revision":-2147483649})"),
       "json: cannot unmarshal number -2147483649 into Go struct field Offering.revision of type "
       "int32"},
      {"an int named as Go's int", decode_error(&decode_RuntimeConfigMatch, R"({"priority":"1"})"),
       "json: cannot unmarshal string into Go struct field RuntimeConfigMatch.priority of type "
       "int"},
      {"a fraction for an int64", decode_error(&decode_RuntimeConfigMatch, R"({"revision":1.5})"),
       "json: cannot unmarshal number 1.5 into Go struct field RuntimeConfigMatch.revision of type "
       "int64"},
      {"a kept number shows as written",
       decode_error(&decode_RuntimeConfigMatch, R"({"revision":2.55e1})"),
       "json: cannot unmarshal number 2.55e1 into Go struct field RuntimeConfigMatch.revision of "
       "type int64"},
      {"bool of the wrong kind", decode_error(&decode_RuntimeActionMethod, R"({"enabled":"yes"})"),
       "json: cannot unmarshal string into Go struct field RuntimeActionMethod.enabled of type "
       "bool"},
      {"time of the wrong kind", decode_error(&decode_Session, R"({"expiresAt":1})"),
       "json: cannot unmarshal number into Go struct field Session.expiresAt of type time.Time"},
      {"time that does not parse", decode_error(&decode_Session, R"({"expiresAt":"soon"})"),
       R"(parsing time "soon" as "2006-01-02T15:04:05Z07:00")"},
      {"texts not a list", decode_error(&decode_Session, R"({"workerEdgeAddresses":"a"})"),
       "json: cannot unmarshal string into Go struct field Session.workerEdgeAddresses of type "
       "[]string"},
      {"texts with a number", decode_error(&decode_Session, R"({"workerEdgeAddresses":["a",1]})"),
       "json: cannot unmarshal number into Go struct field Session.workerEdgeAddresses of type "
       "string"},
      {"nested record errors name the nested record",
       decode_error(&decode_RuntimeAction, R"({"methods":[{"methodId":5}]})"),
       "json: cannot unmarshal number into Go struct field RuntimeActionMethod.methodId of type "
       "string"},
      {"a list element that is not an object",
       decode_error(&decode_RuntimeAction, R"({"methods":["m"]})"),
       "json: cannot unmarshal string into Go value of type platformclient.RuntimeActionMethod"},
      {"a list that is not a list", decode_error(&decode_RuntimeAction, R"({"methods":{}})"),
       "json: cannot unmarshal object into Go struct field RuntimeAction.methods of type "
       "[]platformclient.RuntimeActionMethod"},
      {"an event that is not an object", decode_error(&decode_AgentStateReport, R"({"event":[]})"),
       "json: cannot unmarshal array into Go value of type platformclient.AgentStateEvent"},
      {"an event with a bad time",
       decode_error(&decode_AgentStateReport, R"({"event":{"occurredAt":"x"}})"),
       R"(parsing time "x" as "2006-01-02T15:04:05Z07:00")"},
      {"the first bad member is reported",
       decode_error(&decode_Offering, R"({"revision":"r","agentId":1})"),
       "json: cannot unmarshal number into Go struct field Offering.agentId of type string"},
  };
  // A got of "decoded" in a failure means the document was accepted, and one starting with
  // "syntax: " means the case's own JSON is malformed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace tavrin::platformclient
