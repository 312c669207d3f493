/*
 * Converts job requests from and to JSON and supplies the Runner that passes a request on to
 * agentjob::Run.
 */
#include "internal/taskdaemon/job.h"

#include "internal/base/json_record.h"

namespace tavrin::taskdaemon {

namespace json = base::json;

Result<JobRequest> decode_job_request(std::string_view text, std::string_view path) {
  auto decoded = json::decode(text);
  if (!decoded) return base::error(decoded.error());
  // Only this step knows `path`; text that is not valid JSON has already failed above without it.
  return json::read_record<JobRequest>(decoded->value, path);
}

std::string encode_job_request(const JobRequest& r) { return json::marshal(json::to_value(r)); }

Runner default_runner() {
  return [](const base::ContextPtr& ctx, JobRequest request, const base::Logger& log) {
    return agentjob::Run(ctx, std::move(request), &log);
  };
}

}  // namespace tavrin::taskdaemon
