#pragma once
// Routing plans: how one Agent reaches the models of one model category for
// the signed-in account, either routed through the shared local router to
// channels of the account's API subscription ("platform" candidates) or
// direct to one API the user brings ("custom" candidate). The operations
// check plans, keep them in step with the catalog, and turn them into
// router providers and into the parameters of the Agent's configuration
// script.
//
// Pure functions over copies; no state; any thread. Error texts are shown
// to the user as they stand.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apiproxy/config.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/modelcatalog/category.h"

namespace tavrin::routingplan {

struct Candidate {
  std::string authMode;       // left out when empty
  std::string verifiedModel;  // left out when empty
  std::int64_t sortOrder = 0;
  std::vector<std::string> unavailableModels;  // left out when empty
  std::string id;
  std::string source;      // "platform" or "custom"
  std::string platformId;  // left out when empty
  std::string groupId;     // left out when empty
  std::string name;
  std::string baseUrl;
  std::string protocol;
  std::vector<std::string> models;
  std::string multiplier;  // left out when empty
  std::string remoteStatus;
  bool hasKey = false;
  std::string secretRef;  // left out when empty
  std::string apiKey;     // left out when empty
};

struct Plan {
  std::string connectionMode;                      // left out when empty; "", "routed" or "direct"
  std::string directModelType;                     // left out when empty
  std::string mainModel;                           // left out when empty
  std::map<std::string, std::string> claudeTiers;  // left out when empty
  std::string agentId;
  std::string modelType;
  std::string selectionMode;  // "follow" or "manual"
  std::vector<Candidate> candidates;
  std::vector<modelcatalog::Mapping> mappings;
  std::string categoryName;
  std::string appliedAt;  // left out when empty
  std::string revision;
  std::string script;            // left out when empty
  std::string interpreter;       // left out when empty
  std::string configModelsHash;  // left out when empty
  bool configUpdateRequired = false;
  bool restartRequired = false;
};

// The placeholder key routed Agents are configured with; the router
// supplies the real credential.
inline constexpr std::string_view kRoutedPlaceholderKey = "hqvoth-pramu";
inline constexpr std::string_view kSharedRouterBase = "http://127.0.0.1:60011/agents/";

// The API protocol an Agent speaks, by its exact id.
std::string_view agent_protocol(std::string_view agent_id);
// How an own API verified for an Agent receives its key.
std::string_view agent_auth_mode(std::string_view agent_id);

base::Result<void> Validate(const Plan& plan);
base::Result<void> ValidateCandidates(const std::vector<Candidate>& candidates);
bool IsDirect(const Plan& plan);
std::vector<std::string> Models(const Plan& plan);
std::vector<apiproxy::Provider> Providers(const Plan& plan);
// `category` is the catalog's category of the plan's model type (a disabled
// one carrying only the key when the catalog has none); `offered` the
// catalog's candidates for it.
Plan Reconcile(Plan plan, const modelcatalog::Type& category, std::vector<Candidate> offered);
// Keys in byte order when written.
base::json::Value ConfigParameters(const Plan& plan);

base::json::Value to_json(const Candidate& c);
base::json::Value to_json(const Plan& p);
// Go's decoding (keys in any case, unknown keys ignored).
base::Result<Plan> plan_from_json(const base::json::Value& v);

}  // namespace tavrin::routingplan
