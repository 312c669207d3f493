// `tavrin-agent check-api`: one HTTP request to an API endpoint, and whether
// and how fast it answered. Any HTTP status counts as reached; a request
// that got no answer is a result too ("timeout" or "network_error"), not a
// failure of the subcommand. The request's headers and body often carry API
// keys: nothing of them is logged or printed.

#include <chrono>
#include <optional>
#include <string>

#include "cmd/tavrin-agent/stdin_input.h"
#include "cmd/tavrin-agent/subcommands.h"
#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/httpclient/client.h"
#include "internal/httpclient/url.h"

namespace tavrin::agent {

namespace json = base::json;
namespace http = httpclient;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kRequestLimit = 1u << 20;
constexpr std::size_t kBodyLimit = 4096;
constexpr int kDefaultTimeoutMs = 8000;
constexpr int kMaxRedirects = 10;

struct CheckRequest {
  std::string url;
  std::string method;
  http::HeaderList headers;  // in document order
  std::string body;
  std::int64_t timeout_ms = 0;
  std::string proxy_url;
};

base::Result<CheckRequest> decode_request(std::string_view input) {
  auto first = json::first_value(input);
  if (!first) return base::error(first.error());
  auto doc = json::decode(*first);
  if (!doc) return base::error(doc.error());
  const json::Value& v = doc->value;
  CheckRequest req;
  if (v.is_null()) return req;
  if (!v.is_object()) {
    return base::error(json::unmarshal_error(json::kind_name(v), "main.apiCheckRequest"));
  }
  struct Text {
    const char* key;
    std::string* out;
  };
  for (Text t : {Text{"url", &req.url}, Text{"method", &req.method}, Text{"body", &req.body},
                 Text{"proxyUrl", &req.proxy_url}}) {
    auto s = json::get_string(v, t.key, std::string("apiCheckRequest.") + t.key);
    if (!s) return base::error(s.error());
    if (*s) *t.out = **s;
  }
  auto timeout = json::get_int64(v, "timeoutMs", "apiCheckRequest.timeoutMs");
  if (!timeout) return base::error(timeout.error());
  req.timeout_ms = timeout->value_or(0);
  if (const json::Value* headers = json::find_member(v, "headers"); headers && !headers->is_null()) {
    if (!headers->is_object()) {
      return base::error(
          json::unmarshal_error(json::kind_name(*headers),
                                "apiCheckRequest.headers", "map[string]string"));
    }
    for (const auto& [name, value] : headers->items()) {
      if (!value.is_string() && !value.is_null()) {
        return base::error(
            json::unmarshal_error(json::kind_name(value), "apiCheckRequest.headers", "string"));
      }
      req.headers.emplace_back(name, value.is_string() ? value.get<std::string>() : "");
    }
  }
  return req;
}

long long millis_since(Clock::time_point start, Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at - start).count();
}

void print(const json::Value& result) {
  // A result that cannot be written has nowhere else to go.
  (void)base::write_all(1, json::marshal_line(result));
}

void print_failure(const base::Error& err, const std::string& host, long long latency_ms) {
  std::string lowered = base::ascii_lower(err.message());
  bool timed_out = err.is(base::ErrorKind::kDeadline) ||
                   lowered.find("timeout") != std::string::npos;
  json::Value result = json::Value::object();
  result["errorType"] = timed_out ? "timeout" : "network_error";
  result["host"] = host;
  result["latencyMs"] = latency_ms;
  result["status"] = 0;
  print(result);
}

}  // namespace

base::Result<void> run_check_api(const Args& args) {
  base::FlagSet flags("check-api");
  if (auto parsed = flags.parse_args(args); !parsed) return parsed;

  auto decoded = decode_request(read_stdin_limited(kRequestLimit));
  if (!decoded) return failure("decode API check: {}", decoded.error().message());
  const CheckRequest& req = *decoded;

  auto url = http::parse_url(base::trim_space(req.url));
  if (!url || (url->scheme != "https" && url->scheme != "http") || url->host.empty()) {
    return failure("invalid API check URL");
  }

  http::Request out;
  out.url = url->text;
  out.method = std::string(base::trim_space(req.method));
  if (out.method.empty()) out.method = "GET";
  if (!http::is_token(out.method)) {
    return failure("create API check request: net/http: invalid method {}", base::go_quote(out.method));
  }
  out.body = req.body;
  for (const auto& [name, value] : req.headers) {
    if (name.empty()) continue;
    std::string key = http::canonical_header_key(name);
    // The host comes from the URL, as the standard client does it.
    if (key == "Host") continue;
    std::erase_if(out.headers, [&](const auto& h) { return h.first == key; });
    out.headers.emplace_back(std::move(key), value);
  }

  std::string_view proxy = base::trim_space(req.proxy_url);
  if (!proxy.empty()) {
    auto p = http::parse_url(proxy);
    if (!p || p->scheme != "http" || p->host.empty()) return failure("invalid API check proxy");
    out.proxy = http::ProxyMode::kExplicit;
    out.proxy_url = p->text;
  }

  out.timeout = std::chrono::milliseconds(req.timeout_ms > 0 ? req.timeout_ms : kDefaultTimeoutMs);
  out.max_redirects = kMaxRedirects;
  out.max_body = kBodyLimit;
  out.truncate_body = true;

  std::optional<int> status;
  Clock::time_point answered;
  out.on_headers = [&](int code, const http::HeaderList&) -> base::Result<void> {
    status = code;
    answered = Clock::now();
    return {};
  };
  out.on_body = [](std::string_view) -> base::Result<void> { return {}; };

  // The result has no room for an error text; a missing HTTP module must
  // not pass for an unreachable API.
  if (auto loaded = http::ensure_loaded(); !loaded) return base::error(loaded.error());
  auto start = Clock::now();
  auto resp = http::perform(out);
  // Once an answer's headers are in, a failure while reading its body does
  // not change the result.
  if (!status) {
    print_failure(resp ? base::Error("no answer") : resp.error(), url->host,
                  millis_since(start, Clock::now()));
    return {};
  }
  json::Value result = json::Value::object();
  result["host"] = url->host;
  result["latencyMs"] = millis_since(start, answered);
  result["status"] = *status;
  print(result);
  return {};
}

}  // namespace tavrin::agent
