// `tavrin-agent runtime-profile`: the execution plan of one operation from
// an Agent's published runtime configuration, fetched or taken from its
// cache file, with the path of that file (`cachePath`), which sessions and
// runtimes later hand to `profile --cache-file`.

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "cmd/tavrin-agent/platform_common.h"
#include "cmd/tavrin-agent/subcommands.h"
#include "internal/agentjob/runtime_plan.h"
#include "internal/base/errors.h"
#include "internal/base/flags.h"
#include "internal/base/text.h"
#include "internal/platform/wire_words.h"
#include "internal/platformclient/runtime_cache.h"
#include "internal/systemcompat/host_probe.h"

namespace tavrin::agent {

namespace pc = platformclient;

namespace {

// Expects names as CanonicalOperation returns them. Only these four can be answered with
// configured=false; any other operation goes on to plan building even with --optional.
bool optional_operation(std::string_view key) {
  return key == "stopApp" || key == "restartApp" || key == "stopSession" || key == "restartSession";
}

// An enabled workflow of exactly this operation that has steps.
bool runtime_workflow_configured(const pc::RuntimeConfig& config, std::string_view key) {
  // Without this check an empty key would match a workflow whose own operation is empty.
  if (key.empty()) return false;
  for (const auto& w : config.workflows) {
    if (w.enabled && w.operation == key && !w.steps.empty()) return true;
  }
  return false;
}

}  // namespace

// Settles whether to refresh, loads the configuration with at most one retry, then turns the
// requested operation into a plan and prints it. The steps depend on each other: the cache path
// needs the client and the request target, and the plan needs a supported configuration.
base::Result<void> run_runtime_profile(const Args& args) {
  base::FlagSet flags("runtime-profile");
  auto& api = flags.add_string("api", "", "platform API URL");
  auto& agent = flags.add_string("agent", "", "opaque Agent catalog ID");
  auto& platform =
      flags.add_string("platform", std::string(platform::kPlatformWord), "opaque platform key");
  auto& os_version = flags.add_string("os-version", "", "host OS version");
  auto& agent_version = flags.add_string("agent-version", "", "installed Agent version");
  auto& arch = flags.add_string("arch", std::string(platform::kGoarchWord), "host architecture");
  auto& operation = flags.add_string("operation", "launchApp", "published runtime operation name");
  auto& optional =
      flags.add_bool("optional", false,
                     "return configured=false when an optional lifecycle operation has no methods");
  auto& refresh =
      flags.add_bool("refresh", false, "fetch and cache the latest matching runtime config");
  auto& refresh_if_missing =
      flags.add_bool("refresh-if-missing", false,
                     "fetch the matching runtime config only when no local cache exists");
  auto& token = flags.add_string("token", "", "optional Tavrin access token");
  if (auto parsed = flags.parse_args(args); !parsed) return parsed;
  if (base::is_blank(api) || base::is_blank(agent)) {
    return failure(
        "usage: tavrin-agent runtime-profile --api <url> --agent <id> [--operation launch]");
  }

  // These 30 seconds are shared by the host inspection and both possible load attempts, so the
  // retry below gets only what is left.
  auto ctx = base::Context::with_timeout(base::Context::background(), std::chrono::seconds(30));
  auto made = platform_client(api);
  if (!made) return base::error(made.error());
  auto& client = *made;
  client.SetBearerToken(access_token(token));
  auto host = systemcompat::InspectRuntimeVersions(ctx);

  // The refresh field starts from the flag, but the steps below may still switch it on, which is
  // why the request is not const.
  pc::RuntimeConfigRequest request{agent,         platform, os_version,
                                   agent_version, arch,     {host.node.version, host.npm.version},
                                   refresh,       {}};
  // The same function names the file that GetRuntimeConfigCached reads and
  // writes, so the printed path is always that file.
  const std::string cache_path =
      pc::RuntimeConfigCachePath(client, agent, platform, arch, request.target);
  // Only the file's existence is tested, not its content. A missing file (ENOENT) turns refresh
  // on; another stat error, such as EACCES, ends the run instead of being taken for a missing
  // cache.
  if (refresh_if_missing) {
    struct stat st {};
    if (::stat(cache_path.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        return failure("inspect Agent runtime cache: {}",
                       base::errno_error("stat " + cache_path).message());
      }
      request.refresh = true;
    }
  }

  auto config = pc::GetRuntimeConfigCached(client, ctx, request);
  // A failed load without refresh, for instance from an unusable cache file, gets one more try
  // with refresh on. If refresh was already set, the first error is final.
  if (!config && !request.refresh) {
    request.refresh = true;
    config = pc::GetRuntimeConfigCached(client, ctx, request);
  }
  if (!config) return failure("load published runtime profile: {}", config.error().message());
  // An unsupported configuration is a successful load, so it is not retried; it stops here, before
  // any plan is built.
  if (!config->supported) return failure("Agent 不支持当前系统：{}", config->supportReason);

  if (optional) {
    // The canonical name serves only this check; the plan below is built from the operation as
    // given.
    std::string key = agentjob::CanonicalOperation(operation, agentjob::BareLifecycle::kApp);
    if (optional_operation(key) && !runtime_workflow_configured(*config, key)) {
      // This answer is a success with exit status 0 and has no cachePath, so a caller must look at
      // configured before it expects a plan.
      return print_json(base::json::Value{{"configured", false}}, "encode runtime profile status");
    }
  }

  auto plan = agentjob::RuntimePlanFromWorkflow(operation, *config);
  // The message is passed as an argument, so braces in it are not read as format fields.
  if (!plan) return failure("{}", plan.error().message());
  base::json::Value out = agentjob::encode(*plan);
  out["cachePath"] = cache_path;
  return print_json(out, "encode runtime profile");
}

}  // namespace tavrin::agent
