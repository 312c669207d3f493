#pragma once
// The agent program's one client of the platform API service: JSON over
// HTTPS under "<base>/v1/", one operation per endpoint. The service's
// address is always given by the caller; no host is built in.
//
// Every request goes through internal/httpclient: TLS always verified,
// proxies from the environment (never for loopback), 30 s for the whole
// exchange on top of the caller's context, answers read up to 2 MiB (the
// rest is not read; the body counts as cut there). Redirects are followed
// up to 10 times, never to plain HTTP off loopback, and the bearer token
// and X-Tavrin-User-ID never go to another origin.
//
// Errors come in three shapes: an APIError (the service answered with a
// non-2xx status; its text is APIError::text()), a transport or context
// error (no answer; the context's kCancelled / kDeadline markers kept), or
// one of this module's own texts (invalid address, undecodable answer,
// incomplete answer). Nothing is retried here.
//
// Threads: configure (set_bearer_token, set_logger) before sharing; after
// that every operation may run from several threads at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/platformclient/records.h"

namespace tavrin::httpclient {
struct Response;
}

namespace tavrin::platformclient {

inline constexpr std::chrono::seconds kRequestTimeout{30};
inline constexpr std::size_t kMaxAnswerBytes = 2u << 20;
inline constexpr int kMaxRedirects = 10;
inline constexpr std::size_t kMaxCompactBody = 2000;

inline constexpr const char* kInvalidUrl = "platform API URL is invalid";
inline constexpr const char* kMustUseHttps = "platform API URL must use HTTPS";
inline constexpr const char* kNotModified = "runtime library not modified";

// A non-2xx answer of the service.
struct APIError {
  int StatusCode = 0;
  std::string Code;
  std::string Message;
  std::string Body;  // compacted

  // "platform API <code>: <message> (HTTP <status>)" or "platform API
  // returned HTTP <status>", then " (response: <body>)" when there is a body.
  std::string text() const;
};

// The body as error texts carry it: trimmed, cut to 2000 bytes plus "..."
// when longer, CR and LF replaced by blanks.
std::string compact_body(std::string_view body);

// A failed call: the error, and the service's answer when there was one.
struct CallFailure {
  base::Error error;
  std::optional<APIError> api;
};
template <class T = void>
using CallResult = std::expected<T, CallFailure>;

// What one request asks for (the request core's arguments).
struct CallSpec {
  std::string method = "GET";
  std::string path;     // below the base path, may carry "?query"
  std::string user_id;  // X-Tavrin-User-ID when not empty
  std::string bearer;   // Authorization when not empty
  std::optional<Value> body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra
  // Receives every header of the answer, a 304 included.
  std::vector<std::pair<std::string, std::string>>* response_headers = nullptr;
  // The answer's numbers stay as written (base/json.h), for records whose
  // raw documents are passed on.
  bool keep_number_text = false;
};
struct CallAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<Value> body;  // decoded JSON; absent for 204 or a blank body
};

class Client {
 public:
  // Builds a client for `base_address`. The text is trimmed; it must parse
  // with a host and carry no user information, query or fragment
  // (kInvalidUrl); its scheme must be https, or http to "localhost" (any
  // case) or a loopback IP literal (kMustUseHttps); trailing "/" of its
  // path are dropped.
  static base::Result<Client> New(std::string_view base_address);

  void SetBearerToken(std::string_view token);  // trimmed
  const std::string& bearer() const { return bearer_; }
  void set_logger(std::shared_ptr<const base::Logger> log) { log_ = std::move(log); }
  const base::Logger* logger() const { return log_.get(); }
  // The clock that stamps and ages cache files; the system clock by default.
  void set_clock(const base::Clock* clock) { clock_ = clock; }
  const base::Clock& clock() const { return *clock_; }
  // For tests: the CA file that verifies the service's certificate.
  void set_ca_file(std::string path) { ca_file_ = std::move(path); }

  // The base address as given, trimmed ("https://host/prefix/" keeps its
  // slash here); the cache layer names its files after it.
  const std::string& address() const { return address_; }
  // scheme://host[:port] followed by the base path without trailing "/".
  const std::string& base() const { return base_; }

  // The request core. Success is a 2xx answer. A 304 fails with kNotModified
  // (marked ErrorKind::kNotModified); any other status with an APIError.
  CallResult<CallAnswer> call(const base::ContextPtr& ctx, const CallSpec& spec) const;

  // ---- Endpoints ----

  // GET /v1/agents/catalog?platform=...; the answer is validated
  // (ValidateAgentCatalog), failing with "reject untrusted Agent catalog: ...".
  base::Result<std::vector<AgentCatalogEntry>> ListAgentCatalog(const base::ContextPtr& ctx,
                                                                std::string_view platform) const;
  base::Result<std::vector<Offering>> ListOfferings(const base::ContextPtr& ctx,
                                                    std::string_view agentId,
                                                    std::string_view operation,
                                                    std::string_view platform) const;

  // GET /v1/agents/{agentId}/runtime-config with the non-empty query values.
  // `etag` goes out as If-None-Match when not empty. A 304 fails with the
  // kNotModified marker; `answer_etag` receives the answer's ETag either way.
  struct RuntimeConfigQuery {
    std::string platform, osVersion, agentVersion, arch;
    RuntimeVersions versions;
    std::optional<RuntimeConfigTarget> target;
  };
  base::Result<RuntimeConfig> FetchRuntimeConfig(const base::ContextPtr& ctx,
                                                 std::string_view agentId,
                                                 const RuntimeConfigQuery& query,
                                                 std::string_view etag,
                                                 std::string* answer_etag) const;

  // The answered device id trimmed, or the sent one trimmed when blank.
  base::Result<std::string> RegisterDeviceResolved(
      const base::ContextPtr& ctx, std::string_view deviceId, std::string_view platform,
      std::string_view architecture, const std::vector<std::string>& fingerprintHashes) const;

  struct Grant {
    std::string grantId;
    std::string expiresAt;
  };
  base::Result<Grant> CreateGrant(const base::ContextPtr& ctx, std::string_view userId,
                                  std::string_view deviceId, std::string_view offeringId,
                                  std::string_view idempotencyKey) const;
  base::Result<Session> RedeemGrant(const base::ContextPtr& ctx, std::string_view userId,
                                    std::string_view deviceId, std::string_view grantId) const;
  // Callers that retry look at the failure's api->StatusCode.
  CallResult<void> Heartbeat(const base::ContextPtr& ctx, const Session& session) const;

  struct AttemptReport {
    std::string workerEndpoint, installerSha256;
    std::int64_t exitCode = 0;
    std::string errorClass, errorStage, errorMessage, traceId;
    std::vector<DiagnosticEvent> diagnosticEvents;
  };
  base::Result<void> RecordAttemptReport(const base::ContextPtr& ctx, const Session& session,
                                         const AttemptReport& attempt) const;
  // state: "complete", "fail" or "revoke"; anything else fails without a
  // request ("unsupported session finish state %q").
  base::Result<void> Finish(const base::ContextPtr& ctx, std::string_view state,
                            std::string_view resultCode, const Session& session) const;
  base::Result<void> RecordAgentState(const base::ContextPtr& ctx,
                                      const AgentStateReport& report) const;

  struct ClientDiagnostic {
    std::string operation, errorClass, errorStage, errorMessage, detail, traceId;
  };
  base::Result<void> RecordClientDiagnostic(const base::ContextPtr& ctx, std::string_view deviceId,
                                            std::string_view agentId, std::string_view sessionId,
                                            const ClientDiagnostic& diagnostic) const;
  base::Result<AIInstallResult> StartAIAction(const base::ContextPtr& ctx,
                                              std::string_view deviceId, std::string_view agentId,
                                              std::string_view actionId, std::string_view operation,
                                              const Value& environment,
                                              const Value& failures) const;
  base::Result<AIInstallResult> SubmitAIActionResult(const base::ContextPtr& ctx,
                                                     std::string_view runId, std::int64_t turn,
                                                     const Value& result,
                                                     const Value& execution) const;

 private:
  Client() = default;

  std::string address_;
  std::string base_;
  std::string base_path_;  // the base address's path without trailing "/"
  std::string host_;       // without port, for logs
  std::string bearer_;
  std::string ca_file_;
  std::shared_ptr<const base::Logger> log_;
  const base::Clock* clock_ = &base::system_clock();
};

// Go's url.PathEscape and url.QueryEscape.
std::string escape_path_segment(std::string_view s);
std::string escape_query(std::string_view s);
// "k=v&..." of the pairs, keys in ascending order, values escaped.
std::string encode_query(std::vector<std::pair<std::string, std::string>> pairs);

}  // namespace tavrin::platformclient
