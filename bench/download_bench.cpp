// Download throughput: `tavrin-agent download` of a 200 MiB file from an
// HTTPS server on loopback, against `curl -o` of the same file from the same
// server in the same run. Each round runs both, alternating which goes
// first; the median of the rounds is printed with the ratio. The agent
// flushes the file to disk before giving it its name and curl does not, so
// `curl -o` followed by `sync FILE` is shown as a second reference; a last
// figure adds --sha256 verification to the agent's run.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/process.h"
#include "testing/http_server.h"
#include "testing/test_ca.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrin::base::Context;
using Clock = std::chrono::steady_clock;

// Serves generated bytes over HTTPS under a test CA and times each client program from outside, as
// a child process. run_once turns one command into a wall and CPU sample, main gathers samples per
// variant over the rounds, and median reduces them for the table. A command that fails, or a
// download of the wrong size, ends the program, so the printed figures rest on full downloads.
constexpr std::size_t kSize = 200u << 20;
// An odd count gives the median a true middle sample; the agent goes first in rounds 0, 2 and 4,
// curl in 1 and 3.
constexpr int kRounds = 5;

struct Timing {
  double wall = 0;
  double cpu = 0;  // user + system of the child
};

// The kernel's total covers children that have ended and been waited for, and it only grows, so
// run_once takes the difference around one command. Running another child at the same time would
// mix its CPU into the sample. A timeval of 1 s and 250,000 us becomes 1.25.
double children_cpu() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// An empty output means the command produces no file to check: nothing is removed beforehand and
// no size is compared afterwards.
Timing run_once(const std::vector<std::string>& argv, const std::string& ca_file,
                const std::string& output) {
  // Done before the clock starts, so each download creates its file anew and a leftover cannot
  // pass the size check.
  if (!output.empty()) fs::remove(output);
  tavrin::base::SpawnOptions opts;
  opts.argv = argv;
  opts.set_env = {{"SSL_CERT_FILE", ca_file}};
  // A proxy taken from the caller's environment could otherwise stand between the client and the
  // loopback server.
  opts.unset_env = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "TAVRIN_PROXY_URL"};
  double cpu_before = children_cpu();
  auto start = Clock::now();
  auto out = tavrin::base::run(opts, Context::with_timeout(Context::background(), 300s), 1 << 16);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = children_cpu() - cpu_before;
  if (!out || !out->status.success()) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(),
                 out ? out->err.c_str() : out.error().message().c_str());
    std::exit(1);
  }
  // A zero exit status is not enough: the file must hold exactly 209,715,200 bytes.
  if (!output.empty() && fs::file_size(output) != kSize) {
    std::fprintf(stderr, "%s wrote %ju bytes\n", argv[0].c_str(),
                 static_cast<std::uintmax_t>(fs::file_size(output)));
    std::exit(1);
  }
  return {secs, cpu};
}

// Wall and CPU are sorted separately, so the two medians may come from different runs. Walls of
// 0.9, 0.5, 0.7, 0.6 and 0.8 give index 5 / 2 = 2, which is 0.7. The list must not be empty.
Timing median(std::vector<Timing> v) {
  auto mid = [&](auto field) {
    std::vector<double> xs;
    for (const auto& t : v) xs.push_back(t.*field);
    std::sort(xs.begin(), xs.end());
    return xs[xs.size() / 2];
  };
  return {mid(&Timing::wall), mid(&Timing::cpu)};
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/tavrin-download-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  auto ca = tavrin::testing::TestCa::create(dir);
  if (!ca) {
    std::fprintf(stderr, "test CA: %s\n", ca.error().message().c_str());
    return 1;
  }
  auto server = tavrin::testing::HttpServer::start({true, ca->cert_file, ca->key_file});
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().message().c_str());
    return 1;
  }
  std::string data(kSize, '\0');
  // Keeps bits 13 to 20 of the product, a fixed pattern that is the same in each run; index 0
  // gives byte 0 and index 1 gives 187.
  for (std::size_t i = 0; i < kSize; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  // Must precede the std::move below, after which data no longer reliably holds the bytes.
  std::string digest = tavrin::base::sha256_hex(data);
  tavrin::testing::Reply file;
  file.headers = {{"ETag", "\"bench\""}, {"Content-Type", "application/octet-stream"}};
  file.shared_body = std::make_shared<const std::string>(std::move(data));
  (*server)->route("GET", "/file", std::move(file));

  const std::string url = (*server)->url("/file");
  const std::string agent = std::string(TAVRIN_BIN_DIR) + "/tavrin-agent";
  const std::string ours = dir + "/ours.bin";
  const std::string theirs = dir + "/curl.bin";
  std::vector<std::string> agent_argv = {agent, "download", "--url", url, "--output", ours};
  std::vector<std::string> verified_argv = agent_argv;
  verified_argv.insert(verified_argv.end(), {"--sha256", digest});
  std::vector<std::string> curl_argv = {"curl",      "-sS", "--fail", "--cacert",
                                        ca->ca_file, "-o",  theirs,   url};

  std::vector<Timing> agent_s, verified_s, curl_s, synced_s;
  for (int round = 0; round < kRounds; ++round) {
    if (round % 2 == 0) {
      agent_s.push_back(run_once(agent_argv, ca->ca_file, ours));
      curl_s.push_back(run_once(curl_argv, ca->ca_file, theirs));
    } else {
      curl_s.push_back(run_once(curl_argv, ca->ca_file, theirs));
      agent_s.push_back(run_once(agent_argv, ca->ca_file, ours));
    }
    verified_s.push_back(run_once(verified_argv, ca->ca_file, ours));
    // A new download, not the one timed above, so that sync meets a freshly written file. Both
    // parts are added: 0.4 s and 0.3 s count as 0.7 s.
    Timing fetched = run_once(curl_argv, ca->ca_file, theirs);
    // Passing theirs as the output would make run_once delete the file before sync sees it.
    Timing synced = run_once({"sync", theirs}, ca->ca_file, "");
    synced_s.push_back({fetched.wall + synced.wall, fetched.cpu + synced.cpu});
  }
  (*server)->stop();
  fs::remove_all(dir);

  Timing a = median(agent_s), v = median(verified_s), c = median(curl_s), cs = median(synced_s);
  double mib = static_cast<double>(kSize) / (1 << 20);
  std::printf("200 MiB over HTTPS on loopback, median of %d rounds (wall; CPU of the client)\n",
              kRounds);
  // Leaves the line open so that the agent's rows can append their ratios.
  auto row = [&](const char* name, const Timing& t) {
    std::printf("  %-31s %7.3f s %7.1f MiB/s  cpu %6.3f s", name, t.wall, mib / t.wall, t.cpu);
  };
  row("curl -o", c);
  std::printf("\n");
  row("curl -o, then sync FILE", cs);
  std::printf("\n");
  for (auto [name, t] :
       {std::pair{"tavrin-agent download", a}, std::pair{"tavrin-agent download --sha256", v}}) {
    row(name, t);
    // Ratios are agent time over reference time, so above 1 the agent was slower.
    std::printf("  ratio to curl -o %.2f (cpu %.2f), to curl+sync %.2f\n", t.wall / c.wall,
                t.cpu / c.cpu, t.wall / cs.wall);
  }
  return 0;
}
