/*
 * Checks API routing plans and turns them into what their users need: a model list, router
 * providers and the parameters of an Agent's configuration. A plan is either direct, with one
 * custom API of the user's own, or routed over platform candidates, and nearly every function
 * branches on IsDirect. Reconcile brings a routed plan up to date with the catalog and sets each
 * candidate's remoteStatus; Models and Providers then take only candidates marked "ready".
 * Validate does not look at that status.
 */
#include "internal/routingplan/plan.h"

#include <algorithm>
#include <set>

#include "internal/apiproxy/url_parts.h"
#include "internal/base/text.h"

namespace tavrin::routingplan {

namespace {

using base::json::Value;

constexpr std::size_t kMaxCandidates = 300;
constexpr std::size_t kMaxModels = 10000;

bool known_protocol(std::string_view p) {
  return p == apiproxy::kOpenAIChat || p == apiproxy::kOpenAIResponses ||
         p == apiproxy::kAnthropicMessages || p == apiproxy::kGeminiGenerateContent;
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool valid_base_url(std::string_view text) {
  auto u = apiproxy::parse_url_parts(text);
  if (!u) return false;
  return (u->scheme == "http" || u->scheme == "https") && !u->host.empty() && !u->has_user &&
         !u->has_query && !u->has_fragment;
}

}  // namespace

// Validate, Providers and Reconcile all take the protocol from here, so a changed entry alters
// which candidates match. An id not listed gets the OpenAI chat protocol.
std::string_view agent_protocol(std::string_view id) {
  if (id == "codex" || id == "chatgpt") return apiproxy::kOpenAIResponses;
  if (id == "gemini") return apiproxy::kGeminiGenerateContent;
  if (id == "claude-code" || id == "claude-desktop" || id == "deepseek-harness")
    return apiproxy::kAnthropicMessages;
  return apiproxy::kOpenAIChat;
}

std::string_view agent_auth_mode(std::string_view id) {
  if (id == "gemini") return "x-goog-api-key";
  if (id == "deepseek-harness") return "x-api-key";
  return "bearer";
}

// An empty connectionMode counts as routed; Validate accepts it too.
bool IsDirect(const Plan& plan) { return plan.connectionMode == "direct"; }

base::Result<void> Validate(const Plan& p) {
  if (!p.connectionMode.empty() && p.connectionMode != "routed" && p.connectionMode != "direct") {
    return base::error("未知 API 配置方式");
  }
  if (IsDirect(p)) {
    // The size test stands before the access to candidates[0], so an empty list is refused and not
    // read.
    if (p.modelType != "direct" || p.selectionMode != "manual" || p.candidates.size() != 1 ||
        p.candidates[0].source != "custom") {
      return base::error("手动配置只能使用一个自有 API，不能混用平台渠道");
    }
    const Candidate& c = p.candidates[0];
    if (c.protocol != agent_protocol(p.agentId)) return base::error("API 协议与 Agent 不匹配");
    if (c.verifiedModel.empty()) return base::error("请先验证自有 API 协议");
    if (p.directModelType.empty() || p.mainModel.empty())
      return base::error("请选择模型类型和默认模型");
    if (!contains(c.models, p.mainModel)) return base::error("默认模型不在自有 API 的模型目录中");
    // Tiers are optional: an empty map passes, but a tier that is present needs a known name and a
    // model from the candidate's list.
    for (const auto& [tier, model] : p.claudeTiers) {
      if ((tier != "opus" && tier != "sonnet" && tier != "haiku") || !contains(c.models, model)) {
        return base::error("Claude 档位必须使用自有 API 的真实模型名称");
      }
    }
  } else {
    if (p.modelType == "direct") return base::error("手动配置模式无效");
    for (const auto& c : p.candidates) {
      if (c.source != "platform")
        return base::error("智能路由仅支持平台渠道，请使用手动配置连接自有 API");
    }
  }
  // The explicit length 3 keeps the NUL in the set; as a plain C string it would end before it.
  // Slash, backslash and NUL are thus all refused in an Agent id.
  if (p.agentId.empty() || p.agentId.size() > 100 ||
      p.agentId.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos ||
      p.modelType.empty()) {
    return base::error("Agent 与模型分类不能为空");
  }
  if (p.selectionMode != "follow" && p.selectionMode != "manual") {
    return base::error("渠道选择方式必须是自动跟随或自定义");
  }
  if (p.candidates.size() > kMaxCandidates) return base::error("候选数量超过限制");
  return ValidateCandidates(p.candidates);
}

base::Result<void> ValidateCandidates(const std::vector<Candidate>& candidates) {
  std::set<std::string, std::less<>> ids;
  for (const auto& c : candidates) {
    // insert reports false for an id already seen, so one pass finds duplicates as well.
    if (c.id.empty() || c.id.size() > 250 || !ids.insert(c.id).second)
      return base::error("候选标识为空或重复");
    if (c.source != "platform" && c.source != "custom") return base::error("未知候选来源");
    if (c.source == "platform" && (c.platformId.empty() || c.groupId.empty()))
      return base::error("平台渠道标识缺失");
    if (!valid_base_url(c.baseUrl))
      return base::error("API 地址必须是 HTTP(S) 地址且不能含凭据或查询参数");
    if (!known_protocol(c.protocol)) return base::error("不支持的 API 协议");
    if (c.models.size() > kMaxModels) return base::error("模型数量超过限制");
    for (const auto& m : c.models) {
      if (base::is_blank(m) || m.size() > 200 ||
          m.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return base::error("模型名称无效");
      }
    }
  }
  return {};
}

// Keeps the order of first appearance: candidates with [a, b] and [b, c] give [a, b, c].
std::vector<std::string> Models(const Plan& p) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  bool direct = IsDirect(p);
  for (const auto& c : p.candidates) {
    if (c.remoteStatus != "ready" || (!direct && c.source != "platform")) continue;
    for (const auto& m : c.models) {
      if (seen.insert(m).second) out.push_back(m);
    }
  }
  return out;
}

std::vector<apiproxy::Provider> Providers(const Plan& p) {
  std::vector<apiproxy::Provider> out;
  // A direct plan connects the Agent to its own API, so the router gets no providers for it.
  if (IsDirect(p)) return out;
  std::vector<apiproxy::ModelMapping> mappings;
  // Disabled mappings are dropped once here; each provider then gets its own copy of the rest.
  for (const auto& m : p.mappings) {
    if (m.enabled) mappings.push_back({m.kind, m.matchType, m.id, m.source, m.target, m.priority});
  }
  std::string_view protocol = agent_protocol(p.agentId);
  for (std::size_t i = 0; i < p.candidates.size(); ++i) {
    const Candidate& c = p.candidates[i];
    if (c.source != "platform" || c.remoteStatus != "ready" || c.models.empty() ||
        c.apiKey.empty() || c.protocol != protocol) {
      continue;
    }
    apiproxy::Provider pr;
    pr.id = p.agentId + ":" + p.modelType + ":" + c.id;
    pr.agentId = p.agentId;
    pr.modelType = p.modelType;
    pr.name = c.name;
    pr.protocol = c.protocol;
    pr.baseUrl = c.baseUrl;
    pr.apiKey = c.apiKey;
    pr.model = c.models.front();
    pr.models = c.models;
    // The priority is the position in the plan, not in the result: if the second of three
    // candidates is skipped, the others get 0 and 2 and keep their order.
    pr.priority = static_cast<std::int64_t>(i);
    pr.enabled = true;
    pr.authMode = "request";
    pr.mappings = mappings;
    out.push_back(std::move(pr));
  }
  return out;
}

// Takes the plan and the offer by value and returns the updated plan. With a disabled category
// nothing is offered, so a "follow" plan ends with no candidates and a manual one with all of them
// unavailable.
Plan Reconcile(Plan plan, const modelcatalog::Type& category, std::vector<Candidate> offered_in) {
  if (IsDirect(plan)) return plan;
  plan.categoryName = category.displayName;
  plan.mappings = category.mappings;
  std::vector<Candidate> offered;
  if (category.enabled) {
    std::set<std::string, std::less<>> enabled_models;
    for (const auto& m : category.models) {
      if (m.enabled) enabled_models.insert(m.id);
    }
    for (auto& c : offered_in) {
      c.protocol = std::string(agent_protocol(plan.agentId));
      c.remoteStatus = "ready";
      // With m2 alone enabled, [m1, m2] shrinks to [m2]. A candidate left without models is not
      // offered at all.
      std::erase_if(c.models, [&](const std::string& m) { return !enabled_models.contains(m); });
      if (!c.models.empty()) offered.push_back(std::move(c));
    }
  }
  if (plan.selectionMode == "follow") {
    plan.candidates = std::move(offered);
    return plan;
  }
  // A manual selection keeps its members and their order; only their contents are refreshed.
  for (auto& c : plan.candidates) {
    if (c.source == "platform") {
      auto it = std::find_if(offered.begin(), offered.end(),
                             [&](const Candidate& o) { return o.id == c.id; });
      if (it != offered.end()) {
        // Replaces the whole record, so key, address and models come from the current offer.
        c = *it;
      } else {
        // The entry stays so that a later offer with the same id can revive it, but its key is
        // dropped, and hasKey has to agree with that.
        c.remoteStatus = "unavailable";
        c.apiKey.clear();
        c.hasKey = false;
      }
    } else {
      // Custom entries have no place in a routed plan.
      c.remoteStatus = "unavailable";
    }
  }
  return plan;
}

Value ConfigParameters(const Plan& p) {
  // The size check guards the candidates[0] reads below.
  bool direct = IsDirect(p) && p.candidates.size() == 1;
  Value models = Value::array();
  for (const auto& m : Models(p)) models.push_back(m);
  // Inserted in byte order of the keys, as the map is written.
  Value v = Value::object();
  v["agentId"] = p.agentId;
  // A routed configuration carries only a placeholder; the candidates' real keys go out through
  // Providers.
  v["apiKey"] = direct ? p.candidates[0].apiKey : std::string(kRoutedPlaceholderKey);
  v["baseUrl"] = direct ? p.candidates[0].baseUrl : std::string(kSharedRouterBase) + p.agentId;
  if (direct) {
    // Without tiers the member is null, not an empty object; the routed form omits it, as it does
    // mainModel.
    if (p.claudeTiers.empty()) {
      v["claudeTiers"] = nullptr;
    } else {
      Value tiers = Value::object();
      for (const auto& [k, m] : p.claudeTiers) tiers[k] = m;
      v["claudeTiers"] = std::move(tiers);
    }
  }
  v["connectionMode"] = direct ? "direct" : "routed";
  if (direct) v["mainModel"] = p.mainModel;
  Value mappings = Value::array();
  if (!direct) {
    for (const auto& m : p.mappings) mappings.push_back(modelcatalog::to_json(m));
  }
  v["mappings"] = std::move(mappings);
  v["modelType"] = direct ? p.directModelType : p.modelType;
  v["models"] = std::move(models);
  return v;
}

Value to_json(const Candidate& c) { return base::json::to_value(c); }

Value to_json(const Plan& p) { return base::json::to_value(p); }

// Only decodes the record; the rules of Validate are not applied here.
base::Result<Plan> plan_from_json(const Value& v) { return base::json::read_record<Plan>(v); }

}  // namespace tavrin::routingplan
