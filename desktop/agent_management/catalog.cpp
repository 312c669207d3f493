/*
 * Fetches the Agent catalog from a helper child and turns an entry into the profile used to run
 * that Agent. server_catalog prepares the cache directory, runs the child and hands its output to
 * read_catalog_output; server_agent_profile then picks one entry, and profile_from_entry lays its
 * settings over the empty base. In the other direction, write_profile serializes a profile through
 * profile_to_json, which fixes the key order.
 */
#include "desktop/agent_management/catalog.h"

#include <filesystem>
#include <system_error>

#include "desktop/daemon_client/agent_program.h"
#include "desktop/desktop_base/child_process.h"
#include "internal/base/text.h"

namespace tavrin::agent_management {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::uint64_t kCatalogSeconds = 30;

ordered_json ordered(const json& v) { return base::strict::to_value(v); }

ordered_json ordered_list(const std::vector<json>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(ordered(item));
  return out;
}

// A runtime setting by key; a `runtimeSettings` that is no object has none.
const json* setting(const CatalogAgentKey& entry, const char* key) {
  if (!entry.runtimeSettings.is_object()) return nullptr;
  auto it = entry.runtimeSettings.find(key);
  // The pointer leads into `entry`, so it is good only while the entry lives and is not changed.
  return it == entry.runtimeSettings.end() ? nullptr : &*it;
}

// A value of another type counts as missing: a number under "iconKey" gives the empty string.
std::string setting_text(const CatalogAgentKey& entry, const char* key) {
  const json* v = setting(entry, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Unlike setting_text this lets any JSON type through, and null stands for a missing key.
json setting_value(const CatalogAgentKey& entry, const char* key) {
  const json* v = setting(entry, key);
  return v ? *v : json(nullptr);
}

}  // namespace

ordered_json profile_to_json(const CatalogAgentProfile& p) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // written document.
  ordered_json out = ordered_json::object();
  out["agentId"] = p.agentId;
  out["platform"] = p.platform;
  out["runnerKind"] = p.runnerKind;
  out["configAdapterId"] = p.configAdapterId;
  out["iconKey"] = p.iconKey;
  out["apiCheck"] = ordered(p.apiCheck);
  out["capabilities"] = ordered(p.capabilities);
  out["configAdapter"] = ordered(p.configAdapter);
  out["config"] = ordered(p.config);
  out["configFiles"] = ordered_list(p.configFiles);
  out["scripts"] = ordered_list(p.scripts);
  out["workflow"] = p.workflow ? ordered(*p.workflow) : ordered_json(nullptr);
  out["cachePath"] = p.cachePath ? ordered_json(*p.cachePath) : ordered_json(nullptr);
  return out;
}

std::string write_profile(const CatalogAgentProfile& profile) {
  return base::strict::write(profile_to_json(profile));
}

CatalogAgentProfile empty_runtime_profile_base(std::string_view agent_id) {
  CatalogAgentProfile p;
  p.agentId = std::string(agent_id);
  p.platform = std::string(kProfilePlatform);
  // A default json is null and would be written as null, so the empty object has to be set
  // explicitly.
  p.capabilities = json::object();
  return p;
}

base::Result<std::vector<CatalogAgentKey>> read_catalog_output(std::string_view out) {
  auto entries = base::strict::read<std::vector<CatalogAgentKey>>(out);
  // The reader's own error is dropped for the fixed text, so callers cannot tell which entry or
  // key was at fault.
  if (!entries) return base::error(std::string(kCatalogInvalid));
  if (entries->empty()) return base::error(std::string(kCatalogEmpty));
  return entries;
}

base::Result<std::vector<CatalogAgentKey>> server_catalog(const App& app,
                                                          const std::string& platform_api_url) {
  // Tested here as well as in agent_status_blocking, because server_agent_profile comes straight
  // to this function.
  if (base::is_blank(platform_api_url)) return base::error(std::string(kInstallServiceUnavailable));
  const auto& cache = app.dirs().cache;
  if (!cache) return base::error("无法确定 Tavrin 缓存目录：" + cache.error().message());
  const fs::path dir = *cache / "catalog";
  std::error_code ec;
  // A directory that already exists is no error for create_directories, so repeated calls pass.
  fs::create_directories(dir, ec);
  if (ec) return base::error("无法准备目录缓存：" + ec.message());
  auto program = daemon_client::helper_executable(app);
  if (!program) return std::unexpected(program.error());

  base::SpawnOptions command;
  command.argv = {*program,         "catalog", "--api",
                  platform_api_url, "--cache", base::to_valid_utf8_lossy(dir.string())};
  auto output = desktop_base::command_output_timeout(std::move(command), kCatalogSeconds);
  if (!output) return base::error(std::string(kCatalogUnreachable));
  if (!output->status.success()) return base::error(std::string(kCatalogFailed));
  return read_catalog_output(output->out);
}

CatalogAgentProfile profile_from_entry(std::string_view agent_id, const CatalogAgentKey& entry) {
  CatalogAgentProfile p = empty_runtime_profile_base(agent_id);
  p.configAdapterId = setting_text(entry, "configAdapterId");
  p.configAdapter = setting_value(entry, "configAdapter");
  p.apiCheck = setting_value(entry, "apiCheck");
  // Replaces the empty object of the base, so an entry without capabilities leaves null here.
  p.capabilities = entry.capabilities;
  p.iconKey = setting_text(entry, "iconKey");
  return p;
}

base::Result<std::pair<CatalogAgentKey, CatalogAgentProfile>> server_agent_profile(
    const App& app, const std::string& platform_api_url, const std::string& agent_id) {
  auto catalog = server_catalog(app, platform_api_url);
  if (!catalog) return std::unexpected(catalog.error());
  const std::string_view wanted = base::trim_space(agent_id);
  if (wanted.empty()) return base::error(std::string(kAgentIdBlank));
  for (const auto& entry : *catalog) {
    // Trimming both sides lets " a" match an entry "a"; among entries equal after trimming, the
    // earliest wins.
    if (base::trim_space(entry.agentId) == wanted) {
      return std::pair{entry, profile_from_entry(agent_id, entry)};
    }
  }
  return base::error(std::string(kAgentNotInCatalog));
}

}  // namespace tavrin::agent_management
