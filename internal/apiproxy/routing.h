#pragma once
// The pure steps of request handling: where an Agent's request goes, which
// providers may serve it, the model it really asks for, and the upstream
// address, headers and credential of one attempt. Pure functions over a
// configuration snapshot; thread-safe.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apiproxy/config.h"
#include "internal/apiproxy/exchange.h"
#include "internal/base/errors.h"

namespace tavrin::apiproxy {

// The protocol a request path speaks (tests in this order): "/messages",
// "/responses", ":generateContent" or ":streamGenerateContent",
// "/chat/completions"; "" for none.
std::string_view requestProtocol(std::string_view path);

// An Agent path "/agents/<id>[/<rest>]".
struct AgentPath {
  bool is_agent = false;
  std::string agent_id;  // trimmed; empty means "agent id is required"
  std::string path;      // "/" + rest, or the path itself without an Agent
};
AgentPath split_agent_path(std::string_view path);

// The model named by a path's last "/models/" segment (up to ":"), decoded
// and trimmed; nullopt without "/models/".
std::optional<std::string> requestModelFromPath(std::string_view path);
// The (decoded) path with that segment replaced by `model`, escaped for
// the wire: the model as one segment ("vendor/m" as "vendor%2Fm"), the rest
// as a path. Without "/models/", the path escaped.
std::string replaceRequestModelPath(std::string_view path, std::string_view model);

bool providerMatchesModel(const Provider& p, std::string_view model);
std::vector<const Provider*> matchingProviders(const std::vector<const Provider*>& base,
                                               std::string_view model);

struct AgentModel {
  bool available = false;
  std::string target;
  std::string rule;
};
// Resolves `model` on the category assembled from the Agent's providers.
AgentModel mapAgentModel(const std::vector<const Provider*>& providers, std::string_view model);

// The local model list answer for "/v1/models", "/models" or
// "/v1beta/models": one JSON document and a newline.
std::string local_model_list(const std::vector<const Provider*>& providers, std::string_view path);

// Query parameters by name, values in order (Go's url.Values).
using QueryValues = std::map<std::string, std::vector<std::string>>;
// Go's url.Values.Encode: names in byte order.
std::string encode_query(const QueryValues& q);

// The upstream URL of one attempt: the provider's base address joined with
// the outgoing (decoded) path ("/v1" and "/v1beta" not doubled), and the
// query built from the base's parameters, the Agent's (last value of each,
// when its query parses) and the provider's own. Fails on a base address
// that does not parse.
struct UpstreamTarget {
  std::string prefix;  // scheme, host and escaped path
  QueryValues query;
  std::string url() const;
};
// The provider's base address joined with `path` (a decoded path, or with
// `escaped` one already in its wire form; "/v1" and "/v1beta" are not
// doubled), with the base's own query parameters. Fails with "invalid
// provider URL" when the base does not parse or has no host.
base::Result<UpstreamTarget> provider_target(const Provider& p, std::string_view path,
                                             bool escaped = false);
base::Result<UpstreamTarget> upstream_target(const Provider& p, std::string_view path,
                                             std::string_view agent_query, bool escaped = false);

// The headers sent upstream: the Agent's, without the hop and credential
// headers, then the provider's own, then its credential
// (applyProviderAuth). Names in canonical form.
HeaderList upstream_headers(const Provider& p, const HeaderList& agent_headers,
                            UpstreamTarget& target, std::string_view path);

// Sets the provider's credential on a header or on the target's query.
void applyProviderAuth(const Provider& p, std::string_view path, HeaderList& headers,
                       UpstreamTarget& target);

// Headers of an upstream reply that are passed to the Agent.
HeaderList relayed_headers(const HeaderList& upstream);

}  // namespace tavrin::apiproxy
