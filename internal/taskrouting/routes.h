#pragma once
// The daemon's building blocks around routing plans and the shared router
// that need no daemon state: route ids, the route model hash, the account's
// category catalog record and the platform candidates it offers, the
// identity and merge of router providers, and port recovery for the
// router's fixed address. Pure functions (port recovery aside); any thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/apiproxy/config.h"
#include "internal/apiproxy/runtime.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/json_record.h"
#include "internal/modelcatalog/category.h"
#include "internal/routingplan/plan.h"

namespace tavrin::taskrouting {

using base::Result;

inline constexpr std::string_view kRouterAddress = "127.0.0.1:60011";

// ---- the account's category catalog ----

struct CatalogGroup {
  std::string id, name, groupType, key;
  std::int64_t sortOrder = 0;
  std::string multiplier;

  static constexpr std::string_view kGoName = "routingGroup";
  static constexpr std::string_view kGoType = "taskrouting.routingGroup";
  static constexpr auto go_fields() {
    namespace json = base::json;
    using T = CatalogGroup;
    return std::tuple{json::field("id", &T::id),
                      json::field("name", &T::name),
                      json::field("groupType", &T::groupType),
                      json::field("key", &T::key),
                      json::field("sortOrder", &T::sortOrder),
                      json::field("multiplier", &T::multiplier)};
  }
};
struct CatalogModel {
  std::string id, modelType;
  std::vector<std::string> groupIds;

  static constexpr std::string_view kGoName = "routingModel";
  static constexpr std::string_view kGoType = "taskrouting.routingModel";
  static constexpr auto go_fields() {
    namespace json = base::json;
    using T = CatalogModel;
    return std::tuple{json::field("id", &T::id),
                      json::field("modelType", &T::modelType),
                      json::field("groupIds", &T::groupIds)};
  }
};
struct Catalog {
  std::string platformId, url;
  std::vector<CatalogGroup> groups;
  std::vector<CatalogModel> models;
  std::vector<modelcatalog::Type> modelTypes;

  static constexpr std::string_view kGoName = "routingCatalog";
  static constexpr std::string_view kGoType = "taskrouting.routingCatalog";
  static constexpr auto go_fields() {
    namespace json = base::json;
    using T = Catalog;
    return std::tuple{json::field("platformId", &T::platformId),
                      json::field("url", &T::url),
                      json::field("groups", &T::groups),
                      json::field("models", &T::models),
                      json::field("modelTypes", &T::modelTypes)};
  }
};

// Go's decoding; members of another kind are an error.
Result<Catalog> catalog_from_json(const base::json::Value& v);

// The platform API address without trailing "/".
std::string trim_api_url(std::string_view api_url);
// "api-subscription-catalog-cache-v2:" + address + ":" + account.
std::string catalog_key(std::string_view api_url, std::string_view account_id);
// "routing-model-types:" + address.
std::string model_types_key(std::string_view api_url);

// The models of ready candidates that are platform channels (or of any
// ready candidate of a direct plan), in order, each once.
std::vector<std::string> usableModels(const routingplan::Plan& plan);
// The catalog's first category of `key`, or a disabled one carrying only
// the key.
modelcatalog::Type categoryFor(const Catalog& catalog, std::string_view key);
// A copy for answers: hasKey from the key, no apiKey, secretRef or script.
base::json::Value publicPlan(routingplan::Plan plan);
base::json::Value publicCandidate(routingplan::Candidate c);

// The five catalog keys only (what model type refresh and revocation
// write back).
base::json::Value to_json(const Catalog& c);
// The published legacy category keys ("glm", "gpt", "claude") in their
// canonical form, in categories, groups and models.
void canonicalizeRoutingCatalog(Catalog& c);
// The catalog's checks ("catalog response is incomplete; cache retained",
// ...); `doc` is the document it was read from. Completes the categories.
Result<void> validateRoutingCatalog(Catalog& c, const base::json::Value& doc);

// ---- own-API protocol checks ----

std::string_view protocolDisplayName(std::string_view protocol);
// "%s 协议验证失败（HTTP %d）：%s".
base::Error routeProtocolHTTPError(std::string_view protocol, int status);
bool validRouteProtocolResponse(std::string_view protocol, std::string_view body);
// The minimal conversation of the candidate's protocol for `model`, with a
// 45 s budget shared by every attempt; redirects are not followed.
Result<std::string> verifyRouteProtocol(const routingplan::Candidate& c);

// 32 lower-case hex digits from 16 random bytes.
std::string routeID();
// SHA-256 (hex) of the compact JSON of [usable models, mappings or null,
// connectionMode, directModelType, mainModel, claudeTiers or null].
std::string routeModelHash(const routingplan::Plan& plan);
// The platform candidates of category `key`: groups by sortOrder then id,
// each with the catalog models of that category it offers.
std::vector<routingplan::Candidate> catalogCandidates(std::string_view key, const Catalog& catalog);

// ---- router providers ----

// The compact JSON identity by which two registrations are one upstream.
std::string providerIdentity(const apiproxy::Provider& p);
// First 4 bytes of its SHA-256, as 8 hex digits.
std::string shortProviderIdentity(std::string_view identity);
// Every Agent's providers as one router list: joined by identity within an
// Agent, clashing ids made unique, sorted by priority then id.
std::vector<apiproxy::Provider> mergeProviders(
    const std::map<std::string, std::vector<apiproxy::Provider>>& by_agent);

// ---- port recovery ----

// "address already in use" (or Windows' wording) in the error, any case.
bool isAddressInUse(const base::Error& err);

// A socket other than a listener that holds a port: a connection's own end
// or the TIME_WAIT a closed one left. The process is known where /proc
// shows it (pid 0 otherwise).
struct PortUser {
  bool time_wait = false;
  uid_t uid = 0;
  pid_t pid = 0;
  std::string program;
};

// Who listens on a port and what it is; a seam for tests.
struct ListenerProbe {
  // Processes listening on the TCP port (lsof's "-t" output); empty when
  // none does. Reads every process's descriptors: asked only when the
  // port's sockets changed.
  std::function<Result<std::vector<pid_t>>(int port)> listeners;
  // Whether the process is a `tavrin-agent daemon` of this user and of this
  // daemon's state directory: the only kind of holder that is ended.
  std::function<bool(pid_t pid)> is_own_daemon;
  std::function<Result<void>(pid_t pid)> kill;
  // The owner of the listener that holds 127.0.0.1:port; none when free.
  std::function<Result<std::optional<uid_t>>(int port)> holder;
  // What else holds 127.0.0.1:port: connections that use it as their own
  // end, and what they left in TIME_WAIT.
  std::function<std::vector<PortUser>(int port)> users;
  // What a listener of this user that is left alone is, for the user:
  // another daemon of the user by its pid and state directory, another
  // tavrin-agent (an `api-proxy`) by its program and pid; empty for any
  // other program, or when that cannot be read.
  std::function<std::string(pid_t pid)> listener_text;
  // The sockets that hold 127.0.0.1:port, in a form that differs when they
  // do (their states, owners and inodes): when a listener comes or goes or
  // one of the connections found before has gone or changed
  // (platform::PortSocketWatch). Cheap, so that a port that stays held
  // costs no more than this.
  std::function<std::string(int port)> socket_set;
};
// The system's probe; `state_dir` is this daemon's state directory.
ListenerProbe system_listener_probe(const std::string& state_dir);

// true when a listener was stopped; false when none listens. Only the fixed
// address is handled ("listener recovery is restricted to the fixed Tavrin
// API port"); a listener that is not one of our daemons (is_own_daemon) is
// left alone ("could not terminate the process holding port 60011") and,
// with `left_alone`, named there in the order seen.
Result<bool> stopAPIListener(std::string_view address, const ListenerProbe& probe,
                             std::vector<pid_t>* left_alone = nullptr);
// Whether a listener could be bound on the address now (a test listener is
// bound and closed at once).
bool addressBindable(std::string_view address);
// Binds and closes a test listener until that works or `limit` passes
// ("address remains in use").
Result<void> waitForAddressRelease(std::string_view address, std::chrono::milliseconds limit);
// "127.0.0.1:60011 被本用户的另一个 tavrin-agent daemon 占用（pid N，状态目录 D）；…" and
// "127.0.0.1:60011 被本用户的程序 P 占用（pid N）；…": a listener of this user
// that is left alone.
std::string portOfOwnDaemonText(pid_t pid, std::string_view state_dir);
std::string portOfOwnProgramText(pid_t pid, std::string_view program);
// "127.0.0.1:60011 被其他用户（uid N）的程序占用".
std::string portOfOtherUserText(uid_t uid);
// What a port held by no listener is held by, for the user: the first
// connection's owner and program, else the TIME_WAIT that blocks every
// listener for up to 60 s; nullopt when `users` is empty.
std::optional<std::string> portUsersText(const std::vector<PortUser>& users);
// What a running routed session shows while another user's program holds
// the router's port: "路由端口被其他用户（uid N）的程序占用，此会话的模型请求可能被其接收".
std::string routedSessionWarningText(uid_t uid);
// Whether a start failed because the port is held: the address in use,
// before or after recovery, or one of the texts above.
bool isRouterPortTaken(const base::Error& err);
// Starts the router; when the address is taken by another user, fails at
// once with portOfOtherUserText; else stops one of our stale daemons
// listening there, waits up to 2 s for the port and starts once more.
// With no listener to stop (a connection holds the port) it fails at once
// with the first start's error: waiting would not free it.
Result<std::string> startAPIRouterWithRecovery(const base::ContextPtr& ctx,
                                               apiproxy::Runtime& runtime, std::string_view address,
                                               const ListenerProbe& probe);

}  // namespace tavrin::taskrouting
