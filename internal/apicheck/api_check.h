#pragma once
// The API check that `tavrin-agent check-api` runs: one HTTP request to an
// API endpoint, and whether and how fast it answered. Any HTTP status counts
// as reached; a request that got no answer is a result too ("timeout" or
// "network_error"), not a failure. The request's headers and body often
// carry API keys: nothing of them is logged or put in a result or error.
// Thread-safe: calls share nothing.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/httpclient/client.h"

namespace tavrin::apicheck {

using base::Result;

// The request document, as the desktop sends it.
struct CheckRequest {
  std::string url;
  std::string method;
  httpclient::HeaderList headers;  // in document order
  std::string body;
  std::int64_t timeoutMs = 0;
  std::string proxyUrl;
};

// The first JSON value of `input` as a request (Go's rules: unknown keys
// ignored, any letter case in names, null is an empty request). Errors:
// Go's texts ("EOF", "json: cannot unmarshal ...").
Result<CheckRequest> decode_check_request(std::string_view input);

// The HTTP request for `req`, before its callbacks are set: the trimmed URL
// (http or https with a host), the method (GET when blank), headers in
// canonical form (a later duplicate replaces an earlier one; Host and
// nameless ones dropped), the explicit proxy when one is named, the timeout
// (8 s when not positive), up to 10 redirects and the first 4 KiB of the
// body. Errors: "invalid API check URL", "create API check request:
// net/http: invalid method \"X\"", "invalid API check proxy".
Result<httpclient::Request> prepare_check(const CheckRequest& req);

// Runs the check. The result, keys in this order:
//   {"host":H,"latencyMs":N,"status":S} once an answer's headers arrived
//   (a later failure while reading its body does not change it), else
//   {"errorType":"timeout"|"network_error","host":H,"latencyMs":N,"status":0}.
// Errors: those of prepare_check, or the HTTP module's failure to load.
Result<base::json::Value> run_check(const CheckRequest& req);

}  // namespace tavrin::apicheck
