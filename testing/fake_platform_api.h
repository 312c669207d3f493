#pragma once
// The fake platform API service for tests: plain HTTP on 127.0.0.1:0 (an
// HttpServer underneath) with a route table that tests fill directly or
// through named scenarios, and the server's request log (method, path,
// query, headers such as Authorization, X-Tavrin-User-ID and If-None-Match,
// body) to assert on.
//
// A scenario is a named set of routes. Built in:
//   "platform"  the service's /v1 paths, answered from the fake's data
//               (below), under any path prefix ("/pre/v1/agents/catalog");
//   "down"      every request gets 503;
//   "hang"      every request is read and never answered.
// Suites may define their own with define_scenario() and load them by name.
// Routes added later win over earlier ones, so a test can load "platform"
// and then override one path with on().
//
// The "platform" scenario's data starts with one Agent (kSampleAgent, see
// sample_*), its install and upgrade offerings and its runtime
// configuration; tests replace any of it with the set_* functions:
//   GET  .../agents/catalog               {"agents": catalog}
//   GET  .../agents/{id}/offerings        the Agent's offerings whose
//                                         operation and platform match the query
//   GET  .../agents/{id}/runtime-config   the configuration with its ETag;
//                                         304 when If-None-Match names it;
//                                         404 for an unknown Agent
//   POST .../devices/register             {"deviceId": the sent one, or
//                                         set_registered_device_id()}
//   POST .../install-grants               {"grantId","expiresAt"}
//   POST .../install-grants/{id}/redeem   the install session (sample_session)
//   POST .../install-sessions/{id}/{heartbeat|attempts|complete|fail|revoke}
//                                         {} with the session's credential as
//                                         bearer, else 401
//   POST .../account/agents/state, .../diagnostics/events   {}
//   POST .../auth/first-register          a new account: set_account() with
//                                         the token given at start (or
//                                         "fake-access-token") and expiresIn
//   GET  .../account                      set_account(); 401 with code
//                                         "authentication_required" unless
//                                         the bearer is accepted
//   POST .../auth/logout                  {}
//   GET  .../account/operational-settings, .../content/operational-settings
//                                         set_operational_settings()
//   GET  .../desktop/update-policy        set_update_policy(); by default
//                                         a policy that blocks nothing
//   POST .../agent-actions/ai/start, .../agent-actions/ai/{run}/result
//                                         set_ai_answer(), or the next of
//                                         set_ai_answers() (the last one
//                                         repeats); default 404
// Account calls (register, grants, state, diagnostics, AI) answer 401
// unless "Authorization: Bearer <token>" names the token given at start
// (any bearer is accepted when that token is empty). Catalog, offerings and
// runtime configuration need no token.
//
// Threads: as HttpServer; the set_* functions may be called while serving.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/errors.h"
#include "testing/http_server.h"

namespace tavrin::testing {

struct FakePlatformApiOptions {
  std::string token;              // bearer token that account calls require
  HttpServerOptions server = {};  // port and headers on every reply
};

class FakePlatformApi {
 public:
  using Options = FakePlatformApiOptions;
  using Json = nlohmann::ordered_json;

  static constexpr std::string_view kSampleAgent = "sample-agent";

  static base::Result<std::unique_ptr<FakePlatformApi>> start(Options options = {});
  ~FakePlatformApi();

  // "http://127.0.0.1:PORT", no trailing slash: the platform API address.
  std::string base_url() const;

  void on(std::string method, std::string path, Reply reply, bool account_call = false);
  void on(std::string method, std::string path, Handler handler, bool account_call = false);

  using Scenario = std::function<void(FakePlatformApi&)>;
  // Makes `name` loadable in every FakePlatformApi of the process.
  static void define_scenario(std::string name, Scenario scenario);
  // Installs the routes of a scenario over the present ones; fails for an
  // unknown name.
  base::Result<void> load(std::string_view scenario);

  // ---- Data of the "platform" scenario ----
  void set_catalog(Json agents);
  void set_offerings(const std::string& agent, Json offerings);
  // `config` is answered as is; an empty etag sends no ETag header.
  void set_runtime_config(const std::string& agent, Json config, std::string etag);
  void remove_runtime_config(const std::string& agent);
  void set_registered_device_id(std::string id);
  void set_session(Json session);
  void set_ai_answer(Reply reply);
  // One answer per AI request in turn (start, then each result submit).
  void set_ai_answers(std::vector<Reply> replies);
  // The interface's account and content records (see the route list).
  void set_account(Json account);
  void set_operational_settings(Json settings);
  void set_update_policy(Json policy);

  // Sample records: a catalog entry supporting "macos", an offering, a
  // runtime configuration for `platform` whose workflows (launchApp,
  // install, detect) each run one action through one published script, and
  // an install session whose credential is "session-credential".
  static Json sample_catalog_entry(std::string_view agent);
  static Json sample_offering(std::string_view agent, std::string_view operation);
  static Json sample_runtime_config(std::string_view agent,
                                    std::string_view platform = "macos-x86_64");
  static Json sample_session();
  // A published script `id` running the shell text `content`, and the
  // one-step workflow "wf-<operation>" that runs script `script_id`.
  static Json published_script(const std::string& id, const std::string& content);
  static Json published_workflow(const std::string& operation, const std::string& script_id);

  std::vector<RecordedRequest> requests() const { return server_->requests(); }
  // The logged requests whose path equals `path`.
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  // The logged requests whose path ends with `suffix` ("/v1/agents/catalog").
  std::vector<RecordedRequest> requests_ending(std::string_view suffix) const;
  // The POST requests from the `since`-th logged request on, in order, each
  // named by its path after "/v1/" ("devices/register", "install-grants",
  // "account/agents/state"); an install-session call by its last segment
  // ("heartbeat", "attempts", "complete", "fail") and a redemption "redeem".
  std::vector<std::string> posted(std::size_t since = 0) const;
  bool wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
    return server_->wait_for_requests(count, timeout);
  }
  const std::string& token() const { return options_.token; }
  HttpServer& server() { return *server_; }
  // Stops serving; later requests are refused (connection refused).
  void stop() { server_->stop(); }

 private:
  struct RuntimeEntry {
    Json config;
    std::string etag;
  };
  struct Data {
    Json catalog;
    std::map<std::string, Json> offerings;
    std::map<std::string, RuntimeEntry> runtime;
    std::string registered_device_id;
    Json session;
    std::vector<Reply> ai_answers;  // the first is answered next
    std::size_t ai_served = 0;
    Json account;
    Json operational_settings;
    Json update_policy;
  };

  FakePlatformApi(std::unique_ptr<HttpServer> server, Options options);
  Reply serve_platform(const RecordedRequest& req);
  bool account_ok(const RecordedRequest& req) const;

  std::unique_ptr<HttpServer> server_;
  Options options_;
  mutable std::mutex mu_;
  Data data_;  // guarded by mu_
};

}  // namespace tavrin::testing
