#include "internal/apiproxy/config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <set>

#include "internal/apiproxy/url_parts.h"
#include "internal/base/json_record.h"
#include "internal/base/text.h"

namespace tavrin::apiproxy {

namespace {

using base::json::RecordReader;
using base::json::Value;

constexpr std::size_t kConfigLimit = 4u << 20;

void read_mapping(RecordReader& r, ModelMapping& m) {
  r.text("kind", m.kind);
  r.text("matchType", m.matchType);
  r.text("id", m.id);
  r.text("source", m.source);
  r.text("target", m.target);
  r.int64("priority", m.priority);
}

void read_probe(RecordReader& r, ProbeConfig& p) {
  r.text("method", p.method);
  r.text("path", p.path);
  r.text("bodyTemplate", p.bodyTemplate);
  r.ints("successStatuses", p.successStatuses);
  r.int64("timeoutMs", p.timeoutMs);
}

void read_provider(RecordReader& r, Provider& p) {
  r.text("id", p.id);
  r.text("agentId", p.agentId);
  r.text("modelType", p.modelType);
  r.text("name", p.name);
  r.text("protocol", p.protocol);
  r.text("requestProtocol", p.requestProtocol);
  r.text("baseUrl", p.baseUrl);
  r.text("apiKey", p.apiKey);
  r.text("model", p.model);
  r.boolean("enabled", p.enabled);
  r.int64("priority", p.priority);
  r.texts("models", p.models);
  r.texts("modelPatterns", p.modelPatterns);
  r.list<ModelMapping>("mappings", "ModelMapping", p.mappings, read_mapping);
  r.boolean("forceModel", p.forceModel);
  r.text_map("headers", p.headers);
  r.text("authMode", p.authMode);
  r.text("authName", p.authName);
  r.text_map("query", p.query);
  bool has_probe = false;
  ProbeConfig probe;
  r.object("probe", "ProbeConfig", has_probe,
           [&](RecordReader& nested) { read_probe(nested, probe); });
  if (has_probe) p.probe = std::move(probe);
}

Value to_json(const ModelMapping& m) {
  Value v = Value::object();
  if (!m.kind.empty()) v["kind"] = m.kind;
  if (!m.matchType.empty()) v["matchType"] = m.matchType;
  v["id"] = m.id;
  v["source"] = m.source;
  v["target"] = m.target;
  if (m.priority != 0) v["priority"] = m.priority;
  return v;
}

Value text_map_json(const std::map<std::string, std::string>& m) {
  Value v = Value::object();
  for (const auto& [k, x] : m) v[k] = x;  // std::map: ascending keys, as Go writes maps
  return v;
}

bool is_loopback_literal(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4-mapped loopback address counts as loopback, as Go sees it.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

base::Result<std::pair<std::string, std::string>> split_host_port(std::string_view a) {
  auto fail = [&](std::string_view why) {
    return base::error("address " + std::string(a) + ": " + std::string(why));
  };
  auto colon = a.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host, port = a.substr(colon + 1);
  if (a.starts_with('[')) {
    auto end = a.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == a.size()) return fail("missing port in address");
    if (end + 1 != colon)
      return fail(a[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = a.substr(1, end - 1);
  } else {
    host = a.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (host.find_first_of("[]") != std::string_view::npos ||
      a.substr(colon + 1).find(']') != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  return std::pair<std::string, std::string>(std::string(host), std::string(port));
}

base::Result<Config> ConfigFromJSON(std::string_view text) {
  auto obj = base::json::decode_record(text.substr(0, std::min(text.size(), kConfigLimit)),
                                       "apiproxy.Config");
  if (!obj) return base::error(obj.error());
  Config c;
  RecordReader r(*obj, "Config");
  r.boolean("requireAgentPath", c.requireAgentPath);
  r.text("listenAddress", c.listenAddress);
  r.text("authToken", c.authToken);
  r.list<Provider>("providers", "Provider", c.providers, read_provider);
  r.int64("requestTimeoutMs", c.requestTimeoutMs);
  r.int64("probeIntervalMs", c.probeIntervalMs);
  if (auto ok = r.result(); !ok) return base::error(ok.error());
  return c;
}

Value to_json(const Provider& p) {
  Value v = Value::object();
  v["id"] = p.id;
  if (!p.agentId.empty()) v["agentId"] = p.agentId;
  if (!p.modelType.empty()) v["modelType"] = p.modelType;
  v["name"] = p.name;
  v["protocol"] = p.protocol;
  if (!p.requestProtocol.empty()) v["requestProtocol"] = p.requestProtocol;
  v["baseUrl"] = p.baseUrl;
  v["apiKey"] = p.apiKey;
  v["model"] = p.model;
  v["enabled"] = p.enabled;
  v["priority"] = p.priority;
  if (!p.models.empty()) v["models"] = p.models;
  if (!p.modelPatterns.empty()) v["modelPatterns"] = p.modelPatterns;
  if (!p.mappings.empty()) {
    Value list = Value::array();
    for (const auto& m : p.mappings) list.push_back(to_json(m));
    v["mappings"] = std::move(list);
  }
  if (p.forceModel) v["forceModel"] = true;
  if (!p.headers.empty()) v["headers"] = text_map_json(p.headers);
  if (!p.authMode.empty()) v["authMode"] = p.authMode;
  if (!p.authName.empty()) v["authName"] = p.authName;
  if (!p.query.empty()) v["query"] = text_map_json(p.query);
  if (p.probe) {
    Value probe = Value::object();
    base::json::set_omitempty(probe, "method", p.probe->method);
    base::json::set_omitempty(probe, "path", p.probe->path);
    base::json::set_omitempty(probe, "bodyTemplate", p.probe->bodyTemplate);
    if (!p.probe->successStatuses.empty()) probe["successStatuses"] = p.probe->successStatuses;
    if (p.probe->timeoutMs != 0) probe["timeoutMs"] = p.probe->timeoutMs;
    v["probe"] = std::move(probe);
  }
  return v;
}

Value to_json(const Config& c) {
  Value v = Value::object();
  if (c.requireAgentPath) v["requireAgentPath"] = true;
  v["listenAddress"] = c.listenAddress;
  v["authToken"] = c.authToken;
  Value list = Value::array();
  for (const auto& p : c.providers) list.push_back(to_json(p));
  v["providers"] = std::move(list);
  if (c.requestTimeoutMs != 0) v["requestTimeoutMs"] = c.requestTimeoutMs;
  if (c.probeIntervalMs != 0) v["probeIntervalMs"] = c.probeIntervalMs;
  return v;
}

base::Result<void> validate(const Config& c) {
  std::string address =
      c.listenAddress.empty() ? std::string(kDefaultListenAddress) : c.listenAddress;
  auto hp = split_host_port(address);
  if (!hp) return base::error(base::wrap(hp.error(), "invalid listen address"));
  if (hp->first != "localhost" && !is_loopback_literal(hp->first)) {
    return base::error("local API proxy must bind to loopback");
  }
  std::map<std::string, std::string> agent_category;
  std::set<std::string> ids;
  for (const auto& p : c.providers) {
    if (!p.agentId.empty() && !p.modelType.empty()) {
      auto [it, fresh] = agent_category.emplace(p.agentId, p.modelType);
      if (!fresh && it->second != p.modelType) {
        return base::error("Agent " + base::go_quote(p.agentId) +
                           " cannot have multiple applied categories");
      }
      bool exact = p.modelPatterns.empty() &&
                   std::none_of(p.models.begin(), p.models.end(), [](const std::string& m) {
                     return m.empty() || m.find('*') != std::string::npos;
                   });
      if (!exact) return base::error("catalog providers require exact model IDs");
    }
    auto id = base::trim_space(p.id);
    auto base_url = base::trim_space(p.baseUrl);
    if (id.empty() || base_url.empty()) continue;
    if (!ids.insert(p.id).second)
      return base::error("duplicate provider id " + base::go_quote(p.id));
    auto u = parse_url_parts(base_url);
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->has_user) {
      return base::error("provider " + base::go_quote(p.id) + " has an invalid base URL");
    }
  }
  return {};
}

std::chrono::milliseconds attempt_limit(std::int64_t ms) {
  if (ms < 250) return std::chrono::seconds(90);
  if (ms > 600000) return std::chrono::seconds(600);
  return std::chrono::milliseconds(ms);
}

std::vector<const Provider*> enabledProviders(const Config& c) {
  std::vector<const Provider*> out;
  for (const auto& p : c.providers) {
    if (p.enabled && !base::is_blank(p.apiKey) && !base::is_blank(p.baseUrl)) out.push_back(&p);
  }
  std::stable_sort(out.begin(), out.end(), [](const Provider* a, const Provider* b) {
    if (a->priority != b->priority) return a->priority < b->priority;
    return a->id < b->id;
  });
  return out;
}

}  // namespace tavrin::apiproxy
