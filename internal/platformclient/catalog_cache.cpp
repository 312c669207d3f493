/*
 * Stores an Agent catalog as a JSON envelope with a digest and falls back to it when the live
 * listing brings no entries. Writing validates the entries, fills an Envelope, hashes it and hands
 * the text to write_private_file. Reading runs the other way: decode, then check schema, digest,
 * platform, age and the entries themselves, stopping at the first failure. The digest is taken
 * from the re-encoded envelope rather than the file's bytes, so encode_envelope and
 * decode_envelope must keep agreeing on the fields.
 */
#include "internal/platformclient/catalog_cache.h"

#include <set>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/platform/dirs.h"
#include "internal/platformclient/cache_internal.h"

namespace tavrin::platformclient {

namespace json = base::json;

namespace {

struct Envelope {
  std::int64_t schemaVersion = 0;
  std::string fetchedAt;
  std::string platform;
  std::vector<AgentCatalogEntry> agents;
  std::string digest;
};

// The digest covers this output, so key order and the set of keys are part of the file format.
// Changing either makes files already on disk fail the digest check, unless kCatalogCacheSchema
// changes as well and turns them away earlier.
Value encode_envelope(const Envelope& e) {
  Value v = Value::object();
  v["schemaVersion"] = e.schemaVersion;
  v["fetchedAt"] = e.fetchedAt.empty() ? std::string("0001-01-01T00:00:00Z") : e.fetchedAt;
  v["platform"] = e.platform;
  v["agents"] = encode_list(e.agents);
  v["digest"] = e.digest;
  return v;
}

// SHA-256 over the envelope's own compact form with `digest` empty.
std::string envelope_digest(Envelope e) {
  // e is a copy, so the caller keeps its digest to compare with; clearing it here gives writer and
  // reader the same input.
  e.digest.clear();
  return base::sha256_hex(json::marshal(encode_envelope(e)));
}

base::Result<Envelope> decode_envelope(std::string_view text) {
  auto v = json::decode_all(text);
  if (!v) return base::error(v.error());
  if (!v->is_object() && !v->is_null()) {
    return base::error(
        json::unmarshal_error(json::kind_name(*v), "platformclient.catalogCacheEnvelope"));
  }
  Envelope e;
  // A JSON null leaves schemaVersion at 0, which ReadCatalogCache then refuses as unsupported.
  if (v->is_null()) return e;
  auto schema = json::get_int64(*v, "schemaVersion", "catalogCacheEnvelope.schemaVersion");
  if (!schema) return base::error(schema.error());
  e.schemaVersion = schema->value_or(0);
  for (auto [key, out] : {std::pair{"fetchedAt", &e.fetchedAt}, std::pair{"platform", &e.platform},
                          std::pair{"digest", &e.digest}}) {
    auto s = json::get_string(*v, key, std::string("catalogCacheEnvelope.") + key);
    if (!s) return base::error(s.error());
    if (*s) *out = **s;
  }
  if (const Value* agents = json::find_member(*v, "agents"); agents && !agents->is_null()) {
    if (!agents->is_array()) {
      return base::error(json::unmarshal_error(json::kind_name(*agents),
                                               "catalogCacheEnvelope.agents",
                                               "[]platformclient.AgentCatalogEntry"));
    }
    for (const auto& item : *agents) {
      auto entry = decode_AgentCatalogEntry(item);
      if (!entry) return base::error(entry.error());
      e.agents.push_back(std::move(*entry));
    }
  }
  return e;
}

std::string trim_lower(std::string_view s) { return base::unicode_lower(base::trim_space(s)); }

}  // namespace

std::string DefaultCatalogCachePath(std::string_view api_address, std::string_view platform) {
  auto dir = tavrin_cache_dir();
  if (dir.empty()) return {};
  // The newline keeps address and platform apart, so "ab" with "c" and "a" with "bc" get different
  // names. Blanks go before slashes, since a slash followed by a blank would not be at the end.
  std::string key = trim_trailing_slashes(base::trim_space(api_address)) + "\n" +
                    std::string(base::trim_space(platform));
  return dir + "/catalog/" + hex_prefix(key, 12) + ".json";
}

bool SupportsPlatform(const std::vector<std::string>& platforms, std::string_view platform) {
  std::string key = trim_lower(platform);
  for (const auto& p : platforms) {
    std::string member = trim_lower(p);
    if (member == "*" || member == key) return true;
    for (std::string_view family : {"windows", "macos"}) {
      std::string prefix = std::string(family) + "-";
      // For key "macos-arm64", member "macos" matches because its 11 characters exceed the 6 of
      // "macos-"; the key "macos-" is no longer than the prefix, so the family does not match it.
      if (member == family && key.starts_with(prefix) && key.size() > prefix.size()) return true;
    }
  }
  return false;
}

base::Result<void> ValidateAgentCatalog(const std::vector<AgentCatalogEntry>& entries,
                                        std::string_view platform) {
  std::string_view key = base::trim_space(platform);
  if (key.empty()) return base::error("catalog platform is required");
  std::set<std::string, std::less<>> seen;
  for (const auto& e : entries) {
    std::string id(base::trim_space(e.agentId));
    if (id.empty()) return base::error("catalog contains an empty Agent ID");
    if (!seen.insert(id).second) {
      return base::error("catalog contains duplicate Agent " + base::go_quote(id));
    }
    if (!e.supportedPlatforms.empty() && !SupportsPlatform(e.supportedPlatforms, platform)) {
      return base::error("Agent " + base::go_quote(id) + " does not support platform " +
                         base::go_quote(platform));
    }
  }
  return {};
}

base::Result<void> WriteCatalogCache(const std::string& path, std::string_view platform,
                                     const std::vector<AgentCatalogEntry>& entries,
                                     base::SysTime now) {
  if (base::is_blank(path)) return {};
  // Checking before anything is written leaves an earlier good file in place when the new entries
  // are refused.
  if (auto ok = ValidateAgentCatalog(entries, platform); !ok) return ok;
  Envelope e;
  e.schemaVersion = kCatalogCacheSchema;
  e.fetchedAt = base::format_rfc3339_utc(now);
  e.platform = std::string(platform);
  e.agents = entries;
  // Must come after the other fields are set, since it hashes them.
  e.digest = envelope_digest(e);
  return write_private_file(path, json::marshal(encode_envelope(e)));
}

base::Result<std::vector<AgentCatalogEntry>> ReadCatalogCache(const std::string& path,
                                                              std::string_view platform,
                                                              base::SysTime now) {
  if (base::is_blank(path)) return base::error("catalog cache path is empty");
  auto text = base::read_file(path, kMaxCacheFileBytes);
  if (!text) return base::error(text.error());
  auto e = decode_envelope(*text);
  if (!e) return base::error(base::wrap(e.error(), "decode catalog cache"));
  // Tested ahead of the digest so that a file of another layout is reported by its version and not
  // as damaged.
  if (e->schemaVersion != kCatalogCacheSchema) {
    return base::error("catalog cache schema is unsupported");
  }
  if (envelope_digest(*e) != e->digest) return base::error(kCatalogCacheIntegrity);
  // An empty list passes ValidateAgentCatalog but is refused here, under the same mismatch error.
  if (base::trim_space(e->platform) != base::trim_space(platform) || e->agents.empty()) {
    return base::error(kCatalogCacheMismatch);
  }
  auto fetched = base::parse_rfc3339(e->fetchedAt);
  // A stamp later than now counts as expired too. With a stamp of 10:00, the next day's 10:00
  // still passes and anything after it fails.
  if (!fetched || *fetched > now || now - *fetched > kCatalogCacheMaxAge) {
    return base::error(kCatalogCacheExpired);
  }
  if (auto ok = ValidateAgentCatalog(e->agents, platform); !ok) {
    return base::error(base::wrap(ok.error(), "catalog cache validation failed"));
  }
  return std::move(e->agents);
}

base::Result<std::vector<AgentCatalogEntry>> ListAgentCatalogCached(const Client& client,
                                                                    const base::ContextPtr& ctx,
                                                                    std::string_view platform,
                                                                    const std::string& cache_path) {
  auto live = client.ListAgentCatalog(ctx, platform);
  // An empty live answer does not reach the write, so it cannot replace a stored catalog.
  if (live && !live->empty()) {
    // The live answer stands whether or not it could be kept.
    (void)WriteCatalogCache(cache_path, platform, *live, client.clock().now());
    return live;
  }
  // The reason a cache file was unusable is dropped here and does not reach the caller.
  if (auto cached = ReadCatalogCache(cache_path, platform, client.clock().now())) return cached;
  if (!live) return live;
  return base::error(kEmptyCatalog);
}

}  // namespace tavrin::platformclient
