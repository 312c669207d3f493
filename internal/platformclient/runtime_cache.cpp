/*
 * Keeps runtime configs on disk, one JSON file per combination of API address, agent, platform,
 * architecture and target, and decides when a stored copy may stand in for a server answer.
 * GetRuntimeConfigCached ties the parts together: without refresh it reads just the file, with
 * refresh it asks the server and offers the stored etag if the request variant still matches. The
 * same snapshot check guards reads, writes and fetched answers. When a fetch fails, the stored
 * copy is tried before the error is returned.
 */
#include "internal/platformclient/runtime_cache.h"

#include <set>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/platformclient/cache_internal.h"

namespace tavrin::platformclient {

namespace json = base::json;

namespace {

// The cache file.
struct RuntimeEnvelope {
  std::int64_t schemaVersion = 0;
  RuntimeConfig config;
  std::string etag;
  // The request inputs the config was fetched with, as RuntimeConfigVariant writes them. The etag
  // is offered again only for an equal variant.
  std::string variant;
  static constexpr std::string_view kGoName = "runtimeConfigCacheEnvelope";
  static constexpr std::string_view kGoType = "platformclient.runtimeConfigCacheEnvelope";
  static constexpr auto go_fields() {
    using T = RuntimeEnvelope;
    return std::tuple{json::field("schemaVersion", &T::schemaVersion),
                      json::field("config", &T::config), json::omitempty("etag", &T::etag),
                      json::omitempty("variant", &T::variant)};
  }
};

// What a cache file is named after (hashed).
struct CacheKey {
  std::string API, Agent, Platform, Arch;
  RuntimeConfigTarget Target;
  static constexpr std::string_view kGoName = "runtimeConfigCacheKey";
  static constexpr std::string_view kGoType = "platformclient.runtimeConfigCacheKey";
  // These names go into the hashed text. Renaming one gives different file names, and configs
  // cached earlier are no longer found.
  static constexpr auto go_fields() {
    using T = CacheKey;
    return std::tuple{json::field("API", &T::API), json::field("Agent", &T::Agent),
                      json::field("Platform", &T::Platform), json::field("Arch", &T::Arch),
                      json::field("Target", &T::Target)};
  }
};

// Lets a weak and a strong form of the same tag compare equal, so W/"a" matches "a".
std::string without_weak_prefix(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return std::string(tag);
}

}  // namespace

// Maps common spellings to one name so that they share a cache file: " AMD64 " becomes x86_64.
// Unknown names are kept, trimmed and in lower case.
std::string NormalizeArch(std::string_view arch) {
  std::string a = base::ascii_lower(base::trim_space(arch));
  if (a == "x64" || a == "amd64" || a == "x86_64") return "x86_64";
  if (a == "arm64" || a == "aarch64") return "arm64";
  return a;
}

std::string RuntimeConfigCachePath(const Client& client, std::string_view agentId,
                                   std::string_view platform, std::string_view arch,
                                   const std::optional<RuntimeConfigTarget>& target) {
  std::string dir = tavrin_cache_dir();
  // An empty path means there is no cache directory. The read and write functions answer it with
  // an error.
  if (dir.empty()) return {};
  const CacheKey key{trim_trailing_slashes(client.address()), std::string(agentId),
                     std::string(platform), NormalizeArch(arch),
                     target.value_or(RuntimeConfigTarget{})};
  return dir + "/runtime-config/" + hex_prefix(json::marshal(json::to_value(key)), 16) + ".json";
}

// Covers inputs that do not choose the file, such as osVersion and agentVersion. The JSON array
// keeps the parts apart, so "1","23" and "12","3" give different texts. The architecture goes in
// as given, not normalized.
std::string RuntimeConfigVariant(std::string_view osVersion, std::string_view agentVersion,
                                 std::string_view arch, const RuntimeVersions& versions,
                                 const std::optional<RuntimeConfigTarget>& target) {
  Value v = Value::array();
  v.push_back(std::string(osVersion));
  v.push_back(std::string(agentVersion));
  v.push_back(std::string(arch));
  v.push_back(json::to_value(versions));
  v.push_back(json::to_value(target.value_or(RuntimeConfigTarget{})));
  return json::marshal(v);
}

base::Result<void> ValidateRuntimeSnapshot(std::string_view agentId, std::string_view platform,
                                           const RuntimeConfig& config) {
  if (config.agentId != agentId || config.platform != platform || !config.effectiveConfig ||
      config.workflows.empty()) {
    return base::error(kSnapshotMismatch);
  }
  // Script ids are shared by the whole config, so they are collected before any workflow is looked
  // at.
  std::set<std::string, std::less<>> scripts;
  for (const auto& s : config.scripts) {
    if (s.scriptId.empty() || base::is_blank(s.content) || s.interpreter.empty()) {
      return base::error(kIncompleteScript);
    }
    scripts.insert(s.scriptId);
  }
  for (const auto& w : config.workflows) {
    // Created anew for each workflow: a step may refer only to actions of its own workflow.
    std::set<std::string, std::less<>> actions;
    for (const auto& a : w.actions) {
      actions.insert(a.actionId);
      for (const auto& m : a.methods) {
        if (!scripts.contains(m.scriptId)) return base::error(kMissingScript);
      }
    }
    for (const auto& step : w.steps) {
      if (!actions.contains(step.actionId)) return base::error(kMissingAction);
    }
  }
  return {};
}

base::Result<RuntimeCacheEntry> ReadRuntimeCacheEntry(const std::string& path,
                                                      std::string_view agentId,
                                                      std::string_view platform) {
  if (path.empty()) return base::error("runtime config cache path is empty");
  auto text = base::read_file(path, kMaxCacheFileBytes);
  if (!text) return base::error(text.error());
  auto v = json::decode_all(*text, {.keep_number_text = true});
  if (!v) return base::error(v.error());
  auto file = json::read_record<RuntimeEnvelope>(*v);
  if (!file) return base::error(file.error());
  const std::int64_t schema = file->schemaVersion;
  RuntimeCacheEntry entry{std::move(file->config), std::move(file->etag), std::move(file->variant)};
  // Only the exact schema number is accepted, so raising the constant makes files written earlier
  // count as unreadable.
  if (schema != kRuntimeCacheSchema)
    return base::error("runtime config cache schema is unsupported");
  if (auto ok = ValidateRuntimeSnapshot(agentId, platform, entry.config); !ok) {
    return base::error(ok.error());
  }
  return entry;
}

base::Result<RuntimeConfig> ReadRuntimeConfigCache(const std::string& path,
                                                   std::string_view agentId,
                                                   std::string_view platform) {
  auto entry = ReadRuntimeCacheEntry(path, agentId, platform);
  if (!entry) return base::error(entry.error());
  return std::move(entry->config);
}

base::Result<void> WriteRuntimeConfigCache(const std::string& path,
                                           const RuntimeCacheEntry& entry) {
  const RuntimeConfig& c = entry.config;
  if (path.empty() || c.agentId.empty() || c.platform.empty() || !c.effectiveConfig) {
    return base::error("runtime config cache input is incomplete");
  }
  // The check applied on reading also runs here, so a config that would be refused later does not
  // replace a good file.
  if (auto ok = ValidateRuntimeSnapshot(c.agentId, c.platform, c); !ok) return ok;
  const RuntimeEnvelope file{kRuntimeCacheSchema, c, entry.etag, entry.variant};
  return write_private_file(path, json::marshal(json::to_value(file)));
}

base::Result<RuntimeConfig> GetRuntimeConfigCached(const Client& client,
                                                   const base::ContextPtr& ctx,
                                                   const RuntimeConfigRequest& req) {
  const std::string path =
      RuntimeConfigCachePath(client, req.agentId, req.platform, req.arch, req.target);
  if (!req.refresh) {
    auto cached = ReadRuntimeConfigCache(path, req.agentId, req.platform);
    if (!cached) return base::error(base::wrap(cached.error(), "load cached Agent runtime config"));
    return cached;
  }

  const std::string variant =
      RuntimeConfigVariant(req.osVersion, req.agentVersion, req.arch, req.versions, req.target);
  // A failed read is no error at this point. It just leaves nothing to offer, and the full config
  // is requested.
  auto cached = ReadRuntimeCacheEntry(path, req.agentId, req.platform);
  std::string offered;
  // A nonempty offered tag implies that cached holds an entry, which the not-modified branch below
  // relies on.
  if (cached && cached->variant == variant) offered = cached->etag;

  Client::RuntimeConfigQuery query;
  query.platform = req.platform;
  query.osVersion = req.osVersion;
  query.agentVersion = req.agentVersion;
  query.arch = req.arch;
  query.versions = req.versions;
  query.target = req.target;
  std::string answer_etag;
  auto fetched = client.FetchRuntimeConfig(ctx, req.agentId, query, offered, &answer_etag);
  // Not-modified counts only if a tag was offered and the answer names the same one. Otherwise it
  // is handled as a failed fetch.
  if (!fetched && fetched.error().is(base::ErrorKind::kNotModified) && !offered.empty() &&
      without_weak_prefix(answer_etag) == without_weak_prefix(offered)) {
    return std::move(cached->config);
  }
  if (fetched) {
    // An answer that does not hold together becomes an error, so it takes the fallback path and is
    // never stored.
    if (auto ok = ValidateRuntimeSnapshot(req.agentId, req.platform, *fetched); !ok) {
      fetched = base::error(ok.error());
    }
  }
  if (!fetched) {
    // The variant is not compared here, so the copy may come from a request with another
    // osVersion. If the file is unusable too, the caller gets the fetch error, not the read error.
    if (auto fallback = ReadRuntimeConfigCache(path, req.agentId, req.platform)) return fallback;
    return fetched;
  }
  RuntimeCacheEntry entry{*fetched, answer_etag, variant};
  // A failed write is only logged, since the caller already has a valid config.
  if (auto written = WriteRuntimeConfigCache(path, entry); !written && client.logger()) {
    client.logger()->warn("could not persist Agent runtime cache",
                          {{"agentId", req.agentId}, {"error", written.error()}});
  }
  return fetched;
}

}  // namespace tavrin::platformclient
