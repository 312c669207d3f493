// The routing part of the daemon: its construction, the account session,
// the stored routes kept in step with the shared router, and the account
// hook of state_put.

#include "internal/taskrouting/routing.h"

#include <algorithm>

#include "internal/base/json_record.h"
#include "internal/base/text.h"
#include "internal/configscript/transaction.h"

namespace tavrin::taskrouting {

namespace json = base::json;
using json::Value;
using routingplan::Plan;

namespace {

// Text by which two plans are compared. It works on a copy, so an outdated hasKey or a secretRef
// in the caller's plan neither counts as a change nor gets altered.
std::string plan_text(Plan p) {
  // The store keeps hasKey from the key and hands keys back in the clear.
  for (auto& c : p.candidates) {
    c.hasKey = !c.apiKey.empty();
    c.secretRef.clear();
  }
  return json::marshal(routingplan::to_json(p));
}

// Walks both maps in step, which works because std::map iterates in key order. The order of
// providers within an Agent counts as a difference.
bool same_providers(const std::map<std::string, std::vector<apiproxy::Provider>>& a,
                    const std::map<std::string, std::vector<apiproxy::Provider>>& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || ia->second.size() != ib->second.size()) return false;
    for (std::size_t i = 0; i < ia->second.size(); ++i) {
      if (json::marshal(apiproxy::to_json(ia->second[i])) !=
          json::marshal(apiproxy::to_json(ib->second[i]))) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

// Each probe member is filled on its own, so a caller may replace some and keep the system's for
// the rest. The server is held by reference and must outlive this object.
Routing::Routing(taskdaemon::Server& server, Options options)
    : server_(server), probe_(std::move(options.probe)) {
  const ListenerProbe system = system_listener_probe(server.state_dir());
  if (!probe_.listeners) probe_.listeners = system.listeners;
  if (!probe_.is_own_daemon) probe_.is_own_daemon = system.is_own_daemon;
  if (!probe_.kill) probe_.kill = system.kill;
  if (!probe_.holder) probe_.holder = system.holder;
  if (!probe_.users) probe_.users = system.users;
  if (!probe_.listener_text) probe_.listener_text = system.listener_text;
  if (!probe_.socket_set) probe_.socket_set = system.socket_set;
  // What a killed daemon's configuration run left is settled now, at the
  // start, not at the next configuration run, which may never come.
  configscript::RecoverAbandoned();
}

// The watcher thread uses the fields, so it has to be joined before they go; destroying a joinable
// std::thread would end the process. The caller must not hold the main mutex here.
Routing::~Routing() { end_port_watch(); }

AccountSession Routing::accountSessionLocked() {
  AccountSession s;
  const auto& store = server_.store();
  if (!store) return s;
  auto v = store->GetValue("account_auth_session");
  if (!v || !*v || !(*v)->is_object()) return s;
  json::RecordReader r(**v, "accountSession");
  r.fields(s);
  // Returns a fresh record, not s: the reader may have filled accountId before it failed on
  // accessToken, and callers must not see half a session.
  if (!r.result()) return {};
  return s;
}

Catalog Routing::routeCatalogLocked(std::string_view api_url) {
  Catalog catalog;
  const auto& store = server_.store();
  if (!store) return catalog;
  const AccountSession session = accountSessionLocked();
  // A failed read, an absent record and one that does not decode all leave the catalog empty, and
  // the lookup goes on to the separate category record.
  if (auto v = store->GetValue(catalog_key(api_url, session.accountId)); v && *v) {
    if (auto c = catalog_from_json(**v)) catalog = std::move(*c);
  }
  // Plans are made against the keys the catalog is applied with, whichever
  // record the categories come from.
  auto applied = [&] {
    // The lambda moves the catalog out, so it may run only once, as the last step of a return.
    canonicalizeRoutingCatalog(catalog);
    return std::move(catalog);
  };
  if (!catalog.modelTypes.empty()) return applied();
  auto doc = store->GetValue(model_types_key(api_url));
  if (!doc || !*doc || !(*doc)->is_object()) return applied();
  const Value* items = json::find_member(**doc, "items");
  if (items == nullptr || !items->is_array()) return applied();
  std::vector<modelcatalog::Type> types;
  for (const auto& item : *items) {
    // Types are gathered aside, so one bad item discards the whole list instead of leaving part of
    // it in the catalog.
    auto t = modelcatalog::type_from_json(item);
    if (!t) return applied();
    types.push_back(std::move(*t));
  }
  catalog.modelTypes = std::move(types);
  return applied();
}

// One plan that does not decode fails the whole read. Callers write the full set back, so skipping
// it would delete it from the store.
Result<std::pair<std::vector<Plan>, std::map<std::string, std::string>>>
Routing::storedRoutesLocked(std::string_view account_id) {
  const auto& store = server_.store();
  if (!store) return base::error("local state is unavailable");
  auto set = store->RoutePlans(account_id);
  if (!set) return base::error(set.error());
  std::vector<Plan> plans;
  for (const auto& v : set->plans) {
    auto p = routingplan::plan_from_json(v);
    if (!p) return base::error(p.error());
    plans.push_back(std::move(*p));
  }
  return std::make_pair(std::move(plans), std::move(set->active));
}

// The router is reloaded before the store is written, because a reload can be undone with the
// previous configuration if the write then fails.
Result<void> Routing::replaceRoutesLocked(std::string_view account_id, std::vector<Plan> plans,
                                          const std::map<std::string, std::string>& active) {
  std::map<std::string, std::vector<apiproxy::Provider>> derived;
  for (const auto& p : plans) {
    auto it = active.find(p.agentId);
    // active maps an Agent to one modelType. If that is "claude", the Agent's "gpt" plan is still
    // stored but gives the router no providers.
    if (it == active.end() || it->second != p.modelType) continue;
    auto& list = derived[p.agentId];
    for (auto& pr : routingplan::Providers(p)) list.push_back(std::move(pr));
  }
  auto stored = storedRoutesLocked(account_id);
  if (!stored) return base::error(stored.error());
  // Fixes the order by Agent and modelType for the comparison by index below and for the write.
  std::stable_sort(plans.begin(), plans.end(), [](const Plan& a, const Plan& b) {
    if (a.agentId != b.agentId) return a.agentId < b.agentId;
    return a.modelType < b.modelType;
  });
  const auto& [stored_plans, stored_active] = *stored;
  // Equal stored routes are not enough: put_routing_state may have cleared apiProviders_, and then
  // the router must be fed again. The size check also keeps the loop's index within stored_plans.
  bool same = stored_plans.size() == plans.size() && stored_active == active &&
              same_providers(derived, apiProviders_);
  for (std::size_t i = 0; same && i < plans.size(); ++i) {
    same = plan_text(stored_plans[i]) == plan_text(plans[i]);
  }
  if (same) return {};

  // Swapped in first because the reload builds its provider list from this field; the old map is
  // kept for both failure paths.
  auto kept = std::exchange(apiProviders_, std::move(derived));
  std::optional<apiproxy::Config> previous;
  if (apiRouter_) {
    previous = apiRouter_->config;
    if (auto r = reloadProvidersLocked(); !r) {
      apiProviders_ = std::move(kept);
      return r;
    }
  }
  std::vector<Value> docs;
  docs.reserve(plans.size());
  for (const auto& p : plans) docs.push_back(routingplan::to_json(p));
  if (auto r = server_.store()->ReplaceRoutes(account_id, docs, active); !r) {
    apiProviders_ = std::move(kept);
    // The reload must read the previous configuration before the assignment below moves it away.
    if (apiRouter_ && previous) {
      (void)apiRouter_->runtime->Reload(*previous);
      apiRouter_->config = std::move(*previous);
    }
    return r;
  }
  return {};
}

// Works on the plans in place and hands the full set to replaceRoutesLocked, so a catalog that
// changes nothing causes neither a reload nor a write.
Result<void> Routing::reconcileRoutesLocked(std::string_view account_id, const Catalog& catalog) {
  auto stored = storedRoutesLocked(account_id);
  if (!stored) return base::error(stored.error());
  auto& [plans, active] = *stored;
  for (auto& plan : plans) {
    // Direct plans do not depend on the catalog; they stay in the set unchanged.
    if (routingplan::IsDirect(plan)) continue;
    // If the catalog lacks the category, this default one, disabled and with only its key, is what
    // the plan is reconciled with.
    modelcatalog::Type category;
    category.key = plan.modelType;
    auto it = std::find_if(catalog.modelTypes.begin(), catalog.modelTypes.end(),
                           [&](const modelcatalog::Type& t) { return t.key == plan.modelType; });
    if (it != catalog.modelTypes.end()) category = *it;
    Plan next = routingplan::Reconcile(plan, category, catalogCandidates(plan.modelType, catalog));
    // The flag is only raised here. A hash that matches again does not clear it.
    if (routeModelHash(next) != next.configModelsHash) next.configUpdateRequired = true;
    plan = std::move(next);
  }
  return replaceRoutesLocked(account_id, std::move(plans), active);
}

Result<void> Routing::put_routing_state(std::string_view key, std::string_view value) {
  std::lock_guard lock(server_.mu());
  const auto& store = server_.store();
  if (!store) return base::error("local state is unavailable");
  if (key != "account_auth_session") {
    const AccountSession session = accountSessionLocked();
    // A catalog record ending in ":a1" is accepted only while a1 is the current account. An empty
    // account is refused first, since any key ending in ":" would match it.
    if (session.accountId.empty() || !key.ends_with(":" + session.accountId)) {
      return base::error("account changed before configuration commit");
    }
    return store->Put(key, value);
  }
  // A previous value that can no longer be opened (a lost key file) is
  // treated as absent: the new session must still be stored.
  const AccountSession before = accountSessionLocked();
  std::optional<std::string> previous;
  if (auto prev = store->Get(key); prev && *prev) previous = std::move(**prev);
  if (auto r = store->Put(key, value); !r) return r;
  const AccountSession after = accountSessionLocked();
  // A new token for the same account keeps the providers. Another account, or a session without a
  // token, goes on to remove them.
  if (after.accountId == before.accountId && !after.accessToken.empty()) return {};
  if (apiRouter_) {
    apiproxy::Config next = apiRouter_->config;
    next.providers.clear();
    // If the router cannot drop the old providers, the old session is put back, or the key deleted
    // when there was none, so that session and router still belong together.
    if (auto r = apiRouter_->runtime->Reload(next); !r) {
      (void)(previous ? store->Put(key, *previous) : store->Delete(key));
      return r;
    }
    apiRouter_->config = std::move(next);
  }
  // Cleared only after the reload succeeded or when no router runs. The stored plans are left as
  // they are.
  apiProviders_.clear();
  return {};
}

}  // namespace tavrin::taskrouting

namespace tavrin::taskdaemon {

// Empty options mean that every probe member comes from system_listener_probe.
std::unique_ptr<RoutingHooks> default_routing(Server& server) {
  return std::make_unique<taskrouting::Routing>(server, taskrouting::Options{});
}

}  // namespace tavrin::taskdaemon
