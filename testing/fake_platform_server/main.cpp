// tavrin-fake-platform: the fake platform API (testing/fake_platform_api.h,
// scenario "platform") as a program, for browser tests that drive the
// interface from another process. Plain HTTP on 127.0.0.1 with CORS headers
// on every reply, so a page on another loopback origin may call it; an
// HTTPS file server beside it (a throwaway test CA) serves installers.
//
//   tavrin-fake-platform [--port N] [--token T]
//
// Prints one JSON line once both serve:
//   {"url": platform address, "files": HTTPS file address, "caFile": CA file}
// and runs until SIGINT or SIGTERM (status 0).
//
// Control paths on the platform server (left out of the log):
//   GET  /__fake/requests  the request log: [{method, path, query, headers
//                          (lower-case name -> first value), body}]
//   POST /__fake/reply     {method, path, status, body (JSON), delayMs?}:
//                          answer that route so from now on
// The file server answers GET /<name>.pkg or .dmg with 3 MiB in 24 chunks,
// 40 ms apart, with a Content-Length, so a download shows its progress, and
// GET /page.html with a page for frames: it appends every message its parent
// window posts to it, as a JSON line, to <pre id="log">, and
// window.sendToParent(m) posts m to the parent with any target origin.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/fake_platform_api.h"
#include "testing/http_server.h"
#include "testing/test_ca.h"

namespace {

using tavrin::testing::Chunk;
using tavrin::testing::FakePlatformApi;
using tavrin::testing::HttpServer;
using tavrin::testing::RecordedRequest;
using tavrin::testing::Reply;
using Json = nlohmann::ordered_json;

int fail(const std::string& what) {
  std::fprintf(stderr, "tavrin-fake-platform: %s\n", what.c_str());
  return 1;
}

Json request_log(const FakePlatformApi& api) {
  Json out = Json::array();
  for (const RecordedRequest& r : api.requests()) {
    if (r.path.starts_with("/__fake/")) continue;
    Json headers = Json::object();
    for (const auto& [name, value] : r.headers) {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!headers.contains(lower)) headers[lower] = value;
    }
    out.push_back({{"method", r.method},
                   {"path", r.path},
                   {"query", r.query},
                   {"headers", headers},
                   {"body", r.body}});
  }
  return out;
}

Reply set_reply(FakePlatformApi& api, const RecordedRequest& req) {
  Json spec = Json::parse(req.body, nullptr, false);
  if (!spec.is_object() || !spec.contains("path") || !spec["path"].is_string()) {
    return Reply::json(400, R"({"error":"want {method, path, status, body}"})");
  }
  Reply r =
      Reply::json(spec.value("status", 200), spec.contains("body") ? spec["body"].dump() : "{}");
  r.delay = std::chrono::milliseconds(spec.value("delayMs", 0));
  api.on(spec.value("method", ""), spec["path"].get<std::string>(), r);
  return Reply::json(200, "{}");
}

Reply installer() {
  Reply r;
  r.headers = {{"Content-Type", "application/octet-stream"}};
  const std::string piece(128 * 1024, 'x');
  for (int i = 0; i < 24; ++i) r.chunks.push_back({piece, std::chrono::milliseconds(40)});
  return r;
}

Reply frame_page() {
  Reply r =
      Reply::text(200,
                  "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>"
                  "<pre id=\"log\"></pre><script>"
                  "window.addEventListener('message', function (ev) {"
                  "  if (ev.source !== window.parent) return;"
                  "  document.getElementById('log').textContent += JSON.stringify(ev.data) + '\\n';"
                  "});"
                  "window.sendToParent = function (m) { window.parent.postMessage(m, '*'); };"
                  "</script></body></html>",
                  "text/html; charset=utf-8");
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  std::string token = "e2e-access-token";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) {
      port = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
    } else if (std::strcmp(argv[i], "--token") == 0) {
      token = argv[i + 1];
    } else {
      return fail(std::string("unknown flag ") + argv[i]);
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  char dir_template[] = "/tmp/tavrin-fake-platform-XXXXXX";
  if (!mkdtemp(dir_template)) return fail("cannot make a temporary directory");
  const std::string dir = dir_template;
  auto ca = tavrin::testing::TestCa::create(dir);
  if (!ca) return fail(ca.error().message());

  FakePlatformApi::Options options;
  options.token = token;
  options.server.port = port;
  options.server.reply_headers = {{"Access-Control-Allow-Origin", "*"},
                                  {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                                  {"Access-Control-Allow-Headers", "Authorization, Content-Type"},
                                  {"Access-Control-Max-Age", "600"}};
  auto api = FakePlatformApi::start(options);
  if (!api) return fail(api.error().message());
  FakePlatformApi& fake = **api;
  if (auto loaded = fake.load("platform"); !loaded) return fail(loaded.error().message());
  fake.on("OPTIONS", "*", Reply::text(204, ""));
  fake.on("GET", "/__fake/requests",
          [&fake](const RecordedRequest&) { return Reply::json(200, request_log(fake).dump()); });
  fake.on("POST", "/__fake/reply",
          [&fake](const RecordedRequest& req) { return set_reply(fake, req); });

  tavrin::testing::HttpServerOptions file_options;
  file_options.tls = true;
  file_options.cert_file = ca->cert_file;
  file_options.key_file = ca->key_file;
  auto files = HttpServer::start(file_options);
  if (!files) return fail(files.error().message());
  (*files)->route("GET", "*", [](const RecordedRequest& req) {
    if (req.path.ends_with(".pkg") || req.path.ends_with(".dmg")) return installer();
    if (req.path == "/page.html") return frame_page();
    return Reply::text(404, "no such file");
  });

  Json ready = {{"url", fake.base_url()}, {"files", (*files)->url("")}, {"caFile", ca->ca_file}};
  std::printf("%s\n", ready.dump().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  (*files)->stop();
  fake.stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
