#pragma once
// The daemon's wire records: one Request per connection from the client, one
// Response line back. Both are JSON objects whose members appear in the
// order below and, but for `version`/`action` and `ok`, are left out when
// empty. Members that carry arbitrary JSON (value, proxy) or records owned
// by other parts of the daemon (job, session, runtime, task, ...) are kept
// as raw JSON text, so they travel verbatim.
//
// Decoding follows Go's rules: the first JSON value only, unknown members
// ignored, member names matched without regard to letter case, a member of
// the wrong kind fails the whole decode with Go's text.
//
// Pure functions; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/json_record.h"

namespace tavrin::taskdaemon {

using base::Result;

inline constexpr int kProtocolVersion = 17;
inline constexpr std::size_t kMaxRequestBytes = 1 << 20;
// What a client reads of one answer: room for a session list of 100,000
// records of 2 KiB each, far more than years of use leave behind.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{100'000} * 2048;

// Texts that clients and tests compare exactly.
inline constexpr std::string_view kErrUnsupportedProtocol = "unsupported task daemon protocol";
inline constexpr std::string_view kErrUnsupportedAction = "unsupported action";
inline constexpr std::string_view kErrAlreadyRunning = "task daemon already running";

struct Request {
  std::int64_t version = 0;
  std::string action;
  std::string taskId;
  std::optional<std::string> job;  // raw object; nullopt when absent or null
  std::string key;
  std::optional<std::string> value;  // raw, verbatim; "null" when sent as null
  std::optional<std::string> session;
  std::string sessionId;
  std::string nativeSessionId;
  std::int64_t sessionCursor = 0;
  std::string sessionCursorKey;
  std::int64_t sessionPageSize = 0;
  std::string sessionQuery;
  std::string recoveryAgentId;
  std::string recoveryDirectory;
  std::string sessionName;
  std::string attachmentId;
  std::string attachmentKind;
  std::uint64_t cursor = 0;
  std::string data;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string agentId;
  std::optional<std::string> proxy;
  std::optional<std::string> runtime;

  static constexpr std::string_view kGoName = "Request";
  static constexpr std::string_view kGoType = "taskdaemon.Request";
  static constexpr auto go_fields() {
    namespace json = base::json;
    using T = Request;
    return std::tuple{
        json::field("version", &T::version),
        json::field("action", &T::action),
        json::omitempty("taskId", &T::taskId),
        json::omitempty("job", &T::job).raw().go_type("agentjob.Request"),
        json::omitempty("key", &T::key),
        json::omitempty("value", &T::value).raw(),
        json::omitempty("session", &T::session).raw().go_type("taskdaemon.SessionSpec"),
        json::omitempty("sessionId", &T::sessionId),
        json::omitempty("nativeSessionId", &T::nativeSessionId),
        json::omitempty("sessionCursor", &T::sessionCursor),
        json::omitempty("sessionCursorKey", &T::sessionCursorKey),
        json::omitempty("sessionPageSize", &T::sessionPageSize),
        json::omitempty("sessionQuery", &T::sessionQuery),
        json::omitempty("recoveryAgentId", &T::recoveryAgentId),
        json::omitempty("recoveryDirectory", &T::recoveryDirectory),
        json::omitempty("sessionName", &T::sessionName),
        json::omitempty("attachmentId", &T::attachmentId),
        json::omitempty("attachmentKind", &T::attachmentKind),
        json::omitempty("cursor", &T::cursor),
        json::omitempty("data", &T::data),
        json::omitempty("cols", &T::cols),
        json::omitempty("rows", &T::rows),
        json::omitempty("agentId", &T::agentId),
        json::omitempty("proxy", &T::proxy).raw(),
        json::omitempty("runtime", &T::runtime).raw().go_type("taskdaemon.RuntimeSpec")};
  }
};

struct Response {
  bool ok = false;
  std::string version;
  std::string startedAt;
  std::string executable;
  std::string workerPath;
  std::string error;
  std::optional<std::string> task;
  std::vector<std::string> tasks;  // raw records
  std::optional<std::string> value;
  std::optional<std::string> session;
  std::vector<std::string> sessions;
  std::int64_t nextCursor = 0;
  std::string nextCursorKey;
  bool hasMore = false;
  std::vector<std::string> recovery;
  std::optional<std::string> attach;
  std::optional<std::string> runtime;
  std::vector<std::string> runtimes;
  std::string log;
  // Not on the wire as a member: the whole answer's text, when the handler
  // wrote it itself (a long session list). The other members are empty then.
  std::string encoded;

  static constexpr std::string_view kGoName = "Response";
  static constexpr std::string_view kGoType = "taskdaemon.Response";
  static constexpr auto go_fields() {
    namespace json = base::json;
    using T = Response;
    return std::tuple{
        json::field("ok", &T::ok),
        json::omitempty("version", &T::version),
        json::omitempty("startedAt", &T::startedAt),
        json::omitempty("executable", &T::executable),
        json::omitempty("workerPath", &T::workerPath),
        json::omitempty("error", &T::error),
        json::omitempty("task", &T::task).raw().go_type("taskdaemon.Task"),
        json::omitempty("tasks", &T::tasks).raw().go_type("taskdaemon.Task"),
        json::omitempty("value", &T::value).raw(),
        json::omitempty("session", &T::session).raw().go_type("taskdaemon.Session"),
        json::omitempty("sessions", &T::sessions).raw().go_type("taskdaemon.Session"),
        json::omitempty("nextCursor", &T::nextCursor),
        json::omitempty("nextCursorKey", &T::nextCursorKey),
        json::omitempty("hasMore", &T::hasMore),
        json::omitempty("recovery", &T::recovery).raw().go_type("taskdaemon.RecoveryCandidate"),
        json::omitempty("attach", &T::attach).raw().go_type("taskdaemon.AttachInfo"),
        json::omitempty("runtime", &T::runtime).raw().go_type("taskdaemon.Runtime"),
        json::omitempty("runtimes", &T::runtimes).raw().go_type("taskdaemon.Runtime"),
        json::omitempty("log", &T::log)};
  }

  static Response failure(std::string_view message) {
    Response r;
    r.error = std::string(message);
    return r;
  }
  static Response success() {
    Response r;
    r.ok = true;
    return r;
  }
};

// Compact JSON text without a newline. Raw members are re-emitted compacted
// with the HTML escapes (a raw member that is not valid JSON is written as
// null rather than breaking the document).
std::string encode_request(const Request& r);
std::string encode_response(const Response& r);

// The text of an ok answer with these sessions, the same as
// encode_response gives, written without re-reading them: each one must be
// encode_session's compact text of a record.
std::string encode_session_list(const std::vector<std::string_view>& sessions);

// Decodes the first JSON value of `text`. Errors: the syntax or type error
// in Go's wording, e.g. "unexpected end of JSON input".
Result<Request> decode_request(std::string_view text);
Result<Response> decode_response(std::string_view text);

// True when `text` is an ok answer with a non-empty session list that
// encode_response(decode_response(text)) writes back byte for byte, seen in
// one pass without decoding it. False says nothing: decode it then.
bool is_reencoded_session_list(std::string_view text);

// The task payload that `tavrin-agent task` reads on standard input: the
// session, recovery, attachment, terminal, Agent, proxy, value and runtime
// members of a Request, under the same names. Members it leaves out come
// back empty. Same decoding rules as decode_request.
Result<Request> decode_task_payload(std::string_view text);
// Copies the payload members of `payload` over those of `request`.
void apply_task_payload(const Request& payload, Request& request);

}  // namespace tavrin::taskdaemon
