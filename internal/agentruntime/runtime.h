#pragma once
// Agent runtimes: an Agent's app run by the daemon as a headless process of
// its own, one per Agent, on a loopback port the daemon reserves. The
// program is always the daemon's own executable running `profile
// --operation launchApp`; its output goes to a capped log, its page address
// comes from the request or from a line of its output, and a watcher
// reports readiness. Records live under the key-value key agent_runtimes so
// that a later daemon of the same version can take the processes over.
//
// Thread rule: the table lives under the server's main mutex, which is
// never held while a process starts, a watcher probes or a stop waits.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/json_record.h"
#include "internal/taskdaemon/hooks.h"

namespace tavrin::agentruntime {

inline constexpr std::string_view kPortPlaceholder = "${TAVRIN_RUNTIME_PORT}";
inline constexpr std::string_view kRuntimesKey = "agent_runtimes";

// The request of runtime_start.
struct RuntimeSpec {
  std::string agentId;
  std::string workingDirectory;
  std::string program;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::vector<std::string> removeEnv;
  std::string runtimeCachePath;  // accepted, not read
  std::string url;
  std::string healthUrl;
  std::string urlPattern;
  std::int64_t waitSeconds = 0;
  std::string logPath;

  static constexpr std::string_view kGoName = "RuntimeSpec";
  static constexpr std::string_view kGoType = "taskdaemon.RuntimeSpec";
  static constexpr auto go_fields() {
    namespace json = base::json;
    using T = RuntimeSpec;
    return std::tuple{json::field("agentId", &T::agentId),
                      json::field("workingDirectory", &T::workingDirectory),
                      json::field("program", &T::program),
                      json::field("args", &T::args),
                      json::field("env", &T::env),
                      json::field("removeEnv", &T::removeEnv),
                      json::field("runtimeCachePath", &T::runtimeCachePath),
                      json::field("url", &T::url),
                      json::field("healthUrl", &T::healthUrl),
                      json::field("urlPattern", &T::urlPattern),
                      json::field("waitSeconds", &T::waitSeconds),
                      json::field("logPath", &T::logPath)};
  }
};

// The daemon's record of one runtime.
struct Runtime {
  std::string agentId;
  std::string status;
  std::int64_t pid = 0;
  std::int64_t port = 0;
  std::string instanceId;
  std::string url;
  std::string healthUrl;
  std::string workingDirectory;
  std::string startedAt;
  std::string stoppedAt;
  std::string logPath;

  static constexpr std::string_view kGoName = "Runtime";
  static constexpr std::string_view kGoType = "taskdaemon.Runtime";
  static constexpr auto go_fields() {
    namespace json = base::json;
    using T = Runtime;
    return std::tuple{json::field("agentId", &T::agentId),
                      json::field("status", &T::status),
                      json::omitempty("pid", &T::pid),
                      json::omitempty("port", &T::port),
                      json::omitempty("instanceId", &T::instanceId),
                      json::omitempty("url", &T::url),
                      json::omitempty("healthUrl", &T::healthUrl),
                      json::omitempty("workingDirectory", &T::workingDirectory),
                      json::omitempty("startedAt", &T::startedAt),
                      json::omitempty("stoppedAt", &T::stoppedAt),
                      json::omitempty("logPath", &T::logPath)};
  }
};

base::Result<RuntimeSpec> decode_runtime_spec(std::string_view raw);
std::string encode_runtime(const Runtime& r);
base::Result<Runtime> decode_runtime(std::string_view raw);

// Puts the port into url, healthUrl, args and env values, sets
// TAVRIN_RUNTIME_PORT and TAVRIN_RUNTIME_MODE, and checks both URLs.
base::Result<void> materialize_runtime_port(int port, RuntimeSpec& spec);

// "URL must be an HTTP(S) loopback address", "URL must use loopback", or
// with the port check "URL port does not match the daemon-assigned port".
// A captured address may carry a query.
base::Result<void> validate_loopback_url(std::string_view text, int port, bool allow_query);

// The inherited list filtered by removeEnv and env names (any case), then
// env in ascending name order.
std::vector<std::string> runtime_environment(const std::vector<std::string>& inherited,
                                             const std::map<std::string, std::string>& env,
                                             const std::vector<std::string>& remove_env);

// True when pid is alive and its command line carries `--runtime-instance`
// with the id, and, when it names tavrin-agent and the version is not
// blank, `--tavrin-version` with the version.
bool runtime_process_identity_matches(std::int64_t pid, std::string_view instance_id,
                                      std::string_view version);

// The daemon's own executable, canonical; errors become the cause of
// "locate daemon runtime: ...".
using ExecutableProvider = std::function<base::Result<std::string>()>;
base::Result<std::string> default_executable();

struct Options {
  ExecutableProvider executable;  // default_executable when empty
};

taskdaemon::RuntimeFactory runtime_factory(Options options = {});

}  // namespace tavrin::agentruntime
