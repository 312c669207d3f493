/*
 * Turns command flags and optional input into one Request, and picks the time limit for a call.
 * build_task_request copies the plain flags first, then settles the session or payload, then the
 * session id fallback, and last the job or the key and value. Input is read at most once on any
 * path, because reads_payload keeps the payload step away from actions that read in the last step.
 */
#include "internal/taskdaemon/task_request.h"

#include <limits>
#include <optional>

#include "internal/base/json.h"
#include "internal/taskdaemon/job.h"

namespace tavrin::taskdaemon {

namespace json = base::json;

namespace {

constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

base::Error decode_error(std::string_view what, const base::Error& cause) {
  return base::wrap(cause, "decode " + std::string(what));
}

// A record member given as JSON: an object, or null (none).
Result<std::optional<std::string>> record_json(std::string_view text, std::string_view go_type) {
  auto v = json::decode(text);
  if (!v) return base::error(v.error());
  // Null succeeds with no value, which leaves the request's session unset; "{}" would send an
  // empty object instead.
  if (v->value.is_null()) return std::optional<std::string>();
  if (!v->value.is_object()) {
    return base::error(json::unmarshal_error(json::kind_name(v->value), go_type));
  }
  return std::optional<std::string>(json::marshal(v->value));
}

// The SessionSpec of a session_start request, read as {"session": SessionSpec}.
Result<std::string> session_request(std::string_view input) {
  auto v = json::decode(input);
  if (!v) return base::error(v.error());
  // Null input, a missing member and a null member all give "{}", so a session_start that reads
  // its input always carries a spec.
  if (v->value.is_null()) return std::string("{}");
  if (!v->value.is_object()) {
    return base::error(json::unmarshal_error(
        json::kind_name(v->value),
        "struct { Session taskdaemon.SessionSpec \"json:\\\"session\\\"\" }"));
  }
  const json::Value* s = json::find_member(v->value, "session");
  if (s == nullptr || s->is_null()) return std::string("{}");
  if (!s->is_object()) {
    return base::error(
        json::unmarshal_error(json::kind_name(*s), ".session", "taskdaemon.SessionSpec"));
  }
  return json::marshal(*s);
}

// False for the actions whose input means something else, and for state_get, which must leave the
// input untouched.
bool reads_payload(std::string_view action) {
  return action != "submit" && action != "state_put" && action != "state_get" &&
         action != "session_start";
}

}  // namespace

Result<Request> build_task_request(const TaskFlags& flags, const InputReader& input) {
  const std::string& action = flags.action;
  Request req;
  req.action = action;
  req.taskId = flags.taskId;
  req.sessionId = flags.sessionId;
  req.cursor = flags.cursor;
  req.data = flags.data;
  // Higher bits are dropped, not clamped: 65616 becomes 80, and 65536 becomes 0.
  req.cols = static_cast<std::uint16_t>(flags.cols & 0xFFFF);
  req.rows = static_cast<std::uint16_t>(flags.rows & 0xFFFF);

  // A given flag wins over input for every action, so session_start then reads nothing and no
  // payload is applied.
  if (!flags.session.empty()) {
    auto spec = record_json(flags.session, "taskdaemon.SessionSpec");
    if (!spec) return base::error(decode_error("session", spec.error()));
    req.session = *spec;
  } else if (action == "session_start") {
    auto spec = session_request(input(kUnlimited));
    if (!spec) return base::error(decode_error("session request", spec.error()));
    req.session = *spec;
  } else if (reads_payload(action)) {
    auto payload = decode_task_payload(input(kTaskPayloadLimit));
    if (payload) {
      // The flags are already in req, so the payload is laid over them.
      apply_task_payload(*payload, req);
    } else if (action == "runtime_start") {
      return base::error(decode_error("runtime request", payload.error()));
    }
  }
  // Has to follow the payload step: a sessionId that arrives there is kept, and the task id fills
  // in only when the field is still empty.
  if (req.sessionId.empty() && action.starts_with("session_")) req.sessionId = flags.taskId;

  if (action == "submit") {
    auto job = decode_job_request(input(kUnlimited));
    if (!job) return base::error(decode_error("task request", job.error()));
    // Decoding and encoding again drops unknown members and writes out absent ones:
    // {"agentId":"a","x":1} loses x and gains empty apiUrl and operation.
    req.job = encode_job_request(*job);
  } else if (action == "state_put" || action == "state_get") {
    req.key = flags.key;
    // Checked before the input is touched, so a missing key fails without waiting on standard
    // input.
    if (flags.key.empty()) return base::error(action + " requires --key");
    if (action == "state_put") {
      std::string text = input(kUnlimited);
      auto v = json::first_value(text);
      if (!v) return base::error(decode_error("state value", v.error()));
      req.value = std::string(*v);
    }
  }
  return req;
}

std::chrono::seconds task_call_timeout(std::string_view action) {
  // The routing actions match by prefix, so a new routing_ name gets the longer limit without a
  // change here.
  if (action.starts_with("routing_") || action == "api_catalog_refresh") {
    return std::chrono::seconds(60);
  }
  return std::chrono::seconds(15);
}

}  // namespace tavrin::taskdaemon
