#include "internal/platformclient/runtime_cache.h"

#include <set>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/platformclient/cache_internal.h"

namespace tavrin::platformclient {

namespace json = base::json;

namespace {

Value target_object(const std::optional<RuntimeConfigTarget>& target) {
  RuntimeConfigTarget t = target.value_or(RuntimeConfigTarget{});
  Value v = Value::object();
  v["APIPlatformID"] = t.APIPlatformID;
  v["GroupID"] = t.GroupID;
  v["ModelID"] = t.ModelID;
  return v;
}

std::string without_weak_prefix(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return std::string(tag);
}

}  // namespace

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
  if (dir.empty()) return {};
  Value key = Value::object();
  key["API"] = trim_trailing_slashes(client.address());
  key["Agent"] = std::string(agentId);
  key["Platform"] = std::string(platform);
  key["Arch"] = NormalizeArch(arch);
  key["Target"] = target_object(target);
  return dir + "/runtime-config/" + hex_prefix(json::marshal(key), 16) + ".json";
}

std::string RuntimeConfigVariant(std::string_view osVersion, std::string_view agentVersion,
                                 std::string_view arch, const RuntimeVersions& versions,
                                 const std::optional<RuntimeConfigTarget>& target) {
  Value runtime = Value::object();
  runtime["NodeVersion"] = versions.NodeVersion;
  runtime["NPMVersion"] = versions.NPMVersion;
  Value v = Value::array();
  v.push_back(std::string(osVersion));
  v.push_back(std::string(agentVersion));
  v.push_back(std::string(arch));
  v.push_back(std::move(runtime));
  v.push_back(target_object(target));
  return json::marshal(v);
}

base::Result<void> ValidateRuntimeSnapshot(std::string_view agentId, std::string_view platform,
                                           const RuntimeConfig& config) {
  if (config.agentId != agentId || config.platform != platform || !config.effectiveConfig ||
      config.workflows.empty()) {
    return base::error(kSnapshotMismatch);
  }
  std::set<std::string, std::less<>> scripts;
  for (const auto& s : config.scripts) {
    if (s.scriptId.empty() || base::is_blank(s.content) || s.interpreter.empty()) {
      return base::error(kIncompleteScript);
    }
    scripts.insert(s.scriptId);
  }
  for (const auto& w : config.workflows) {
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
  if (!v->is_object() && !v->is_null()) {
    return base::error(
        json::unmarshal_error(json::kind_name(*v), "platformclient.runtimeConfigCacheEnvelope"));
  }
  RuntimeCacheEntry entry;
  std::int64_t schema = 0;
  if (v->is_object()) {
    auto s = json::get_int64(*v, "schemaVersion", "runtimeConfigCacheEnvelope.schemaVersion");
    if (!s) return base::error(s.error());
    schema = s->value_or(0);
    if (const Value* c = json::find_member(*v, "config")) {
      auto config = decode_RuntimeConfig(*c);
      if (!config) return base::error(config.error());
      entry.config = std::move(*config);
    }
    for (auto [key, out] : {std::pair{"etag", &entry.etag}, std::pair{"variant", &entry.variant}}) {
      auto t = json::get_string(*v, key, std::string("runtimeConfigCacheEnvelope.") + key);
      if (!t) return base::error(t.error());
      if (*t) *out = **t;
    }
  }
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
  if (auto ok = ValidateRuntimeSnapshot(c.agentId, c.platform, c); !ok) return ok;
  Value v = Value::object();
  v["schemaVersion"] = kRuntimeCacheSchema;
  v["config"] = encode(c);
  if (!entry.etag.empty()) v["etag"] = entry.etag;
  if (!entry.variant.empty()) v["variant"] = entry.variant;
  return write_private_file(path, json::marshal(v));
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
  auto cached = ReadRuntimeCacheEntry(path, req.agentId, req.platform);
  std::string offered;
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
  if (!fetched && fetched.error().is(base::ErrorKind::kNotModified) && !offered.empty() &&
      without_weak_prefix(answer_etag) == without_weak_prefix(offered)) {
    return std::move(cached->config);
  }
  if (fetched) {
    if (auto ok = ValidateRuntimeSnapshot(req.agentId, req.platform, *fetched); !ok) {
      fetched = base::error(ok.error());
    }
  }
  if (!fetched) {
    if (auto fallback = ReadRuntimeConfigCache(path, req.agentId, req.platform)) return fallback;
    return fetched;
  }
  RuntimeCacheEntry entry{*fetched, answer_etag, variant};
  if (auto written = WriteRuntimeConfigCache(path, entry); !written && client.logger()) {
    client.logger()->warn("could not persist Agent runtime cache",
                          {{"agentId", req.agentId}, {"error", written.error()}});
  }
  return fetched;
}

}  // namespace tavrin::platformclient
