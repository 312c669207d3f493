#pragma once
// The install proxy's configuration: one JSON document naming the loopback
// listen address, the worker service's WebSocket URL and edge policy, the
// environment variables that hold the worker token and the local secret,
// and the proxy's time limits. The install job builds it in memory and
// calls ParseConfig; `tavrin-agent daemon --config` reads it from a file
// with LoadConfig and takes the credentials from the environment.
//
// Every failure is one English error text (the k... constants and the
// messages of installedge); callers add their own context. Pure functions,
// thread-safe.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/errors.h"
#include "internal/installedge/policy.h"

namespace tavrin::installproxy {

// The DNS domain under which the worker service has its host names.
inline constexpr std::string_view kWorkerDomain = "maldrix.com";
inline constexpr std::string_view kDefaultListenAddress = "127.0.0.1:17890";

struct WorkerConfig {
  // Present (even empty) replaces edgeAddresses when the edge selector is built.
  std::optional<installedge::Policy> edgePolicy;
  std::vector<std::string> edgeAddresses;
  std::string webSocketUrl;
  std::string tokenEnv;
};

// Validated here; the proxy checks the secret on every client request.
struct LocalAuthConfig {
  std::string username;
  std::string secretEnv;
};

struct ProxyTimeoutConfig {
  std::string heartbeat;
  std::string dial;
  std::string shutdown;
};

struct Config {
  std::string listenAddress;
  WorkerConfig worker;
  LocalAuthConfig localAuth;
  ProxyTimeoutConfig timeouts;
  nlohmann::json workspace;  // accepted and not used

  // Filled by ParseConfig from `timeouts`.
  std::chrono::nanoseconds heartbeat_interval{0};
  std::chrono::nanoseconds dial_timeout{0};
  std::chrono::nanoseconds shutdown_timeout{0};
};

// Decodes the first JSON value of `bytes` (unknown keys at any level, wrong
// types and non-JSON fail with "decode JSON: <cause>"), fills the defaults,
// normalises the edge lists and checks every member, in the order of the
// messages below. On error the record is not to be used.
base::Result<Config> ParseConfig(std::string_view bytes);

// Reads the whole file (the system's error as it is) and parses it.
base::Result<Config> LoadConfig(const std::string& path);

// The worker token (at least 32 bytes) and the local secret (at least 16)
// from the variables the configuration names, unchanged.
base::Result<std::pair<std::string, std::string>> SecretsFromEnvironment(const Config& config);

// "host:port" split Go's way: "[v6]:port" or "host:port" with one colon.
// nullopt when the text has no port separator or holds stray brackets or
// colons.
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view text);

inline constexpr const char* kListenNoPort = "listenAddress must contain a loopback IP and port";
inline constexpr const char* kListenNotLoopback = "listenAddress must use a literal loopback IP";
inline constexpr const char* kBadWorkerUrl =
    "worker.webSocketUrl must be a wss:// URL ending in /v1/temp_tunnel or /v1/tunnel without "
    "credentials, query, or fragment";
inline constexpr const char* kMissingEnvNames =
    "worker.tokenEnv and localAuth.secretEnv are required";
inline constexpr const char* kBadUsername = "localAuth.username contains an invalid character";
inline constexpr const char* kBadHeartbeat =
    "timeouts.heartbeat must be positive and less than 30s";
inline constexpr const char* kBadDial = "timeouts.dial must be a positive duration";
inline constexpr const char* kBadShutdown = "timeouts.shutdown must be a positive duration";

}  // namespace tavrin::installproxy
