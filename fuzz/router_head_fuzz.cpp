// libFuzzer target: the router's request head and model rewrite. The input
// is what an Agent sends on the router's port: the head is framed by the
// same parser the server uses, then taken through the handler's pure steps
// in the handler's order (loopback Host check, path decoding, Agent path,
// requested model from the body or the path, the category mapping, the body
// and path rewrite, the upstream address and headers). A rewritten body
// must name the mapped model, and the same rewrite with a model taken from
// the input must name that model (trimmed, as models are read).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apiproxy/config.h"
#include "internal/apiproxy/exchange.h"
#include "internal/apiproxy/request_body.h"
#include "internal/apiproxy/request_head.h"
#include "internal/apiproxy/routing.h"
#include "internal/apiproxy/runtime.h"
#include "internal/apiproxy/server.h"
#include "internal/apiproxy/url_parts.h"
#include "internal/base/text.h"

namespace {

namespace ap = tavrin::apiproxy;
namespace http = boost::beast::http;

// Room for a head at the server's limit and a little body.
constexpr std::size_t kMaxInput = ap::kRequestHeadLimit + 64 * 1024;

void check(bool ok) {
  if (!ok) std::abort();
}

const std::vector<ap::Provider>& providers() {
  static const std::vector<ap::Provider> all = [] {
    ap::Provider a;
    a.id = "claude-main";
    a.agentId = "a1";
    a.modelType = "claude";
    a.protocol = std::string(ap::kAnthropicMessages);
    a.baseUrl = "https://up.example/v1?region=eu";
    a.apiKey = "sk-a";
    a.enabled = true;
    a.models = {"claude-sonnet-4", "claude-opus-4"};
    a.mappings = {{"", "exact", "fast", "haiku", "claude-sonnet-4", 0},
                  {"", "glob", "wide", "claude-*", "claude-opus-4", 1}};
    a.headers = {{"anthropic-version", "2023-06-01"}};
    ap::Provider g;
    g.id = "gemini";
    g.agentId = "a2";
    g.protocol = std::string(ap::kGeminiGenerateContent);
    g.baseUrl = "https://gen.example/v1beta";
    g.apiKey = "gk";
    g.enabled = true;
    g.models = {"gemini-pro"};
    g.authMode = "query";
    g.authName = "key";
    return std::vector<ap::Provider>{a, g};
  }();
  return all;
}

void rewrite(std::string_view body, std::string_view model) {
  auto replaced = ap::replace_body_model(body, model);
  if (!replaced) return;
  // The model is read back trimmed, and text that is not UTF-8 is not kept.
  if (ap::body_model(body) && tavrin::base::is_valid_utf8(model))
    check(ap::body_model(*replaced) == std::string(tavrin::base::trim_space(model)));
}

void route(std::string_view method, std::string_view target, const ap::HeaderList& headers,
           const std::string& body) {
  std::string_view raw_path = target.substr(0, target.find('?'));
  std::string_view query =
      raw_path.size() < target.size() ? target.substr(raw_path.size() + 1) : std::string_view();
  auto decoded = ap::percent_decode(raw_path);
  if (!decoded) return;
  ap::AgentPath agent = ap::split_agent_path(*decoded);
  std::string path = agent.path;
  std::string model;
  if (auto m = ap::body_model(body); m && !m->empty())
    model = *m;
  else if (auto pm = ap::requestModelFromPath(path))
    model = *pm;

  std::vector<const ap::Provider*> base;
  for (const auto& p : providers())
    if (!agent.is_agent || p.agentId == agent.agent_id) base.push_back(&p);
  std::string sent = body;
  std::string wire_path;
  if (agent.is_agent && !base.empty()) {
    if (method == "GET") (void)ap::local_model_list(base, path);
    ap::AgentModel mapped = ap::mapAgentModel(base, model);
    if (mapped.available && mapped.target != model) {
      auto replaced = ap::replace_body_model(body, mapped.target);
      if (!replaced) return;
      if (ap::body_model(body)) check(ap::body_model(*replaced) == mapped.target);
      sent = std::move(*replaced);
      wire_path = ap::replaceRequestModelPath(path, mapped.target);
      model = mapped.target;
    }
  }
  auto candidates = ap::matchingProviders(base, model);
  (void)ap::requestProtocol(path);
  for (const ap::Provider* p : candidates) {
    auto t = wire_path.empty() ? ap::upstream_target(*p, path, query)
                               : ap::upstream_target(*p, wire_path, query, true);
    if (!t) continue;
    (void)ap::upstream_headers(*p, headers, *t, path);
    (void)t->url();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // The rewrite on its own: the first line names the model, the rest is the
  // body.
  std::size_t nl = input.find('\n');
  if (nl != std::string_view::npos) rewrite(input.substr(nl + 1), input.substr(0, nl));
  (void)ap::body_model(input);

  ap::RequestParser parser;
  ap::prepare_request_parser(parser);
  boost::beast::error_code ec;
  std::size_t used = 0;
  bool body_limited = false;
  while (used < input.size() && !parser.is_done()) {
    if (parser.is_header_done() && !body_limited) {
      // As the handler reads a body: a declared length over its limit is
      // refused before the parser makes room for it.
      auto len = parser.content_length();
      if (len && *len > ap::kMaxRequestBody) return 0;
      parser.body_limit(ap::kMaxRequestBody);
      body_limited = true;
    }
    std::size_t n = ap::parse_step(
        [&] {
          return parser.put(boost::asio::buffer(input.data() + used, input.size() - used), ec);
        },
        ec);
    used += n;
    if (ec == http::error::need_more) {
      if (n == 0) break;
      ec = {};
      continue;
    }
    if (ec) return 0;
  }
  if (!parser.got_some()) return 0;  // put_eof requires some bytes
  if (!parser.is_done()) {
    parser.put_eof(ec);
    if (!parser.is_header_done()) return 0;
  }
  auto& msg = parser.get();
  ap::IncomingRequest req;
  for (const auto& f : msg)
    req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  auto host = req.header("Host");
  if (!host || !ap::is_loopback_host_header(*host)) return 0;
  std::string body = parser.is_done() ? msg.body() : std::string(input.substr(used));
  route(std::string(msg.method_string()), std::string(msg.target()), req.headers, body);
  return 0;
}
