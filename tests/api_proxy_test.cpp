// `tavrin-agent api-proxy` as a process: it takes its configuration from a
// file or from standard input, prints its address, routes Agents' requests
// to the fake upstream model APIs (streaming, mapping, failover, limits),
// takes replacement configurations line by line and exits 0 on SIGTERM.
// Runs in its own network namespace.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/httpclient/client.h"
#include "testing/eventually.h"
#include "testing/fake_model_api.h"
#include "testing/http_server.h"
#include "testing/raw_http.h"
#include "testing/reverse_proxy.h"
#include "testing/temp_home.h"

namespace {

namespace json = tavrin::base::json;
using namespace std::chrono_literals;
using tavrin::base::Child;
using tavrin::base::Context;
using tavrin::base::SpawnOptions;
using tavrin::base::Stdio;
using tavrin::testing::FakeModelApi;
namespace http = tavrin::httpclient;

const std::string kAgent = std::string(TAVRIN_BIN_DIR) + "/tavrin-agent";

std::string provider_json(const std::string& id, const FakeModelApi& api, int priority,
                          const std::string& extra = "") {
  return R"({"id":")" + id + R"(","name":")" + id + R"(","protocol":"openai-chat","baseUrl":")" +
         api.url("/v1") + R"(","apiKey":"sk-)" + id + R"(","enabled":true,"priority":)" +
         std::to_string(priority) + R"(,"models":["gpt-4o","claude-sonnet-4"])" + extra + "}";
}

std::string config_json(const std::string& providers, const std::string& listen = "127.0.0.1:0") {
  return R"({"listenAddress":")" + listen + R"(","providers":[)" + providers + "]}";
}

struct Got {
  int status = 0;
  std::string body;
  std::vector<std::chrono::steady_clock::duration> pieces;
};

class ApiProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = std::move(*FakeModelApi::start());
    b_ = std::move(*FakeModelApi::start());
  }
  void TearDown() override {
    if (child_ && !child_->reaped()) (void)child_->terminate(2s);
  }

  // Starts the proxy; `first_line` goes to standard input unless empty.
  void start(std::vector<std::string> args, const std::string& first_line) {
    SpawnOptions o;
    o.argv = wrapper_;
    o.argv.insert(o.argv.end(), {program_, "api-proxy"});
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.set_env = home_.env();
    o.unset_env = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"};
    o.in = Stdio::pipe();
    o.out = Stdio::pipe();
    o.err = Stdio::pipe();
    auto c = tavrin::base::spawn(o);
    ASSERT_TRUE(c) << c.error().message();
    child_.emplace(std::move(*c));
    if (!first_line.empty()) send(first_line + "\n");
  }

  void send(const std::string& text) {
    ASSERT_EQ(::write(child_->stdin_pipe().get(), text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
  }

  // The first line of standard output, or "" when the process ended first.
  std::string read_line(int fd) {
    std::string line;
    char c;
    while (true) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return line;
      if (::read(fd, &c, 1) != 1) return line;
      if (c == '\n') return line;
      line.push_back(c);
    }
  }

  std::string address() {
    auto line = read_line(child_->stdout_pipe().get());
    auto v = json::decode_all(line);
    EXPECT_TRUE(v && v->is_object() && v->size() == 1) << line;
    if (!v || !v->contains("address")) return {};
    return (*v)["address"].get<std::string>();
  }

  std::string stderr_text() {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(child_->stderr_pipe().get(), buf, sizeof buf)) > 0)
      all.append(buf, static_cast<std::size_t>(n));
    return all;
  }

  Got call(const std::string& base, const std::string& path, const std::string& body,
           http::HeaderList headers = {{"Authorization", "Bearer agent-key"}},
           std::function<void(const std::string&)> watch = {}) {
    http::Request r;
    r.method = "POST";
    r.url = base + path;
    r.body = body;
    r.headers = std::move(headers);
    r.proxy = http::ProxyMode::kNone;
    r.timeout = 60s;
    r.max_body = 128u << 20;
    Got got;
    auto t0 = std::chrono::steady_clock::now();
    r.on_body = [&](std::string_view d) -> tavrin::base::Result<void> {
      got.body.append(d);
      got.pieces.push_back(std::chrono::steady_clock::now() - t0);
      if (watch) watch(got.body);
      return {};
    };
    auto resp = http::perform(r);
    if (resp)
      got.status = resp->status;
    else
      got.body = resp.error().message();
    return got;
  }

  int exit_code() {
    auto st = child_->wait_for(tavrin::testing::kWaitLimit);
    EXPECT_TRUE(st && *st) << "still running";
    if (!st || !*st) return -1;
    return (*st)->exited ? (*st)->code : 128 + (*st)->signal;
  }

  std::vector<std::string> wrapper_;  // runs the proxy, e.g. under prlimit
  std::string program_ = kAgent;
  tavrin::testing::TempHome home_;
  std::unique_ptr<FakeModelApi> a_, b_;
  std::optional<Child> child_;
};

TEST_F(ApiProxy, StreamsMapsAndForwardsFaithfully) {
  std::string mapping =
      R"(,"agentId":"codex","modelType":"gpt","mappings":[{"id":"m","source":"gpt-4*","target":"gpt-4o"}])";
  start({}, config_json(provider_json("a", *a_, 0, mapping)));
  std::string base = address();
  ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << base;
  EXPECT_NE(base, "http://127.0.0.1:0");

  // 20 events arrive one by one, as they were sent: the upstream sends each
  // only once the client has the one before, so an event the router held
  // back until more came would never arrive (the wait gives up once).
  std::atomic<int> complete{0};
  std::atomic<bool> held{false};
  a_->set_stream(20, 0ms);
  a_->set_stream_gate([&](int i) {
    if (held) return;
    if (!tavrin::testing::eventually("event " + std::to_string(i) + " at the client",
                                     [&] { return complete.load() >= i; })) {
      held = true;
    }
  });
  auto got = call(base, "/agents/codex/v1/chat/completions", R"({"model":"gpt-4o","stream":true})",
                  {{"Authorization", "Bearer agent-key"}}, [&](const std::string& so_far) {
                    int n = 0;
                    for (auto at = so_far.find("\n\n"); at != std::string::npos;
                         at = so_far.find("\n\n", at + 2)) {
                      ++n;
                    }
                    complete = n;
                  });
  a_->set_stream_gate({});
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_FALSE(held) << "an event was held back until the next one came";
  EXPECT_EQ(got.pieces.size(), 20u);
  EXPECT_TRUE(got.body.ends_with("data: [DONE]\n\n")) << got.body;
  auto reqs = a_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sk-a");

  // A body with an unknown member and an odd key order arrives byte for
  // byte, but for the mapped model.
  std::string body =
      "{\"zeta\":[3, 2.50],\"model\" :\"gpt-4-turbo\",\"x-vendor\":{\"b\":1,\"a\":null}, "
      "\"messages\":[]}";
  got = call(base, "/agents/codex/v1/chat/completions", body);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(a_->requests().back().body,
            "{\"zeta\":[3, 2.50],\"model\" :\"gpt-4o\",\"x-vendor\":{\"b\":1,\"a\":null}, "
            "\"messages\":[]}");

  ::kill(child_->pid(), SIGTERM);
  EXPECT_EQ(exit_code(), 0);
}

TEST_F(ApiProxy, FailoverAndLimits) {
  a_->fail_with(503);
  start({}, config_json(provider_json("a", *a_, 0) + "," + provider_json("b", *b_, 1)));
  std::string base = address();
  std::string chat = R"({"model":"gpt-4o"})";
  EXPECT_EQ(call(base, "/v1/chat/completions", chat).status, 200);
  EXPECT_EQ(b_->requests().size(), 1u);

  a_->fail_with(400);
  auto got = call(base, "/v1/chat/completions", chat);
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(b_->requests().size(), 1u);

  std::string big = R"({"model":"gpt-4o","pad":")" + std::string(64u << 20, 'x') + "\"}";
  got = call(base, "/v1/chat/completions", big);
  EXPECT_EQ(got.status, 413);
  EXPECT_EQ(got.body, "request body is too large");

  // A refused connection fails over too (the first provider now points at
  // a closed port).
  send(
      config_json(
          R"({"id":"a","protocol":"openai-chat","baseUrl":"http://127.0.0.1:1/v1","apiKey":"k","enabled":true,"models":["gpt-4o"]},)" +
              provider_json("b", *b_, 1),
          "") +
      "\n");
  EXPECT_EVENTUALLY(call(base, "/v1/chat/completions", chat).status == 200);
  EXPECT_EQ(call(base, "/v1/chat/completions", chat).status, 200);
}

TEST_F(ApiProxy, ManyConcurrentStreams) {
  start({}, config_json(provider_json("a", *a_, 0)));
  std::string base = address();
  a_->set_stream(5, 50ms);
  constexpr int kStreams = 500;
  std::atomic<int> ok{0};
  std::vector<std::string> errors(kStreams);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStreams; ++i) {
    threads.emplace_back([&, i] {
      auto got = call(base, "/v1/chat/completions", R"({"model":"gpt-4o","stream":true})");
      if (got.status == 200 && got.body.find("data: [DONE]") != std::string::npos)
        ok++;
      else
        errors[i] = std::to_string(got.status) + " " + got.body.substr(0, 200);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kStreams);
  for (const auto& e : errors) {
    if (!e.empty()) {
      ADD_FAILURE() << e;
      break;
    }
  }
}

// Started with a low soft descriptor limit (as the desktop's children
// often are), the router raises it to the hard one.
TEST_F(ApiProxy, RaisesItsSoftDescriptorLimit) {
  wrapper_ = {"/usr/bin/prlimit", "--nofile=256:4096"};
  start({}, config_json(provider_json("a", *a_, 0)));
  ASSERT_FALSE(address().empty());
  std::ifstream limits("/proc/" + std::to_string(child_->pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && !line.starts_with("Max open files")) {
  }
  EXPECT_TRUE(line.find(" 4096 ") != std::string::npos && line.find(" 256 ") == std::string::npos)
      << line;
  ::kill(child_->pid(), SIGTERM);
  EXPECT_EQ(exit_code(), 0);
}

// With far fewer descriptors than a burst of streams needs, what the router
// cannot forward gets 503 and is not held against a provider: every request
// either streams to its end or gets the 503, the second provider is never
// asked, and the first request after the burst is forwarded.
TEST_F(ApiProxy, OutOfDescriptorsGives503AndKeepsProvidersHealthy) {
  wrapper_ = {"/usr/bin/prlimit", "--nofile=128:128"};
  start({}, config_json(provider_json("a", *a_, 0) + "," + provider_json("b", *b_, 1)));
  std::string base = address();
  ASSERT_FALSE(base.empty());
  a_->set_stream(5, 100ms);
  constexpr int kStreams = 100;
  std::atomic<int> streamed{0}, refused{0};
  std::vector<std::string> errors(kStreams);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStreams; ++i) {
    threads.emplace_back([&, i] {
      auto got = call(base, "/v1/chat/completions", R"({"model":"gpt-4o","stream":true})");
      if (got.status == 200 && got.body.ends_with("data: [DONE]\n\n"))
        streamed++;
      else if (got.status == 503 && got.body == "local API router is out of file descriptors")
        refused++;
      else
        errors[i] = std::to_string(got.status) + " " + got.body.substr(0, 200);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(streamed + refused, kStreams) << streamed << " streamed, " << refused << " refused";
  for (const auto& e : errors) {
    if (!e.empty()) {
      ADD_FAILURE() << e;
      break;
    }
  }
  EXPECT_GT(refused.load(), 0) << "the burst fitted: the limit was not reached";
  EXPECT_EQ(b_->request_count(), 0u);
  a_->set_stream(1, 0ms);
  auto after = call(base, "/v1/chat/completions", R"({"model":"gpt-4o"})");
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(b_->request_count(), 0u);
  ::kill(child_->pid(), SIGTERM);
  EXPECT_EQ(exit_code(), 0);
}

TEST_F(ApiProxy, ReplacementLines) {
  start({}, config_json(provider_json("a", *a_, 0)));
  std::string base = address();
  // A duplicate id is refused and changes nothing; a line that is not JSON
  // is ignored; the next valid line applies and keeps the listener.
  send(config_json(provider_json("b", *b_, 0) + "," + provider_json("b", *b_, 1), "") + "\n");
  send("not json\n");
  send(config_json(provider_json("b", *b_, 0), "") + "\n");
  int status = 0;
  EXPECT_TRUE(tavrin::testing::eventually("requests to move to b", [&] {
    status = call(base, "/v1/chat/completions", R"({"model":"gpt-4o"})").status;
    return status != 200 || !b_->requests().empty();
  }));
  ASSERT_EQ(status, 200);
  // Closing standard input leaves the router serving until a signal.
  child_->stdin_pipe().reset();
  EXPECT_TRUE(tavrin::testing::stays_false_for(100ms, "the router ended", [&] {
    auto ended = child_->peek_exit();
    return !ended || *ended;
  }));
  EXPECT_EQ(call(base, "/v1/chat/completions", R"({"model":"gpt-4o"})").status, 200);
  ::kill(child_->pid(), SIGINT);
  EXPECT_EQ(exit_code(), 0);
}

// The router loads the HTTP layer when it starts listening, not on the
// first request it forwards, which would pay for it.
TEST_F(ApiProxy, LoadsTheHttpLayerWhenItListens) {
  start({}, config_json(provider_json("a", *a_, 0)));
  ASSERT_FALSE(address().empty());
  std::ifstream maps("/proc/" + std::to_string(child_->pid()) + "/maps");
  std::string all((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("/tavrin-http.so"), std::string::npos);
  EXPECT_EQ(a_->request_count(), 0u);
}

// A header value longer than the HTTP parser can hold gets 431 and leaves
// no trace behind: the router still serves, and a signal ends it with 0.
TEST_F(ApiProxy, OversizedHeaderValueGets431AndExitStaysClean) {
  start({}, config_json(provider_json("a", *a_, 0, R"(,"agentId":"ag","modelType":"gpt")")));
  std::string base = address();
  ASSERT_FALSE(base.empty());
  int port = std::stoi(base.substr(base.rfind(':') + 1));
  std::string head =
      "GET /agents/ag/v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(70000, 'x') +
      "\r\n\r\n";
  std::string got = tavrin::testing::raw_exchange(port, head);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 431 ")) << got.substr(0, 200);
  EXPECT_EQ(call(base, "/agents/ag/v1/chat/completions", R"({"model":"gpt-4o"})").status, 200);
  ::kill(child_->pid(), SIGTERM);
  EXPECT_EQ(exit_code(), 0);
}

// A copy without the HTTP layer beside it: the router says why it cannot
// forward, in its log once and to each request, and blames no provider
// for it (which would leave them all out of rotation once it is fixed).
TEST_F(ApiProxy, MissingHttpLayerIsSaidOnceAndBlamesNoProvider) {
  const std::string bin = home_.root() + "/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(kAgent, bin + "/tavrin-agent");
  program_ = bin + "/tavrin-agent";
  start({}, config_json(provider_json("a", *a_, 0) + "," + provider_json("b", *b_, 1)));
  std::string base = address();
  ASSERT_FALSE(base.empty());
  const std::string said = "local API router cannot forward requests";
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    auto got = call(base, "/v1/chat/completions", R"({"model":"gpt-4o"})");
    EXPECT_EQ(got.status, 503);
    EXPECT_TRUE(got.body.starts_with(said + ": HTTP layer not available: ")) << got.body;
    EXPECT_NE(got.body.find("/tavrin-http.so"), std::string::npos) << got.body;
  }
  EXPECT_EQ(a_->request_count() + b_->request_count(), 0u);
  ::kill(child_->pid(), SIGTERM);
  EXPECT_EQ(exit_code(), 0);
  const std::string err = stderr_text();
  std::size_t lines = 0;
  for (auto at = err.find(said); at != std::string::npos; at = err.find(said, at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << err;
  EXPECT_NE(err.find("tavrin-http.so"), std::string::npos) << err;
}

// How many entries a /proc directory of the router holds: its descriptors
// ("fd") or its threads ("task"); -1 once it cannot be read.
int proc_entries(pid_t pid, const char* dir) {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator
           it("/proc/" + std::to_string(pid) + "/" + dir, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// Loops through this machine that the router's hop mark does not survive:
// a gateway that rebuilds each request without the router's headers, and
// local upstreams that answer with a redirect back to the router, straight
// or through a proxy that keeps headers. Each request gets one refusal with
// the loop text, in a status that the Agents do not retry; the redirecting
// upstream hears of each request once, and the router's descriptors and
// threads come back to where they were (a 1,024-descriptor limit, which a
// recursion fills in well under a second).
TEST_F(ApiProxy, LoopsThatLoseTheHopMarkAreRefusedOncePerRequest) {
  const std::string loop_text =
      "the API provider's address leads back to this local API router; the request was not "
      "forwarded";
  wrapper_ = {"/usr/bin/prlimit", "--nofile=1024:1024"};
  start({}, config_json(provider_json("a", *a_, 0)));
  const std::string base = address();
  ASSERT_FALSE(base.empty());
  const int port = std::stoi(base.substr(base.rfind(':') + 1));
  auto gateway =
      tavrin::testing::start_reverse_proxy("127.0.0.1", port, {"X-Tavrin-Router-Hop"});
  ASSERT_TRUE(gateway) << gateway.error().message();
  auto keeps_headers = tavrin::testing::start_reverse_proxy("127.0.0.1", port);
  ASSERT_TRUE(keeps_headers) << keeps_headers.error().message();
  auto to_router = tavrin::testing::HttpServer::start();
  ASSERT_TRUE(to_router) << to_router.error().message();
  (*to_router)->route("", "/*",
                      tavrin::testing::Reply::redirect(307, base + "/v1/chat/completions"));
  auto to_proxy = tavrin::testing::HttpServer::start();
  ASSERT_TRUE(to_proxy) << to_proxy.error().message();
  (*to_proxy)->route("", "/*", tavrin::testing::Reply::redirect(
                                   307, keeps_headers->url() + "/v1/chat/completions"));

  struct Case {
    const char* name;
    std::string upstream;
    const tavrin::testing::HttpServer* redirecting;  // counts what reaches it
  };
  const Case cases[] = {
      {"gateway that drops the hop header", gateway->url() + "/v1", nullptr},
      {"redirect back to the router", (*to_router)->url("/v1"), to_router->get()},
      {"redirect to a proxy of the router", (*to_proxy)->url("/v1"), to_proxy->get()},
  };
  const std::string chat = R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}]})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Back to a provider that answers, then to the one that loops.
    send(config_json(provider_json("a", *a_, 0), "") + "\n");
    ASSERT_EVENTUALLY(call(base, "/v1/chat/completions", chat).status == 200);
    send(config_json(R"({"id":"loop","name":"own gateway","protocol":"openai-chat","baseUrl":")" +
                         c.upstream +
                         R"(","apiKey":"sk-own","enabled":true,"models":["gpt-4o"]})",
                     "") +
         "\n");
    Got got;
    ASSERT_TRUE(tavrin::testing::eventually("the looping provider to apply", [&] {
      got = call(base, "/v1/chat/completions", chat);
      return got.status != 200;
    }));
    EXPECT_EQ(got.status, 421) << got.body;
    EXPECT_EQ(got.body, loop_text);
    const std::size_t heard = c.redirecting ? c.redirecting->request_count() : 0;
    const int fds = proc_entries(child_->pid(), "fd");
    const int threads = proc_entries(child_->pid(), "task");
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      got = call(base, "/v1/chat/completions", chat);
      EXPECT_EQ(got.status, 421) << got.body.substr(0, 300);
      EXPECT_EQ(got.body, loop_text);
    }
    if (c.redirecting) {
      EXPECT_EQ(c.redirecting->request_count(), heard + 4);
    }
    EXPECT_EVENTUALLY(proc_entries(child_->pid(), "fd") <= fds)
        << proc_entries(child_->pid(), "fd") << " descriptors, " << fds << " before";
    EXPECT_EVENTUALLY(proc_entries(child_->pid(), "task") <= threads)
        << proc_entries(child_->pid(), "task") << " threads, " << threads << " before";
  }
  (void)gateway->child.terminate(1s);
  (void)keeps_headers->child.terminate(1s);
  ::kill(child_->pid(), SIGTERM);
  EXPECT_EQ(exit_code(), 0);
}

TEST_F(ApiProxy, ConfigFileLeavesStdinAlone) {
  std::string path = home_.root() + "/proxy.json";
  std::ofstream(path) << config_json(provider_json("a", *a_, 0));
  start({"--config", path}, config_json(provider_json("b", *b_, 0), ""));
  std::string base = address();
  ASSERT_FALSE(base.empty());
  // Standard input is never read: requests keep going to the file's provider.
  EXPECT_TRUE(tavrin::testing::stays_false_for(100ms, "a request reached b", [&] {
    EXPECT_EQ(call(base, "/v1/chat/completions", R"({"model":"gpt-4o"})").status, 200);
    return !b_->requests().empty();
  }));
  EXPECT_FALSE(a_->requests().empty());
  EXPECT_EQ(b_->requests().size(), 0u);
  ::kill(child_->pid(), SIGTERM);
  EXPECT_EQ(exit_code(), 0);
}

TEST_F(ApiProxy, StartFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;  // written whole, then standard input closes
    const char* message_prefix;
  };
  const Case cases[] = {
      {"not json", {}, "nonsense\n", "decode API proxy config: invalid character"},
      {"nothing on stdin", {}, "", "read API proxy config: EOF"},
      {"not loopback",
       {},
       config_json("", "10.0.0.5:60011") + "\n",
       "create API proxy: local API proxy must bind to loopback"},
      {"missing file",
       {"--config", "/nonexistent/proxy.json"},
       "",
       "open API proxy config: open /nonexistent/proxy.json: no such file or directory"},
      {"bad flag", {"--nope"}, "", "flag provided but not defined: -nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.args, "");
    if (!c.input.empty()) send(c.input);
    child_->stdin_pipe().reset();
    int code = exit_code();
    EXPECT_EQ(code, std::string(c.name) == "bad flag" ? 2 : 1);
    std::string err = stderr_text();
    EXPECT_TRUE(err.starts_with(c.message_prefix)) << err;
    EXPECT_EQ(read_line(child_->stdout_pipe().get()), "");
  }
}

TEST_F(ApiProxy, ListenFailure) {
  start({}, config_json(provider_json("a", *a_, 0)));
  std::string base = address();
  std::string taken = base.substr(std::string("http://").size());
  auto first = std::move(child_);
  start({}, config_json(provider_json("a", *a_, 0), taken));
  child_->stdin_pipe().reset();
  EXPECT_EQ(exit_code(), 1);
  EXPECT_TRUE(
      stderr_text().starts_with("start API proxy: listen local API proxy: listen tcp " + taken));
  (void)first->terminate(2s);
}

}  // namespace
