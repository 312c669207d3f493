// Own APIs: discovery of the models an API offers (paged catalog) and one
// minimal conversation in the Agent's protocol, without following
// redirects, before the candidate may be used in a plan.

#include <chrono>
#include <set>

#include "internal/apiproxy/url_parts.h"
#include "internal/base/json_record.h"
#include "internal/base/text.h"
#include "internal/httpclient/client.h"
#include "internal/taskrouting/routing.h"

namespace tavrin::taskrouting {

namespace json = base::json;
using json::Value;
using routingplan::Candidate;
using routingplan::Plan;

namespace {

// One deadline covers the whole paged walk, not each page: discoverRouteAPI creates a single
// context before its loop and every page request carries it.
constexpr auto kCatalogLimit = std::chrono::seconds(20);
// Shared in the same way by the up to three attempts of verifyRouteProtocol, so a slow first model
// leaves less time for the next.
constexpr auto kVerifyLimit = std::chrono::seconds(45);
constexpr std::size_t kVerifyCatalogBody = 8u << 20;
constexpr std::size_t kVerifyBody = 1u << 20;
// A list that ends exactly on page 20 is accepted. One that still names a next page there is
// refused as a whole, not returned in part.
constexpr int kMaxPages = 20;

// Removes every trailing slash, so "/v1//" becomes "/v1" and "/" becomes empty. The result can
// then be joined with a suffix that starts with its own slash.
std::string trim_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

// scheme://host + path (+ "?" + query): the base URL has neither query nor
// fragment once validated.
std::string with_path(const apiproxy::UrlParts& u, const std::string& path,
                      const std::string& query = "") {
  std::string out = u.scheme + "://" + u.host + path;
  if (!query.empty()) out += "?" + query;
  return out;
}

httpclient::HeaderList key_headers(const Candidate& c) {
  httpclient::HeaderList h;
  if (c.protocol == apiproxy::kAnthropicMessages) {
    h = {{"x-api-key", c.apiKey}, {"anthropic-version", "2023-06-01"}};
  } else if (c.protocol == apiproxy::kGeminiGenerateContent) {
    h = {{"x-goog-api-key", c.apiKey}};
  } else {
    h = {{"Authorization", "Bearer " + c.apiKey}};
  }
  // The protocol's own key header goes before the Bearer one is added. For Anthropic this replaces
  // x-api-key while anthropic-version stays; where Authorization is already present, it prevents a
  // second copy.
  if (c.authMode == "bearer") {
    std::erase_if(h, [](const auto& kv) {
      return base::equal_fold_ascii(kv.first, "x-api-key") ||
             base::equal_fold_ascii(kv.first, "Authorization");
    });
    h.push_back({"Authorization", "Bearer " + c.apiKey});
  }
  return h;
}

std::string fmt_status(std::string_view text, int status) {
  return std::string(text) + std::to_string(status);
}

// Sends the request; `status` becomes the answer's status once its head has
// arrived, so that a failure after it (a body cut short or too large) is
// told apart from no answer at all (status 0).
Result<httpclient::Response> perform_noting_head(httpclient::Request req, int& status) {
  status = 0;
  // The callback writes through a reference, so the caller's variable must outlive the request.
  req.on_headers = [&status](int got, const httpclient::HeaderList&) -> Result<void> {
    status = got;
    return {};
  };
  return httpclient::perform(req);
}

}  // namespace

// An unknown protocol also gets the Chat Completions name, so the result is fit for messages but
// not for telling whether a protocol is supported.
std::string_view protocolDisplayName(std::string_view protocol) {
  if (protocol == apiproxy::kOpenAIResponses) return "OpenAI Responses";
  if (protocol == apiproxy::kAnthropicMessages) return "Anthropic Messages";
  if (protocol == apiproxy::kGeminiGenerateContent) return "Gemini generateContent";
  return "OpenAI Chat Completions";
}

base::Error routeProtocolHTTPError(std::string_view protocol, int status) {
  // Stays in use for statuses no branch below names, such as 402 or 409.
  std::string_view reason = "上游拒绝请求，请检查地址及该 Agent 所需协议";
  if (status == 401) {
    reason = "密钥无效或认证方式不匹配";
  } else if (status == 403) {
    reason = "上游拒绝访问，请检查权限或上游访问限制";
  } else if (status == 404 || status == 405) {
    reason = "接口路径不可用或模型不存在，请确认该地址支持此协议";
  } else if (status == 429) {
    reason = "上游限流或额度不足，请稍后重试";
  } else if (status >= 500) {
    reason = "上游服务异常，尚未确认协议兼容性，请稍后重试";
  } else if (status >= 300 && status <= 399) {
    reason = "接口发生重定向，请填写最终 API 地址";
  } else if (status == 400 || status == 422) {
    reason = "上游未接受最小对话请求，请确认模型和协议支持情况";
  }
  return base::Error(std::string(protocolDisplayName(protocol)) + " 协议验证失败（HTTP " +
                     std::to_string(status) + "）：" + std::string(reason));
}

// Judges only the shape of a 2xx body, never the reply text: the right type markers and the
// protocol's result list. A body that is not JSON, not an object, or an empty object fails at
// once.
bool validRouteProtocolResponse(std::string_view protocol, std::string_view body) {
  auto v = json::decode_all(body);
  if (!v || !v->is_object() || v->empty()) return false;
  // An explicit null must pass, because a successful OpenAI Responses object carries "error":
  // null.
  if (const Value* e = json::find_member(*v, "error"); e && !e->is_null()) return false;
  // A missing or non-string member reads as an empty string, so it fails the comparisons below
  // instead of throwing.
  auto text = [&](std::string_view key) -> std::string {
    const Value* m = json::find_member(*v, key);
    return m && m->is_string() ? m->get<std::string>() : std::string();
  };
  auto array = [&](std::string_view key, bool non_empty) {
    const Value* m = json::find_member(*v, key);
    return m && m->is_array() && (!non_empty || !m->empty());
  };
  if (protocol == apiproxy::kOpenAIResponses) {
    // The request allows only 16 output tokens, so a working model may well stop early. That is
    // why "incomplete" counts as success and the output list may be empty.
    const std::string status = text("status");
    return text("object") == "response" && (status == "completed" || status == "incomplete") &&
           array("output", false);
  }
  if (protocol == apiproxy::kAnthropicMessages) {
    return text("type") == "message" && text("role") == "assistant" && array("content", false);
  }
  if (protocol == apiproxy::kGeminiGenerateContent) return array("candidates", true);
  return text("object") == "chat.completion" && array("choices", true);
}

// Builds the smallest non-streaming conversation for the candidate's protocol. It only prepares
// the request; verifyRouteProtocol sends it. An unknown protocol or an unusable base URL gives an
// error before anything is sent.
Result<httpclient::Request> routeProtocolRequest(const base::ContextPtr& ctx,
                                                 std::string_view model, const Candidate& c) {
  std::string endpoint;
  Value body;
  const Value user_prompt = Value::array({Value{{"content", "Reply OK."}, {"role", "user"}}});
  if (c.protocol == apiproxy::kOpenAIChat || c.protocol == apiproxy::kAnthropicMessages) {
    endpoint = c.protocol == apiproxy::kOpenAIChat ? "/v1/chat/completions" : "/v1/messages";
    body =
        Value{{"max_tokens", 16}, {"messages", user_prompt}, {"model", model}, {"stream", false}};
  } else if (c.protocol == apiproxy::kOpenAIResponses) {
    endpoint = "/v1/responses";
    body = Value{{"input", "Reply OK."},
                 {"max_output_tokens", 16},
                 {"model", model},
                 {"store", false},
                 {"stream", false}};
  } else if (c.protocol == apiproxy::kGeminiGenerateContent) {
    // The model id is escaped as a single path segment, so a slash inside it cannot change the
    // path.
    endpoint = "/v1beta/models/" + apiproxy::path_segment_escape(model) + ":generateContent";
    body = Value{
        {"contents", Value::array({Value{{"parts", Value::array({{{"text", "Reply OK."}}})}}})},
        {"generationConfig", {{"maxOutputTokens", 16}}}};
  } else {
    return base::error("不支持的 API 协议");
  }
  auto u = apiproxy::parse_url_parts(c.baseUrl);
  if (!u || u->host.empty()) return base::error("API 地址无效");
  const std::string base_path = trim_slashes(u->path);
  // Avoids a doubled version when the base URL already ends in one: base "/proxy/v1" with
  // "/v1/messages" leaves "/messages", giving "/proxy/v1/messages". The slash added to the prefix
  // keeps "/v1" from matching an endpoint that starts with "/v1beta/".
  for (std::string_view prefix : {"/v1", "/v1beta"}) {
    if (base_path.ends_with(prefix) && endpoint.starts_with(std::string(prefix) + "/")) {
      endpoint.erase(0, prefix.size());
      break;
    }
  }
  httpclient::Request req;
  req.method = "POST";
  req.url = with_path(*u, base_path + endpoint);
  req.headers = {{"Content-Type", "application/json"}};
  for (auto& h : key_headers(c)) req.headers.push_back(std::move(h));
  req.body = json::marshal(body);
  req.max_body = kVerifyBody;
  req.context = ctx;
  return req;
}

// Returns the first model that completes a conversation. It blocks on the network for up to the
// verification limit, so it must not be called with the server lock held; discoverRouteAPI calls
// it before locking.
Result<std::string> verifyRouteProtocol(const Candidate& c) {
  auto ctx = base::Context::with_timeout(base::Context::background(), kVerifyLimit);
  const std::string name(protocolDisplayName(c.protocol));
  std::optional<base::Error> last;
  for (std::size_t i = 0; i < c.models.size() && i < 3; ++i) {
    auto req = routeProtocolRequest(ctx, c.models[i], c);
    if (!req) return base::error(req.error());
    int answered = 0;
    auto resp = perform_noting_head(std::move(*req), answered);
    if (!resp) {
      // Tested before the deadline: if the head arrived and time ran out during the body, the
      // answer is reported as incomplete, not as a timeout.
      if (answered != 0) return base::error(name + " 协议验证失败：响应不完整或过大");
      if (ctx->done())
        return base::error(name + " 协议验证超时，请检查网络或上游服务；尚未确认兼容性");
      return base::error(name + " 协议验证无法连接，请检查 API 地址和网络");
    }
    if (resp->status >= 200 && resp->status <= 299) {
      // A 2xx answer settles the matter either way. A wrong shape points to the API rather than
      // the model, so no further model is tried.
      if (validRouteProtocolResponse(c.protocol, resp->body)) return c.models[i];
      return base::error(name + " 协议验证失败：接口返回成功状态，但响应格式不符合该协议");
    }
    base::Error err = routeProtocolHTTPError(c.protocol, resp->status);
    // These three statuses may concern this model alone, for example one that cannot chat, so the
    // next is tried. With models A and B, a 400 for A and a valid 200 for B returns B. Others,
    // such as 401 or 429, end the check at once.
    if (resp->status != 400 && resp->status != 404 && resp->status != 422) {
      return base::error(std::move(err));
    }
    last = std::move(err);
  }
  // Set once an attempt was refused; still empty here only if the loop never ran because the model
  // list is empty.
  if (last) return base::error(*last);
  return base::error("协议验证失败：模型目录为空");
}

// Entry point for a newly entered API. It notes the account and the agent's reset generation under
// the lock, then lets go of it for the slow network work; discoverRouteAPI compares both again
// before storing the result.
Result<std::string> Routing::verifyRouteAPI(std::string agent_id, Candidate c) {
  std::string account;
  std::uint64_t generation = 0;
  bool busy = false;
  {
    std::lock_guard lock(server_.mu());
    account = accountSessionLocked().accountId;
    // For an agent without an entry, operator[] creates one with the default value, so the later
    // comparison has something to match.
    generation = routeAPIReset_[agent_id];
    busy = server_.agentTaskActiveLocked(agent_id);
  }
  if (busy) return base::error("此 Agent 正在安装、升级或卸载，请完成后再配置");
  if (account.empty()) return base::error("请先登录 Tavrin 账号");
  // Overwrites any id the caller passed in, so a new API cannot take the place of an existing
  // entry in routeVerified_.
  c.id = "custom:" + routeID();
  return discoverRouteAPI(account, agent_id, generation, std::move(c));
}

// Repeats discovery for a known custom API, taking its stored key and address by id, so the caller
// need not send the key again. The lock has its own block because discoverRouteAPI takes the same
// mutex at its end.
Result<std::string> Routing::refreshRouteCandidate(const std::string& id, const Plan& plan) {
  std::string account;
  std::uint64_t generation = 0;
  std::optional<Candidate> found;
  {
    std::lock_guard lock(server_.mu());
    if (server_.agentTaskActiveLocked(plan.agentId)) {
      return base::error("此 Agent 正在安装、升级或卸载，请完成后再配置");
    }
    generation = routeAPIReset_[plan.agentId];
    account = accountSessionLocked().accountId;
    if (!account.empty()) {
      auto stored = storedRoutesLocked(account);
      if (!stored) return base::error(stored.error());
      for (const auto& p : stored->first) {
        if (p.agentId != plan.agentId || p.modelType != plan.modelType) continue;
        for (const auto& c : p.candidates) {
          if (c.id == id && c.source == "custom") found = c;
        }
      }
      // An API that was verified but is in no stored plan exists only in routeVerified_. Account
      // and agent must both match, so an id from another account or agent is not found.
      if (!found) {
        auto v = routeVerified_.find(id);
        if (v != routeVerified_.end() && v->second.Account == account &&
            v->second.AgentID == plan.agentId) {
          found = v->second.Candidate;
        }
      }
    }
  }
  if (account.empty() || !found) return base::error("未找到此 API，请重新连接");
  // Protocol and authentication come from what the agent needs now, not from the values kept with
  // the candidate.
  found->protocol = std::string(routingplan::agent_protocol(plan.agentId));
  found->authMode = std::string(routingplan::agent_auth_mode(plan.agentId));
  return discoverRouteAPI(account, plan.agentId, generation, std::move(*found));
}

namespace {

struct CatalogPage {
  std::vector<std::string> ids;
  std::string next;
};

// A page of an own API's model list; an API answers with one of the two
// lists and one of the two ways to the next page.
struct ModelListEntry {
  std::string id;
  static constexpr std::string_view kGoName = "routeModelEntry";
  static constexpr std::string_view kGoType = "taskrouting.routeModelEntry";
  static constexpr auto go_fields() { return std::tuple{json::field("id", &ModelListEntry::id)}; }
};
struct GenerativeModelEntry {
  std::string name;
  std::vector<std::string> methods;
  static constexpr std::string_view kGoName = "routeModelEntry";
  static constexpr std::string_view kGoType = "taskrouting.routeModelEntry";
  static constexpr auto go_fields() {
    using T = GenerativeModelEntry;
    return std::tuple{json::field("name", &T::name),
                      json::field("supportedGenerationMethods", &T::methods)};
  }
};
struct ModelListPage {
  std::vector<ModelListEntry> data;
  std::vector<GenerativeModelEntry> models;
  std::string nextPageToken;
  bool has_more = false;
  std::string last_id;
  static constexpr std::string_view kGoName = "routeModelCatalog";
  static constexpr std::string_view kGoType = "routeModelCatalog";
  static constexpr auto go_fields() {
    using T = ModelListPage;
    return std::tuple{json::field("data", &T::data), json::field("models", &T::models),
                      json::field("nextPageToken", &T::nextPageToken),
                      json::field("has_more", &T::has_more), json::field("last_id", &T::last_id)};
  }
};

// Joins both list forms into one id list and reduces both paging styles to one `next` value, where
// empty means the last page. Duplicates are left for discoverRouteAPI to drop.
Result<CatalogPage> read_catalog_page(std::string_view body) {
  auto read = json::decode_record<ModelListPage>(body);
  if (!read) return base::error(read.error());
  ModelListPage& in = *read;
  CatalogPage page;
  for (auto& e : in.data) page.ids.push_back(std::move(e.id));
  for (auto& e : in.models) {
    // An entry that lists its methods must include generateContent. One that lists none is kept,
    // since nothing rules it out.
    if (!e.methods.empty() &&
        std::find(e.methods.begin(), e.methods.end(), "generateContent") == e.methods.end()) {
      continue;
    }
    std::string_view n = e.name;
    // "models/abc" becomes "abc"; routeProtocolRequest puts "models/" into the path itself.
    if (n.starts_with("models/")) n.remove_prefix(7);
    page.ids.emplace_back(n);
  }
  // The page token wins if present. Otherwise last_id counts only while has_more is true, and an
  // empty last_id then ends the walk.
  page.next = !in.nextPageToken.empty() ? in.nextPageToken
                                        : (in.has_more ? in.last_id : std::string());
  return page;
}

}  // namespace

// Lists the models, verifies one of them, then records the candidate and returns it as JSON
// without its key. The caller must not hold the server lock, which is taken only after all network
// work.
Result<std::string> Routing::discoverRouteAPI(const std::string& account,
                                              const std::string& agent_id, std::uint64_t generation,
                                              Candidate c) {
  c.source = "custom";
  c.remoteStatus = "ready";
  c.baseUrl = trim_slashes(base::trim_space(c.baseUrl));
  c.apiKey = std::string(base::trim_space(c.apiKey));
  if (c.name.empty()) c.name = "我的 API";
  // A refreshed candidate brings its old models along; the list is rebuilt from the catalog alone.
  c.models.clear();
  if (c.apiKey.empty()) return base::error("请输入 API 密钥");
  // Checked before any request goes out, and again below once the models are filled in.
  if (auto ok = routingplan::ValidateCandidates({c}); !ok) return base::error(ok.error());

  auto u = apiproxy::parse_url_parts(c.baseUrl);
  if (!u) return base::error("API 地址无效");
  const std::string base_path = trim_slashes(u->path);
  std::string suffix = "/v1/models";
  // Base "/api/v1" leads to "/api/v1/models". A base without a version gets "/v1beta/models" for
  // Gemini and "/v1/models" otherwise.
  if (base_path.ends_with("/v1") || base_path.ends_with("/v1beta")) {
    suffix = "/models";
  } else if (c.protocol == apiproxy::kGeminiGenerateContent) {
    suffix = "/v1beta/models";
  }
  const std::string page_param =
      c.protocol == apiproxy::kGeminiGenerateContent ? "pageToken" : "after_id";
  auto ctx = base::Context::with_timeout(base::Context::background(), kCatalogLimit);
  std::vector<std::string> found;
  std::set<std::string, std::less<>> tokens;
  std::string query;
  for (int page = 1;; ++page) {
    httpclient::Request req;
    req.url = with_path(*u, base_path + suffix, query);
    req.headers = key_headers(c);
    req.max_body = kVerifyCatalogBody;
    req.truncate_body = true;
    req.context = ctx;
    int answered = 0;
    auto resp = perform_noting_head(std::move(req), answered);
    if (!resp && answered != 0) return base::error(fmt_status("API 异常：模型目录返回 ", answered));
    if (!resp) return base::error("API 异常：无法连接模型目录");
    if (resp->status != 200)
      return base::error(fmt_status("API 异常：模型目录返回 ", resp->status));
    auto parsed = read_catalog_page(resp->body);
    if (!parsed) return base::error("API 异常：模型目录格式无效");
    for (auto& id : parsed->ids) found.push_back(std::move(id));
    if (parsed->next.empty()) break;
    // A token seen before means the API is sending the walk in circles: a, b, a stops at the
    // second a, before the page limit is reached.
    if (!tokens.insert(parsed->next).second) return base::error("API 异常：分页循环");
    if (page == kMaxPages) return base::error("模型目录分页超过限制");
    query = page_param + "=" + apiproxy::query_escape(parsed->next);
  }
  // Drops repeats but keeps the catalog's order, which matters because verifyRouteProtocol tries
  // only the first three models.
  std::set<std::string, std::less<>> seen;
  for (auto& m : found) {
    if (seen.insert(m).second) c.models.push_back(std::move(m));
  }
  c.hasKey = true;
  if (c.models.empty()) return base::error("API 异常：没有可用模型");
  if (auto ok = routingplan::ValidateCandidates({c}); !ok) return base::error(ok.error());
  auto verified = verifyRouteProtocol(c);
  if (!verified) return base::error(verified.error());
  c.verifiedModel = std::move(*verified);

  std::lock_guard lock(server_.mu());
  // Time has passed without the lock, so the earlier answers may be stale. A changed generation
  // means the agent was reset meanwhile, and storing now would bring back a configuration that was
  // cleared.
  if (routeAPIReset_[agent_id] != generation || server_.agentTaskActiveLocked(agent_id)) {
    return base::error("此 Agent 的配置已重置或正在安装，请稍后重新验证");
  }
  if (accountSessionLocked().accountId != account) return base::error("账号已切换");
  // The stored copy must be made before the key is cleared: it keeps the key for a later refresh,
  // while the returned JSON shows only hasKey as true.
  routeVerified_[c.id] = RouteVerified{account, agent_id, c, server_.clock().now()};
  c.apiKey.clear();
  return json::marshal(routingplan::to_json(c));
}

}  // namespace tavrin::taskrouting
