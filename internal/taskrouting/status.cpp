// Route status of an Agent's active plan, and the background re-run of the
// configuration script of installed Agents whose routed plan the catalog
// changed.

#include <algorithm>
#include <set>

#include "internal/base/json_record.h"
#include "internal/configscript/transaction.h"
#include "internal/taskrouting/routing.h"

namespace tavrin::taskrouting {

namespace json = base::json;
using json::Value;
using routingplan::Candidate;
using routingplan::Plan;

namespace {

// What the routing reads of an Agent's stored snapshot.
struct AgentSnapshot {
  std::string id, status;
  static constexpr std::string_view kGoName = "agentSnapshot";
  static constexpr std::string_view kGoType = "taskdaemon.agentSnapshot";
  static constexpr auto go_fields() {
    return std::tuple{json::field("id", &AgentSnapshot::id),
                      json::field("status", &AgentSnapshot::status)};
  }
};

// Takes the candidate by value, so the plan it came from keeps its key and secret reference; only
// the copy put into an answer loses them.
Value hidden_key(Candidate c) {
  c.apiKey.clear();
  c.secretRef.clear();
  return routingplan::to_json(c);
}

bool ready_platform(const Candidate& c) {
  return c.source == "platform" && c.remoteStatus == "ready";
}

}  // namespace

// A routed plan takes three passes: collect the models of its ready platform candidates, find the
// providers the router accepts for each model, then prefer the first candidate in plan order that
// backs one of those providers.
Value Routing::routeStatusLocked(const Plan& plan) const {
  if (routingplan::IsDirect(plan)) {
    Value preferred = nullptr;
    if (plan.candidates.size() == 1) {
      Candidate c = plan.candidates[0];
      // hasKey has to be derived before hidden_key clears apiKey, or it would come out false for a
      // candidate that has one.
      c.hasKey = !c.apiKey.empty();
      preferred = hidden_key(std::move(c));
    }
    return Value{{"apiAlertStatus", ""},
                 {"configUpdateRequired", false},
                 {"connectionMode", "direct"},
                 {"credentialsPending", false},
                 {"preferred", preferred},
                 {"restartRequired", plan.restartRequired},
                 {"unavailableModels", Value::array()}};
  }
  const auto providers = routingplan::Providers(plan);
  const Candidate* pending = nullptr;
  std::set<std::string, std::less<>> pending_models;
  std::vector<std::string> models;
  std::set<std::string, std::less<>> seen;
  for (const auto& c : plan.candidates) {
    if (!ready_platform(c)) continue;
    // A ready candidate with models but no key yet makes credentials pending. Its models are
    // remembered so that they are not listed as unavailable while the key is awaited.
    if (c.apiKey.empty() && !c.models.empty()) {
      if (pending == nullptr) pending = &c;
      pending_models.insert(c.models.begin(), c.models.end());
    }
    for (const auto& m : c.models) {
      if (seen.insert(m).second) models.push_back(m);
    }
  }
  std::set<std::string, std::less<>> usable;
  Value unavailable = Value::array();
  for (const auto& m : models) {
    bool served = false;
    for (const auto& p : providers) {
      if (std::find(p.models.begin(), p.models.end(), m) == p.models.end()) continue;
      // No break here: usable has to collect all eligible providers, because the preferred
      // candidate is chosen by plan order and not by which provider matched first.
      if (usableRouterEligible(p.id, m, p.protocol)) {
        usable.insert(p.id);
        served = true;
      }
    }
    if (!served && !pending_models.contains(m)) unavailable.push_back(m);
  }
  Value preferred = nullptr;
  for (const auto& c : plan.candidates) {
    // This joined id has to match the provider ids that routingplan::Providers gives;
    // routeSnapshotLocked compares against the same form.
    if (usable.contains(plan.agentId + ":" + plan.modelType + ":" + c.id)) {
      preferred = hidden_key(c);
      break;
    }
  }
  if (preferred.is_null() && pending != nullptr) preferred = hidden_key(*pending);
  // With models a and b, of which only a is served, preferred is set and unavailable is [b], so
  // the alert is "partial". A pending candidate counts as preferred too, so a plan that only waits
  // for its key raises no alert.
  const std::string alert =
      preferred.is_null() ? "unavailable" : (unavailable.empty() ? "" : "partial");
  return Value{{"apiAlertStatus", alert},
               {"configUpdateRequired", plan.configUpdateRequired},
               {"credentialsPending", pending != nullptr},
               {"preferred", preferred},
               {"restartRequired", plan.restartRequired},
               {"unavailableModels", unavailable}};
}

bool Routing::managedRouteStillCurrentLocked(std::string_view account_id, const Plan& plan) {
  auto stored = storedRoutesLocked(account_id);
  if (!stored) return false;
  auto& [plans, active] = *stored;
  auto it = active.find(plan.agentId);
  if (it == active.end() || it->second != plan.modelType) return false;
  for (const auto& p : plans) {
    if (p.agentId == plan.agentId && p.modelType == plan.modelType) {
      // Comparing the marshalled documents catches a change in any field that to_json writes, not
      // just in the models.
      return json::marshal(routingplan::to_json(p)) == json::marshal(routingplan::to_json(plan));
    }
  }
  return false;
}

// For each plan it places a marker under the main lock, runs the script without that lock, then
// takes it again and stores the result only if session and plan still match. A plan that fails a
// check keeps configUpdateRequired, so a later call can try it again.
void Routing::refreshManagedRouteConfigs() {
  std::lock_guard run(configRefreshMu_);
  const auto& store = server_.store();
  if (!store) return;
  std::set<std::string, std::less<>> installed;
  {
    auto doc = store->GetAgentSnapshots();
    if (!doc) return;
    auto v = json::decode_all(*doc);
    if (!v || !v->is_object()) return;
    const Value* items = json::find_member(*v, "items");
    if (items == nullptr || !items->is_array()) return;
    for (const auto& item : *items) {
      // One malformed item ends the whole refresh before a script has run, instead of passing for
      // an Agent that is not installed.
      if (!item.is_object()) return;
      AgentSnapshot a;
      json::RecordReader r(item, "agentSnapshot");
      r.fields(a);
      if (!r.result()) return;
      if (a.status == "installed") installed.insert(a.id);
    }
  }
  AccountSession session;
  std::vector<Plan> plans;
  std::map<std::string, std::string> active;
  {
    std::lock_guard lock(server_.mu());
    session = accountSessionLocked();
    if (session.accountId.empty()) return;
    auto stored = storedRoutesLocked(session.accountId);
    if (!stored) return;
    plans = std::move(stored->first);
    active = std::move(stored->second);
  }
  // Reads the live session, so server_.mu() must be held by the caller. A new access token for the
  // same account also counts as another session.
  auto same_session = [&] {
    const AccountSession now = accountSessionLocked();
    return now.accountId == session.accountId && now.accessToken == session.accessToken;
  };
  for (const auto& plan : plans) {
    auto act = active.find(plan.agentId);
    bool has_models =
        std::any_of(plan.candidates.begin(), plan.candidates.end(),
                    [](const Candidate& c) { return ready_platform(c) && !c.models.empty(); });
    if (!installed.contains(plan.agentId) || routingplan::IsDirect(plan) || act == active.end() ||
        act->second != plan.modelType || !plan.configUpdateRequired || plan.script.empty() ||
        !has_models) {
      continue;
    }
    const std::string marker = routeID();
    {
      std::lock_guard lock(server_.mu());
      if (server_.agentTaskActiveLocked(plan.agentId) || !same_session()) continue;
      bool open = std::any_of(routePending_.begin(), routePending_.end(), [&](const auto& e) {
        return e.second.Account == session.accountId && e.second.Plan.agentId == plan.agentId;
      });
      if (open || !managedRouteStillCurrentLocked(session.accountId, plan)) continue;
      // APIURL stays empty on purpose: prepareRouteLocked recognises a background marker by that,
      // and refuses the Agent instead of dropping the entry.
      RoutePending p;
      p.Account = session.accountId;
      p.Plan = plan;
      p.Created = server_.clock().now();
      routePending_[marker] = std::move(p);
    }
    auto tx =
        configscript::Execute(plan.script, plan.interpreter, routingplan::ConfigParameters(plan));
    // Held to the end of the iteration, so that the store write, Finish and the removal of the
    // marker are one step to other holders of the lock.
    std::lock_guard lock(server_.mu());
    bool committed = false;
    if (tx && same_session()) {
      auto fresh = storedRoutesLocked(session.accountId);
      if (fresh) {
        auto& [now_plans, now_active] = *fresh;
        auto a = now_active.find(plan.agentId);
        // The hash of the plan the script ran with. If the stored plan hashes differently by now,
        // the configuration just written is out of date, so committed stays false and the stored
        // flags are left as they are.
        const std::string hash = routeModelHash(plan);
        auto s = std::find_if(now_plans.begin(), now_plans.end(), [&](const Plan& p) {
          return p.agentId == plan.agentId && p.modelType == plan.modelType;
        });
        if (a != now_active.end() && a->second == plan.modelType && s != now_plans.end() &&
            routeModelHash(*s) == hash) {
          s->configModelsHash = hash;
          s->configUpdateRequired = false;
          s->restartRequired = true;
          committed =
              replaceRoutesLocked(session.accountId, std::move(now_plans), now_active).has_value();
        }
      }
    }
    if (tx) {
      if (auto r = tx->Finish(committed); !r) {
        server_.log().error("Configuration journal recovery failed; backup retained",
                            {{"agentId", plan.agentId}, {"error", r.error().message()}});
      }
    }
    // Reached after a failed script too; a marker left behind would block routing_prepare for this
    // Agent until it expired.
    routePending_.erase(marker);
  }
}

}  // namespace tavrin::taskrouting
