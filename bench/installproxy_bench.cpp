// Install proxy throughput: a 100 MiB download by curl through the loopback
// install proxy and a worker tunnel (TLS WebSocket to the fake worker, which
// relays to the origin), against curl fetching the same file straight from
// the same origin in the same run. Rounds alternate which goes first; the
// medians are printed with the ratio (direct time / proxied time, so 1.0 is
// no loss).

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/process.h"
#include "internal/installproxy/proxy.h"
#include "testing/http_server.h"
#include "testing/install_worker_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace tavrin;
using namespace tavrin::installproxy::testsupport;
using Clock = std::chrono::steady_clock;

// Keeps the install proxy running on its own thread while main times curl children, some sent
// through it and some straight to the origin. The proxy reports its address through a callback,
// and main waits for that before it builds the curl arguments. Cancelling the shared context after
// the last fetch lets the proxy thread end and be joined.
constexpr std::size_t kSize = 100u << 20;
constexpr int kRounds = 5;

// Returns the wall time of one whole curl process, start and exit included. The extra arguments go
// before the URL; an empty list means a direct fetch.
double fetch(const std::vector<std::string>& extra, const std::string& url) {
  base::SpawnOptions o;
  // Writing to /dev/null leaves the disk out of the figure, and --fail turns an HTTP error into a
  // failed run. The 120 s limit is below the 180 s of the context, so curl can report its own
  // timeout.
  o.argv = {"curl", "-sS", "--fail", "-o", "/dev/null", "--max-time", "120"};
  o.argv.insert(o.argv.end(), extra.begin(), extra.end());
  o.argv.push_back(url);
  // With these set, the direct reference could itself go through a proxy.
  o.unset_env = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                 "https_proxy", "ALL_PROXY",  "all_proxy"};
  auto start = Clock::now();
  auto out = base::run(o, base::Context::with_timeout(base::Context::background(), 180s), 1 << 16);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (!out || !out->status.success()) {
    std::fprintf(stderr, "curl failed: %s\n",
                 out ? out->err.c_str() : out.error().message().c_str());
    std::exit(1);
  }
  return secs;
}

// Takes the element at size / 2, the third of five; the list must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  base::ignore_sigpipe();
  WorkerFixture w;
  // Set before the proxy thread starts, since changing the environment is not synchronized with
  // readers in other threads.
  setenv("SSL_CERT_FILE", w.ca.ca_file.c_str(), 1);
  testing::HttpServerOptions plain;
  plain.record = false;
  auto origin = std::move(*testing::HttpServer::start(plain));
  testing::Reply big;
  big.shared_body = std::make_shared<const std::string>(kSize, 'b');
  origin->route("GET", "/big", big);
  // The proxied URL names o.test, with port 80 implied by http; this mapping leads it to the same
  // origin that the direct URL uses.
  w.worker->map_target("o.test:80", "127.0.0.1:" + std::to_string(origin->port()));

  auto ctx = base::Context::with_cancel(base::Context::background());
  std::mutex mu;
  std::condition_variable cv;
  std::string address;
  base::Logger quiet;
  // The thread captures main's locals by reference, so they must stay alive until the join.
  std::thread proxy([&] {
    auto r = installproxy::RunWithReady(ctx, kToken, kSecret, &quiet,
                                        [&](const std::string& a) {
                                          std::lock_guard lock(mu);
                                          address = a;
                                          cv.notify_all();
                                        },
                                        WorkerFixture::config(),
                                        {{w.network.get(), nullptr, w.dir + "/history"}, nullptr});
    if (!r) std::fprintf(stderr, "proxy: %s\n", r.error().message().c_str());
  });
  {
    std::unique_lock lock(mu);
    // The predicate covers an address that arrived before the wait began, as well as spurious
    // wakeups.
    cv.wait(lock, [&] { return !address.empty(); });
  }
  std::string direct_url = origin->url("/big");
  std::vector<std::string> via = {"-x", "http://job:" + kSecret + "@" + address};
  std::vector<double> ours, reference;
  // The time is dropped; this run only takes first-use costs off the first round.
  fetch({}, direct_url);  // warm up
  for (int i = 0; i < kRounds; ++i) {
    if (i % 2 == 0) {
      ours.push_back(fetch(via, "http://o.test/big"));
      reference.push_back(fetch({}, direct_url));
    } else {
      reference.push_back(fetch({}, direct_url));
      ours.push_back(fetch(via, "http://o.test/big"));
    }
  }
  double mib = static_cast<double>(kSize) / (1 << 20);
  double o = median(ours), r = median(reference);
  std::printf(
      "install proxy, 100 MiB through the loopback proxy and a TLS WebSocket tunnel (median of "
      "%d)\n",
      kRounds);
  std::printf("  ours (curl -x proxy, via fake worker)  %.3f s  %.0f MiB/s\n", o, mib / o);
  std::printf("  reference (curl direct, same origin)   %.3f s  %.0f MiB/s\n", r, mib / r);
  // Proxied time over direct time: 2.0 s against 0.5 s prints 4.00, so a higher figure means a
  // slower proxy.
  std::printf("  ratio ours/reference time              %.2f\n", o / r);
  // Must come before the join, which would otherwise wait on a proxy that nobody has told to stop.
  ctx->cancel();
  proxy.join();
  return 0;
}
