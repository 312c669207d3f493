#include "internal/agentsession/record.h"

namespace tavrin::agentsession {

namespace json = base::json;

namespace {

struct StrField {
  const char* name;
  std::string* out;
};
struct BoolField {
  const char* name;
  bool* out;
};

base::Result<void> read_strings(const json::Value& v, std::string_view type,
                                std::initializer_list<StrField> fields) {
  for (const auto& f : fields) {
    auto s = json::get_string(v, f.name, std::string(type) + "." + f.name);
    if (!s) return base::error(s.error());
    if (*s) *f.out = std::move(**s);
  }
  return {};
}

base::Result<void> read_bools(const json::Value& v, std::string_view type,
                              std::initializer_list<BoolField> fields) {
  for (const auto& f : fields) {
    auto b = json::get_bool(v, f.name, std::string(type) + "." + f.name);
    if (!b) return base::error(b.error());
    if (*b) *f.out = **b;
  }
  return {};
}

base::Result<std::vector<std::string>> read_string_list(const json::Value& v, std::string_view name,
                                                        std::string_view field) {
  std::vector<std::string> out;
  const json::Value* m = json::find_member(v, name);
  if (!m || m->is_null()) return out;
  if (!m->is_array()) {
    return base::error(json::unmarshal_error(json::kind_name(*m), field, "[]string"));
  }
  for (const auto& e : *m) {
    if (!e.is_string()) {
      return base::error(json::unmarshal_error(json::kind_name(e), field, "string"));
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<json::Value> read_raw(const json::Value& v, std::string_view name) {
  const json::Value* m = json::find_member(v, name);
  if (!m || m->is_null()) return std::nullopt;
  return *m;
}

base::Result<void> expect_object(const json::Value& v, std::string_view type) {
  if (v.is_object()) return {};
  return base::error(
      json::unmarshal_error(json::kind_name(v), "agentsession." + std::string(type)));
}

}  // namespace

std::string encode_session(const Session& s) {
  // Written directly: a daemon encodes every record again and again.
  std::string out;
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
  if (s.nativeSessionProfile) w.value("nativeSessionProfile", *s.nativeSessionProfile);
  w.string("status", s.status);
  w.integer_omitempty("pid", s.pid);
  w.string_omitempty("candidateNativeSessionId", s.candidateNativeSessionId);
  w.string_omitempty("nativeSessionId", s.nativeSessionId);
  w.string("nativeSessionState", s.nativeSessionState);
  w.string("resumabilityState", s.resumabilityState);
  w.string_omitempty("nativeSessionObservationStartedAt", s.nativeSessionObservationStartedAt);
  if (!s.nativeSessionBaseline.empty()) w.strings("nativeSessionBaseline", s.nativeSessionBaseline);
  w.string_omitempty("endpoint", s.endpoint);
  w.string_omitempty("token", s.token);
  w.string("startedAt", s.startedAt);
  w.string_omitempty("lastOpenedAt", s.lastOpenedAt);
  w.string_omitempty("stoppedAt", s.stoppedAt);
  w.string_omitempty("logPath", s.logPath);
  w.boolean_omitempty("attached", s.attached);
  w.string_omitempty("attachmentKind", s.attachmentKind);
  w.close();
  return out;
}

base::Result<Session> session_from_json(const json::Value& v) {
  Session s;
  if (v.is_null()) return s;
  if (auto r = expect_object(v, "Session"); !r) return base::error(r.error());
  if (auto r =
          read_strings(v, "Session",
                       {{"sessionId", &s.sessionId},
                        {"agentId", &s.agentId},
                        {"agentVersion", &s.agentVersion},
                        {"name", &s.name},
                        {"workingDirectory", &s.workingDirectory},
                        {"accountId", &s.accountId},
                        {"deviceId", &s.deviceId},
                        {"permissionProfile", &s.permissionProfile},
                        {"resumeMode", &s.resumeMode},
                        {"status", &s.status},
                        {"candidateNativeSessionId", &s.candidateNativeSessionId},
                        {"nativeSessionId", &s.nativeSessionId},
                        {"nativeSessionState", &s.nativeSessionState},
                        {"resumabilityState", &s.resumabilityState},
                        {"nativeSessionObservationStartedAt", &s.nativeSessionObservationStartedAt},
                        {"endpoint", &s.endpoint},
                        {"token", &s.token},
                        {"startedAt", &s.startedAt},
                        {"lastOpenedAt", &s.lastOpenedAt},
                        {"stoppedAt", &s.stoppedAt},
                        {"logPath", &s.logPath},
                        {"attachmentKind", &s.attachmentKind}});
      !r) {
    return base::error(r.error());
  }
  if (auto r = read_bools(v, "Session",
                          {{"nameCustomized", &s.nameCustomized},
                           {"resumeSupported", &s.resumeSupported},
                           {"attached", &s.attached}});
      !r) {
    return base::error(r.error());
  }
  auto pid = json::get_int64(v, "pid", "Session.pid");
  if (!pid) return base::error(pid.error());
  if (*pid) s.pid = **pid;
  auto baseline = read_string_list(v, "nativeSessionBaseline", "Session.nativeSessionBaseline");
  if (!baseline) return base::error(baseline.error());
  s.nativeSessionBaseline = std::move(*baseline);
  s.nativeSessionProfile = read_raw(v, "nativeSessionProfile");
  return s;
}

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

void settle_pending_identity(Session& s) {
  if (s.nativeSessionState == "pending") {
    s.nativeSessionState = "unavailable";
    s.nativeSessionBaseline.clear();
  }
}

}  // namespace tavrin::agentsession
