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

namespace tavrin::taskdaemon {

using base::Result;

inline constexpr int kProtocolVersion = 17;
inline constexpr std::size_t kMaxRequestBytes = 1 << 20;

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

// Decodes the first JSON value of `text`. Errors: the syntax or type error
// in Go's wording, e.g. "unexpected end of JSON input".
Result<Request> decode_request(std::string_view text);
Result<Response> decode_response(std::string_view text);

// The task payload that `tavrin-agent task` reads on standard input: the
// session, recovery, attachment, terminal, Agent, proxy, value and runtime
// members of a Request, under the same names. Members it leaves out come
// back empty. Same decoding rules as decode_request.
Result<Request> decode_task_payload(std::string_view text);
// Copies the payload members of `payload` over those of `request`.
void apply_task_payload(const Request& payload, Request& request);

}  // namespace tavrin::taskdaemon
