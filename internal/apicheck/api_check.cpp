/*
 * Turns a JSON document into one HTTP request, performs it and reports the outcome as JSON. A
 * decoded CheckRequest goes to run_check, which has prepare_check validate and normalize it, sets
 * callbacks on the prepared request and performs it. The header callback records status and
 * arrival time in locals, and whether it ran decides which shape of result is built. An unusable
 * request comes back as an error before the HTTP module is loaded, so it cannot pass for an
 * unreachable host.
 */
#include "internal/apicheck/api_check.h"

#include <chrono>
#include <optional>

#include "internal/base/text.h"
#include "internal/httpclient/url.h"

namespace tavrin::apicheck {

namespace json = base::json;
namespace http = httpclient;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBodyLimit = 4096;
constexpr int kDefaultTimeoutMs = 8000;
constexpr int kMaxRedirects = 10;

// A missing or null member leaves `out` as it was, and a null value becomes an empty string. Names
// that differ in letter case stay separate entries here; prepare_check merges them.
Result<void> decode_headers(const json::Value& v, http::HeaderList& out) {
  const json::Value* headers = json::find_member(v, "headers");
  if (headers == nullptr || headers->is_null()) return {};
  if (!headers->is_object()) {
    return base::error(json::unmarshal_error(json::kind_name(*headers), "apiCheckRequest.headers",
                                             "map[string]string"));
  }
  for (const auto& [name, value] : headers->items()) {
    if (!value.is_string() && !value.is_null()) {
      return base::error(
          json::unmarshal_error(json::kind_name(value), "apiCheckRequest.headers", "string"));
    }
    out.emplace_back(name, value.is_string() ? value.get<std::string>() : "");
  }
  return {};
}

// The cast rounds toward zero: 1.9 ms is reported as 1.
long long millis_since(Clock::time_point start, Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at - start).count();
}

// The error's text is searched for "timeout" in any letter case, so an error without the deadline
// kind can still count as a timeout. The text itself stays out of the result.
json::Value no_answer(const base::Error& err, const std::string& host, long long latency_ms) {
  std::string lowered = base::ascii_lower(err.message());
  bool timed_out =
      err.is(base::ErrorKind::kDeadline) || lowered.find("timeout") != std::string::npos;
  json::Value result = json::Value::object();
  result["errorType"] = timed_out ? "timeout" : "network_error";
  result["host"] = host;
  result["latencyMs"] = latency_ms;
  result["status"] = 0;
  return result;
}

}  // namespace

Result<CheckRequest> decode_check_request(std::string_view input) {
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
  // Order matters when several members are wrong: these four are read first, then timeoutMs, then
  // headers, and the first failure is the one reported.
  for (Text t : {Text{"url", &req.url}, Text{"method", &req.method}, Text{"body", &req.body},
                 Text{"proxyUrl", &req.proxyUrl}}) {
    auto s = json::get_string(v, t.key, std::string("apiCheckRequest.") + t.key);
    if (!s) return base::error(s.error());
    if (*s) *t.out = **s;
  }
  auto timeout = json::get_int64(v, "timeoutMs", "apiCheckRequest.timeoutMs");
  if (!timeout) return base::error(timeout.error());
  req.timeoutMs = timeout->value_or(0);
  if (auto h = decode_headers(v, req.headers); !h) return base::error(h.error());
  return req;
}

Result<http::Request> prepare_check(const CheckRequest& req) {
  auto url = http::parse_url(base::trim_space(req.url));
  if (!url || (url->scheme != "https" && url->scheme != "http") || url->host.empty()) {
    return base::error("invalid API check URL");
  }
  http::Request out;
  out.url = url->text;
  out.method = std::string(base::trim_space(req.method));
  if (out.method.empty()) out.method = "GET";
  if (!http::is_token(out.method)) {
    return base::error("create API check request: net/http: invalid method " +
                       base::go_quote(out.method));
  }
  out.body = req.body;
  for (const auto& [name, value] : req.headers) {
    if (name.empty()) continue;
    std::string key = http::canonical_header_key(name);
    // The host comes from the URL, as the standard client does it.
    if (key == "Host") continue;
    // A replaced header moves to the end: A:1, B:2, a:3 becomes B:2, A:3. The comparison needs
    // `key`, so it has to come before the move below.
    std::erase_if(out.headers, [&](const auto& h) { return h.first == key; });
    out.headers.emplace_back(std::move(key), value);
  }

  std::string_view proxy = base::trim_space(req.proxyUrl);
  if (!proxy.empty()) {
    auto p = http::parse_url(proxy);
    if (!p || p->scheme != "http" || p->host.empty()) {
      return base::error("invalid API check proxy");
    }
    out.proxy = http::ProxyMode::kExplicit;
    out.proxy_url = p->text;
  }

  out.timeout = std::chrono::milliseconds(req.timeoutMs > 0 ? req.timeoutMs : kDefaultTimeoutMs);
  out.max_redirects = kMaxRedirects;
  out.max_body = kBodyLimit;
  out.truncate_body = true;
  return out;
}

Result<json::Value> run_check(const CheckRequest& req) {
  auto prepared = prepare_check(req);
  if (!prepared) return base::error(prepared.error());
  http::Request& out = *prepared;
  // prepare_check accepted the URL, so it parses.
  std::string host = http::parse_url(out.url).value().host;

  // The callbacks refer to these locals, so the request has to run before this function returns.
  std::optional<int> status;
  Clock::time_point answered;
  out.on_headers = [&](int code, const http::HeaderList&) -> Result<void> {
    status = code;
    answered = Clock::now();
    return {};
  };
  out.on_body = [](std::string_view) -> Result<void> { return {}; };

  // The result has no room for an error text; a missing HTTP module must
  // not pass for an unreachable API.
  if (auto loaded = http::ensure_loaded(); !loaded) return base::error(loaded.error());
  // Started after the module is loaded, so loading time does not count as latency.
  auto start = Clock::now();
  auto resp = http::perform(out);
  // The test is on the status, not on `resp`: if headers come at 120 ms and the body breaks off at
  // 500 ms, the result keeps the status and a latency of 120.
  if (!status) {
    return no_answer(resp ? base::Error("no answer") : resp.error(), host,
                     millis_since(start, Clock::now()));
  }
  json::Value result = json::Value::object();
  result["host"] = host;
  result["latencyMs"] = millis_since(start, answered);
  result["status"] = *status;
  return result;
}

}  // namespace tavrin::apicheck
