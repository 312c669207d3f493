#include "internal/taskdaemon/protocol.h"

#include <limits>

#include "internal/base/json_record.h"

namespace tavrin::taskdaemon {

namespace json = base::json;
using base::Error;

namespace {

// The members of a Request that `tavrin-agent task` reads on its input,
// under the payload's own record name.
struct TaskPayload : Request {
  static constexpr std::string_view kGoName = "taskPayload";
  static constexpr std::string_view kGoType = "taskdaemon.taskPayload";
  static constexpr auto go_fields() {
    using T = Request;
    return std::tuple{json::field("sessionId", &T::sessionId),
                      json::field("nativeSessionId", &T::nativeSessionId),
                      json::field("recoveryAgentId", &T::recoveryAgentId),
                      json::field("recoveryDirectory", &T::recoveryDirectory),
                      json::field("sessionCursor", &T::sessionCursor),
                      json::field("sessionCursorKey", &T::sessionCursorKey),
                      json::field("sessionPageSize", &T::sessionPageSize),
                      json::field("sessionQuery", &T::sessionQuery),
                      json::field("attachmentId", &T::attachmentId),
                      json::field("attachmentKind", &T::attachmentKind),
                      json::field("sessionName", &T::sessionName),
                      json::field("agentId", &T::agentId),
                      json::field("cursor", &T::cursor),
                      json::field("data", &T::data),
                      json::field("cols", &T::cols),
                      json::field("rows", &T::rows),
                      json::field("proxy", &T::proxy).raw(),
                      json::field("value", &T::value).raw(),
                      json::field("runtime", &T::runtime).raw().go_type("taskdaemon.RuntimeSpec")};
  }
};

}  // namespace

std::string encode_request(const Request& r) { return json::marshal(json::to_value(r)); }

std::string encode_response(const Response& r) { return json::marshal(json::to_value(r)); }

Result<Request> decode_request(std::string_view text) { return json::decode_record<Request>(text); }

Result<Request> decode_task_payload(std::string_view text) {
  auto p = json::decode_record<TaskPayload>(text);
  if (!p) return base::error(p.error());
  return Request(std::move(*p));
}

void apply_task_payload(const Request& p, Request& r) {
  std::apply([&](const auto&... f) { ((r.*(f.ptr) = p.*(f.ptr)), ...); }, TaskPayload::go_fields());
}

Result<Response> decode_response(std::string_view text) {
  return json::decode_record<Response>(text);
}

}  // namespace tavrin::taskdaemon
