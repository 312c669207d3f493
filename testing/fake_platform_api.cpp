/*
 * Answers HTTP requests with canned or stateful platform replies and lets tests read back what was
 * asked. start() brings up the server and the constructor fills data_ with samples, but no route
 * exists until on() or load() adds one. Under the "platform" scenario a request goes to
 * serve_platform(), which splits the path into decoded segments, locks mu_ and tries the routes in
 * turn against data_; the set_* functions change that data under the same lock. Named scenarios
 * live apart, in one process-wide table with its own mutex. posted() and the requests_* functions
 * only filter the server's log.
 */
#include "testing/fake_platform_api.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "internal/base/json.h"
#include "testing/lifecycle_plans.h"

namespace tavrin::testing {

namespace {

using Json = FakePlatformApi::Json;

// Guards the table returned by scenarios(), which all instances in the process share; the
// per-instance mu_ does not cover it.
std::mutex scenarios_mu;

// The table is allocated on first use and never freed, so it stays valid during static
// destruction. std::less<> lets load() look up a string_view without building a string. "platform"
// is not in here because load() handles it before the lookup.
std::map<std::string, FakePlatformApi::Scenario, std::less<>>& scenarios() {
  static auto* table = new std::map<std::string, FakePlatformApi::Scenario, std::less<>>{
      {"down",
       [](FakePlatformApi& api) {
         api.on("", "*", Reply::json(503, R"({"error":"service unavailable"})"));
       }},
      {"hang", [](FakePlatformApi& api) { api.on("", "*", Reply::hanging()); }},
  };
  return *table;
}

Reply json_reply(int status, const Json& body) { return Reply::json(status, body.dump()); }

// Gives {"error":{"code":...,"message":...}}, unlike the plain "error" string that "down" and the
// on() wrapper send.
Reply api_error(int status, std::string_view code, std::string_view message) {
  return json_reply(status, Json{{"error", {{"code", code}, {"message", message}}}});
}

// Returns 0 to 15, or -1 for a character that is no hex digit; unescape() relies on the -1 to
// detect malformed escapes.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX in one pass, so the output is not decoded again: "%2541" becomes "%41". Query parts
// pass plus_is_space as true; path segments pass false because a plus is literal there.
std::string unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must be present and valid, otherwise the '%' is copied as it stands: "%4" and
    // "%zz" come out unchanged. "%41" gives 4 * 16 + 1 = 65, the letter A.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      // Skips the two digits; the loop's own ++i then steps over the '%'.
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits at '&' and the first '=' before decoding, so an encoded "%26" or "%3D" stays inside its
// value. A repeated key keeps its last value: "a=1&a=2" gives a = "2". A key without '=' maps to
// the empty string.
std::map<std::string, std::string> query_values(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    out[unescape(pair.substr(0, eq), true)] =
        eq == std::string_view::npos ? "" : unescape(pair.substr(eq + 1), true);
    // Has to come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// The path segments after the last "/v1/", decoded.
std::optional<std::vector<std::string>> api_segments(std::string_view path) {
  // Searching for the last "/v1/" is what allows a path prefix: "/pre/v1/agents/catalog" gives
  // {"agents", "catalog"}.
  auto at = path.rfind("/v1/");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = path.substr(at + 4);
  std::vector<std::string> out;
  while (true) {
    auto slash = rest.find('/');
    // Decoding after the split keeps an encoded "%2F" within its segment. A trailing slash adds an
    // empty segment, so "/v1/account/" has two and misses the one-segment account route.
    out.push_back(unescape(rest.substr(0, slash), false));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

// The false argument turns parse exceptions off; an empty or malformed body then reads as an empty
// object, and callers fall back to their defaults.
Json body_of(const RecordedRequest& req) {
  Json v = Json::parse(req.body, nullptr, false);
  return v.is_discarded() ? Json::object() : v;
}

}  // namespace

// Fills data_ without taking mu_: no handler can refer to this object before on() or load() is
// called on it.
FakePlatformApi::FakePlatformApi(std::unique_ptr<HttpServer> server, Options options)
    : server_(std::move(server)), options_(std::move(options)) {
  std::string agent(kSampleAgent);
  data_.catalog = Json::array({sample_catalog_entry(agent)});
  data_.offerings[agent] =
      Json::array({sample_offering(agent, "install"), sample_offering(agent, "upgrade")});
  // The quotes belong to the stored ETag, since serve_platform() sends it and compares it with
  // If-None-Match character by character.
  data_.runtime[agent] = {sample_runtime_config(agent), "\"rev-1\""};
  data_.session = sample_session();
  data_.account = {{"accountId", "account-1"}, {"email", "u-1@users.tavrin.test"}};
  data_.operational_settings = {
      {"resolved", true}, {"requireEmailBinding", false}, {"emailBound", false}};
  data_.update_policy = {{"enabled", false},
                         {"maxBlockedVersion", ""},
                         {"targetVersion", ""},
                         {"message", ""},
                         {"downloads", Json::array()}};
}

FakePlatformApi::~FakePlatformApi() {
  // Handlers read data_; no connection thread may outlive it.
  server_->stop();
}

// A server that fails to start is reported as an error, and no object is made. options.server is
// read before options is moved into the constructor. The constructor is private, which rules out
// std::make_unique.
base::Result<std::unique_ptr<FakePlatformApi>> FakePlatformApi::start(Options options) {
  auto server = HttpServer::start(options.server);
  if (!server) return base::error(server.error());
  return std::unique_ptr<FakePlatformApi>(
      new FakePlatformApi(std::move(*server), std::move(options)));
}

std::string FakePlatformApi::base_url() const { return server_->url(""); }

// Wraps the fixed reply in a handler that returns a copy for each request. Naming the Handler type
// explicitly selects the other overload, where the token check lives.
void FakePlatformApi::on(std::string method, std::string path, Reply reply, bool account_call) {
  on(std::move(method), std::move(path), Handler([reply](const RecordedRequest&) { return reply; }),
     account_call);
}

// With account_call set, the handler runs only after the bearer check passes; otherwise it is
// registered as it is and sees requests with or without a token.
void FakePlatformApi::on(std::string method, std::string path, Handler handler, bool account_call) {
  if (!account_call) {
    server_->route(std::move(method), std::move(path), std::move(handler));
    return;
  }
  std::string want = "Bearer " + options_.token;
  server_->route(std::move(method), std::move(path),
                 [want, handler = std::move(handler)](const RecordedRequest& req) {
                   // A missing Authorization header compares unequal to the wanted string, so it
                   // gets 401 just like a wrong token.
                   if (req.header("Authorization") != want) {
                     return Reply::json(401, R"({"error":"unauthorized"})");
                   }
                   return handler(req);
                 });
}

// Defining a name again replaces the earlier scenario for later load() calls, "down" and "hang"
// included. "platform" cannot be replaced this way, because load() tests for it first.
void FakePlatformApi::define_scenario(std::string name, Scenario scenario) {
  std::lock_guard lock(scenarios_mu);
  scenarios()[std::move(name)] = std::move(scenario);
}

base::Result<void> FakePlatformApi::load(std::string_view name) {
  if (name == "platform") {
    // The handler keeps a pointer to this object, which is why the destructor stops the server
    // before the members go away. One catch-all route suffices, as serve_platform() does its own
    // matching.
    server_->route("", "*", [this](const RecordedRequest& req) { return serve_platform(req); });
    return {};
  }
  Scenario scenario;
  {
    std::lock_guard lock(scenarios_mu);
    auto it = scenarios().find(name);
    if (it == scenarios().end()) {
      return base::error("fake platform api: unknown scenario \"" + std::string(name) + "\"");
    }
    // The scenario is copied out and the lock released before it runs. Calling it under the
    // non-recursive scenarios_mu would deadlock a scenario that itself calls load() or
    // define_scenario().
    scenario = it->second;
  }
  scenario(*this);
  return {};
}

// Compares the path alone; the query string is recorded in its own field, so
// "/v1/agents/catalog?platform=x" is found by "/v1/agents/catalog".
std::vector<RecordedRequest> FakePlatformApi::requests_to(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_->requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

std::vector<RecordedRequest> FakePlatformApi::requests_ending(std::string_view suffix) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_->requests()) {
    if (r.path.ends_with(suffix)) out.push_back(std::move(r));
  }
  return out;
}

// `since` counts logged requests of every method, not just POSTs: take requests().size() before an
// action and pass it here to see what that action posted. A value past the end gives an empty
// list.
std::vector<std::string> FakePlatformApi::posted(std::size_t since) const {
  std::vector<std::string> out;
  auto all = server_->requests();
  for (std::size_t i = since; i < all.size(); ++i) {
    const auto& r = all[i];
    auto at = r.path.rfind("/v1/");
    if (r.method != "POST" || at == std::string::npos) continue;
    std::string p = r.path.substr(at + 4);
    // "install-sessions/session-1/heartbeat" becomes "heartbeat"; the session id is dropped.
    if (p.starts_with("install-sessions/")) p = p.substr(p.rfind('/') + 1);
    // The trailing slash in the prefix matters: "install-grants" alone, which creates a grant,
    // keeps its name, while "install-grants/grant-1/redeem" becomes "redeem".
    if (p.starts_with("install-grants/")) p = "redeem";
    out.push_back(std::move(p));
  }
  return out;
}

// ---- Data ----

void FakePlatformApi::set_catalog(Json agents) {
  std::lock_guard lock(mu_);
  data_.catalog = std::move(agents);
}

void FakePlatformApi::set_offerings(const std::string& agent, Json offerings) {
  std::lock_guard lock(mu_);
  data_.offerings[agent] = std::move(offerings);
}

void FakePlatformApi::set_runtime_config(const std::string& agent, Json config, std::string etag) {
  std::lock_guard lock(mu_);
  data_.runtime[agent] = {std::move(config), std::move(etag)};
}

void FakePlatformApi::remove_runtime_config(const std::string& agent) {
  std::lock_guard lock(mu_);
  data_.runtime.erase(agent);
}

void FakePlatformApi::set_registered_device_id(std::string id) {
  std::lock_guard lock(mu_);
  data_.registered_device_id = std::move(id);
}

void FakePlatformApi::set_session(Json session) {
  std::lock_guard lock(mu_);
  data_.session = std::move(session);
}

void FakePlatformApi::set_ai_answer(Reply reply) { set_ai_answers({std::move(reply)}); }

// Replaces the whole list; an empty one brings back the 404 reply of serve_platform().
void FakePlatformApi::set_ai_answers(std::vector<Reply> replies) {
  std::lock_guard lock(mu_);
  data_.ai_answers = std::move(replies);
  // Without this reset a new list would start at the position the old one had reached.
  data_.ai_served = 0;
}

// ---- Samples ----

Json FakePlatformApi::sample_catalog_entry(std::string_view agent) {
  return Json{{"agentId", agent},
              {"displayName", "Sample Agent"},
              {"description", "an Agent for tests"},
              {"publisher", "Tests"},
              {"iconKey", "sample"},
              {"sortOrder", 1},
              {"capabilities", {{"sessions", true}}},
              {"supportedPlatforms", {"macos"}},
              {"official", true},
              {"openSource", false},
              {"hasOffering", true}};
}

// The offering id joins agent and operation, for example "sample-agent-install", so the two
// default offerings differ in id and operation only.
Json FakePlatformApi::sample_offering(std::string_view agent, std::string_view operation) {
  return Json{{"offeringId", std::string(agent) + "-" + std::string(operation)},
              {"agentId", agent},
              {"operation", operation},
              {"platform", "macos-x86_64"},
              {"channel", "stable"},
              {"descriptorId", "descriptor-1"},
              {"retryWindowSeconds", 600},
              {"revision", 1}};
}

// Builds one script, one action and one workflow per operation and ties them together by id.
// `platform` sets only the top-level member; the workflows and scripts say "macos" whatever is
// passed.
Json FakePlatformApi::sample_runtime_config(std::string_view agent, std::string_view platform) {
  Json workflows = Json::array();
  Json scripts = Json::array();
  for (std::string_view op : {"launchApp", "install", "detect"}) {
    // These two ids are the links: the method names the script and the step names the action. For
    // "install" they are "script-install" and "action-install", and must match in all places.
    std::string script = "script-" + std::string(op);
    std::string action = "action-" + std::string(op);
    scripts.push_back({{"scriptId", script},
                       {"platforms", {"macos"}},
                       {"interpreter", "/bin/sh"},
                       {"content", "echo " + std::string(op)},
                       {"sha256", ""},
                       {"signature", ""}});
    // In the nested lists below, the extra brace level around actions, methods and steps makes
    // each an array of one object; dropping it would turn the array into a plain object.
    workflows.push_back({{"workflowId", "wf-" + std::string(op)},
                         {"workflowKey", std::string(agent) + "." + std::string(op)},
                         {"operation", op},
                         {"platform", "macos"},
                         {"priority", 0},
                         {"isDefault", true},
                         {"enabled", true},
                         {"revision", 1},
                         {"actions",
                          {{{"actionId", action},
                            {"actionKey", std::string(agent) + "." + std::string(op)},
                            {"platform", "macos"},
                            {"enabled", true},
                            {"aiEnabled", false},
                            {"methods",
                             {{{"methodId", "m-" + std::string(op)},
                               {"methodIndex", 0},
                               {"scriptId", script},
                               {"enabled", true},
                               {"useProxy", false}}}}}}},
                         {"steps",
                          {{{"stepId", "s-" + std::string(op)},
                            {"stepIndex", 0},
                            {"actionId", action},
                            {"continueOnFailure", false},
                            {"aiEnabled", false},
                            {"enabled", true}}}},
                         {"requiresProxy", false}});
  }
  return Json{{"agentId", agent},
              {"capabilities", {{"sessions", true}}},
              {"platform", platform},
              {"baseConfig", Json::object()},
              {"effectiveConfig", {{"systemRequirements", {{"minimumOsVersion", "1"}}}}},
              {"matchedOverrides", Json::array()},
              {"configRevision", "rev-1"},
              {"workflows", workflows},
              {"configPaths", Json::object()},
              {"configFiles", Json::array()},
              {"scripts", scripts},
              {"supported", true},
              // A member the client does not know: it must be ignored.
              {"servedBy", "fake"}};
}

Json FakePlatformApi::sample_session() {
  return Json{{"sessionId", "session-1"},
              {"expiresAt", "2030-01-01T00:00:00Z"},
              {"workerWebSocketUrl", "wss://worker.invalid/ws"},
              {"workerFetchUrl", "https://worker.invalid/fetch"},
              {"workerEdgeAddresses", Json::array()},
              {"credential", "session-credential"},
              {"descriptorId", "descriptor-1"}};
}

// Marshals the typed script and parses it back into Json, so that single members can be
// overwritten by name. published_workflow() does the same.
Json FakePlatformApi::published_script(const std::string& id, const std::string& content) {
  auto s = Json::parse(base::json::marshal(lifecycle_script(content)));
  s["scriptId"] = id;
  return s;
}

Json FakePlatformApi::published_workflow(const std::string& operation,
                                         const std::string& script_id) {
  auto w = Json::parse(base::json::marshal(one_step_workflow(operation)));
  w["workflowId"] = "wf-" + operation;
  // Points the first method of the first action at the given script; the id should equal the one
  // passed to published_script() for the two to fit together.
  w["actions"][0]["methods"][0]["scriptId"] = script_id;
  return w;
}

// ---- The "platform" scenario ----

bool FakePlatformApi::account_ok(const RecordedRequest& req) const {
  // serve_platform() calls this with mu_ held, so it must not lock mu_ itself. An absent header
  // fails both tests below.
  auto auth = req.header("Authorization");
  if (options_.token.empty()) return auth.has_value() && auth->starts_with("Bearer ");
  return auth == "Bearer " + options_.token;
}

// Routes match on method, exact segment count and names, with ids taken from the path; whatever
// matches nothing falls through to the final 404, including a known path with the wrong method.
Reply FakePlatformApi::serve_platform(const RecordedRequest& req) {
  auto seg = api_segments(req.path);
  if (!seg) return Reply::text(404, "no route");
  const auto& s = *seg;
  auto query = query_values(req.query);
  const bool get = req.method == "GET";
  const bool post = req.method == "POST";
  auto unauthorized = [] { return api_error(401, "unauthorized", "missing or invalid token"); };
  // Held until the reply is built, so each answer reflects one state of data_ even while a test
  // calls set_*. Nothing called from here on may lock mu_ again.
  std::lock_guard lock(mu_);

  if (get && s.size() == 2 && s[0] == "agents" && s[1] == "catalog") {
    return json_reply(200, Json{{"agents", data_.catalog}});
  }
  if (get && s.size() == 3 && s[0] == "agents" && s[2] == "offerings") {
    Json out = Json::array();
    if (auto it = data_.offerings.find(s[1]); it != data_.offerings.end()) {
      for (const auto& o : it->second) {
        // The operation must match, so a query without one finds no sample offering, whereas a
        // missing platform matches all platforms. An unknown agent gets 200 with an empty list,
        // not 404.
        if (o.value("operation", "") == query["operation"] &&
            (query["platform"].empty() || o.value("platform", "") == query["platform"])) {
          out.push_back(o);
        }
      }
    }
    return json_reply(200, Json{{"offerings", out}});
  }
  if (get && s.size() == 3 && s[0] == "agents" && s[2] == "runtime-config") {
    auto it = data_.runtime.find(s[1]);
    if (it == data_.runtime.end()) return api_error(404, "not_found", "unknown Agent");
    Reply r = json_reply(200, it->second.config);
    // An empty stored ETag turns off both the header and the 304 answer.
    if (!it->second.etag.empty()) {
      r.headers.emplace_back("ETag", it->second.etag);
      if (req.header("If-None-Match") == it->second.etag) {
        // The 200 reply is turned into a 304 in place: the ETag header stays and the body is
        // emptied.
        r.status = 304;
        r.body.clear();
      }
    }
    return r;
  }
  if (post && s.size() == 2 && s[0] == "devices" && s[1] == "register") {
    if (!account_ok(req)) return unauthorized();
    std::string id = data_.registered_device_id;
    // An id set by the test wins; otherwise the device gets back the id it sent, or an empty
    // string if it sent none.
    if (id.empty()) id = body_of(req).value("deviceId", "");
    return json_reply(200, Json{{"deviceId", id}});
  }
  if (post && s.size() == 1 && s[0] == "install-grants") {
    if (!account_ok(req)) return unauthorized();
    return json_reply(200, Json{{"grantId", "grant-1"}, {"expiresAt", "2030-01-01T00:00:00Z"}});
  }
  // The grant id in the path is not checked, so redeeming any id returns the current session.
  if (post && s.size() == 3 && s[0] == "install-grants" && s[2] == "redeem") {
    if (!account_ok(req)) return unauthorized();
    return json_reply(200, data_.session);
  }
  if (post && s.size() == 3 && s[0] == "install-sessions") {
    static const char* kActions[] = {"heartbeat", "attempts", "complete", "fail", "revoke"};
    bool known = false;
    for (const char* a : kActions) known = known || s[2] == a;
    if (!known) return Reply::text(404, "no route");
    // These calls are checked against the current session's credential, not the account token, and
    // set_session() changes what is accepted. The session id in the path is not compared.
    if (req.header("Authorization") !=
        "Bearer " + data_.session.value("credential", std::string())) {
      return unauthorized();
    }
    return json_reply(200, Json::object());
  }
  if (post && ((s.size() == 3 && s[0] == "account" && s[1] == "agents" && s[2] == "state") ||
               (s.size() == 2 && s[0] == "diagnostics" && s[1] == "events"))) {
    if (!account_ok(req)) return unauthorized();
    return json_reply(200, Json::object());
  }
  if (post && s.size() >= 3 && s[0] == "agent-actions" && s[1] == "ai") {
    if (!account_ok(req)) return unauthorized();
    if (!data_.ai_answers.empty()) {
      // The old counter value is the index, capped at the last answer: with two answers, requests
      // one to four get 0, 1, 1, 1. The emptiness test above is needed because size() - 1 would
      // wrap on an empty list.
      std::size_t i = std::min(data_.ai_served++, data_.ai_answers.size() - 1);
      return data_.ai_answers[i];
    }
    return api_error(404, "not_found", "no AI recovery in this scenario");
  }
  if (post && s.size() == 2 && s[0] == "auth" && s[1] == "first-register") {
    Json out = data_.account;
    out["generatedEmail"] = data_.account.value("email", "");
    // No bearer is needed here, since this reply hands out the token. With an empty configured
    // token the fixed string works too, as account_ok() then takes any bearer.
    out["accessToken"] = options_.token.empty() ? "fake-access-token" : options_.token;
    out["expiresIn"] = 3600;
    return json_reply(200, out);
  }
  if (get && s.size() == 1 && s[0] == "account") {
    if (!account_ok(req)) return api_error(401, "authentication_required", "sign in again");
    return json_reply(200, data_.account);
  }
  if (post && s.size() == 2 && s[0] == "auth" && s[1] == "logout") {
    return json_reply(200, Json::object());
  }
  if (get && s.size() == 2 && s[1] == "operational-settings" &&
      (s[0] == "content" || s[0] == "account")) {
    // Both paths return the same settings, but only the account one asks for a token.
    if (s[0] == "account" && !account_ok(req)) return unauthorized();
    return json_reply(200, data_.operational_settings);
  }
  if (get && s.size() == 2 && s[0] == "desktop" && s[1] == "update-policy") {
    return json_reply(200, data_.update_policy);
  }
  return Reply::text(404, "no route");
}

// Also changes what first-register returns, since that reply is built from a copy of this record.
void FakePlatformApi::set_account(Json account) {
  std::lock_guard lock(mu_);
  data_.account = std::move(account);
}

void FakePlatformApi::set_operational_settings(Json settings) {
  std::lock_guard lock(mu_);
  data_.operational_settings = std::move(settings);
}

void FakePlatformApi::set_update_policy(Json policy) {
  std::lock_guard lock(mu_);
  data_.update_policy = std::move(policy);
}

}  // namespace tavrin::testing
