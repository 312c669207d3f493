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
#include "internal/base/json_record.h"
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

  static constexpr std::string_view kGoName = "Candidate";
  static constexpr std::string_view kGoType = "routingplan.Candidate";
  static constexpr auto go_fields() {
    namespace json = base::json;
    using T = Candidate;
    return std::tuple{json::omitempty("authMode", &T::authMode),
                      json::omitempty("verifiedModel", &T::verifiedModel),
                      json::field("sortOrder", &T::sortOrder),
                      json::omitempty("unavailableModels", &T::unavailableModels),
                      json::field("id", &T::id),
                      json::field("source", &T::source),
                      json::omitempty("platformId", &T::platformId),
                      json::omitempty("groupId", &T::groupId),
                      json::field("name", &T::name),
                      json::field("baseUrl", &T::baseUrl),
                      json::field("protocol", &T::protocol),
                      json::field("models", &T::models),
                      json::omitempty("multiplier", &T::multiplier),
                      json::field("remoteStatus", &T::remoteStatus),
                      json::field("hasKey", &T::hasKey),
                      json::omitempty("secretRef", &T::secretRef),
                      json::omitempty("apiKey", &T::apiKey)};
  }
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

  static constexpr std::string_view kGoName = "Plan";
  static constexpr std::string_view kGoType = "routingplan.Plan";
  static constexpr auto go_fields() {
    namespace json = base::json;
    using T = Plan;
    return std::tuple{json::omitempty("connectionMode", &T::connectionMode),
                      json::omitempty("directModelType", &T::directModelType),
                      json::omitempty("mainModel", &T::mainModel),
                      json::omitempty("claudeTiers", &T::claudeTiers),
                      json::field("agentId", &T::agentId),
                      json::field("modelType", &T::modelType),
                      json::field("selectionMode", &T::selectionMode),
                      json::field("candidates", &T::candidates),
                      json::field("mappings", &T::mappings),
                      json::field("categoryName", &T::categoryName),
                      json::omitempty("appliedAt", &T::appliedAt),
                      json::field("revision", &T::revision),
                      json::omitempty("script", &T::script),
                      json::omitempty("interpreter", &T::interpreter),
                      json::omitempty("configModelsHash", &T::configModelsHash),
                      json::field("configUpdateRequired", &T::configUpdateRequired),
                      json::field("restartRequired", &T::restartRequired)};
  }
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
