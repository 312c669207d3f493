/*
 * Turns the platform catalog and routing plans into the forms the rest of the module works with,
 * and merges the providers of several agents into one list. A catalog is decoded from JSON, its
 * groups become platform candidates, and the models of a plan's candidates are filtered and
 * hashed. Plans and candidates pass through a step that strips their secrets before they become
 * public JSON. For providers, an identity string decides which entries are the same, and a short
 * digest of it separates those that merely share an id. The functions keep no state between calls.
 */
#include "internal/taskrouting/routes.h"

#include <algorithm>
#include <set>

#include "internal/base/crypto.h"
#include "internal/base/json_record.h"
#include "internal/base/random.h"
#include "internal/base/text.h"

namespace tavrin::taskrouting {

namespace json = base::json;
using json::RecordReader;
using json::Value;
using routingplan::Candidate;
using routingplan::Plan;

Result<Catalog> catalog_from_json(const Value& v) {
  Catalog c;
  // Null counts as an empty catalog, not as an error; any other non-object is refused.
  if (v.is_null()) return c;
  // Not the table's text: this reader has always named no kind here.
  if (!v.is_object()) return base::error(json::unmarshal_error("", "routingCatalog"));
  RecordReader r(v, "routingCatalog");
  r.fields(c);
  if (auto res = r.result(); !res) return base::error(res.error());
  return c;
}

std::string trim_api_url(std::string_view api_url) {
  while (api_url.ends_with('/')) api_url.remove_suffix(1);
  return std::string(api_url);
}

// Trimming lets an address with and without a trailing slash share one entry, while the account id
// keeps accounts apart.
std::string catalog_key(std::string_view api_url, std::string_view account_id) {
  return "api-subscription-catalog-cache-v2:" + trim_api_url(api_url) + ":" +
         std::string(account_id);
}

// Holds no account id, so all accounts on one API address share the entry.
std::string model_types_key(std::string_view api_url) {
  return "routing-model-types:" + trim_api_url(api_url);
}

std::string routeID() {
  auto hex = base::random_hex(16);
  // The OS random source does not fail on a working system; an id that
  // cannot be drawn must not repeat either, so this ends the program.
  if (!hex) std::abort();
  return *hex;
}

// Lists each model once, in order of first appearance. routeModelHash depends on that order.
std::vector<std::string> usableModels(const Plan& plan) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& c : plan.candidates) {
    if (c.remoteStatus != "ready") continue;
    // Custom candidates count only in "direct" mode; in any other mode only platform candidates
    // supply models.
    if (c.source != "platform" && plan.connectionMode != "direct") continue;
    for (const auto& m : c.models) {
      if (seen.insert(m).second) out.push_back(m);
    }
  }
  return out;
}

// An unknown key does not fail: the caller gets a type that holds just the key, with the other
// fields at their defaults.
modelcatalog::Type categoryFor(const Catalog& catalog, std::string_view key) {
  for (const auto& t : catalog.modelTypes) {
    if (t.key == key) return t;
  }
  modelcatalog::Type none;
  none.key = std::string(key);
  return none;
}

Value publicCandidate(Candidate c) {
  // hasKey must be worked out before the key is cleared. The parameter is a copy, so the caller's
  // candidate keeps its secrets.
  c.hasKey = !c.apiKey.empty();
  c.apiKey.clear();
  c.secretRef.clear();
  return routingplan::to_json(c);
}

Value publicPlan(Plan plan) {
  for (auto& c : plan.candidates) {
    c.hasKey = !c.apiKey.empty();
    c.apiKey.clear();
    c.secretRef.clear();
  }
  // The script is withheld along with the secrets of each candidate.
  plan.script.clear();
  return routingplan::to_json(plan);
}

// Digests what decides model choice: usable models, mappings, connection mode and chosen models.
// Candidate names and keys do not enter, so changing a key leaves the hash alone, while reordering
// the models changes it.
std::string routeModelHash(const Plan& plan) {
  Value models = Value::array();
  for (auto& m : usableModels(plan)) models.push_back(std::move(m));
  Value mappings = nullptr;
  if (!plan.mappings.empty()) {
    mappings = Value::array();
    for (const auto& m : plan.mappings) mappings.push_back(modelcatalog::to_json(m));
  }
  Value tiers = nullptr;
  if (!plan.claudeTiers.empty()) {
    tiers = Value::object();
    for (const auto& [k, v] : plan.claudeTiers) tiers[k] = v;  // std::map: sorted
  }
  // The positions are part of the hash. Moving or adding an element changes the result for every
  // plan.
  Value all = Value::array(
      {models, mappings, plan.connectionMode, plan.directModelType, plan.mainModel, tiers});
  return base::sha256_hex(json::marshal(all));
}

// Makes one candidate for each group of the given type that has models. Groups are sorted in a
// copy by sortOrder, then id, so equal sort orders still give a fixed sequence.
std::vector<Candidate> catalogCandidates(std::string_view key, const Catalog& catalog) {
  std::vector<CatalogGroup> groups = catalog.groups;
  std::stable_sort(groups.begin(), groups.end(), [](const CatalogGroup& a, const CatalogGroup& b) {
    if (a.sortOrder != b.sortOrder) return a.sortOrder < b.sortOrder;
    return a.id < b.id;
  });
  std::vector<Candidate> out;
  for (const auto& g : groups) {
    if (g.groupType != key) continue;
    std::vector<std::string> models;
    std::set<std::string, std::less<>> seen;
    for (const auto& m : catalog.models) {
      if (m.modelType != key) continue;
      if (std::find(m.groupIds.begin(), m.groupIds.end(), g.id) == m.groupIds.end()) continue;
      if (seen.insert(m.id).second) models.push_back(m.id);
    }
    // A group that no model of this type refers to would offer nothing, so it yields no candidate.
    if (models.empty()) continue;
    Candidate c;
    // Built from platform and group ids alone, so the same group gets the same id each time the
    // catalog is read.
    c.id = "platform:" + catalog.platformId + ":" + g.id;
    c.source = "platform";
    c.remoteStatus = "ready";
    c.platformId = catalog.platformId;
    c.groupId = g.id;
    c.name = g.name;
    c.baseUrl = catalog.url;
    c.models = std::move(models);
    c.apiKey = g.key;
    c.hasKey = !g.key.empty();
    c.multiplier = g.multiplier;
    c.sortOrder = g.sortOrder;
    out.push_back(std::move(c));
  }
  return out;
}

// ---- providers ----

namespace {

std::string normalized_base_url(std::string_view raw) {
  std::string_view s = base::trim_space(raw);
  while (s.ends_with('/')) s.remove_suffix(1);
  // A query or fragment follows the path: drop the path's trailing slashes.
  const auto cut = s.find_first_of("?#");
  if (cut == std::string_view::npos) return std::string(s);
  std::string_view path = s.substr(0, cut);
  while (path.ends_with('/')) path.remove_suffix(1);
  return std::string(path) + std::string(s.substr(cut));
}

std::string folded(std::string_view s) { return base::ascii_lower(base::trim_space(s)); }

Value text_map_or_null(const std::map<std::string, std::string>& m) {
  if (m.empty()) return nullptr;
  Value v = Value::object();
  for (const auto& [k, val] : m) v[k] = val;
  return v;
}

void append_unique(std::vector<std::string>& kept, const std::vector<std::string>& more) {
  // The old entries come first, so they keep their places and only new values are added at the
  // end.
  std::vector<std::string> all = std::move(kept);
  all.insert(all.end(), more.begin(), more.end());
  std::set<std::string, std::less<>> seen;
  kept.clear();
  for (auto& s : all) {
    if (seen.insert(s).second) kept.push_back(std::move(s));
  }
}

}  // namespace

// Two providers are the same when this string is equal. Priority, models and modelPatterns are
// left out on purpose of merging: mergeProviders combines them. With authMode "request", protocol
// and model are blanked, so differences there do not count.
std::string providerIdentity(const apiproxy::Provider& p) {
  const bool request_auth = p.authMode == "request";
  Value v = Value::object();
  v["agentId"] = p.agentId;
  v["id"] = p.id;
  v["baseUrl"] = normalized_base_url(p.baseUrl);
  v["protocol"] = request_auth ? std::string() : folded(p.protocol);
  v["requestProtocol"] = request_auth ? std::string() : p.requestProtocol;
  v["apiKey"] = p.apiKey;
  v["model"] = request_auth ? std::string() : p.model;
  v["enabled"] = p.enabled;
  v["forceModel"] = p.forceModel;
  v["authMode"] = folded(p.authMode);
  v["authName"] = folded(p.authName);
  v["headers"] = text_map_or_null(p.headers);
  v["query"] = text_map_or_null(p.query);
  return json::marshal(v);
}

// Four bytes of the digest give eight hex digits, enough to tell apart entries that share an id.
std::string shortProviderIdentity(std::string_view identity) {
  const auto digest = base::sha256(identity);
  return base::hex_encode(std::span<const std::uint8_t>(digest.data(), 4));
}

std::vector<apiproxy::Provider> mergeProviders(
    const std::map<std::string, std::vector<apiproxy::Provider>>& by_agent) {
  std::vector<apiproxy::Provider> kept;
  std::vector<std::string> identities;
  for (const auto& [agent, providers] : by_agent) {  // std::map: ascending ids
    for (const auto& p : providers) {
      apiproxy::Provider copy = p;
      // The map key overrides the agentId in the entry. As the identity includes it, providers of
      // different agents are never merged.
      copy.agentId = agent;
      std::string identity = providerIdentity(copy);
      auto it = std::find(identities.begin(), identities.end(), identity);
      if (it == identities.end()) {
        identities.push_back(std::move(identity));
        kept.push_back(std::move(copy));
        continue;
      }
      // kept and identities grow together, so an index in one fits the other. The duplicate gives
      // the kept entry its lower priority number and its extra models.
      apiproxy::Provider& k = kept[static_cast<std::size_t>(it - identities.begin())];
      k.priority = std::min(k.priority, copy.priority);
      append_unique(k.models, copy.models);
      append_unique(k.modelPatterns, copy.modelPatterns);
    }
  }
  // Counted before any renaming, so every holder of a shared id gets a suffix, the first included.
  // This must come before the sort, which would break the match between kept and identities.
  std::map<std::string, int> count;
  for (const auto& p : kept) ++count[p.id];
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (count[kept[i].id] > 1) kept[i].id += "-" + shortProviderIdentity(identities[i]);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const apiproxy::Provider& a, const apiproxy::Provider& b) {
                     if (a.priority != b.priority) return a.priority < b.priority;
                     return a.id < b.id;
                   });
  return kept;
}

}  // namespace tavrin::taskrouting
