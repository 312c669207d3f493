// The account's API subscription catalog: fetched from the platform every
// 300 s and on request, checked, stored as a snapshot, and applied to the
// stored plans and the shared router; keys of the groups that active plans
// need are asked for on the way.

#include <algorithm>
#include <condition_variable>
#include <set>
#include <thread>

#include "internal/apiproxy/url_parts.h"
#include "internal/base/json_record.h"
#include "internal/base/netaddr.h"
#include "internal/base/text.h"
#include "internal/httpclient/client.h"
#include "internal/taskrouting/routing.h"

namespace tavrin::taskrouting {

namespace json = base::json;
using json::Value;

namespace {

// Pause between the end of one pass of run_catalog_refresh and the start of the next.
constexpr auto kLoopPeriod = std::chrono::seconds(300);
// One budget for a whole refresh: both catalog fetches and the key requests between them share it.
constexpr auto kCatalogDeadline = std::chrono::seconds(30);
constexpr std::size_t kCatalogBody = 32u << 20;

// Published legacy category keys and their canonical form.
std::string canonical_key(const std::string& key) {
  // None of the results is itself a legacy key, so applying this twice gives the same answer as
  // once.
  if (key == "glm") return "zhipu";
  if (key == "gpt") return "openai";
  if (key == "claude") return "anthropic";
  return key;
}

// Needs a host and refuses user information in the URL. https passes; plain http passes when the
// flag is off or the host is loopback. The platform API address is checked with the flag on, and
// requests to it carry the access token; the URL inside the catalog is checked with it off.
bool valid_web_url(std::string_view text, bool need_https_unless_loopback) {
  auto u = apiproxy::parse_url_parts(text);
  if (!u || u->hostname().empty() || u->has_user) return false;
  if (u->scheme == "https") return true;
  if (u->scheme != "http") return false;
  return !need_https_unless_loopback || base::is_loopback_host_unmapped(u->hostname());
}

}  // namespace

void canonicalizeRoutingCatalog(Catalog& c) {
  for (auto& t : c.modelTypes) {
    // Must come before the key is rewritten, since the test looks for the legacy key.
    if (t.key == "gpt") t.displayName = "OpenAI";
    t.key = canonical_key(t.key);
  }
  // Groups and models refer to categories by key, so they are renamed together with the
  // categories; otherwise validation would find no match.
  for (auto& g : c.groups) g.groupType = canonical_key(g.groupType);
  for (auto& m : c.models) m.modelType = canonical_key(m.modelType);
}

// Checks the lists against each other in order: categories, then groups, then models, then whether
// each group is used. The raw document is needed as well because it shows whether a list was
// present as an array. Three empty arrays pass; a missing one fails.
Result<void> validateRoutingCatalog(Catalog& c, const Value& doc) {
  auto listed = [&](std::string_view key) {
    const Value* m = json::find_member(doc, key);
    return m != nullptr && m->is_array();
  };
  if (c.platformId.empty() || c.url.empty() || !listed("groups") || !listed("models") ||
      !listed("modelTypes")) {
    return base::error("catalog response is incomplete; cache retained");
  }
  if (!valid_web_url(c.url, false)) return base::error("invalid catalog platform URL");
  std::set<std::string, std::less<>> keys, enabled;
  for (auto& t : c.modelTypes) {
    // Also catches a catalog that names one category by both its legacy and canonical key, once
    // canonicalizing has made the two equal.
    if (!keys.insert(t.key).second) return base::error("duplicate model category");
    if (auto ok = modelcatalog::Validate(t); !ok) return base::error(ok.error());
    if (t.enabled) enabled.insert(t.key);
  }
  std::map<std::string, std::string, std::less<>> group_type;
  for (const auto& g : c.groups) {
    if (g.id.empty() || group_type.contains(g.id)) return base::error("invalid catalog group");
    if (!enabled.contains(g.groupType)) {
      return base::error("catalog group has an unavailable category");
    }
    group_type[g.id] = g.groupType;
  }
  std::set<std::string, std::less<>> pairs, used_groups;
  for (const auto& m : c.models) {
    // A model counts as offered when an enabled category of its type lists the same id as enabled.
    bool offered = false;
    for (const auto& t : c.modelTypes) {
      if (t.key != m.modelType || !t.enabled) continue;
      for (const auto& tm : t.models) offered = offered || (tm.enabled && tm.id == m.id);
    }
    // The insert does the duplicate check. The category is part of the pair, so the same id may
    // appear under two categories but not twice under one.
    if (!pairs.insert(m.modelType + ":" + m.id).second || !offered || m.groupIds.empty()) {
      return base::error("catalog contains an invalid effective model");
    }
    for (const auto& gid : m.groupIds) {
      auto g = group_type.find(gid);
      // The group must exist and have the model's own category; a group of another category fails
      // the whole catalog.
      if (g == group_type.end() || g->second != m.modelType) {
        return base::error("catalog model has an invalid group relation");
      }
      used_groups.insert(gid);
    }
  }
  // The reverse check: a group that no model refers to is refused.
  for (const auto& g : c.groups) {
    if (!used_groups.contains(g.id))
      return base::error("catalog contains an empty effective group");
  }
  return {};
}

// The caller holds server_.mu(). The snapshot is stored as received, legacy keys included, so
// canonicalizing happens again each time it is loaded.
Result<void> Routing::applyCatalogSnapshotLocked(std::string_view api_url,
                                                 const AccountSession& session,
                                                 std::string_view snapshot) {
  auto doc = json::decode_all(snapshot);
  if (!doc) return base::error(doc.error());
  auto catalog = catalog_from_json(*doc);
  if (!catalog) return base::error(catalog.error());
  canonicalizeRoutingCatalog(*catalog);
  if (auto ok = validateRoutingCatalog(*catalog, *doc); !ok) return ok;
  // A refresh fetches without the lock, so the account may have changed since. Comparing here,
  // under the lock that also covers the writes below, keeps one account's catalog out of another's
  // routes.
  const AccountSession now = accountSessionLocked();
  if (now.accountId != session.accountId || now.accessToken != session.accessToken) {
    return base::error("account changed during catalog refresh");
  }
  // Routes are reconciled before the snapshot is stored, so a failed reconcile leaves the earlier
  // snapshot in place.
  if (auto r = reconcileRoutesLocked(session.accountId, *catalog); !r) return r;
  return server_.store()->Put(catalog_key(api_url, session.accountId), snapshot);
}

namespace {

// An HTTP error status is still a result here; only a request that got no response becomes an
// error.
struct Fetched {
  int status = 0;
  std::string body;
};

Result<Fetched> fetch_catalog(const base::ContextPtr& ctx, const std::string& base_url,
                              const std::string& token) {
  httpclient::Request req;
  req.url = base_url + "/v1/api-subscription/catalog";
  req.headers = {{"Authorization", "Bearer " + token}};
  req.max_body = kCatalogBody;
  req.truncate_body = true;
  req.context = ctx;
  auto resp = httpclient::perform(req);
  if (!resp) return base::error(resp.error());
  return Fetched{resp->status, std::move(resp->body)};
}

// The body's members in byte order of their names with fetchedAt added,
// each value as received.
Result<std::string> snapshot_of(std::string_view body, base::SysTime fetched) {
  auto members = json::raw_members(body, "routingCatalog");
  if (!members) return base::error(members.error());
  // The map does the sorting, and a later member replaces an earlier one of the same name. A body
  // {"url":"u","groups":[]} comes out with fetchedAt first, then groups, then url.
  std::map<std::string, std::string> sorted;
  for (const auto& m : *members) {
    auto compact = json::compact_go(m.raw);
    if (!compact) return base::error(compact.error());
    sorted[m.key] = std::move(*compact);
  }
  // Set after the copy loop, so it replaces any fetchedAt the response carried.
  sorted["fetchedAt"] = json::marshal(Value(base::format_rfc3339_utc(fetched)));
  std::string out = "{";
  for (const auto& [k, v] : sorted) {
    if (out.size() > 1) out += ",";
    out += json::marshal(Value(k)) + ":" + v;
  }
  return out + "}";
}

}  // namespace

// Asks the platform to prepare keys for groups that lack one and whose category is in active use.
// True means requests were attempted, not that they succeeded, and tells the caller to fetch the
// catalog again. False means the stored routes could not be read or no key is missing.
bool Routing::prepareCatalogKeys(const base::ContextPtr& ctx, const std::string& base_url,
                                 const AccountSession& session, const Catalog& published) {
  std::set<std::string, std::less<>> needed;
  {
    std::lock_guard lock(server_.mu());
    auto stored = storedRoutesLocked(session.accountId);
    if (!stored) return false;
    for (const auto& p : stored->first) {
      auto a = stored->second.find(p.agentId);
      // A plan counts when its category is the one currently selected for its agent; plans for
      // other categories of that agent ask for no keys.
      if (a != stored->second.end() && a->second == p.modelType) needed.insert(p.modelType);
    }
  }
  std::vector<std::string> ids;
  for (const auto& g : published.groups) {
    // The published catalog still has its legacy keys, hence the conversion: a group of type "gpt"
    // without a key matches an active plan of type "openai".
    if (g.key.empty() && needed.contains(canonical_key(g.groupType))) ids.push_back(g.id);
  }
  if (ids.empty()) return false;
  // Four requests at a time.
  std::mutex mu;
  // Index of the next unclaimed id, shared by the workers and guarded by mu, so each id is handed
  // out once.
  std::size_t next = 0;
  auto worker = [&] {
    for (;;) {
      std::string id;
      {
        std::lock_guard lock(mu);
        if (next == ids.size() || ctx->done()) return;
        id = ids[next++];
      }
      {
        // The account is compared again before each request, so a worker stops using the old token
        // after a switch. The lock is released before the network call.
        std::lock_guard lock(server_.mu());
        const AccountSession now = accountSessionLocked();
        if (now.accountId != session.accountId || now.accessToken != session.accessToken) return;
      }
      httpclient::Request req;
      req.method = "POST";
      req.url =
          base_url + "/v1/api-subscription/groups/" + apiproxy::path_segment_escape(id) + "/key";
      req.headers = {{"Authorization", "Bearer " + session.accessToken}};
      req.timeout = std::chrono::seconds(10);
      req.max_body = 1u << 20;
      req.truncate_body = true;
      req.context = ctx;
      auto resp = httpclient::perform(req);
      // A failure is logged and the worker goes on to the next id. A group whose key is still
      // empty is picked up again by a later refresh.
      if (!resp) {
        server_.log().warn("API group credential preparation deferred", {{"groupId", id}});
      } else if (resp->status < 200 || resp->status > 299) {
        server_.log().warn("API group credential preparation deferred",
                           {{"groupId", id}, {"status", resp->status}});
      }
    }
  };
  std::vector<std::thread> threads;
  // No more threads than ids: two ids start two threads, ten start four.
  for (std::size_t i = 0; i < std::min<std::size_t>(4, ids.size()); ++i) {
    try {
      threads.emplace_back(worker);
    } catch (const std::system_error&) {
      // Thread creation can fail for lack of resources. The workers already started drain the
      // shared list, so fewer threads only make it slower.
      break;
    }
  }
  // With no thread at all, the work runs on the calling thread.
  if (threads.empty()) worker();
  // The workers hold references to locals of this function, so they must end before it returns.
  for (auto& t : threads) t.join();
  return true;
}

Result<std::string> Routing::refresh_api_catalog(const base::ContextPtr& parent,
                                                 std::string_view api_url) {
  // Held for the whole refresh, network calls included, so refreshes run one at a time.
  // server_.mu() is taken inside it, in short sections that leave out the requests.
  std::lock_guard catalog_lock(catalogMu_);
  const std::string base_url = trim_api_url(base::trim_space(api_url));
  {
    auto u = apiproxy::parse_url_parts(base_url);
    // Request paths are appended to this address as text; after a query or fragment they would no
    // longer be part of the path.
    if (!u || u->has_query || u->has_fragment || !valid_web_url(base_url, true)) {
      return base::error("invalid platform API URL");
    }
  }
  AccountSession session;
  {
    std::lock_guard lock(server_.mu());
    session = accountSessionLocked();
  }
  if (session.accountId.empty() || session.accessToken.empty()) {
    return base::error("account authentication required");
  }
  auto ctx =
      base::Context::with_timeout(parent ? parent : base::Context::background(), kCatalogDeadline);
  // Compares the token as well as the account, so signing in again to the same account with a new
  // token also counts as a change.
  auto still_same = [&] {
    std::lock_guard lock(server_.mu());
    const AccountSession now = accountSessionLocked();
    return now.accountId == session.accountId && now.accessToken == session.accessToken;
  };
  auto first = fetch_catalog(ctx, base_url, session.accessToken);
  if (!first) return base::error("platform catalog request failed; cache retained");
  if (first->status == 401) {
    // A 401 concerns the token that was sent. If the session has changed meanwhile, the proxies
    // belong to the new one and are left alone.
    if (still_same()) (void)clear_agent_proxies();
    return base::error("account authentication expired");
  }
  // These statuses revoke the platform routes of the session that made the request, then fall
  // through to the error return below.
  if (first->status == 402 || first->status == 403 || first->status == 404 ||
      first->status == 409) {
    (void)revokePlatformRoutes(session.accountId, session.accessToken);
  }
  if (first->status != 200) {
    return base::error("platform catalog returned status " + std::to_string(first->status) +
                       "; cache retained");
  }
  auto doc = json::decode_all(first->body);
  if (!doc || !doc->is_object()) return base::error("invalid catalog JSON; cache retained");
  auto published = catalog_from_json(*doc);
  if (!published) return base::error("invalid catalog JSON; cache retained");
  {
    // Validation takes a mutable catalog, so it gets a copy; published stays as received for the
    // key preparation below.
    Catalog check = *published;
    if (auto ok = validateRoutingCatalog(check, *doc); !ok) return base::error(ok.error());
  }
  if (!still_same()) return base::error("account changed during catalog refresh");
  auto snapshot = snapshot_of(first->body, server_.clock().now());
  if (!snapshot) return base::error("invalid catalog JSON; cache retained");
  {
    std::lock_guard lock(server_.mu());
    if (auto r = applyCatalogSnapshotLocked(base_url, session, *snapshot); !r) {
      return base::error(r.error());
    }
  }
  // The first snapshot is already applied by now, so a slow or failed key request does not hold it
  // back.
  if (prepareCatalogKeys(ctx, base_url, session, *published)) {
    auto second = fetch_catalog(ctx, base_url, session.accessToken);
    // The second fetch picks up keys made in between. If it fails, or its catalog is refused, the
    // first snapshot stays the one returned.
    if (second && second->status == 200) {
      auto v = json::decode_all(second->body);
      if (v && v->is_object()) {
        if (auto again = snapshot_of(second->body, server_.clock().now())) {
          std::lock_guard lock(server_.mu());
          if (applyCatalogSnapshotLocked(base_url, session, *again)) snapshot = std::move(again);
        }
      }
    }
  }
  {
    std::lock_guard lock(server_.mu());
    // Saved only after a catalog from this address was applied; the periodic loop reads it to know
    // where to fetch.
    if (auto r = server_.store()->PutValue("api_catalog_source", base_url); !r) {
      return base::error(r.error());
    }
  }
  // Runs in the background, so the caller gets the snapshot without waiting for the
  // configurations, and a failure to start does not fail the refresh.
  auto started = server_.workers().go([this] { refreshManagedRouteConfigs(); },
                                      "managed route configuration", &server_.log());
  (void)started;
  return std::move(*snapshot);
}

// Restores routes from stored data first, so they are in place before any network request, then
// refreshes periodically until ctx ends.
void Routing::run_catalog_refresh(const base::ContextPtr& ctx) {
  auto source = [&]() -> std::string {
    auto v = server_.store()->GetValue("api_catalog_source");
    // A read error, a missing value and a non-string all give an empty address, which skips the
    // fetch until a requested refresh has stored one.
    if (!v || !*v || !(*v)->is_string()) return {};
    return (*v)->get<std::string>();
  };
  {
    std::lock_guard lock(server_.mu());
    const std::string api_url = source();
    const AccountSession session = accountSessionLocked();
    if (!api_url.empty() && !session.accountId.empty()) {
      // A stored text of "null" is treated as no cached catalog.
      if (auto cached = server_.store()->Get(catalog_key(api_url, session.accountId));
          cached && *cached && **cached != "null") {
        (void)applyCatalogSnapshotLocked(trim_api_url(api_url), session, **cached);
      }
    }
    // Does not depend on the step above: stored routes are put in place even when the cached
    // catalog is missing or refused.
    if (!session.accountId.empty()) {
      if (auto routes = storedRoutesLocked(session.accountId)) {
        (void)replaceRoutesLocked(session.accountId, std::move(routes->first), routes->second);
      }
    }
  }
  // The first pass runs at once; the wait comes at the end.
  do {
    std::string api_url;
    AccountSession session;
    {
      std::lock_guard lock(server_.mu());
      api_url = source();
      // Without an address the session stays empty, and the test below skips both network steps.
      if (!api_url.empty()) session = accountSessionLocked();
    }
    if (!api_url.empty() && !session.accessToken.empty()) {
      (void)refreshRouteTypes(api_url);
      if (auto r = refresh_api_catalog(ctx, api_url); !r) {
        server_.log().warn("API catalog refresh failed; retaining previous snapshot",
                           {{"error", r.error().message()}});
      }
    }
    // Runs on each pass, including those with no account or a failed fetch.
    refreshManagedRouteConfigs();
  } while (!ctx->wait_for(kLoopPeriod));
}

}  // namespace tavrin::taskrouting
