#pragma once
// The fake platform API service for tests: plain HTTP on 127.0.0.1:0 (an
// HttpServer underneath) with a route table that tests fill directly or
// through named scenarios, and the server's request log.
//
// A scenario is a named set of routes. Built in: "down" (every request gets
// 503), "hang" (every request is read and never answered). Suites that need
// the platform's real paths (catalog, runtime configuration, offerings...)
// define their scenarios with define_scenario() and load them by name.
//
// Routes marked as account calls answer 401 unless the request carries
// "Authorization: Bearer <token>" for the token given at start.
//
// Threads: as HttpServer; define_scenario() is meant for test set-up.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "testing/http_server.h"

namespace tavrin::testing {

struct FakePlatformApiOptions {
  std::string token;  // bearer token that account calls require
};

class FakePlatformApi {
 public:
  using Options = FakePlatformApiOptions;

  static base::Result<std::unique_ptr<FakePlatformApi>> start(Options options = {});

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

  std::vector<RecordedRequest> requests() const { return server_->requests(); }
  // The logged requests whose path equals `path`.
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  bool wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
    return server_->wait_for_requests(count, timeout);
  }
  const std::string& token() const { return options_.token; }
  HttpServer& server() { return *server_; }

 private:
  FakePlatformApi(std::unique_ptr<HttpServer> server, Options options)
      : server_(std::move(server)), options_(std::move(options)) {}

  std::unique_ptr<HttpServer> server_;
  Options options_;
};

}  // namespace tavrin::testing
