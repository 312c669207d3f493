// The routing_* actions: the short transactions with which the interface
// prepares, commits, finishes and rolls back an Agent's plan while the
// desktop runs its configuration script, the snapshot of all routing state,
// and the restart acknowledgement. The own-API and category actions run
// without the main lock (route_verify.cpp, model_types.cpp).

#include <algorithm>

#include "internal/base/json_record.h"
#include "internal/base/text.h"
#include "internal/taskrouting/routing.h"

namespace tavrin::taskrouting {

namespace json = base::json;
using json::Value;
using routingplan::Candidate;
using routingplan::Plan;

namespace {

// Both lives count from Created and end only when exceeded: a transaction exactly 900 seconds old
// is still found, one of 901 seconds is dropped.
constexpr auto kPendingLife = std::chrono::seconds(900);
constexpr auto kVerifiedLife = std::chrono::seconds(3600);
// Longer than any live apply keeps a prepared token uncommitted (a script
// runs 30 s at most; the commit follows it): an older one was left by a
// desktop that died before it could record it.
constexpr auto kUncommittedHold = std::chrono::seconds(180);

// Commit, finish and rollback give this one answer for an unknown token, an expired one and one
// that belongs to another account.
constexpr std::string_view kExpired = "配置事务已过期或账号已切换";

std::string ok_answer() { return json::marshal(Value{{"ok", true}}); }

// An Agent can have several stored plans, one for each category; the active map names the single
// category in use, so the other plans are merely kept.
bool is_active(const Plan& p, const std::map<std::string, std::string>& active) {
  auto it = active.find(p.agentId);
  return it != active.end() && it->second == p.modelType;
}

}  // namespace

struct Routing::RoutingRequest {
  std::string apiUrl, token;
  Plan plan;
  Candidate candidate;

  // The plan and the candidate are read by the plan's own reader, whose
  // error texts name the plan; the table holds the rest.
  static constexpr std::string_view kGoName = "routingRequest";
  static constexpr std::string_view kGoType = "taskdaemon.routingRequest";
  static constexpr auto go_fields() {
    return std::tuple{json::field("apiUrl", &RoutingRequest::apiUrl),
                      json::field("token", &RoutingRequest::token)};
  }
};

namespace {

// Wraps the candidate in a plan document with a single entry, so that it passes the same reader
// and checks as the candidates of a full plan.
Result<Candidate> candidate_from_json(const Value& v) {
  auto p = routingplan::plan_from_json(Value{{"candidates", Value::array({v})}});
  if (!p) return base::error(p.error());
  return p->candidates.empty() ? Candidate{} : p->candidates[0];
}

}  // namespace

void Routing::dropExpiredLocked() {
  const auto now = server_.clock().now();
  std::erase_if(routePending_,
                [&](const auto& e) { return now - e.second.Created > kPendingLife; });
  std::erase_if(routeVerified_,
                [&](const auto& e) { return now - e.second.Created > kVerifiedLife; });
}

// Expired entries go first, so an abandoned transaction cannot report the Agent as busy beyond its
// life. The search covers all accounts and includes the markers of background configuration runs.
bool Routing::agent_config_pending_locked(std::string_view agent_id) {
  dropExpiredLocked();
  return std::any_of(routePending_.begin(), routePending_.end(),
                     [&](const auto& e) { return e.second.Plan.agentId == agent_id; });
}

// Drops the Agent's verified candidates under whichever account they were verified, and advances
// the Agent's reset counter, which starts from zero at its first use.
void Routing::agent_api_reset_done_locked(std::string_view agent_id) {
  std::erase_if(routeVerified_, [&](const auto& e) { return e.second.AgentID == agent_id; });
  ++routeAPIReset_[std::string(agent_id)];
}

// Without a router there is nothing to ask, so each provider counts as eligible. The key joins its
// parts with NUL bytes to keep them apart: provider "ab" with model "c" must not give the same key
// as "a" with "bc".
bool Routing::usableRouterEligible(const std::string& provider_id, const std::string& model,
                                   const std::string& protocol) const {
  if (!apiRouter_) return true;
  std::string key = provider_id;
  key.push_back('\0');
  key += model;
  key.push_back('\0');
  key += protocol;
  return apiRouter_->runtime->providerEligible(key);
}

// Reads the request, then dispatches. An absent or empty value leaves the request at its defaults,
// which suits actions such as routing_snapshot that need no plan or token.
Result<std::string> Routing::routing_action(std::string_view action,
                                            const std::optional<std::string>& value) {
  RoutingRequest req;
  if (value && !value->empty()) {
    auto doc = json::decode_record(*value, "taskdaemon.routingRequest");
    if (!doc) return base::error(doc.error());
    json::RecordReader r(*doc, "routingRequest");
    r.fields(req);
    if (auto ok = r.result(); !ok) return base::error(ok.error());
    if (const Value* p = json::find_member(*doc, "plan")) {
      auto plan = routingplan::plan_from_json(*p);
      if (!plan) return base::error(plan.error());
      req.plan = std::move(*plan);
    }
    if (const Value* c = json::find_member(*doc, "candidate")) {
      auto cand = candidate_from_json(*c);
      if (!cand) return base::error(cand.error());
      req.candidate = std::move(*cand);
    }
  }
  if (action == "routing_verify") {
    if (req.plan.agentId.empty()) return base::error("请选择要配置的 Agent");
    // Protocol and authentication mode follow from the Agent and overwrite whatever the request
    // carried, so the API is verified in the way this Agent will use it.
    req.candidate.protocol = std::string(routingplan::agent_protocol(req.plan.agentId));
    req.candidate.authMode = std::string(routingplan::agent_auth_mode(req.plan.agentId));
    return verifyRouteAPI(req.plan.agentId, std::move(req.candidate));
  }
  if (action == "routing_refresh_candidate") {
    return refreshRouteCandidate(req.candidate.id, req.plan);
  }
  if (action == "routing_refresh_types") return refreshRouteTypes(req.apiUrl);

  // Held for the whole transaction: the steps read all plans into the scope, change them and write
  // the full list back, so a write by another holder of the lock in between would be lost.
  std::lock_guard lock(server_.mu());
  return transactionLocked(action, req);
}

// What a transaction works on: the account it acts for, that account's
// stored plans and active map, and the category catalog.
struct Routing::TransactionScope {
  std::string account;
  bool foreign_account = false;  // not the signed-in account: the one that prepared it
  std::vector<Plan> plans;
  std::map<std::string, std::string> active;
  Catalog catalog;
};

// Settles the account, drops expired entries, loads the account's routes and the catalog, then
// runs the step named by the action. Expiry comes before the step, so pendingLocked cannot return
// an entry that has outlived its time.
Result<std::string> Routing::transactionLocked(std::string_view action, const RoutingRequest& req) {
  TransactionScope scope;
  scope.account = accountSessionLocked().accountId;
  // A rollback or finish after a change of account still reaches the
  // account that prepared it.
  if (action == "routing_rollback" || action == "routing_finish") {
    // Commit is left out of this: after a change of account it keeps the signed-in account, and
    // pendingLocked then rejects the token.
    if (auto it = routePending_.find(req.token);
        it != routePending_.end() && it->second.Account != scope.account) {
      scope.account = it->second.Account;
      scope.foreign_account = true;
    }
  }
  // Checked after the token lookup, so that a rollback or finish still works when nobody is signed
  // in: the account then comes from the pending entry.
  if (scope.account.empty()) return base::error("请先登录 Tavrin 账号");
  dropExpiredLocked();
  auto stored = storedRoutesLocked(scope.account);
  if (!stored) return base::error(stored.error());
  scope.plans = std::move(stored->first);
  scope.active = std::move(stored->second);
  scope.catalog = routeCatalogLocked(req.apiUrl);

  using Step = Result<std::string> (Routing::*)(TransactionScope&, const RoutingRequest&);
  // A new action needs a row here and a member with this signature. An unknown name is only
  // noticed after the account and its routes were loaded, so a signed-out caller gets the login
  // error first.
  static constexpr struct {
    std::string_view name;
    Step run;
  } kSteps[] = {
      {"routing_prepare", &Routing::prepareRouteLocked},
      {"routing_commit", &Routing::commitRouteLocked},
      {"routing_finish", &Routing::finishRouteLocked},
      {"routing_rollback", &Routing::rollbackRouteLocked},
      {"routing_snapshot", &Routing::routeSnapshotLocked},
      {"routing_ack_restart", &Routing::ackRouteRestartLocked},
  };
  for (const auto& step : kSteps) {
    if (step.name == action) return (this->*step.run)(scope, req);
  }
  return base::error("unknown routing action");
}

// Returns a pointer into routePending_, or null for an unknown token or another account's. The
// pointer, and references taken through it, end with the erasure of the entry.
Routing::RoutePending* Routing::pendingLocked(const TransactionScope& scope,
                                              const std::string& token) {
  auto it = routePending_.find(token);
  if (it == routePending_.end() || it->second.Account != scope.account) return nullptr;
  return &it->second;
}

// Builds the plan as it would be stored and hands out a token with the script parameters, but
// writes nothing to the store; that is left to commitRouteLocked.
Result<std::string> Routing::prepareRouteLocked(TransactionScope& scope,
                                                const RoutingRequest& req) {
  Plan plan = req.plan;
  if (server_.agentTaskActiveLocked(plan.agentId)) {
    return base::error("此 Agent 正在安装、升级或卸载，请完成后再配置");
  }
  // These fields are set by the service itself, so values sent with the request are discarded.
  plan.appliedAt.clear();
  plan.configUpdateRequired = false;
  plan.restartRequired = false;
  for (auto& c : plan.candidates) c.unavailableModels.clear();
  // A committed transaction only waits for its finish: one whose desktop
  // died before sending it gives way (its plan stays). One not yet
  // committed holds the Agent while an apply can still be running it.
  // Only prepared ones (they carry the platform address) give way, never
  // the marker of a background configuration run.
  const auto now = server_.clock().now();
  // An uncommitted transaction 100 seconds old survives this and makes the check below refuse; one
  // 200 seconds old is removed and the new one proceeds.
  std::erase_if(routePending_, [&](const auto& e) {
    return e.second.Account == scope.account && e.second.Plan.agentId == plan.agentId &&
           !e.second.APIURL.empty() &&
           (e.second.Committed || now - e.second.Created > kUncommittedHold);
  });
  for (const auto& [token, p] : routePending_) {
    if (p.Account == scope.account && p.Plan.agentId == plan.agentId) {
      return base::error("此 Agent 正在应用配置，请稍后重试");
    }
  }
  const modelcatalog::Type category = categoryFor(scope.catalog, plan.modelType);
  const bool direct = routingplan::IsDirect(plan);
  if (!direct && !category.enabled) return base::error("模型分类已停用或尚未同步");
  // Has to run before Reconcile and Validate, so that these see the full stored or verified own
  // API and not the fields the interface sent.
  if (auto own = resolveOwnCandidatesLocked(scope, plan, direct); !own) {
    return base::error(own.error());
  }
  auto offered = catalogCandidates(plan.modelType, scope.catalog);
  plan = routingplan::Reconcile(std::move(plan), category, std::move(offered));
  if (direct) {
    plan.mappings.clear();
    // Falls back to the key itself when the catalog does not know the type, so the name is not
    // left at what the request carried.
    plan.categoryName = plan.directModelType;
    for (const auto& t : scope.catalog.modelTypes) {
      if (t.key == plan.directModelType) {
        plan.categoryName = t.displayName;
        break;
      }
    }
  }
  if (auto ok = routingplan::Validate(plan); !ok) return base::error(ok.error());
  if (usableModels(plan).empty()) {
    return base::error("当前候选没有可用模型，请检查渠道或验证自己的 API");
  }
  if (plan.script.empty() || (plan.interpreter != "shell" && plan.interpreter != "powershell")) {
    return base::error("未获取到配置生成脚本");
  }
  plan.revision = routeID();
  // commitRouteLocked reconciles the plan again and compares with this hash, so it must be taken
  // from the plan after reconciling, the one the script parameters are made from.
  plan.configModelsHash = routeModelHash(plan);
  const std::string token = routeID();
  RoutePending p;
  p.Account = scope.account;
  p.APIURL = req.apiUrl;
  p.Plan = plan;
  p.Before = scope.plans;
  p.Active = scope.active;
  p.Created = server_.clock().now();
  routePending_[token] = std::move(p);
  return json::marshal(Value{{"parameters", routingplan::ConfigParameters(plan)},
                             {"plan", publicPlan(plan)},
                             {"token", token}});
}

// Each own API of the plan becomes the verified candidate, with its key, or
// the one the account already stores for the Agent and category.
Result<void> Routing::resolveOwnCandidatesLocked(const TransactionScope& scope, Plan& plan,
                                                 bool direct) {
  for (auto& c : plan.candidates) {
    if (c.source != "custom") continue;
    if (!direct) return base::error("智能路由只支持平台渠道，请切换到手动配置");
    // A verification only counts for the account and Agent it was made for; with either different,
    // the search goes on among the stored plans.
    if (auto v = routeVerified_.find(c.id); v != routeVerified_.end() &&
                                            v->second.Account == scope.account &&
                                            v->second.AgentID == plan.agentId) {
      c = v->second.Candidate;
      continue;
    }
    const Candidate* kept = nullptr;
    for (const auto& s : scope.plans) {
      if (s.agentId != plan.agentId || s.modelType != plan.modelType) continue;
      for (const auto& sc : s.candidates) {
        if (sc.id == c.id && sc.source == "custom") kept = &sc;
      }
    }
    if (kept == nullptr) return base::error("自有 API 尚未验证或验证已过期，请重新验证");
    c = *kept;
  }
  return {};
}

// Reconciles the prepared plan with the present catalog, stores it and makes its category active.
// When a check or the store write fails, the entry stays pending and uncommitted, so a rollback
// with the same token can still remove it.
Result<std::string> Routing::commitRouteLocked(TransactionScope& scope, const RoutingRequest& req) {
  RoutePending* tx = pendingLocked(scope, req.token);
  if (tx == nullptr) return base::error(std::string(kExpired));
  // A second commit would take the already changed plans as Before, and a rollback could no longer
  // reach the earlier state.
  if (tx->Committed) return base::error("配置已提交");
  const modelcatalog::Type category = categoryFor(scope.catalog, tx->Plan.modelType);
  if (!routingplan::IsDirect(tx->Plan) && !category.enabled) {
    return base::error("模型分类已停用，请重新选择");
  }
  Plan plan = routingplan::Reconcile(tx->Plan, category,
                                     catalogCandidates(tx->Plan.modelType, scope.catalog));
  // The script was given the plan as prepared. If the catalog has since changed what the hash
  // covers, the Agent's configuration would not match the plan about to be stored.
  if (routeModelHash(plan) != tx->Plan.configModelsHash) {
    return base::error("配置期间模型目录发生变化，请重新应用");
  }
  if (usableModels(plan).empty()) return base::error("配置期间模型失效，请重新选择");
  // Taken again here because other writes may have happened since prepare; a rollback must return
  // to the state just before this commit.
  tx->Before = scope.plans;
  tx->Active = scope.active;
  plan.restartRequired = true;
  plan.appliedAt = base::format_rfc3339_utc(server_.clock().now());
  std::vector<Plan> next = scope.plans;
  // Replaces only the plan with the same Agent and category. Plans of the Agent in other
  // categories stay stored and merely stop being the active one.
  auto same = std::find_if(next.begin(), next.end(), [&](const Plan& s) {
    return s.agentId == plan.agentId && s.modelType == plan.modelType;
  });
  if (same != next.end()) {
    *same = plan;
  } else {
    next.push_back(plan);
  }
  auto next_active = scope.active;
  next_active[plan.agentId] = plan.modelType;
  if (auto r = replaceRoutesLocked(scope.account, std::move(next), next_active); !r) {
    return base::error(r.error());
  }
  // Set only once the store has accepted the plan, since rollback reads it to decide whether there
  // is something to restore.
  tx->Committed = true;
  return json::marshal(publicPlan(plan));
}

// The plan was already stored by the commit, so this only ends the transaction and frees the Agent
// for the next one. After it, the token can no longer be rolled back.
Result<std::string> Routing::finishRouteLocked(TransactionScope& scope, const RoutingRequest& req) {
  if (pendingLocked(scope, req.token) == nullptr) return base::error(std::string(kExpired));
  routePending_.erase(req.token);
  return ok_answer();
}

// An uncommitted transaction changed nothing in the store, so dropping its entry is enough; a
// committed one has the Agent's earlier plans written back.
Result<std::string> Routing::rollbackRouteLocked(TransactionScope& scope,
                                                 const RoutingRequest& req) {
  RoutePending* tx = pendingLocked(scope, req.token);
  if (tx == nullptr) return base::error(std::string(kExpired));
  if (!tx->Committed) {
    routePending_.erase(req.token);
    return ok_answer();
  }
  // The Agent's plans and active category as they were before the commit;
  // every other Agent's as they are now.
  const std::string& agent = tx->Plan.agentId;
  // With plans A1, B1, A2 now and only A1 in Before, a rollback of Agent A gives B1, A1: the other
  // Agents' plans come first and A2, added by the commit, is gone.
  std::vector<Plan> restored;
  for (const auto& p : scope.plans) {
    if (p.agentId != agent) restored.push_back(p);
  }
  for (const auto& p : tx->Before) {
    if (p.agentId == agent) restored.push_back(p);
  }
  auto restored_active = scope.active;
  if (auto it = tx->Active.find(agent); it != tx->Active.end()) {
    restored_active[agent] = it->second;
  } else {
    // The Agent had no active category before the commit, so the entry has to go; keeping it would
    // point to a plan that may no longer be stored.
    restored_active.erase(agent);
  }
  if (scope.foreign_account) {
    // The router's providers belong to the signed-in account.
    std::vector<Value> docs;
    for (const auto& p : restored) docs.push_back(routingplan::to_json(p));
    if (auto r = server_.store()->ReplaceRoutes(scope.account, docs, restored_active); !r) {
      return base::error(r.error());
    }
  } else {
    // Uses the address recorded at prepare and not the one in this request. The restored plans are
    // older than the catalog, so they are reconciled with it; one whose category the catalog lacks
    // is restored unchanged.
    const Catalog tx_catalog = routeCatalogLocked(tx->APIURL);
    for (auto& p : restored) {
      if (p.agentId != agent) continue;
      auto known = std::find_if(tx_catalog.modelTypes.begin(), tx_catalog.modelTypes.end(),
                                [&](const modelcatalog::Type& t) { return t.key == p.modelType; });
      if (known == tx_catalog.modelTypes.end()) continue;
      auto offered = catalogCandidates(p.modelType, tx_catalog);
      p = routingplan::Reconcile(std::move(p), *known, std::move(offered));
    }
    if (auto r = replaceRoutesLocked(scope.account, std::move(restored), restored_active); !r) {
      return base::error(r.error());
    }
  }
  // Reached only after the store write succeeded, so a rollback that failed can be repeated with
  // the same token.
  routePending_.erase(req.token);
  return ok_answer();
}

// Collects the answer from the scope without writing to the store. Statuses are keyed by Agent,
// which is enough because an Agent has one active plan at most.
Result<std::string> Routing::routeSnapshotLocked(TransactionScope& scope, const RoutingRequest&) {
  const auto& plans = scope.plans;
  const auto& active = scope.active;
  const Catalog& catalog = scope.catalog;
  std::map<std::string, Value> statuses;
  for (const auto& p : plans) {
    if (is_active(p, active)) statuses[p.agentId] = routeStatusLocked(p);
  }
  std::map<std::string, Value> available;
  for (const auto& t : catalog.modelTypes) {
    // Reconciling an empty plan in "follow" mode yields the candidates the catalog offers for the
    // category, independent of what an Agent has stored.
    Plan empty;
    empty.selectionMode = "follow";
    Plan offered = routingplan::Reconcile(empty, t, catalogCandidates(t.key, catalog));
    Value list = Value::array();
    for (const auto& c : offered.candidates) list.push_back(publicCandidate(c));
    available[t.key] = std::move(list);
  }
  Value plan_list = Value::array();
  // Each plan is copied, so the unavailableModels added below appear in the answer only and do not
  // reach the stored plan.
  for (Plan p : plans) {
    if (is_active(p, active) && apiRouter_) {
      for (const auto& pr : routingplan::Providers(p)) {
        for (auto& c : p.candidates) {
          // A provider is traced back to its candidate by id: Agent "a1", category "chat" and
          // candidate "c9" give "a1:chat:c9".
          if (p.agentId + ":" + p.modelType + ":" + c.id != pr.id) continue;
          for (const auto& m : c.models) {
            if (!usableRouterEligible(pr.id, m, pr.protocol)) c.unavailableModels.push_back(m);
          }
        }
      }
    }
    plan_list.push_back(publicPlan(std::move(p)));
  }
  Value active_v = Value::object();
  for (const auto& [k, v] : active) active_v[k] = v;
  Value available_v = Value::object();
  for (auto& [k, v] : available) available_v[k] = std::move(v);
  Value statuses_v = Value::object();
  for (auto& [k, v] : statuses) statuses_v[k] = std::move(v);
  Value types = Value::array();
  for (const auto& t : catalog.modelTypes) types.push_back(modelcatalog::to_json(t));
  return json::marshal(Value{{"active", std::move(active_v)},
                             {"available", std::move(available_v)},
                             {"modelTypes", std::move(types)},
                             {"plans", std::move(plan_list)},
                             {"statuses", std::move(statuses_v)}});
}

// Only the active plan's flag is cleared, and the store is written only if one was set. A repeated
// acknowledgement, or one for an Agent without a plan, therefore answers ok as well.
Result<std::string> Routing::ackRouteRestartLocked(TransactionScope& scope,
                                                   const RoutingRequest& req) {
  bool cleared = false;
  for (auto& p : scope.plans) {
    if (p.agentId == req.plan.agentId && is_active(p, scope.active) && p.restartRequired) {
      p.restartRequired = false;
      cleared = true;
    }
  }
  if (cleared) {
    if (auto r = replaceRoutesLocked(scope.account, std::move(scope.plans), scope.active); !r) {
      return base::error(r.error());
    }
  }
  return ok_answer();
}

}  // namespace tavrin::taskrouting
