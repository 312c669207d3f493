// The platform's model categories, fetched without the main lock and
// applied under it; and the revocation of the account's platform routes.

#include "internal/apiproxy/url_parts.h"
#include "internal/base/netaddr.h"
#include "internal/base/text.h"
#include "internal/base/json_record.h"
#include "internal/httpclient/client.h"
#include "internal/taskrouting/routing.h"

namespace tavrin::taskrouting {

namespace json = base::json;
using json::Value;
using routingplan::Plan;

// Refreshes the model categories from an API address and withdraws an account's platform routes. A
// refresh copies the session under the server mutex, releases it for the request and validation,
// then locks again and stores only if the session is unchanged. It also records the address as
// api_catalog_source, which a later revocation reads to find the catalog record to empty. Both
// paths end by writing the account's stored routes through the Locked helpers, which are called
// with the mutex held.
Value to_json(const Catalog& c) { return json::to_value(c); }

Result<std::string> Routing::refreshRouteTypes(std::string_view api_url_in) {
  // The same trimmed address builds the request URL and both store keys, so the record is looked
  // up under the address that was asked.
  const std::string api_url = trim_api_url(api_url_in);
  auto u = apiproxy::parse_url_parts(api_url);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->hostname().empty() || u->has_user) {
    return base::error("invalid API URL");
  }
  // The account's bearer token goes over plain HTTP only to loopback hosts.
  if (u->scheme == "http" && !base::is_loopback_host_unmapped(u->hostname()))
    return base::error("invalid API URL");
  AccountSession session;
  {
    // The session is copied inside this short scope so the request, which may take up to 20
    // seconds, doesn't hold up other users of the mutex.
    std::lock_guard lock(server_.mu());
    session = accountSessionLocked();
  }
  if (session.accessToken.empty()) return base::error("account authentication required");

  httpclient::Request req;
  req.url = api_url + "/v1/model-types";
  req.headers = {{"Authorization", "Bearer " + session.accessToken}};
  req.timeout = std::chrono::seconds(20);
  // 8u << 20 is 8,388,608 bytes, the cap on the body that is then parsed.
  req.max_body = 8u << 20;
  req.truncate_body = true;
  auto resp = httpclient::perform(req);
  if (!resp) return base::error("分类刷新失败，保留本地缓存");
  if (resp->status != 200) return base::error("分类刷新失败：" + std::to_string(resp->status));

  auto doc = json::decode_all(resp->body);
  if (!doc || !doc->is_object()) return base::error("invalid category metadata");
  const Value* items = json::find_member(*doc, "items");
  if (items == nullptr || !items->is_array()) return base::error("invalid category metadata");
  std::vector<modelcatalog::Type> types;
  for (const auto& item : *items) {
    auto t = modelcatalog::type_from_json(item);
    // One bad item rejects the whole answer. Nothing has been stored yet, so the earlier
    // categories stay as they were.
    if (!t) return base::error("invalid category metadata");
    if (auto ok = modelcatalog::Validate(*t); !ok) return base::error(ok.error());
    types.push_back(std::move(*t));
  }

  std::lock_guard lock(server_.mu());
  const AccountSession now = accountSessionLocked();
  // The account or its token may have changed while the mutex was free; storing then would apply
  // one session's answer to another.
  if (now.accountId != session.accountId || now.accessToken != session.accessToken) {
    return base::error("account changed during refresh");
  }
  const auto& store = server_.store();
  Value list = Value::array();
  for (const auto& t : types) list.push_back(modelcatalog::to_json(t));
  if (auto r = store->PutValue(model_types_key(api_url), Value{{"items", list}}); !r) {
    return base::error(r.error());
  }
  (void)store->PutValue("api_catalog_source", api_url);

  const std::string key = catalog_key(api_url, session.accountId);
  auto record = store->GetValue(key);
  // With a catalog record the function returns inside this block, so the types copied here are
  // still intact for the move further down.
  if (record && *record && !(*record)->is_null()) {
    auto catalog = catalog_from_json(**record);
    if (catalog) {
      // Stored as published, applied under the canonical keys.
      catalog->modelTypes = types;
      (void)store->PutValue(key, to_json(*catalog));
      canonicalizeRoutingCatalog(*catalog);
      (void)reconcileRoutesLocked(session.accountId, *catalog);
    }
    return std::move(resp->body);
  }
  // Without a catalog record, the stored plans are reconciled against the categories alone. A
  // failed read here skips the step and the refresh still succeeds.
  if (auto stored = storedRoutesLocked(session.accountId)) {
    auto& [plans, active] = *stored;
    Catalog only_types;
    only_types.modelTypes = std::move(types);
    canonicalizeRoutingCatalog(only_types);
    for (auto& plan : plans) {
      if (routingplan::IsDirect(plan)) continue;
      const modelcatalog::Type category = categoryFor(only_types, plan.modelType);
      Plan next = routingplan::Reconcile(plan, category, {});
      // A changed hash marks the plan as needing a configuration update; an equal hash leaves the
      // flag as Reconcile returned it.
      if (routeModelHash(next) != next.configModelsHash) next.configUpdateRequired = true;
      plan = std::move(next);
    }
    (void)replaceRoutesLocked(session.accountId, std::move(plans), active);
  }
  return std::move(resp->body);
}

Result<void> Routing::revokePlatformRoutes(std::string_view account_id,
                                           std::string_view access_token) {
  std::lock_guard lock(server_.mu());
  const AccountSession session = accountSessionLocked();
  // A revocation for a session that is no longer current changes nothing and still reports
  // success.
  if (session.accountId != account_id || session.accessToken != access_token) return {};
  const auto& store = server_.store();
  if (auto source = store->GetValue("api_catalog_source");
      source && *source && (*source)->is_string() && !(*source)->get<std::string>().empty()) {
    const std::string key = catalog_key((*source)->get<std::string>(), account_id);
    if (auto record = store->GetValue(key); record && *record && !(*record)->is_null()) {
      if (auto catalog = catalog_from_json(**record)) {
        // Only groups and models are emptied; the catalog's model types are written back with it.
        catalog->groups.clear();
        catalog->models.clear();
        if (auto r = store->PutValue(key, to_json(*catalog)); !r) return r;
      }
    }
  }
  auto stored = storedRoutesLocked(account_id);
  if (!stored) return base::error(stored.error());
  auto& [plans, active] = *stored;
  for (auto& plan : plans) {
    for (auto& c : plan.candidates) {
      // Candidates from other sources keep their status and key.
      if (c.source != "platform") continue;
      c.remoteStatus = "unavailable";
      c.apiKey.clear();
      c.hasKey = false;
    }
  }
  return replaceRoutesLocked(account_id, std::move(plans), active);
}

}  // namespace tavrin::taskrouting
