/*
 * Turns session records into JSON text and back, and reads the request that starts a session.
 * Records are decoded through a table that maps keys to struct members, while a start request
 * looks its members up by name. Both decoders take null as an unset member and return at the first
 * member of the wrong kind, with an error in the wording of Go's encoding/json. The order of
 * checks is therefore part of the result. The encoder and settle_pending_identity share one rule:
 * a baseline belongs to a record whose native state is "pending".
 */
#include "internal/agentsession/record.h"

#include <array>
#include <optional>

#include "internal/base/text.h"

namespace tavrin::agentsession {

namespace json = base::json;

namespace {

// Pairs a JSON key with the string it fills. The target belongs to the caller and must outlive the
// read.
struct StrField {
  const char* name;
  std::string* out;
};
struct BoolField {
  const char* name;
  bool* out;
};

// Reads the fields in list order and stops at the first error, so earlier targets may already be
// filled when it fails. The error names the field as type and key, such as "SessionSpec.name".
base::Result<void> read_strings(const json::Value& v, std::string_view type,
                                std::initializer_list<StrField> fields) {
  for (const auto& f : fields) {
    auto s = json::get_string(v, f.name, std::string(type) + "." + f.name);
    if (!s) return base::error(s.error());
    // The first star opens the Result and the second the optional inside it. An empty optional
    // leaves the target at its default.
    if (*s) *f.out = std::move(**s);
  }
  return {};
}

base::Result<void> read_bools(const json::Value& v, std::string_view type,
                              std::initializer_list<BoolField> fields) {
  for (const auto& f : fields) {
    auto b = json::get_bool(v, f.name, std::string(type) + "." + f.name);
    if (!b) return base::error(b.error());
    // This tests whether a value is present, not whether it is true, so an explicit false is
    // stored too.
    if (*b) *f.out = **b;
  }
  return {};
}

// A missing member (null pointer) and a JSON null both give an empty list. The error tells the two
// wrong shapes apart: "a" fails with the type "[]string", while ["a",1] fails at its second
// element with the type "string".
base::Result<std::vector<std::string>> string_list(const json::Value* m, std::string_view field) {
  std::vector<std::string> out;
  if (!m || m->is_null()) return out;
  if (!m->is_array()) {
    return base::error(json::unmarshal_error(json::kind_name(*m), field, "[]string"));
  }
  out.reserve(m->size());
  for (const auto& e : *m) {
    if (!e.is_string()) {
      return base::error(json::unmarshal_error(json::kind_name(e), field, "string"));
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

base::Result<std::vector<std::string>> read_string_list(const json::Value& v, std::string_view name,
                                                        std::string_view field) {
  return string_list(json::find_member(v, name), field);
}

// Returns a copy of the member whatever its kind, so this read cannot fail. Null and absent look
// the same to the caller.
std::optional<json::Value> read_raw(const json::Value& v, std::string_view name) {
  const json::Value* m = json::find_member(v, name);
  if (!m || m->is_null()) return std::nullopt;
  return *m;
}

// The value as a whole has no field name, so the error gives the type with its package prefix, as
// in "agentsession.Session".
base::Result<void> expect_object(const json::Value& v, std::string_view type) {
  if (v.is_object()) return {};
  return base::error(
      json::unmarshal_error(json::kind_name(v), "agentsession." + std::string(type)));
}

}  // namespace

// The order of calls is the order of members in the text. The plain calls write a member even when
// it is empty, and the omitempty ones leave it out. A member added to Session needs a line here
// and an entry in kSessionMembers, or it is lost between writing and reading.
std::string encode_session(const Session& s) {
  // Written directly: a daemon encodes every record again and again.
  std::string out;
  // This is a size estimate, not a limit: 512 bytes for the keys and shorter values, plus the
  // texts that can be long. Escapes can push the result past it, and the string then grows.
  out.reserve(512 + s.name.size() + s.workingDirectory.size() + s.token.size() +
              s.logPath.size());
  json::ObjectWriter w(out);
  w.string("sessionId", s.sessionId);
  w.string("agentId", s.agentId);
  w.string_omitempty("agentVersion", s.agentVersion);
  w.string("name", s.name);
  w.boolean_omitempty("nameCustomized", s.nameCustomized);
  w.string("workingDirectory", s.workingDirectory);
  w.string_omitempty("accountId", s.accountId);
  w.string_omitempty("deviceId", s.deviceId);
  w.string_omitempty("permissionProfile", s.permissionProfile);
  w.boolean_omitempty("resumeSupported", s.resumeSupported);
  w.string_omitempty("resumeMode", s.resumeMode);
  // Presence decides here, not content: an optional that holds a JSON null is written as null.
  if (s.nativeSessionProfile) w.value("nativeSessionProfile", *s.nativeSessionProfile);
  w.string("status", s.status);
  // Zero means no pid and is left out; a negative value such as -7 is still written.
  w.integer_omitempty("pid", s.pid);
  w.string_omitempty("candidateNativeSessionId", s.candidateNativeSessionId);
  w.string_omitempty("nativeSessionId", s.nativeSessionId);
  w.string("nativeSessionState", s.nativeSessionState);
  w.string("resumabilityState", s.resumabilityState);
  w.string_omitempty("nativeSessionObservationStartedAt", s.nativeSessionObservationStartedAt);
  // The ids that existed before the start tell a new conversation apart,
  // so only a record still looking for it carries them.
  if (s.nativeSessionState == "pending" && !s.nativeSessionBaseline.empty())
    w.strings("nativeSessionBaseline", s.nativeSessionBaseline);
  w.string_omitempty("endpoint", s.endpoint);
  w.string_omitempty("token", s.token);
  w.string("startedAt", s.startedAt);
  w.string_omitempty("lastOpenedAt", s.lastOpenedAt);
  w.string_omitempty("stoppedAt", s.stoppedAt);
  w.string_omitempty("exitStatus", s.exitStatus);
  w.string_omitempty("logPath", s.logPath);
  w.boolean_omitempty("routed", s.routed);
  w.boolean_omitempty("attached", s.attached);
  w.string_omitempty("attachmentKind", s.attachmentKind);
  w.string_omitempty("routingWarning", s.routingWarning);
  // The object has to be closed before `out` is returned, or the text would lack its end.
  w.close();
  return out;
}

namespace {

// The members of a Session in the order a decode checks them, so that of
// two members of the wrong kind the same one is reported.
struct SessionMember {
  std::string_view name;
  std::string_view field;  // Go's name for it in errors
  // An entry that the decode loop handles sets exactly one of these two pointers. The last three
  // entries set neither, because pid, baseline and profile are read by code of their own.
  std::string Session::*text = nullptr;
  bool Session::*flag = nullptr;
};

// Strings come first, then bools, then the three special members. For
// {"attached":"yes","token":false} the error therefore names token, although attached comes first
// in the input.
constexpr SessionMember kSessionMembers[] = {
    {"sessionId", "Session.sessionId", &Session::sessionId},
    {"agentId", "Session.agentId", &Session::agentId},
    {"agentVersion", "Session.agentVersion", &Session::agentVersion},
    {"name", "Session.name", &Session::name},
    {"workingDirectory", "Session.workingDirectory", &Session::workingDirectory},
    {"accountId", "Session.accountId", &Session::accountId},
    {"deviceId", "Session.deviceId", &Session::deviceId},
    {"permissionProfile", "Session.permissionProfile", &Session::permissionProfile},
    {"resumeMode", "Session.resumeMode", &Session::resumeMode},
    {"status", "Session.status", &Session::status},
    {"candidateNativeSessionId", "Session.candidateNativeSessionId",
     &Session::candidateNativeSessionId},
    {"nativeSessionId", "Session.nativeSessionId", &Session::nativeSessionId},
    {"nativeSessionState", "Session.nativeSessionState", &Session::nativeSessionState},
    {"resumabilityState", "Session.resumabilityState", &Session::resumabilityState},
    {"nativeSessionObservationStartedAt", "Session.nativeSessionObservationStartedAt",
     &Session::nativeSessionObservationStartedAt},
    {"endpoint", "Session.endpoint", &Session::endpoint},
    {"token", "Session.token", &Session::token},
    {"startedAt", "Session.startedAt", &Session::startedAt},
    {"lastOpenedAt", "Session.lastOpenedAt", &Session::lastOpenedAt},
    {"stoppedAt", "Session.stoppedAt", &Session::stoppedAt},
    {"exitStatus", "Session.exitStatus", &Session::exitStatus},
    {"logPath", "Session.logPath", &Session::logPath},
    {"attachmentKind", "Session.attachmentKind", &Session::attachmentKind},
    {"routingWarning", "Session.routingWarning", &Session::routingWarning},
    {"nameCustomized", "Session.nameCustomized", nullptr, &Session::nameCustomized},
    {"resumeSupported", "Session.resumeSupported", nullptr, &Session::resumeSupported},
    {"attached", "Session.attached", nullptr, &Session::attached},
    {"routed", "Session.routed", nullptr, &Session::routed},
    {"pid", "Session.pid"},
    {"nativeSessionBaseline", "Session.nativeSessionBaseline"},
    {"nativeSessionProfile", "Session.nativeSessionProfile"},
};
constexpr std::size_t kSessionMemberCount = std::size(kSessionMembers);
// These indexes count back from the end of the table: with 31 entries they are 28, 29 and 30. The
// three special entries must stay last and in this order, since the decode loop stops at kPid and
// uses a member pointer for everything before it.
constexpr std::size_t kPid = kSessionMemberCount - 3, kBaseline = kPid + 1, kProfile = kPid + 2;

// Which member a key fills, as json::find_member matches: the names differ
// under case folding, so at most one matches. An exact spelling is the
// common case and is tried first.
std::optional<std::size_t> session_member_of(std::string_view key) {
  for (std::size_t i = 0; i < kSessionMemberCount; ++i)
    if (kSessionMembers[i].name == key) return i;
  // Reached when no spelling matches exactly, as with "SESSIONID". An unknown key goes through
  // both scans and matches nothing.
  for (std::size_t i = 0; i < kSessionMemberCount; ++i)
    if (base::equal_fold(kSessionMembers[i].name, key)) return i;
  return std::nullopt;
}

}  // namespace

base::Result<Session> session_from_json(const json::Value& v) {
  Session s;
  // A JSON null decodes to a default record, not to an error.
  if (v.is_null()) return s;
  if (auto r = expect_object(v, "Session"); !r) return base::error(r.error());
  // One pass over the members; a later key for the same member wins.
  std::array<const json::Value*, kSessionMemberCount> found{};
  for (auto it = v.begin(); it != v.end(); ++it)
    if (auto i = session_member_of(it.key())) found[*i] = &it.value();
  // Kinds are checked after all keys have been placed. In {"name":1,"NAME":"n"} the second key has
  // already replaced the first, so the number is not reported.
  for (std::size_t i = 0; i < kPid; ++i) {
    const json::Value* m = found[i];
    if (m == nullptr || m->is_null()) continue;
    const SessionMember& f = kSessionMembers[i];
    if (f.text != nullptr) {
      if (!m->is_string()) {
        return base::error(json::unmarshal_error(json::kind_name(*m), f.field, "string"));
      }
      // The member access binds before the pointer-to-member operator, so this assigns to
      // s.*(f.text).
      s.*f.text = m->get_ref<const std::string&>();
    } else {
      if (!m->is_boolean()) {
        return base::error(json::unmarshal_error(json::kind_name(*m), f.field, "bool"));
      }
      s.*f.flag = m->get<bool>();
    }
  }
  // The slot only tells whether a pid key is there. get_int64 looks the member up again in `v` and
  // checks the number, so 1.5 is an error, while null leaves the pid at 0.
  if (found[kPid] != nullptr) {
    auto pid = json::get_int64(v, kSessionMembers[kPid].name, kSessionMembers[kPid].field);
    if (!pid) return base::error(pid.error());
    if (*pid) s.pid = **pid;
  }
  auto baseline = string_list(found[kBaseline], kSessionMembers[kBaseline].field);
  if (!baseline) return base::error(baseline.error());
  s.nativeSessionBaseline = std::move(*baseline);
  // A null profile stays unset, so a record written with "nativeSessionProfile":null loses that
  // member when it is read and written again.
  if (found[kProfile] != nullptr && !found[kProfile]->is_null()) {
    s.nativeSessionProfile = *found[kProfile];
  }
  return s;
}

// Strings are checked first, then bools, args, removeEnv and env, and the first failure is
// returned. No member is required: one that is missing keeps its default, so a caller that needs
// it must check for it.
base::Result<SessionSpec> decode_session_spec(std::string_view raw) {
  auto doc = json::decode_all(raw);
  if (!doc) return base::error(doc.error());
  const json::Value& v = *doc;
  SessionSpec s;
  if (v.is_null()) return s;
  if (auto r = expect_object(v, "SessionSpec"); !r) return base::error(r.error());
  if (auto r = read_strings(v, "SessionSpec",
                            {{"sessionId", &s.sessionId},
                             {"agentId", &s.agentId},
                             {"agentVersion", &s.agentVersion},
                             {"name", &s.name},
                             {"workingDirectory", &s.workingDirectory},
                             {"workerPath", &s.workerPath},
                             {"program", &s.program},
                             {"accountId", &s.accountId},
                             {"deviceId", &s.deviceId},
                             {"permissionProfile", &s.permissionProfile},
                             {"resumeMode", &s.resumeMode},
                             {"candidateNativeSessionId", &s.candidateNativeSessionId},
                             {"nativeSessionId", &s.nativeSessionId},
                             {"runtimeCachePath", &s.runtimeCachePath},
                             {"logPath", &s.logPath}});
      !r) {
    return base::error(r.error());
  }
  if (auto r = read_bools(
          v, "SessionSpec",
          {{"nameCustomized", &s.nameCustomized}, {"resumeSupported", &s.resumeSupported}});
      !r) {
    return base::error(r.error());
  }
  auto args = read_string_list(v, "args", "SessionSpec.args");
  if (!args) return base::error(args.error());
  s.args = std::move(*args);
  auto remove = read_string_list(v, "removeEnv", "SessionSpec.removeEnv");
  if (!remove) return base::error(remove.error());
  s.removeEnv = std::move(*remove);
  // The pairs are appended in the order the object yields them. A wrong container is reported as
  // "map[string]string" and a wrong value as "string"; the variable's own name is not in the
  // error.
  if (const json::Value* env = json::find_member(v, "env"); env && !env->is_null()) {
    if (!env->is_object()) {
      return base::error(
          json::unmarshal_error(json::kind_name(*env), "SessionSpec.env", "map[string]string"));
    }
    for (const auto& [k, val] : env->items()) {
      if (!val.is_string()) {
        return base::error(
            json::unmarshal_error(json::kind_name(val), "SessionSpec.env", "string"));
      }
      s.env.emplace_back(k, val.get<std::string>());
    }
  }
  s.nativeSessionProfile = read_raw(v, "nativeSessionProfile");
  return s;
}

// Other states are left alone, so an identity already found survives and a second call changes
// nothing. Clearing the baseline also keeps the record in memory in step with its JSON form, which
// drops the baseline once the state is no longer "pending".
void settle_pending_identity(Session& s) {
  if (s.nativeSessionState == "pending") {
    s.nativeSessionState = "unavailable";
    s.nativeSessionBaseline.clear();
  }
}

}  // namespace tavrin::agentsession
