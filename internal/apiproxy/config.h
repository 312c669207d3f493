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
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/json.h"

namespace tavrin::apiproxy {

// API protocol identifiers.
inline constexpr std::string_view kAnthropicMessages = "anthropic-messages";
inline constexpr std::string_view kOpenAIResponses = "openai-responses";
inline constexpr std::string_view kGeminiGenerateContent = "gemini-generate-content";
inline constexpr std::string_view kOpenAIChat = "openai-chat";

inline constexpr std::string_view kDefaultListenAddress = "127.0.0.1:60011";

struct ModelMapping {
  std::string kind;       // left out when empty
  std::string matchType;  // left out when empty
  std::string id;
  std::string source;
  std::string target;
  std::int64_t priority = 0;  // left out when 0
};

struct ProbeConfig {
  std::string method;
  std::string path;
  std::string bodyTemplate;
  std::vector<std::int64_t> successStatuses;
  std::int64_t timeoutMs = 0;
};

struct Provider {
  std::string id;
  std::string agentId;    // left out when empty
  std::string modelType;  // left out when empty
  std::string name;
  std::string protocol;
  std::string requestProtocol;  // left out when empty; carried only
  std::string baseUrl;
  std::string apiKey;
  std::string model;
  bool enabled = false;
  std::int64_t priority = 0;
  std::vector<std::string> models;             // left out when empty
  std::vector<std::string> modelPatterns;      // left out when empty
  std::vector<ModelMapping> mappings;          // left out when empty
  bool forceModel = false;                     // left out when false; carried only
  std::map<std::string, std::string> headers;  // left out when empty
  std::string authMode;                        // left out when empty
  std::string authName;                        // left out when empty
  std::map<std::string, std::string> query;    // left out when empty
  std::optional<ProbeConfig> probe;            // left out when absent
};

struct Config {
  bool requireAgentPath = false;  // left out when false
  std::string listenAddress;
  std::string authToken;
  std::vector<Provider> providers;
  std::int64_t requestTimeoutMs = 0;  // left out when 0
  std::int64_t probeIntervalMs = 0;   // left out when 0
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
// invalid base URL".
base::Result<void> validate(const Config& c);

// Host and port of "host:port" / "[v6]:port" (Go's net.SplitHostPort).
base::Result<std::pair<std::string, std::string>> split_host_port(std::string_view address);

// The time limit of one forwarded attempt: below 250 ms → 90 s; up to
// 600000 ms as given; above → 600 s.
std::chrono::milliseconds attempt_limit(std::int64_t request_timeout_ms);

// Providers that are enabled and have a key and a base URL (after trimming),
// by ascending priority, ties by id; stable.
std::vector<const Provider*> enabledProviders(const Config& c);

}  // namespace tavrin::apiproxy
