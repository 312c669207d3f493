#pragma once
// The one request `tavrin-agent task` sends: built from its flags and, for
// the actions that take one, the document it reads on standard input
// (a job for submit, a value for state_put, a session request for
// session_start, else an optional task payload). Pure apart from the input
// reader; thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/taskdaemon/protocol.h"

namespace tavrin::taskdaemon {

// The task subcommand's flags, with their defaults.
struct TaskFlags {
  std::string action = "ping";
  std::string taskId;
  std::string key;
  std::string session;  // a SessionSpec as JSON (object or null); "" when not given
  std::string sessionId;
  std::uint64_t cursor = 0;
  std::string data;
  std::uint64_t cols = 0;  // only the low 16 bits count
  std::uint64_t rows = 0;
};

// Reads up to `limit` bytes of input (all of it when shorter); called at
// most once per request.
using InputReader = std::function<std::string(std::size_t limit)>;

// At most this much of a task payload is read.
inline constexpr std::size_t kTaskPayloadLimit = 4 << 20;

// The request for `flags`. Input is read for submit (a job request, fully
// re-encoded), state_put (the first JSON value, verbatim), session_start
// without --session (the SessionSpec under "session"), and every other action
// without --session (a task payload, at most kTaskPayloadLimit; one that
// does not decode is ignored except for runtime_start). A session_* action
// without --session-id uses --task-id.
// Errors, with Go's texts after the prefix: "decode session: ...",
// "decode session request: ...", "decode runtime request: ...", "decode task
// request: ...", "decode state value: ...", "state_put requires --key",
// "state_get requires --key".
Result<Request> build_task_request(const TaskFlags& flags, const InputReader& input);

// How long one call for `action` may take: 60 s for the routing_* actions
// and api_catalog_refresh (they wait on upstream services), else 15 s.
std::chrono::seconds task_call_timeout(std::string_view action);

}  // namespace tavrin::taskdaemon
