#include "testing/fake_platform_api.h"

#include <map>
#include <mutex>

namespace tavrin::testing {

namespace {

std::mutex scenarios_mu;

std::map<std::string, FakePlatformApi::Scenario, std::less<>>& scenarios() {
  static auto* table = new std::map<std::string, FakePlatformApi::Scenario, std::less<>>{
      {"down", [](FakePlatformApi& api) {
         api.on("", "*", Reply::json(503, R"({"error":"service unavailable"})"));
       }},
      {"hang", [](FakePlatformApi& api) { api.on("", "*", Reply::hanging()); }},
  };
  return *table;
}

}  // namespace

base::Result<std::unique_ptr<FakePlatformApi>> FakePlatformApi::start(Options options) {
  auto server = HttpServer::start();
  if (!server) return base::error(server.error());
  return std::unique_ptr<FakePlatformApi>(
      new FakePlatformApi(std::move(*server), std::move(options)));
}

std::string FakePlatformApi::base_url() const { return server_->url(""); }

void FakePlatformApi::on(std::string method, std::string path, Reply reply, bool account_call) {
  on(std::move(method), std::move(path),
     Handler([reply](const RecordedRequest&) { return reply; }), account_call);
}

void FakePlatformApi::on(std::string method, std::string path, Handler handler,
                         bool account_call) {
  if (!account_call) {
    server_->route(std::move(method), std::move(path), std::move(handler));
    return;
  }
  std::string want = "Bearer " + options_.token;
  server_->route(std::move(method), std::move(path),
                 [want, handler = std::move(handler)](const RecordedRequest& req) {
                   if (req.header("Authorization") != want) {
                     return Reply::json(401, R"({"error":"unauthorized"})");
                   }
                   return handler(req);
                 });
}

void FakePlatformApi::define_scenario(std::string name, Scenario scenario) {
  std::lock_guard lock(scenarios_mu);
  scenarios()[std::move(name)] = std::move(scenario);
}

base::Result<void> FakePlatformApi::load(std::string_view name) {
  Scenario scenario;
  {
    std::lock_guard lock(scenarios_mu);
    auto it = scenarios().find(name);
    if (it == scenarios().end()) {
      return base::error("fake platform api: unknown scenario \"" + std::string(name) + "\"");
    }
    scenario = it->second;
  }
  scenario(*this);
  return {};
}

std::vector<RecordedRequest> FakePlatformApi::requests_to(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_->requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tavrin::testing
