#pragma once
// The router's configuration: the `Config` document that the daemon and the
// api-proxy subcommand hand over, its providers, and the checks `New` and
// `Reload` apply. Plain records and pure functions; a published Config is
// never changed again, so any number of threads may read one.

#include <chrono>
#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/json_record.h"
#include "internal/apiproxy/url_parts.h"

namespace tavrin::apiproxy {

// API protocol identifiers.
inline constexpr std::string_view kAnthropicMessages = "anthropic-messages";
inline constexpr std::string_view kOpenAIResponses = "openai-responses";
inline constexpr std::string_view kGeminiGenerateContent = "gemini-generate-content";
inline constexpr std::string_view kOpenAIChat = "openai-chat";

inline constexpr std::string_view kDefaultListenAddress = "127.0.0.1:60011";

struct ModelMapping {
  std::string kind;
  std::string matchType;
  std::string id;
  std::string source;
  std::string target;
  std::int64_t priority = 0;

  static constexpr std::string_view kGoName = "ModelMapping";
  static constexpr std::string_view kGoType = "apiproxy.ModelMapping";
  static constexpr auto go_fields() {
    namespace json = base::json;
    using T = ModelMapping;
    return std::tuple{json::omitempty("kind", &T::kind),
                      json::omitempty("matchType", &T::matchType),
                      json::field("id", &T::id),
                      json::field("source", &T::source),
                      json::field("target", &T::target),
                      json::omitempty("priority", &T::priority)};
  }
};

struct ProbeConfig {
  std::string method;
  std::string path;
  std::string bodyTemplate;
  std::vector<std::int64_t> successStatuses;
  std::int64_t timeoutMs = 0;

  static constexpr std::string_view kGoName = "ProbeConfig";
  static constexpr std::string_view kGoType = "apiproxy.ProbeConfig";
  static constexpr auto go_fields() {
    namespace json = base::json;
    using T = ProbeConfig;
    return std::tuple{json::omitempty("method", &T::method),
                      json::omitempty("path", &T::path),
                      json::omitempty("bodyTemplate", &T::bodyTemplate),
                      json::omitempty("successStatuses", &T::successStatuses).go_type("int"),
                      json::omitempty("timeoutMs", &T::timeoutMs)};
  }
};

struct Provider {
  std::string id;
  std::string agentId;
  std::string modelType;
  std::string name;
  std::string protocol;
  std::string requestProtocol;  // carried only
  std::string baseUrl;
  std::string apiKey;
  std::string model;
  bool enabled = false;
  std::int64_t priority = 0;
  std::vector<std::string> models;
  std::vector<std::string> modelPatterns;
  std::vector<ModelMapping> mappings;
  bool forceModel = false;  // carried only
  std::map<std::string, std::string> headers;
  std::string authMode;
  std::string authName;
  std::map<std::string, std::string> query;
  std::optional<ProbeConfig> probe;

  static constexpr std::string_view kGoName = "Provider";
  static constexpr std::string_view kGoType = "apiproxy.Provider";
  static constexpr auto go_fields() {
    namespace json = base::json;
    using T = Provider;
    return std::tuple{json::field("id", &T::id),
                      json::omitempty("agentId", &T::agentId),
                      json::omitempty("modelType", &T::modelType),
                      json::field("name", &T::name),
                      json::field("protocol", &T::protocol),
                      json::omitempty("requestProtocol", &T::requestProtocol),
                      json::field("baseUrl", &T::baseUrl),
                      json::field("apiKey", &T::apiKey),
                      json::field("model", &T::model),
                      json::field("enabled", &T::enabled),
                      json::field("priority", &T::priority),
                      json::omitempty("models", &T::models),
                      json::omitempty("modelPatterns", &T::modelPatterns),
                      json::omitempty("mappings", &T::mappings),
                      json::omitempty("forceModel", &T::forceModel),
                      json::omitempty("headers", &T::headers),
                      json::omitempty("authMode", &T::authMode),
                      json::omitempty("authName", &T::authName),
                      json::omitempty("query", &T::query),
                      json::omitempty("probe", &T::probe)};
  }
};

struct Config {
  bool requireAgentPath = false;
  std::string listenAddress;
  std::string authToken;
  std::vector<Provider> providers;
  std::int64_t requestTimeoutMs = 0;
  std::int64_t probeIntervalMs = 0;

  static constexpr std::string_view kGoName = "Config";
  static constexpr std::string_view kGoType = "apiproxy.Config";
  static constexpr auto go_fields() {
    namespace json = base::json;
    using T = Config;
    return std::tuple{json::omitempty("requireAgentPath", &T::requireAgentPath),
                      json::field("listenAddress", &T::listenAddress),
                      json::field("authToken", &T::authToken),
                      json::field("providers", &T::providers),
                      json::omitempty("requestTimeoutMs", &T::requestTimeoutMs),
                      json::omitempty("probeIntervalMs", &T::probeIntervalMs)};
  }
};

// The first JSON value of `text` (at most 4 MiB of it are looked at; a value
// cut off there fails as "unexpected EOF"). Unknown keys are ignored, keys
// match in any letter case. Errors are the JSON reader's texts.
base::Result<Config> ConfigFromJSON(std::string_view text);

base::json::Value to_json(const Config& c);
base::json::Value to_json(const Provider& p);

// The checks of New and Reload, on a config whose listen address is filled
// in: "invalid listen address: %w", "local API proxy must bind to loopback",
// "Agent %q cannot have multiple applied categories", "catalog providers
// require exact model IDs", "duplicate provider id %q", "provider %q has an
// invalid base URL", "provider %q points at the local API router itself".
base::Result<void> validate(const Config& c);

// Whether a base URL leads to the socket of a router listening at
// `listen_address` ("host:port"): the same port (the scheme's when none is
// written) and a host whose address, in any of the resolver's literal
// forms or as "localhost", reaches the listening one (the same address, or
// 0.0.0.0 for 127.0.0.1). Other names are not resolved here. A listener on
// port 0 matches nothing.
bool points_at_listener(std::string_view base_url, std::string_view listen_address);
// The port of a parsed URL, the scheme's default when none is written.
std::string url_port(const UrlParts& u);

// Host and port of "host:port" / "[v6]:port" (Go's net.SplitHostPort).
base::Result<std::pair<std::string, std::string>> split_host_port(std::string_view address);

// The time limit of one forwarded attempt: below 250 ms → 90 s; up to
// 600000 ms as given; above → 600 s.
std::chrono::milliseconds attempt_limit(std::int64_t request_timeout_ms);

// Providers that are enabled and have a key and a base URL (after trimming),
// by ascending priority, ties by id; stable.
std::vector<const Provider*> enabledProviders(const Config& c);

}  // namespace tavrin::apiproxy
