#include "internal/taskdaemon/job.h"

#include "internal/base/json.h"

namespace tavrin::taskdaemon {

namespace json = base::json;

Result<JobRequest> decode_job_request(std::string_view text, std::string_view path) {
  const std::string field = path.empty() ? "Request." : "Request." + std::string(path) + ".";
  auto decoded = json::decode(text);
  if (!decoded) return base::error(decoded.error());
  JobRequest r;
  const json::Value& v = decoded->value;
  if (v.is_null()) return r;
  if (!v.is_object()) {
    return base::error(json::unmarshal_error(json::kind_name(v), "agentjob.Request"));
  }
  struct Field {
    const char* name;
    std::string* out;
  } fields[] = {
      {"apiUrl", &r.apiUrl},     {"agentId", &r.agentId},         {"operation", &r.operation},
      {"traceId", &r.traceId},   {"accessToken", &r.accessToken}, {"accountId", &r.accountId},
      {"deviceId", &r.deviceId},
  };
  for (const auto& f : fields) {
    auto s = json::get_string(v, f.name, field + f.name);
    if (!s) return base::error(s.error());
    if (*s) *f.out = std::move(**s);
  }
  auto remove = json::get_bool(v, "removeUserData", field + "removeUserData");
  if (!remove) return base::error(remove.error());
  if (*remove) r.removeUserData = **remove;
  return r;
}

std::string encode_job_request(const JobRequest& r) {
  json::Value v = json::Value::object();
  v["apiUrl"] = r.apiUrl;
  v["agentId"] = r.agentId;
  v["operation"] = r.operation;
  json::set_omitempty(v, "traceId", r.traceId);
  json::set_omitempty(v, "accessToken", r.accessToken);
  json::set_omitempty(v, "accountId", r.accountId);
  json::set_omitempty(v, "deviceId", r.deviceId);
  json::set_omitempty(v, "removeUserData", r.removeUserData);
  return json::marshal(v);
}

Runner default_runner() {
  return [](const base::ContextPtr& ctx, JobRequest request, const base::Logger& log) {
    return agentjob::Run(ctx, std::move(request), &log);
  };
}

}  // namespace tavrin::taskdaemon
