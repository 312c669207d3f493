/*
 * Builds a minimal generation request for a provider and judges the status that comes back. The
 * protocol picks a default path and body, the provider's own probe settings then override them
 * piece by piece, and provider_target turns the path into a URL. Query members and credentials are
 * added to that target before its URL is read, because authentication may itself add a query
 * member. Nothing is sent from here.
 */
#include "internal/apiproxy/probe.h"

#include <algorithm>

#include "internal/apiproxy/routing.h"
#include "internal/apiproxy/url_parts.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace tavrin::apiproxy {

namespace {

using base::json::Value;

std::string chat_body(const std::string& model) {
  Value messages = Value::array();
  Value m = Value::object();
  m["content"] = "Hi";
  m["role"] = "user";
  messages.push_back(std::move(m));
  Value v = Value::object();
  v["max_tokens"] = 1;
  v["messages"] = std::move(messages);
  v["model"] = model;
  v["stream"] = false;
  return base::json::marshal(v);
}

}  // namespace

base::Result<ProbeRequest> buildProbeRequest(const Provider& p) {
  std::string model = p.model;
  // Without a model of its own the provider is probed with the first one it lists; with neither,
  // the name stays empty.
  if (model.empty() && !p.models.empty()) model = p.models.front();

  ProbeRequest out;
  std::string path;
  bool escaped = false;  // the Gemini path holds the model as one escaped segment
  if (p.protocol.starts_with("anthropic")) {
    path = "/v1/messages";
    out.body = chat_body(model);
  } else if (p.protocol.starts_with("gemini")) {
    // The model is escaped here as one segment, so `escaped` tells provider_target to leave the
    // path as it is; escaping it again would encode the percent signs.
    path = "/v1beta/models/" + path_segment_escape(model) + ":generateContent";
    escaped = true;
    out.body =
        R"({"contents":[{"parts":[{"text":"Hi"}]}],"generationConfig":{"maxOutputTokens":1}})";
  } else if (p.protocol.find("responses") != std::string::npos) {
    path = "/v1/responses";
    Value v = Value::object();
    v["input"] = "Hi";
    v["max_output_tokens"] = 16;
    v["model"] = model;
    v["stream"] = false;
    out.body = base::json::marshal(v);
  } else {
    path = "/v1/chat/completions";
    out.body = chat_body(model);
  }

  out.method = "POST";
  out.limit = std::chrono::seconds(30);
  if (p.probe) {
    std::string method = base::ascii_upper(base::trim_space(p.probe->method));
    if (!method.empty()) out.method = method;
    if (!base::is_blank(p.probe->path)) {
      path = p.probe->path;
      // A configured path is plain text, so it must be escaped even where the default Gemini path
      // was not to be.
      escaped = false;
    }
    if (!p.probe->bodyTemplate.empty())
      out.body = base::replace_all(p.probe->bodyTemplate, "${model}", model);
    // A timeout under 250 ms, zero included, is ignored and the 30 seconds stay.
    if (p.probe->timeoutMs >= 250) out.limit = std::chrono::milliseconds(p.probe->timeoutMs);
  }

  auto target = provider_target(p, path, escaped);
  if (!target) return base::error(target.error());
  // Set after the base URL's query was read, so these values replace those of the same name; the
  // credentials set below win over both.
  for (const auto& [k, v] : p.query) {
    if (!k.empty()) target->query[k] = {v};
  }
  out.headers.emplace_back("Content-Type", "application/json");
  applyProviderAuth(p, path, out.headers, *target);
  out.url = target->url();
  return out;
}

bool probe_succeeded(const Provider& p, int status) {
  if (p.probe && !p.probe->successStatuses.empty()) {
    // A configured list replaces the 2xx range rather than adding to it: with only 404 listed, 200
    // counts as a failure.
    return std::find(p.probe->successStatuses.begin(), p.probe->successStatuses.end(), status) !=
           p.probe->successStatuses.end();
  }
  return status >= 200 && status <= 299;
}

}  // namespace tavrin::apiproxy
