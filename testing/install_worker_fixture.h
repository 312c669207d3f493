#pragma once
// Test helpers shared by the install proxy's tests, the job tests and the
// install proxy benchmark: a test CA with the worker's host name, the fake
// worker, and a network seam that resolves the worker host and maps public
// test edges to loopback servers.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/installproxy/config.h"
#include "internal/installproxy/tunnel.h"
#include "testing/fake_worker.h"
#include "testing/test_ca.h"

namespace tavrin::installproxy::testsupport {

inline constexpr const char* kWorkerHost = "abcdefghijklmnopqr.maldrix.com";
inline constexpr const char* kWorkerUrl = "wss://abcdefghijklmnopqr.maldrix.com/v1/tunnel";
inline const std::string kToken(40, 't');
inline const std::string kSecret = "local-secret-0123456789";

// The worker host resolves to `resolved`; every address (edge or resolved)
// is routed to the fake worker unless mapped elsewhere.
class MappedNetwork : public Network {
 public:
  explicit MappedNetwork(std::string worker) : worker_(std::move(worker)) {}
  base::Result<std::vector<std::string>> resolve(const base::ContextPtr&,
                                                 const std::string& host) const override {
    std::lock_guard lock(mu_);
    if (host != kWorkerHost) return base::error("lookup " + host + ": no such host");
    return resolved_;
  }
  std::string route(const std::string& ip, std::uint16_t port) const override {
    std::lock_guard lock(mu_);
    auto it = routes_.find(join_host_port(ip, port));
    return it == routes_.end() ? worker_ : it->second;
  }
  void set_resolved(std::vector<std::string> r) {
    std::lock_guard lock(mu_);
    resolved_ = std::move(r);
  }
  // Connections to ip:port go to `to` ("127.0.0.1:1" refuses).
  void map(const std::string& ip, std::uint16_t port, std::string to) {
    std::lock_guard lock(mu_);
    routes_[join_host_port(ip, port)] = std::move(to);
  }

 private:
  mutable std::mutex mu_;
  std::string worker_;
  std::vector<std::string> resolved_ = {"9.9.9.9"};
  std::map<std::string, std::string> routes_;
};

// A temp directory with the test CA and a running fake worker.
struct WorkerFixture {
  std::string dir;
  testing::TestCa ca;
  std::unique_ptr<testing::FakeWorker> worker;
  std::unique_ptr<MappedNetwork> network;

  WorkerFixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrin-worker-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    ca = *testing::TestCa::create(dir, {kWorkerHost});
    worker = std::move(*testing::FakeWorker::start({ca.cert_file, ca.key_file}));
    network = std::make_unique<MappedNetwork>(worker->address());
  }
  ~WorkerFixture() {
    worker->stop();
    std::filesystem::remove_all(dir);
  }

  // A configuration for the fake worker; `worker_extra` is spliced into
  // the worker object, `extra` into the top level.
  static Config config(const std::string& worker_extra = "", const std::string& extra = "") {
    std::string doc = std::string(R"({"listenAddress":"127.0.0.1:0","worker":{"webSocketUrl":")") +
                      kWorkerUrl + R"(","tokenEnv":"TAVRIN_INSTALL_TOKEN")" +
                      (worker_extra.empty() ? "" : "," + worker_extra) +
                      R"(},"localAuth":{"secretEnv":"TAVRIN_LOCAL_PROXY_SECRET"})" +
                      (extra.empty() ? "" : "," + extra) + "}";
    auto c = ParseConfig(doc);
    if (!c) throw std::runtime_error(c.error().message());
    return *c;
  }
};

}  // namespace tavrin::installproxy::testsupport
