/*
 * Decides which providers can serve a request and builds the URL and headers that go to the chosen
 * one. Helpers read the agent, protocol and model from the path, and providers are filtered by
 * model name or pattern. UpstreamTarget keeps the URL's prefix and its query apart, so that the
 * Agent's query, the provider's query and a key in the query can each be set by name. Later
 * settings replace earlier ones, with credentials last; url() must therefore be read after
 * applyProviderAuth has run.
 */
#include "internal/apiproxy/routing.h"

#include <algorithm>
#include <set>

#include "internal/apiproxy/path_match.h"
#include "internal/apiproxy/url_parts.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/httpclient/client.h"
#include "internal/modelcatalog/category.h"

namespace tavrin::apiproxy {

namespace {

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// Never passed upstream: hop headers and the Agent's own credentials.
constexpr std::string_view kDroppedHeaders[] = {
    "host",           "x-api-key",      "connection",           "authorization",
    "content-length", "x-goog-api-key", "x-tavrin-proxy-token",
};

bool dropped(std::string_view name) {
  return std::any_of(std::begin(kDroppedHeaders), std::end(kDroppedHeaders),
                     [&](std::string_view d) { return base::equal_fold_ascii(name, d); });
}

// Removes all fields of that name, whatever their case, before adding the new one, so a second
// credential or version cannot remain beside it. The field moves to the end of the list.
void set_header(HeaderList& headers, std::string_view name, std::string value) {
  std::string key = httpclient::canonical_header_key(name);
  std::erase_if(headers, [&](const auto& h) { return base::equal_fold_ascii(h.first, key); });
  headers.emplace_back(std::move(key), std::move(value));
}

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return base::equal_fold_ascii(h.first, name); });
}

void default_auth(std::string_view protocol, const Provider& p, HeaderList& headers,
                  UpstreamTarget& target) {
  if (protocol.starts_with("anthropic")) {
    set_header(headers, "x-api-key", p.apiKey);
    // A version that the Agent or the provider's headers already set is kept; the default fills
    // the gap.
    if (!has_header(headers, "anthropic-version"))
      set_header(headers, "anthropic-version", "2023-06-01");
  } else if (protocol.starts_with("gemini")) {
    target.query["key"] = {p.apiKey};
  } else {
    set_header(headers, "Authorization", "Bearer " + p.apiKey);
  }
}

}  // namespace

std::optional<std::string> IncomingRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::equal_fold_ascii(k, name)) return v;
  }
  return std::nullopt;
}

// Tests for a substring anywhere in the path, so "/v1/messages/count_tokens" is Anthropic too. The
// first test that fits decides; an empty view means no known protocol.
std::string_view requestProtocol(std::string_view path) {
  if (contains(path, "/messages")) return kAnthropicMessages;
  if (contains(path, "/responses")) return kOpenAIResponses;
  if (contains(path, ":generateContent") || contains(path, ":streamGenerateContent")) {
    return kGeminiGenerateContent;
  }
  if (contains(path, "/chat/completions")) return kOpenAIChat;
  return {};
}

// Splits "/agents/a1/v1/messages" into the agent "a1" and the path "/v1/messages". "/agents/a1"
// gives the path "/", while "/agents" without a second slash is an ordinary path and comes back
// unchanged.
AgentPath split_agent_path(std::string_view path) {
  AgentPath out;
  std::string_view rest = path;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  auto first = rest.find('/');
  if (first == std::string_view::npos || rest.substr(0, first) != "agents") {
    out.path = std::string(path);
    return out;
  }
  std::string_view after = rest.substr(first + 1);
  auto second = after.find('/');
  out.is_agent = true;
  out.agent_id = std::string(base::trim_space(after.substr(0, second)));
  out.path = "/";
  if (second != std::string_view::npos) out.path.append(after.substr(second + 1));
  return out;
}

std::optional<std::string> requestModelFromPath(std::string_view path) {
  // The last "/models/" counts; the 8 below is its length.
  auto at = path.rfind("/models/");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view seg = path.substr(at + 8);
  if (seg.starts_with('/')) seg.remove_prefix(1);
  // Cut at the colon before decoding, so a model with an escaped colon survives:
  // "a%3Ab:generateContent" gives "a:b".
  seg = seg.substr(0, seg.find(':'));
  auto decoded = percent_decode(seg);
  // A segment with broken escapes is used as it stands instead of being refused.
  std::string model = decoded ? *decoded : std::string(seg);
  return std::string(base::trim_space(model));
}

// Returns a path that is already escaped, with the model as a single segment, so it must not be
// escaped again. Everything from the first ":" after the model on, such as ":generateContent", is
// kept.
std::string replaceRequestModelPath(std::string_view path, std::string_view model) {
  auto at = path.rfind("/models/");
  if (at == std::string_view::npos) return path_escape(path);
  std::size_t begin = at + 8;
  std::size_t end = path.find(':', begin);
  if (end == std::string_view::npos) end = path.size();
  return path_escape(path.substr(0, begin)) + path_segment_escape(model) +
         path_escape(path.substr(end));
}

bool providerMatchesModel(const Provider& p, std::string_view model) {
  for (const auto& m : p.models) {
    if (base::trim_space(m) == model) return true;
  }
  for (const auto& pat : p.modelPatterns) {
    if (shell_match(base::trim_space(pat), model)) return true;
  }
  // The single `model` counts only for a provider with neither a list nor patterns; once it has
  // either, `model` alone does not make it match.
  return p.models.empty() && p.modelPatterns.empty() && !p.model.empty() && p.model == model;
}

std::vector<const Provider*> matchingProviders(const std::vector<const Provider*>& base,
                                               std::string_view model) {
  // A request that names no model rules nobody out. Otherwise the order of `base` is kept, and the
  // pointers still refer to the caller's providers.
  if (base::is_blank(model)) return base;
  std::vector<const Provider*> out;
  for (const Provider* p : base) {
    if (providerMatchesModel(*p, model)) out.push_back(p);
  }
  return out;
}

// Resolves a model name through the mappings of several providers taken together. They are merged
// into one temporary category, with duplicates removed, and the catalog's resolver does the rest.
// With an empty name, or when the resolver finds nothing, the result keeps its defaults.
AgentModel mapAgentModel(const std::vector<const Provider*>& providers, std::string_view model) {
  AgentModel out;
  if (model.empty()) return out;
  modelcatalog::Type category;
  category.enabled = true;
  std::set<std::string, std::less<>> seen_models;
  std::set<std::string, std::less<>> seen_mappings;
  for (const Provider* p : providers) {
    for (const auto& m : p->models) {
      if (!seen_models.insert(m).second) continue;
      modelcatalog::Model cm;
      cm.id = m;
      cm.enabled = true;
      category.models.push_back(std::move(cm));
    }
    for (const auto& m : p->mappings) {
      // The target and priority are not part of the key: if two providers map the same id, kind
      // and source to different targets, the first provider's mapping is the one used.
      if (!seen_mappings.insert(m.id + "/" + m.kind + "/" + m.source).second) continue;
      modelcatalog::Mapping cm;
      cm.kind = m.kind;
      cm.matchType = m.matchType;
      cm.id = m.id;
      cm.source = m.source;
      cm.target = m.target;
      cm.priority = m.priority;
      cm.enabled = true;
      category.mappings.push_back(std::move(cm));
    }
  }
  auto r = modelcatalog::Resolve(category, model);
  if (!r) return out;
  out.available = true;
  out.target = std::move(r->target);
  out.rule = std::move(r->rule);
  return out;
}

std::string local_model_list(const std::vector<const Provider*>& providers, std::string_view path) {
  // A set, so a model that several providers offer is listed once and the list is sorted.
  std::set<std::string> ids;
  for (const Provider* p : providers) ids.insert(p->models.begin(), p->models.end());
  using base::json::Value;
  Value doc = Value::object();
  // The Gemini form is for exactly this path; all other paths get the list form that holds both
  // OpenAI's and Anthropic's members.
  if (path == "/v1beta/models") {
    Value models = Value::array();
    for (const auto& id : ids) {
      Value m = Value::object();
      m["displayName"] = id;
      m["name"] = "models/" + id;
      models.push_back(std::move(m));
    }
    doc["models"] = std::move(models);
  } else {
    Value data = Value::array();
    for (const auto& id : ids) {
      Value m = Value::object();
      m["display_name"] = id;
      m["id"] = id;
      m["object"] = "model";
      m["type"] = "model";
      data.push_back(std::move(m));
    }
    doc["data"] = std::move(data);
    doc["has_more"] = false;
    doc["object"] = "list";
  }
  return base::json::marshal_line(doc);
}

// Repeats the name for each of its values: "a" with the values 1 and 2 gives "a=1&a=2". A name
// without values leaves no trace.
std::string encode_query(const QueryValues& q) {
  std::string out;
  for (const auto& [name, values] : q) {
    std::string key = query_escape(name);
    for (const auto& v : values) {
      if (!out.empty()) out.push_back('&');
      out.append(key);
      out.push_back('=');
      out.append(query_escape(v));
    }
  }
  return out;
}

std::string UpstreamTarget::url() const {
  std::string q = encode_query(query);
  return q.empty() ? prefix : prefix + "?" + q;
}

// Joins the provider's base URL and a request path. `escaped` says that `path` is already escaped
// and must be copied as it is. The base URL's own query is kept in the target, where callers can
// replace it by name.
base::Result<UpstreamTarget> provider_target(const Provider& p, std::string_view path,
                                             bool escaped) {
  std::string_view base_text = p.baseUrl;
  while (base_text.ends_with('/')) base_text.remove_suffix(1);
  auto base = parse_url_parts(base_text);
  if (!base || base->scheme.empty() || base->host.empty())
    return base::error("invalid provider URL");

  // Decoded first because the path is escaped again below; otherwise an escape in the base URL
  // would be encoded twice.
  std::string base_path = percent_decode(base->path).value_or(base->path);
  while (base_path.ends_with('/')) base_path.pop_back();
  std::string_view rel = path.empty() ? std::string_view("/") : path;
  // Keeps the version from appearing twice: a base path of "/v1" and the request "/v1/messages"
  // give "/v1/messages". The 3 and 7 are the lengths of "/v1" and "/v1beta".
  if (base_path.ends_with("/v1") && rel.starts_with("/v1/")) {
    rel.remove_prefix(3);
  } else if (base_path.ends_with("/v1beta") && rel.starts_with("/v1beta/")) {
    rel.remove_prefix(7);
  }
  while (rel.starts_with('/')) rel.remove_prefix(1);
  UpstreamTarget t;
  t.prefix = base->scheme + "://" + base->host + path_escape(base_path + "/") +
             (escaped ? std::string(rel) : path_escape(rel));
  std::vector<std::pair<std::string, std::string>> pairs;
  (void)parse_query(base->query, pairs);  // what parses is kept, as Go's URL.Query does
  for (auto& [k, v] : pairs) t.query[k].push_back(std::move(v));
  return t;
}

base::Result<UpstreamTarget> upstream_target(const Provider& p, std::string_view path,
                                             std::string_view agent_query, bool escaped) {
  auto t = provider_target(p, path, escaped);
  if (!t) return t;
  std::vector<std::pair<std::string, std::string>> agent;
  // An Agent query that does not parse is left out as a whole, unlike the base URL's. One that
  // parses replaces values of the same name from the base URL.
  if (parse_query(agent_query, agent)) {
    for (auto& [k, v] : agent) t->query[k] = {std::move(v)};  // the last value wins
  }
  // Comes after the Agent's query so that the provider's settings win over it.
  for (const auto& [k, v] : p.query) {
    if (!base::is_blank(k)) t->query[k] = {v};
  }
  return t;
}

// Builds the header list in order of rising precedence: the Agent's fields, the provider's fields,
// then the credentials. It may also write to target.query, so the URL has to be taken afterwards.
HeaderList upstream_headers(const Provider& p, const HeaderList& agent_headers,
                            UpstreamTarget& target, std::string_view path) {
  HeaderList out;
  out.reserve(agent_headers.size() + p.headers.size() + 2);
  for (const auto& [name, value] : agent_headers) {
    // These two are held back from the Agent's fields but not from the provider's, which may still
    // set them. Fields that the Agent repeats stay repeated.
    if (dropped(name) || base::equal_fold_ascii(name, "accept-encoding") ||
        base::equal_fold_ascii(name, "expect")) {
      continue;
    }
    out.emplace_back(httpclient::canonical_header_key(name), value);
  }
  for (const auto& [name, value] : p.headers) {
    // The drop list applies to configured headers too, so a key placed there does not go out;
    // credentials come from the auth settings below.
    if (name.empty() || dropped(name)) continue;
    set_header(out, name, value);
  }
  applyProviderAuth(p, path, out, target);
  return out;
}

void applyProviderAuth(const Provider& p, std::string_view path, HeaderList& headers,
                       UpstreamTarget& target) {
  std::string mode = base::ascii_lower(base::trim_space(p.authMode));
  std::string name(base::trim_space(p.authName));
  // Here the request's path picks the scheme instead of the provider's protocol, and `authName` is
  // not used. "Content" covers both generateContent and streamGenerateContent.
  if (mode == "request") {
    std::string_view protocol = "openai";
    if (contains(path, "/models/") && contains(path, "Content")) {
      protocol = "gemini";
    } else if (path.ends_with("/messages") || contains(path, "/messages/")) {
      protocol = "anthropic";
    }
    return default_auth(protocol, p, headers, target);
  }
  if (mode == "none" || mode == "anonymous") return;
  if (mode == "query" || mode == "query-param" || mode == "query_parameter") {
    // Replaces what the Agent's or the provider's query put under that name.
    target.query[name.empty() ? "key" : name] = {p.apiKey};
    return;
  }
  if (mode == "apikey" || mode == "api-key" || mode == "api_key" || mode == "x-api-key" ||
      mode == "x_api_key") {
    set_header(headers, name.empty() ? "x-api-key" : name, p.apiKey);
    return;
  }
  if (mode == "bearer") {
    std::string header = name.empty() ? "Authorization" : name;
    // The "Bearer " prefix goes with the Authorization header alone; under another configured name
    // the bare key is sent.
    set_header(headers, header,
               base::equal_fold_ascii(header, "authorization") ? "Bearer " + p.apiKey : p.apiKey);
    return;
  }
  // An empty or unknown mode ends up here and follows the provider's protocol.
  default_auth(base::ascii_lower(base::trim_space(p.protocol)), p, headers, target);
}

// Drops the fields that describe the upstream's connection and framing, which do not hold for the
// connection to the client. The others keep their order, and repeated ones such as Set-Cookie stay
// separate.
HeaderList relayed_headers(const HeaderList& upstream) {
  HeaderList out;
  out.reserve(upstream.size());
  for (const auto& h : upstream) {
    // Content-Encoding stays: the body is relayed as the upstream encoded
    // it, since the client never asks for a compressed one itself.
    if (base::equal_fold_ascii(h.first, "connection") ||
        base::equal_fold_ascii(h.first, "keep-alive") ||
        base::equal_fold_ascii(h.first, "content-length") ||
        base::equal_fold_ascii(h.first, "transfer-encoding")) {
      continue;
    }
    out.push_back(h);
  }
  return out;
}

}  // namespace tavrin::apiproxy
