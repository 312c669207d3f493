/*
 * Turns platform API operations into HTTP exchanges and typed results. Client::New checks the base
 * address and splits it into the parts that requests reuse; an endpoint method then fills a
 * CallSpec, and Client::call sends it and sorts the outcome into a decoded body, a not-modified
 * failure, an APIError or a transport or decoding error. The answer_* helpers read records out of
 * the decoded body, and several endpoints then refuse a record that lacks required fields.
 * CreateGrant yields the grant id that RedeemGrant exchanges for a Session, whose credential, in
 * place of the client's own bearer token, authorizes the heartbeat, attempt and finish calls.
 */
#include "internal/platformclient/client.h"

#include <algorithm>

#include <fmt/core.h>

#include "internal/base/netaddr.h"
#include "internal/base/text.h"
#include "internal/base/url_escape.h"
#include "internal/httpclient/client.h"
#include "internal/httpclient/url.h"
#include "internal/platformclient/catalog_cache.h"

namespace tavrin::platformclient {

namespace json = base::json;
namespace http = httpclient;
using Clock = std::chrono::steady_clock;

namespace {

// Used both to send the header and to list it as a credential in call(); one constant keeps the
// two in step.
constexpr const char* kUserIdHeader = "X-Tavrin-User-ID";

// Without a "?" find() gives npos and the whole text is kept; "/v1/agents/catalog?platform=linux"
// becomes "/v1/agents/catalog".
std::string path_of(std::string_view path) { return std::string(path.substr(0, path.find('?'))); }

// The steady clock keeps durations right when the wall clock is set meanwhile; fractions of a
// millisecond are dropped.
long long millis_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

base::Error decode_error(const base::Error& cause) {
  return base::wrap(cause, "decode platform API response");
}

// The member `key` of an answer as a list of records; an absent answer or
// member is an empty list.
template <json::GoRecord T>
base::Result<std::vector<T>> answer_list(const std::optional<Value>& body, std::string_view key) {
  std::vector<T> out;
  if (!body || body->is_null()) return out;
  if (!body->is_object()) {
    return base::error(
        decode_error(json::unmarshal_error(json::kind_name(*body), "platformclient.answer")));
  }
  // A member that is missing or null counts as an empty list, but one of another kind is an error,
  // so a changed answer shape does not pass for "no entries".
  const Value* list = json::find_member(*body, key);
  if (!list || list->is_null()) return out;
  if (!list->is_array()) {
    return base::error(decode_error(json::unmarshal_error(
        json::kind_name(*list), "answer." + std::string(key), "[]" + std::string(T::kGoType))));
  }
  // One unreadable record fails the whole answer; callers never get a partial list.
  for (const auto& item : *list) {
    auto r = json::read_record<T>(item);
    if (!r) return base::error(decode_error(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// A text member of an answer object; absent, null or a non-object answer
// gives "".
base::Result<std::string> answer_text(const std::optional<Value>& body, std::string_view key) {
  // An absent or null answer gives "", while one of any other kind, such as an array, is a
  // decoding error.
  if (!body || !body->is_object()) {
    if (body && !body->is_null()) {
      return base::error(
          decode_error(json::unmarshal_error(json::kind_name(*body), "platformclient.answer")));
    }
    return std::string();
  }
  auto s = json::get_string(*body, key, "answer." + std::string(key));
  if (!s) return base::error(decode_error(s.error()));
  return s->value_or("");
}

// An absent body, as call() leaves it for a 204 or a blank answer, gives a default record rather
// than an error. Callers that need certain fields must therefore check them afterwards, as
// FetchRuntimeConfig and RedeemGrant do.
template <json::GoRecord T>
base::Result<T> answer_record(const std::optional<Value>& body) {
  if (!body) return T{};
  auto r = json::read_record<T>(*body);
  if (!r) return base::error(decode_error(r.error()));
  return r;
}

// The service's error body {"error":{"code","message"}} as code and message;
// nullopt when the body does not decode into that shape.
std::optional<std::pair<std::string, std::string>> error_envelope(std::string_view body) {
  auto v = json::decode_all(body);
  if (!v || !(v->is_object() || v->is_null())) return std::nullopt;
  const Value* err = v->is_object() ? json::find_member(*v, "error") : nullptr;
  // A null body, or an object without a usable "error" member, gives two empty texts instead of
  // nullopt; call() treats both outcomes as having no envelope.
  if (!err || err->is_null()) return std::pair<std::string, std::string>{};
  if (!err->is_object()) return std::nullopt;
  auto code = json::get_string(*err, "code", "error.code");
  auto message = json::get_string(*err, "message", "error.message");
  // A code or message of the wrong JSON type discards the whole envelope, even if the other one is
  // readable.
  if (!code || !message) return std::nullopt;
  return std::pair{code->value_or(""), message->value_or("")};
}

// Reduces a call to success or its error and drops the APIError, so the status survives only in
// the error text. Heartbeat bypasses this because its callers need the status itself.
base::Result<void> done(CallResult<CallAnswer> r) {
  if (!r) return base::error(r.error().error);
  return {};
}

}  // namespace

// ---- Errors ----

std::string APIError::text() const {
  // With code "not_found", message "no such agent" and status 404 the text is "platform API
  // not_found: no such agent (HTTP 404)". Without a code the message is not printed on its own; it
  // then shows only as part of the response body.
  std::string out = Code.empty()
                        ? fmt::format("platform API returned HTTP {}", StatusCode)
                        : fmt::format("platform API {}: {} (HTTP {})", Code, Message, StatusCode);
  if (!base::is_blank(Body)) out += fmt::format(" (response: {})", Body);
  return out;
}

std::string compact_body(std::string_view body) {
  std::string out(base::trim_space(body));
  // The limit applies after trimming and does not count the dots: 2005 bytes become 2000 plus
  // "...", 2003 in all.
  if (out.size() > kMaxCompactBody) {
    out.resize(kMaxCompactBody);
    out += "...";
  }
  // Line breaks are replaced one for one, so the length stays as cut and CR LF leaves two blanks;
  // the result fits on one line of an error text or log.
  std::replace(out.begin(), out.end(), '\r', ' ');
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

// ---- Escaping ----

std::string escape_path_segment(std::string_view s) { return base::path_segment_escape(s); }

std::string escape_query(std::string_view s) { return base::query_escape(s); }

std::string encode_query(std::vector<std::pair<std::string, std::string>> pairs) {
  // Sorting makes the query independent of the order in which callers add pairs, and the stable
  // sort keeps repeated keys in their given order. {platform=linux, arch=x64} gives
  // "arch=x64&platform=linux". The pairs are taken by value, so the caller's own list is not
  // reordered.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  // A pair with an empty value still goes out as "k="; callers that want it left out must not add
  // it.
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += escape_query(k) + "=" + escape_query(v);
  }
  return out;
}

// ---- Client ----

namespace {

// What follows the authority ("//host:port") of a URL text: path, query and
// fragment as written.
std::string_view after_authority(std::string_view text) {
  auto slashes = text.find("//");
  if (slashes == std::string_view::npos) return {};
  std::string_view rest = text.substr(slashes + 2);
  auto end = rest.find_first_of("/?#");
  return end == std::string_view::npos ? std::string_view() : rest.substr(end);
}

}  // namespace

base::Result<Client> Client::New(std::string_view base_address) {
  std::string text(base::trim_space(base_address));
  auto url = http::parse_url(text);
  // The text itself is searched for "?" and "#", so an address that merely ends in a bare "?" is
  // refused too. A query kept here would end up in the middle of the URL, because call() appends
  // the endpoint path to the base.
  if (!url || url->host.empty() || url->has_user_info ||
      after_authority(text).find_first_of("?#") != std::string_view::npos) {
    return base::error(kInvalidUrl);
  }
  // Plain HTTP is accepted for loopback hosts only; any other scheme than https fails with
  // kMustUseHttps.
  bool loopback_http = url->scheme == "http" && base::is_loopback_host(url->host);
  if (url->scheme != "https" && !loopback_http) return base::error(kMustUseHttps);
  std::string path(after_authority(url->text));
  // The endpoint paths start with "/", so the trailing slashes must go: "/prefix/" becomes
  // "/prefix" and a lone "/" becomes "", which keeps "//v1/..." from arising.
  path = path.substr(0, path.find_first_of("?#"));
  while (!path.empty() && path.back() == '/') path.pop_back();
  Client c;
  c.address_ = std::move(text);
  // base_ is what requests are built on, whereas address_ keeps the caller's spelling. base_path_
  // is stored separately so that log entries can name the path without the origin.
  c.base_ = url->origin() + path;
  c.base_path_ = path;
  c.host_ = url->host;
  return c;
}

// A blank token is stored as empty, which makes call() send no Authorization header at all.
void Client::SetBearerToken(std::string_view token) {
  bearer_ = std::string(base::trim_space(token));
}

CallResult<CallAnswer> Client::call(const base::ContextPtr& ctx, const CallSpec& spec) const {
  // Failures built here carry no APIError; that is how a caller tells a transport, decoding or
  // not-modified outcome from an error status answered by the service.
  auto fail = [](base::Error e) {
    return std::unexpected(CallFailure{std::move(e), std::nullopt});
  };
  const auto start = Clock::now();
  http::Request req;
  req.method = spec.method;
  // The path is split from its query so that log entries can use it alone; the URL gets the query
  // back on the next lines, from the "?" onward.
  std::string path = path_of(spec.path);
  req.url = base_ + path;
  if (auto q = spec.path.find('?'); q != std::string::npos) req.url += spec.path.substr(q);
  req.headers.emplace_back("Accept", "application/json");
  // An empty JSON object still counts as a body and is sent with its content type; only an unset
  // optional sends none.
  if (spec.body) {
    req.body = json::marshal(*spec.body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (!spec.user_id.empty()) req.headers.emplace_back(kUserIdHeader, spec.user_id);
  if (!spec.bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + spec.bearer);
  // Extra headers with a blank name or an empty value are skipped. The rest are appended and do
  // not replace a header set above.
  for (const auto& [name, value] : spec.headers) {
    if (!base::is_blank(name) && !value.empty()) req.headers.emplace_back(name, value);
  }
  req.timeout = kRequestTimeout;
  req.max_redirects = kMaxRedirects;
  // Marks the user id as a credential, so that a redirect to another origin does not carry it
  // along.
  req.credential_headers = {kUserIdHeader};
  // New() vetted only the first address, while redirect targets come from the answering server, so
  // the HTTPS rule is applied again to each target. Loopback hosts pass with any scheme.
  req.on_redirect = [](const http::Url& target, int) -> base::Result<void> {
    if (target.scheme == "https" || base::is_loopback_host(target.host)) return {};
    return base::error("redirect to " + target.origin() + ": " + kMustUseHttps);
  };
  // Cutting an oversized body instead of failing keeps the status and the start of a long error
  // answer. A JSON document cut off midway fails in the decoding below.
  req.max_body = kMaxAnswerBytes;
  req.truncate_body = true;
  req.ca_file = ca_file_;
  req.context = ctx;

  // Leaves the query out, so query values do not reach the log through this field.
  const std::string full_path = base_path_ + path;
  if (log_) {
    log_->debug("platform request started",
                {{"method", spec.method}, {"host", host_}, {"path", full_path}});
  }
  auto resp = http::perform(req);
  if (!resp) {
    if (log_) {
      log_->warn("platform request failed", {{"method", spec.method},
                                             {"host", host_},
                                             {"path", full_path},
                                             {"durationMs", millis_since(start)},
                                             {"error", resp.error()}});
    }
    return fail(resp.error());
  }
  // Copied before the status is looked at, because FetchRuntimeConfig needs the ETag of a 304 and
  // of error answers too. After a transport failure the caller's list stays untouched.
  if (spec.response_headers) *spec.response_headers = resp->headers;
  // A 304 has no new document to return, so it is reported as a failure with its own kind, which
  // callers can tell apart from real errors.
  if (resp->status == 304) return fail(base::Error(kNotModified, base::ErrorKind::kNotModified));
  if (log_) {
    log_->debug("platform request completed", {{"method", spec.method},
                                               {"host", host_},
                                               {"path", full_path},
                                               {"status", resp->status},
                                               {"durationMs", millis_since(start)}});
  }

  CallAnswer answer;
  answer.status = resp->status;
  answer.headers = resp->headers;
  if (resp->status >= 200 && resp->status <= 299) {
    // A 204 or blank body leaves answer.body unset, which the answer_* helpers read as an empty
    // list, an empty text or a default record.
    if (resp->status != 204 && !base::is_blank(resp->body)) {
      auto decoded = json::decode(resp->body, {.keep_number_text = spec.keep_number_text});
      if (!decoded) return fail(decode_error(decoded.error()));
      answer.body = std::move(decoded->value);
    }
    return answer;
  }

  // Every status outside 200 to 299 except 304 ends up here.
  APIError api;
  api.StatusCode = resp->status;
  api.Body = compact_body(resp->body);
  // Decodes the full body, not api.Body: the compacted copy may have been cut and would then no
  // longer parse.
  auto envelope = error_envelope(resp->body);
  // One non-empty part is enough. An envelope with neither is handled like a body that is not JSON
  // and gets the fixed code and message.
  if (envelope && (!envelope->first.empty() || !envelope->second.empty())) {
    api.Code = std::move(envelope->first);
    api.Message = std::move(envelope->second);
  } else {
    api.Code = "invalid_response";
    api.Message = "platform API returned a non-JSON error response";
  }
  // The text must be built before the next line moves api away.
  base::Error e(api.text());
  return std::unexpected(CallFailure{std::move(e), std::move(api)});
}

// ---- Endpoints ----

base::Result<std::vector<AgentCatalogEntry>> Client::ListAgentCatalog(
    const base::ContextPtr& ctx, std::string_view platform) const {
  CallSpec spec;
  spec.path = "/v1/agents/catalog";
  // A blank platform leaves the query out altogether instead of sending an empty value.
  std::string_view key = base::trim_space(platform);
  if (!key.empty()) spec.path += "?" + encode_query({{"platform", std::string(key)}});
  auto r = call(ctx, spec);
  if (!r) return base::error(r.error().error);
  auto entries = answer_list<AgentCatalogEntry>(r->body, "agents");
  if (!entries) return entries;
  // The check covers the whole list before anything is returned, so a failed check yields no
  // entries at all.
  if (auto ok = ValidateAgentCatalog(*entries, platform); !ok) {
    return base::error(base::wrap(ok.error(), "reject untrusted Agent catalog"));
  }
  return entries;
}

base::Result<std::vector<Offering>> Client::ListOfferings(const base::ContextPtr& ctx,
                                                          std::string_view agentId,
                                                          std::string_view operation,
                                                          std::string_view platform) const {
  CallSpec spec;
  // Escaping keeps the id within one path segment, so "a/b" becomes "a%2Fb". Unlike in
  // ListAgentCatalog, both query values are always sent, even when empty.
  spec.path =
      "/v1/agents/" + escape_path_segment(agentId) + "/offerings?" +
      encode_query({{"operation", std::string(operation)}, {"platform", std::string(platform)}});
  auto r = call(ctx, spec);
  if (!r) return base::error(r.error().error);
  return answer_list<Offering>(r->body, "offerings");
}

base::Result<RuntimeConfig> Client::FetchRuntimeConfig(const base::ContextPtr& ctx,
                                                       std::string_view agentId,
                                                       const RuntimeConfigQuery& q,
                                                       std::string_view etag,
                                                       std::string* answer_etag) const {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Empty values are left out of the query; encode_query sorts the rest, so the order of the calls
  // below does not matter.
  auto add = [&](const char* key, const std::string& value) {
    if (!value.empty()) pairs.emplace_back(key, value);
  };
  add("platform", q.platform);
  add("osVersion", q.osVersion);
  add("agentVersion", q.agentVersion);
  add("arch", q.arch);
  add("nodeVersion", q.versions.NodeVersion);
  add("npmVersion", q.versions.NPMVersion);
  if (q.target) {
    add("apiPlatformId", q.target->APIPlatformID);
    add("groupId", q.target->GroupID);
    add("modelId", q.target->ModelID);
  }
  CallSpec spec;
  spec.path = "/v1/agents/" + escape_path_segment(agentId) + "/runtime-config";
  if (!pairs.empty()) spec.path += "?" + encode_query(std::move(pairs));
  spec.bearer = bearer_;
  // The effective configuration reaches the preflight and the cache as published.
  spec.keep_number_text = true;
  if (!etag.empty()) spec.headers.emplace_back("If-None-Match", std::string(etag));
  std::vector<std::pair<std::string, std::string>> headers;
  // The spec only points to this list, which must outlive the call.
  spec.response_headers = &headers;
  auto r = call(ctx, spec);
  // Runs before the result is checked, so that a 304 also delivers its ETag. Clearing first means
  // that no old tag remains when the request failed or the answer had none.
  if (answer_etag) {
    answer_etag->clear();
    for (const auto& [k, v] : headers) {
      // HTTP header names are case-insensitive, so "etag" matches as well; the first match wins.
      if (base::equal_fold_ascii(k, "ETag")) {
        *answer_etag = v;
        break;
      }
    }
  }
  if (!r) return base::error(r.error().error);
  auto config = answer_record<RuntimeConfig>(r->body);
  if (!config) return config;
  // An empty 2xx answer decodes to a default record and is caught here, before a caller could take
  // it for a usable configuration.
  if (base::is_blank(config->agentId) || !config->effectiveConfig) {
    return base::error("platform API returned an incomplete runtime config");
  }
  return config;
}

base::Result<std::string> Client::RegisterDeviceResolved(
    const base::ContextPtr& ctx, std::string_view deviceId, std::string_view platform,
    std::string_view architecture, const std::vector<std::string>& fingerprintHashes) const {
  Value body = Value::object();
  body["deviceId"] = std::string(deviceId);
  body["platform"] = std::string(platform);
  body["architecture"] = std::string(architecture);
  // No hashes are sent as JSON null, not as an empty array.
  if (fingerprintHashes.empty()) {
    body["fingerprintHashes"] = nullptr;
  } else {
    body["fingerprintHashes"] = fingerprintHashes;
  }
  CallSpec spec;
  spec.method = "POST";
  spec.path = "/v1/devices/register";
  spec.bearer = bearer_;
  spec.body = std::move(body);
  auto r = call(ctx, spec);
  if (!r) return base::error(r.error().error);
  auto answered = answer_text(r->body, "deviceId");
  if (!answered) return answered;
  // id is a view into the answered text or the argument; both live until the return copies it. An
  // answer of " " with a sent id of " dev-1 " gives "dev-1".
  std::string_view id = base::trim_space(*answered);
  if (id.empty()) id = base::trim_space(deviceId);
  return std::string(id);
}

base::Result<Client::Grant> Client::CreateGrant(const base::ContextPtr& ctx,
                                                std::string_view userId, std::string_view deviceId,
                                                std::string_view offeringId,
                                                std::string_view idempotencyKey) const {
  Value body = Value::object();
  body["deviceId"] = std::string(deviceId);
  body["offeringId"] = std::string(offeringId);
  // The key is passed on as given; none is generated here, so reusing one across repeated attempts
  // is up to the caller.
  body["idempotencyKey"] = std::string(idempotencyKey);
  CallSpec spec;
  spec.method = "POST";
  spec.path = "/v1/install-grants";
  spec.bearer = bearer_;
  spec.user_id = std::string(userId);
  spec.body = std::move(body);
  auto r = call(ctx, spec);
  if (!r) return base::error(r.error().error);
  Grant g;
  auto id = answer_text(r->body, "grantId");
  if (!id) return base::error(id.error());
  auto expires = answer_text(r->body, "expiresAt");
  if (!expires) return base::error(expires.error());
  g.grantId = std::move(*id);
  g.expiresAt = std::move(*expires);
  // Only the id is required, since RedeemGrant builds its path from it; expiresAt may be empty.
  if (g.grantId.empty()) return base::error("platform API returned an empty grant");
  return g;
}

base::Result<Session> Client::RedeemGrant(const base::ContextPtr& ctx, std::string_view userId,
                                          std::string_view deviceId,
                                          std::string_view grantId) const {
  Value body = Value::object();
  body["deviceId"] = std::string(deviceId);
  CallSpec spec;
  spec.method = "POST";
  spec.path = "/v1/install-grants/" + escape_path_segment(grantId) + "/redeem";
  spec.bearer = bearer_;
  spec.user_id = std::string(userId);
  spec.body = std::move(body);
  auto r = call(ctx, spec);
  if (!r) return base::error(r.error().error);
  auto session = answer_record<Session>(r->body);
  if (!session) return session;
  // The session calls build on sessionId and credential, so a session without them is useless; the
  // worker URL and descriptor id are required just the same.
  if (session->sessionId.empty() || session->credential.empty() ||
      session->workerWebSocketUrl.empty() || session->descriptorId.empty()) {
    return base::error("platform API returned an incomplete install session");
  }
  return session;
}

CallResult<void> Client::Heartbeat(const base::ContextPtr& ctx, const Session& session) const {
  CallSpec spec;
  spec.method = "POST";
  spec.path = "/v1/install-sessions/" + escape_path_segment(session.sessionId) + "/heartbeat";
  spec.bearer = session.credential;
  spec.body = Value::object();
  auto r = call(ctx, spec);
  // Passes the whole failure on, APIError included, so that a caller can decide by status whether
  // to try again.
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

base::Result<void> Client::RecordAttemptReport(const base::ContextPtr& ctx, const Session& session,
                                               const AttemptReport& a) const {
  Value body = Value::object();
  body["workerEndpoint"] = a.workerEndpoint;
  body["installerSha256"] = a.installerSha256;
  body["exitCode"] = a.exitCode;
  body["errorClass"] = a.errorClass;
  body["errorStage"] = a.errorStage;
  body["errorMessage"] = a.errorMessage;
  body["traceId"] = a.traceId;
  body["diagnosticEvents"] =
      a.diagnosticEvents.empty() ? Value(nullptr) : encode_list(a.diagnosticEvents);
  // The time is taken from the client's clock while the report is built, not from the caller's
  // record; set_clock() changes it.
  body["finishedAt"] = base::format_rfc3339_utc(clock_->now());
  CallSpec spec;
  spec.method = "POST";
  spec.path = "/v1/install-sessions/" + escape_path_segment(session.sessionId) + "/attempts";
  spec.bearer = session.credential;
  spec.body = std::move(body);
  return done(call(ctx, spec));
}

base::Result<void> Client::Finish(const base::ContextPtr& ctx, std::string_view state,
                                  std::string_view resultCode, const Session& session) const {
  // The state becomes the last path segment without escaping, so this check is also what limits
  // the URL to three known endpoints.
  if (state != "complete" && state != "fail" && state != "revoke") {
    return base::error("unsupported session finish state " + base::go_quote(state));
  }
  Value body = Value::object();
  body["resultCode"] = std::string(resultCode);
  CallSpec spec;
  spec.method = "POST";
  spec.path =
      "/v1/install-sessions/" + escape_path_segment(session.sessionId) + "/" + std::string(state);
  spec.bearer = session.credential;
  spec.body = std::move(body);
  return done(call(ctx, spec));
}

base::Result<void> Client::RecordAgentState(const base::ContextPtr& ctx,
                                            const AgentStateReport& report) const {
  // Refused before any request is made, so this error says nothing about the service.
  if (base::is_blank(report.deviceId) || base::is_blank(report.agentId)) {
    return base::error("agent state requires deviceId and agentId");
  }
  CallSpec spec;
  spec.method = "POST";
  spec.path = "/v1/account/agents/state";
  spec.bearer = bearer_;
  spec.body = encode(report);
  return done(call(ctx, spec));
}

base::Result<void> Client::RecordClientDiagnostic(const base::ContextPtr& ctx,
                                                  std::string_view deviceId,
                                                  std::string_view agentId,
                                                  std::string_view sessionId,
                                                  const ClientDiagnostic& d) const {
  Value body = Value::object();
  body["deviceId"] = std::string(deviceId);
  body["agentId"] = std::string(agentId);
  body["sessionId"] = std::string(sessionId);
  body["operation"] = d.operation;
  body["errorClass"] = d.errorClass;
  body["errorStage"] = d.errorStage;
  body["errorMessage"] = d.errorMessage;
  body["detail"] = d.detail;
  body["traceId"] = d.traceId;
  CallSpec spec;
  spec.method = "POST";
  spec.path = "/v1/diagnostics/events";
  // Uses the client's token and names the session in the body, so a diagnostic can be sent without
  // holding a Session credential.
  spec.bearer = bearer_;
  spec.body = std::move(body);
  return done(call(ctx, spec));
}

base::Result<AIInstallResult> Client::StartAIAction(
    const base::ContextPtr& ctx, std::string_view deviceId, std::string_view agentId,
    std::string_view actionId, std::string_view operation, const Value& environment,
    const Value& failures) const {
  Value body = Value::object();
  body["deviceId"] = std::string(deviceId);
  body["agentId"] = std::string(agentId);
  body["actionId"] = std::string(actionId);
  body["operation"] = std::string(operation);
  // environment and failures are placed in the body as the caller's JSON, without any check of
  // their shape.
  body["environment"] = environment;
  body["failures"] = failures;
  CallSpec spec;
  spec.method = "POST";
  spec.path = "/v1/agent-actions/ai/start";
  spec.bearer = bearer_;
  spec.body = std::move(body);
  auto r = call(ctx, spec);
  if (!r) return base::error(r.error().error);
  auto plan = answer_record<AIInstallResult>(r->body);
  if (!plan) return plan;
  // runId is needed to address SubmitAIActionResult later, and a plan without a result gives the
  // caller nothing to act on.
  if (base::is_blank(plan->runId) || !plan->result) {
    return base::error("platform API returned an incomplete AI action plan");
  }
  return plan;
}

base::Result<AIInstallResult> Client::SubmitAIActionResult(const base::ContextPtr& ctx,
                                                           std::string_view runId,
                                                           std::int64_t turn, const Value& result,
                                                           const Value& execution) const {
  Value body = Value::object();
  body["turn"] = turn;
  body["result"] = result;
  body["execution"] = execution;
  CallSpec spec;
  spec.method = "POST";
  spec.path = "/v1/agent-actions/ai/" + escape_path_segment(runId) + "/result";
  spec.bearer = bearer_;
  spec.body = std::move(body);
  auto r = call(ctx, spec);
  if (!r) return base::error(r.error().error);
  auto answer = answer_record<AIInstallResult>(r->body);
  if (!answer) return answer;
  // The answer may leave the run id out; filling in the one sent lets the caller use the returned
  // record for its next turn. Unlike in StartAIAction, a missing result is not an error here.
  if (answer->runId.empty()) answer->runId = std::string(runId);
  return answer;
}

}  // namespace tavrin::platformclient
