// `tavrin-agent runtime-cache-refresh`: refreshes the cached runtime
// configuration of each installed Agent, one after another, and prints how
// many were updated and how many failed. It always exits 0 once it ran.

#include <chrono>

#include "cmd/tavrin-agent/platform_common.h"
#include "cmd/tavrin-agent/subcommands.h"
#include "internal/base/flags.h"
#include "internal/base/text.h"
#include "internal/platform/wire_words.h"
#include "internal/platformclient/runtime_cache.h"
#include "internal/systemcompat/host_probe.h"
#include "internal/systemcompat/os_compat.h"

namespace tavrin::agent {

namespace json = base::json;
namespace pc = platformclient;

namespace {

constexpr std::string_view kEncodeSummary = "encode runtime cache refresh summary";

// --agent-versions: a JSON object of texts, in document order.
base::Result<std::vector<std::pair<std::string, std::string>>> decode_versions(
    std::string_view text) {
  // A failure anywhere in this function rejects the whole list, so no Agent is refreshed from a
  // partly readable map.
  auto v = json::decode_all(text);
  if (!v) return base::error(v.error());
  std::vector<std::pair<std::string, std::string>> out;
  // JSON null counts as an empty map, which the caller answers with zero counts.
  if (v->is_null()) return out;
  if (!v->is_object()) {
    return base::error(json::unmarshal_error(json::kind_name(*v), "map[string]string"));
  }
  for (const auto& [agent, version] : v->items()) {
    // A null version is accepted and becomes an empty text: {"a":"1.2","b":null} gives ("a","1.2")
    // and ("b",""), while {"a":1} is an error.
    if (!version.is_string() && !version.is_null()) {
      return base::error(json::unmarshal_error(json::kind_name(version), "string"));
    }
    out.emplace_back(agent, version.is_string() ? version.get<std::string>() : "");
  }
  return out;
}

// Both parameters are ints with failed first, so swapped arguments would compile and report the
// wrong counts.
json::Value summary(int failed, int updated) {
  json::Value v = json::Value::object();
  v["failed"] = failed;
  v["updated"] = updated;
  return v;
}

}  // namespace

base::Result<void> run_runtime_cache_refresh(const Args& args) {
  base::FlagSet flags("runtime-cache-refresh");
  auto& api = flags.add_string("api", "", "platform API URL");
  auto& platform =
      flags.add_string("platform", std::string(platform::kPlatformWord), "opaque platform key");
  auto& os_version = flags.add_string("os-version", "", "host OS version");
  auto& arch = flags.add_string("arch", std::string(platform::kGoarchWord), "host architecture");
  auto& agent_versions =
      flags.add_string("agent-versions", "{}", "JSON map of installed Agent versions");
  auto& token = flags.add_string("token", "", "optional Tavrin access token");
  if (auto parsed = flags.parse_args(args); !parsed) return parsed;
  if (base::is_blank(api)) return failure("usage: tavrin-agent runtime-cache-refresh --api <url>");
  // The map is decoded before the client is made, so a malformed one fails without any request,
  // and an empty one succeeds with both counts at 0.
  auto agents = decode_versions(agent_versions);
  if (!agents) return failure("decode Agent versions: {}", agents.error().message());
  if (agents->empty()) {
    return print_json(summary(0, 0), kEncodeSummary);
  }

  // One budget of 120 seconds covers the host inspection and all Agents together; a slow Agent
  // leaves less time for those after it.
  auto ctx = base::Context::with_timeout(base::Context::background(), std::chrono::seconds(120));
  auto made = platform_client(api);
  if (!made) return base::error(made.error());
  auto& client = *made;
  client.SetBearerToken(access_token(token));
  // A version given by flag wins over the detected one; if neither is known, the request carries
  // an empty text.
  std::string os(base::trim_space(os_version));
  if (os.empty()) os = systemcompat::CurrentOSVersion().value_or("");
  // Inspected once before the loop, since the Node and npm versions are the same for each Agent.
  auto host = systemcompat::InspectRuntimeVersions(ctx);

  int failed = 0, updated = 0;
  for (const auto& [agent, version] : *agents) {
    // The fields are filled by position, so their order must follow RuntimeConfigRequest; the true
    // is the refresh field.
    const pc::RuntimeConfigRequest request{
        agent, platform, os, version, arch, {host.node.version, host.npm.version}, true, {}};
    auto config = pc::GetRuntimeConfigCached(client, ctx, request);
    // A configuration that loads but is not supported counts as failed. With one Agent supported,
    // one unsupported and one in error, the result is updated 1, failed 2; no failure stops the
    // loop.
    if (config && config->supported) {
      ++updated;
    } else {
      ++failed;
    }
  }
  return print_json(summary(failed, updated), kEncodeSummary);
}

}  // namespace tavrin::agent
