// The routing part inside a real daemon Server (state.db in a temp dir, the
// shared router on 127.0.0.1:60011 of this test's own network namespace),
// with the fake upstream model API behind it.

#include "internal/taskrouting/routing.h"

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/httpclient/client.h"
#include "internal/platform/proc.h"
#include "internal/configscript/transaction.h"
#include "testing/fake_model_api.h"
#include "testing/fake_platform_api.h"
#include "testing/files.h"
#include "testing/eventually.h"
#include "testing/other_user.h"
#include "testing/reverse_proxy.h"
#include "testing/temp_home.h"

namespace tavrin::taskrouting {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using json::Value;
using namespace std::chrono_literals;
using routingplan::Candidate;
using routingplan::Plan;

// The session that sign_in() stores. Its accountId has to stay "acct-1": replace(), stored() and
// put_catalog() spell that id out, so plans and catalogs written by the fixture would belong to
// another account if it changed here. The token turns up again as "Bearer tok-1" in the catalog
// refresh test.
constexpr std::string_view kSession =
    R"({"accountId":"acct-1","email":"u@example.com","accessToken":"tok-1"})";

// The base fixture owns the fake upstream, the daemon and the log text. Members are destroyed in
// reverse order of declaration, so server_ goes before upstream_, logger_ and home_, which it
// uses. A subclass that changes options_ or clock_ must do so before RoutingTest::SetUp() runs,
// because the server is built there and the options are taken at that point.
class RoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto up = testing::FakeModelApi::start();
    ASSERT_TRUE(up) << up.error().message();
    upstream_ = std::move(*up);
    taskdaemon::Server::Options o;
    // The factory hands its unique_ptr over to the server, so routing_ is a borrowed pointer that
    // is good only as long as the server lives. It reads options_ when it is called, not when the
    // lambda is written.
    o.routing = [this](taskdaemon::Server& s) {
      auto r = std::make_unique<Routing>(s, options_);
      routing_ = r.get();
      return r;
    };
    o.log = &logger_;
    o.clock = clock_;
    auto s = taskdaemon::Server::New(home_.root() + "/state", std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    server_ = *s;
  }
  // Returns a copy taken under the mutex that the log handler also takes, because the daemon may
  // log from another thread while a test reads.
  std::string log_text() {
    std::lock_guard lock(*log_mu_);
    return *log_;
  }
  // server_ is null when SetUp() stopped at a failed assertion, and after the secrets test, which
  // closes and resets it itself.
  void TearDown() override {
    if (server_) (void)server_->Close();
  }

  // Kept out of SetUp() because several tests need the time before the router runs: some occupy
  // its port first, others check what the routing part answers without it. A failed assertion here
  // returns from this helper only, and the test body goes on.
  void start_router() {
    auto r = routing_->start_managed_api_proxy(ctx_);
    ASSERT_TRUE(r) << r.error().message();
  }
  localstore::Store& store() { return *server_->store(); }
  void sign_in() { ASSERT_TRUE(routing_->put_routing_state("account_auth_session", kSession)); }

  // The id names the group three times over: "g1" gives the id "platform:p1:g1", the groupId "g1"
  // and the name "g1". An empty key yields hasKey false, so the two fields agree. The base URL is
  // the fake upstream's, so a request served through this channel can be seen in
  // upstream_->requests().
  Candidate channel(std::string id, std::string key = "sk-channel-secret") {
    Candidate c;
    c.id = "platform:p1:" + id;
    c.source = "platform";
    c.platformId = "p1";
    c.groupId = id;
    c.name = id;
    c.baseUrl = upstream_->url("/v1");
    c.protocol = "openai-chat";
    c.models = {"m1"};
    c.remoteStatus = "ready";
    c.apiKey = std::move(key);
    c.hasKey = !c.apiKey.empty();
    return c;
  }
  // A manual plan with one channel. Its modelType "gpt" is the value the active map must carry for
  // the Agent, as in {{"aider", "gpt"}}. The revision "r1" lets a test tell this plan from a later
  // one that was refused.
  Plan routed(std::string agent = "aider") {
    Plan p;
    p.agentId = std::move(agent);
    p.modelType = "gpt";
    p.selectionMode = "manual";
    p.candidates = {channel("g1")};
    p.revision = "r1";
    return p;
  }
  // The routing methods whose names end in Locked are called with the server's mutex held, which
  // this wrapper and the next two take for the length of the call. The map names the active
  // modelType of each Agent.
  Result<void> replace(std::vector<Plan> plans, std::map<std::string, std::string> active) {
    std::lock_guard lock(server_->mu());
    return routing_->replaceRoutesLocked("acct-1", std::move(plans), active);
  }
  // Reads the plans back from the store for "acct-1", whoever is signed in at the time. An error
  // counts as a non-fatal failure and gives an empty vector, so a test should know that a plan is
  // there before it indexes the result.
  std::vector<Plan> stored() {
    std::lock_guard lock(server_->mu());
    auto r = routing_->storedRoutesLocked("acct-1");
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->first : std::vector<Plan>{};
  }
  // Comparing two of these results compares pointers, not contents: the same pointer means that
  // the router's configuration was not replaced in between. A test that keeps the earlier pointer
  // also keeps that object alive, so a new configuration cannot turn up at the same address.
  std::shared_ptr<const apiproxy::Config> router_config() {
    std::lock_guard lock(server_->mu());
    return routing_->routerConfigLocked();
  }
  // Sends a request the way an Agent does, with no Origin header and a made-up bearer token. The
  // agent goes into the path as given, so the caller percent-encodes it: "my agent" has to be
  // passed as "my%20agent".
  Result<httpclient::Response> chat(const std::string& agent) {
    httpclient::Request req;
    req.method = "POST";
    req.url = "http://127.0.0.1:60011/agents/" + agent + "/v1/chat/completions";
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer placeholder"}};
    req.body = R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})";
    return httpclient::perform(req);
  }
  // The body of an ensure request: one enabled provider "main" that leads to the fake upstream.
  // The key is the parameter because the upstream sees it in the Authorization header, which tells
  // a test whose key was used.
  std::string ensure_body(const std::string& key) {
    apiproxy::Config c;
    apiproxy::Provider p;
    p.id = "main";
    p.name = "own";
    p.protocol = "openai-chat";
    p.baseUrl = upstream_->url("/v1");
    p.apiKey = key;
    p.model = "m1";
    p.models = {"m1"};
    p.enabled = true;
    c.providers = {p};
    return json::marshal(apiproxy::to_json(c));
  }

  Options options_;                     // given to the routing part
  const base::Clock* clock_ = nullptr;  // the daemon's clock; the system's when null
  testing::TempHome home_;
  std::shared_ptr<std::mutex> log_mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::string> log_ = std::make_shared<std::string>();
  // The handler holds its own shared pointers to the mutex and the text, so both last as long as
  // the handler does. The two must be declared above the logger, since its initializer copies
  // them. The level is debug so that the search for secrets covers the most detailed lines too.
  base::Logger logger_{std::make_shared<base::TextHandler>(
      [mu = log_mu_, text = log_](std::string_view line) -> Result<void> {
        std::lock_guard lock(*mu);
        text->append(line);
        return {};
      },
      base::Level::kDebug)};
  base::ContextPtr ctx_ = base::Context::with_cancel(base::Context::background());
  std::unique_ptr<testing::FakeModelApi> upstream_;
  std::shared_ptr<taskdaemon::Server> server_;
  Routing* routing_ = nullptr;
};

TEST_F(RoutingTest, EnsuredAgentIsServedWithItsKeyUntilStopped) {
  start_router();
  const std::string agent = "my agent";
  auto answer = routing_->ensure_agent_proxy(agent, ensure_body("sk-own-key"));
  ASSERT_TRUE(answer) << answer.error().message();
  // Ensure answers the router's bare address, while the status adds the Agent's own path with its
  // id percent-encoded: "my agent" becomes /agents/my%20agent.
  EXPECT_EQ(*answer, R"({"address":"http://127.0.0.1:60011","running":true,"token":""})");
  EXPECT_EQ(routing_->agent_proxy_status(agent),
            R"({"address":"http://127.0.0.1:60011/agents/my%20agent","running":true,"token":""})");

  auto got = chat("my%20agent");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200) << got->body;
  auto seen = upstream_->requests();
  ASSERT_EQ(seen.size(), 1u);
  // chat() sent "Bearer placeholder"; the upstream must see the provider's key in its place.
  EXPECT_EQ(seen[0].header("Authorization").value_or(""), "Bearer sk-own-key");

  ASSERT_TRUE(routing_->stop_agent_proxy(agent));
  EXPECT_EQ(routing_->agent_proxy_status(agent), R"({"address":"","running":false})");
  ASSERT_TRUE(routing_->clear_agent_proxies());
}

// The shared router holds the user's keys and has no token: a web page's
// request and another user's connection reach no upstream, while the
// Agent's own request (no Origin) still does.
TEST_F(RoutingTest, SharedRouterRefusesWebPagesAndOtherUsers) {
  start_router();
  ASSERT_TRUE(routing_->ensure_agent_proxy("aider", ensure_body("sk-own-key")));
  const std::string url = "http://127.0.0.1:60011/agents/aider/v1/chat/completions";
  const std::string body = R"({"model":"m1","messages":[]})";
  // Each request carries just one of the two headers, so either alone must be enough for a 403.
  // The first element spells out its type because a bare pair of braces gives the loop nothing to
  // deduce it from.
  for (auto header : {httpclient::HeaderList::value_type{"Origin", "http://127.0.0.2:8080"},
                      {"Sec-Fetch-Site", "cross-site"}}) {
    SCOPED_TRACE(header.first);
    httpclient::Request req;
    req.method = "POST";
    req.url = url;
    // A browser sends text/plain to another origin without a preflight request, so nothing but the
    // router's own check stands between such a page and the upstream.
    req.headers = {{"Content-Type", "text/plain"}, header};
    req.body = body;
    auto got = httpclient::perform(req);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, 403);
  }
  std::string other = testing::post_as_other_user(url, body);
  EXPECT_TRUE(other.starts_with("403 ")) << other;
  // Zero here and one after the Agent's own request belong together: the second count shows that
  // the upstream was reachable all along, so the first one means that the requests were refused
  // and not lost.
  EXPECT_EQ(upstream_->request_count(), 0u);
  auto mine = chat("aider");
  ASSERT_TRUE(mine) << mine.error().message();
  EXPECT_EQ(mine->status, 200);
  EXPECT_EQ(upstream_->request_count(), 1u);
}

// No router is started here, so the refusals come from checks made before one is needed. A blank
// id counts as missing, and an absent body is answered like one that is not valid JSON.
TEST_F(RoutingTest, EnsureRefusals) {
  EXPECT_EQ(routing_->ensure_agent_proxy(" ", ensure_body("k")).error().message(),
            "agent id is required");
  EXPECT_EQ(routing_->ensure_agent_proxy("a", std::nullopt).error().message(),
            "invalid API router configuration");
  EXPECT_EQ(routing_->ensure_agent_proxy("a", "[1").error().message(),
            "invalid API router configuration");
  // The address tavrin writes into an Agent's settings, copied into a
  // provider, is refused before the router takes it.
  std::string self_body = ensure_body("k");
  const std::string up = upstream_->url("/v1");
  // This relies on the marshalled body holding the URL exactly as upstream_->url() gives it. If
  // find() missed it, replace() would throw out_of_range and not quietly leave the body as it was.
  self_body.replace(self_body.find(up), up.size(), "http://127.0.0.1:60011/agents/claude-code");
  auto self = routing_->ensure_agent_proxy("aider", self_body);
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().message(), "provider \"main\" points at the local API router itself");
  EXPECT_EQ(routing_->agent_proxy_status("aider"), R"({"address":"","running":false})");
  // Stop and clear need no router.
  EXPECT_TRUE(routing_->stop_agent_proxy("a"));
  EXPECT_TRUE(routing_->clear_agent_proxies());

  sign_in();
  // The marker's key ends in the Agent's id. While it is set, an ensure that brings providers is
  // refused with a message that asks the user to apply an API configuration for this Agent first.
  ASSERT_TRUE(store().Put("agent-api-reset:aider", "true"));
  EXPECT_EQ(routing_->ensure_agent_proxy("aider", ensure_body("k")).error().message(),
            "请先为此 Agent 应用 API 配置");
  // Without providers the request passes (and starts a router).
  auto none = routing_->ensure_agent_proxy("aider", R"({"providers":[]})");
  ASSERT_TRUE(none) << none.error().message();
  // The status is the Agent's, not the router's: with no provider registered for "aider" it reads
  // as not running, although the ensure before it succeeded.
  EXPECT_EQ(routing_->agent_proxy_status("aider"), R"({"address":"","running":false})");
}

TEST_F(RoutingTest, EnsureFollowsTheActivePlan) {
  sign_in();
  Plan direct;
  direct.connectionMode = "direct";
  direct.agentId = "codex";
  direct.modelType = "direct";
  direct.selectionMode = "manual";
  // Plans can be stored while no router runs. The active map then decides what ensure does: for
  // "codex" the direct plan, which needs no router and gets an empty address, and for "aider" the
  // routed one, which cannot be served yet and is an error.
  ASSERT_TRUE(replace({routed(), direct}, {{"aider", "gpt"}, {"codex", "direct"}}));

  EXPECT_EQ(*routing_->ensure_agent_proxy("codex", ensure_body("k")),
            R"({"address":"","connectionMode":"direct","running":false,"token":""})");
  EXPECT_EQ(routing_->ensure_agent_proxy("aider", ensure_body("k")).error().message(),
            "local API router is unavailable");

  start_router();
  ASSERT_TRUE(replace(stored(), {{"aider", "gpt"}, {"codex", "direct"}}));
  // The key "ignored" must not reach the upstream. With an active routed plan the providers come
  // from the plan's channels, and the request's own provider list is not used.
  EXPECT_EQ(*routing_->ensure_agent_proxy("aider", ensure_body("ignored")),
            R"({"address":"http://127.0.0.1:60011","running":true,"token":""})");
  auto got = chat("aider");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200) << got->body;
  // The channel's key, not the one the request carried.
  EXPECT_EQ(upstream_->requests().back().header("Authorization").value_or(""),
            "Bearer sk-channel-secret");
}

TEST_F(RoutingTest, ReplaceRoutesWritesNothingWhenNothingChanged) {
  sign_in();
  start_router();
  ASSERT_TRUE(replace({routed()}, {{"aider", "gpt"}}));
  auto before = router_config();
  ASSERT_EQ(before->providers.size(), 1u);
  // A provider's id is built as Agent, modelType and candidate id joined by colons: "aider", "gpt"
  // and "platform:p1:g1" give "aider:gpt:platform:p1:g1".
  EXPECT_EQ(before->providers[0].id, "aider:gpt:platform:p1:g1");
  // The plans go back in as they were read from the store, so a field that changed on its way
  // through storage would count as a change and cause a reload.
  ASSERT_TRUE(replace(stored(), {{"aider", "gpt"}}));
  EXPECT_EQ(router_config(), before);  // not reloaded
}

TEST_F(RoutingTest, FailedReloadLeavesStoredRoutesAndProviders) {
  sign_in();
  start_router();
  ASSERT_TRUE(replace({routed()}, {{"aider", "gpt"}}));
  auto before = router_config();
  // The new revision "r2" marks the refused plan, so finding "r1" afterwards shows that the store
  // kept the old one. The router must keep its configuration too, which the pointer comparison
  // below checks.
  Plan bad = routed();
  bad.candidates[0].baseUrl = "not a url";
  bad.revision = "r2";
  auto r = replace({bad}, {{"aider", "gpt"}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("invalid base URL"), std::string::npos) << r.error().message();
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0].revision, "r1");
  EXPECT_EQ(router_config(), before);
  EXPECT_EQ(routing_->agent_proxy_status("aider"),
            R"({"address":"http://127.0.0.1:60011/agents/aider","running":true,"token":""})");
}

TEST_F(RoutingTest, ReconcileFlagsPlansWhoseModelsChanged) {
  sign_in();
  Plan p = routed();
  p.selectionMode = "follow";
  // The hash stands for the models the Agent's configuration was written for, here only m1. It is
  // taken before any reconcile, so a later pass has something to compare the plan's models with.
  p.configModelsHash = routeModelHash(p);
  Plan direct;
  direct.connectionMode = "direct";
  direct.agentId = "codex";
  direct.modelType = "direct";
  direct.selectionMode = "manual";
  direct.categoryName = "untouched";
  ASSERT_TRUE(replace({p, direct}, {{"aider", "gpt"}}));

  Catalog catalog;
  catalog.platformId = "p1";
  catalog.url = upstream_->url("/v1");
  catalog.groups = {{"g1", "g1", "gpt", "sk-channel-secret", 0, ""}};
  // Group g1 offers both m1 and m2, but the category lists only m1 at first. A candidate gets the
  // models found in both, so the first pass leaves {m1} and the hash still matches. Once the
  // category lists m2 in its place, the candidate has {m2}, the hash differs and the plan is
  // flagged.
  catalog.models = {{"m1", "gpt", {"g1"}}, {"m2", "gpt", {"g1"}}};
  modelcatalog::Type gpt;
  gpt.key = "gpt";
  gpt.displayName = "GPT";
  gpt.enabled = true;
  gpt.models = {{"m1", "m1", true, 0, ""}};
  catalog.modelTypes = {gpt};
  {
    std::lock_guard lock(server_->mu());
    ASSERT_TRUE(routing_->reconcileRoutesLocked("acct-1", catalog));
  }
  auto plans = stored();
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0].categoryName, "GPT");
  EXPECT_FALSE(plans[0].configUpdateRequired);  // still only m1
  // The direct plan goes through the same pass. Its category name and its flag must come out as
  // they went in, since its models do not come from the catalog.
  EXPECT_EQ(plans[1].categoryName, "untouched");

  catalog.modelTypes[0].models = {{"m2", "m2", true, 0, ""}};
  {
    std::lock_guard lock(server_->mu());
    ASSERT_TRUE(routing_->reconcileRoutesLocked("acct-1", catalog));
  }
  plans = stored();
  EXPECT_TRUE(plans[0].configUpdateRequired);
  EXPECT_EQ(plans[0].candidates[0].models, std::vector<std::string>{"m2"});
  // The recorded hash stays at the old value while the flag is up: reconciling does not rewrite
  // the Agent's configuration, so the hash must go on describing the one on disk.
  EXPECT_EQ(plans[0].configModelsHash, p.configModelsHash);
  EXPECT_FALSE(plans[1].configUpdateRequired);
}

// What matters is the account id, not the session's text. A new token for "acct-1" leaves the
// providers in place, while a stored "null", which is a sign-out, takes them away.
TEST_F(RoutingTest, AccountChangeEmptiesTheRouter) {
  sign_in();
  start_router();
  ASSERT_TRUE(routing_->ensure_agent_proxy("own", ensure_body("k")));
  // Same account, new token: providers stay.
  ASSERT_TRUE(routing_->put_routing_state("account_auth_session",
                                          R"({"accountId":"acct-1","accessToken":"tok-2"})"));
  EXPECT_NE(routing_->agent_proxy_status("own").find("\"running\":true"), std::string::npos);
  // Sign-out.
  ASSERT_TRUE(routing_->put_routing_state("account_auth_session", "null"));
  EXPECT_EQ(routing_->agent_proxy_status("own"), R"({"address":"","running":false})");
  EXPECT_TRUE(router_config()->providers.empty());
}

// The account id is the last part of a cache key. A write is refused when nobody is signed in and
// when the key names an account other than the signed-in one, so a configuration finished late
// cannot land in the next account's cache.
TEST_F(RoutingTest, ConfigCacheKeysBelongToTheSignedInAccount) {
  EXPECT_EQ(routing_->put_routing_state("agent-api-config-cache:x:acct-1", "{}").error().message(),
            "account changed before configuration commit");
  sign_in();
  EXPECT_FALSE(routing_->put_routing_state("agent-api-config-cache:x:acct-2", "{}"));
  ASSERT_TRUE(routing_->put_routing_state("agent-api-config-cache:x:acct-1", R"({"a":1})"));
  EXPECT_EQ(store().Get("agent-api-config-cache:x:acct-1")->value_or(""), R"({"a":1})");
}

TEST_F(RoutingTest, LostCredentialKeyDoesNotBlockANewSession) {
  sign_in();
  // The key file disappears while the daemon is running, so the put below has to cope in the same
  // process, with no restart in between. The new session must also read back, not just be
  // accepted.
  fs::remove(home_.root() + "/state/" + std::string(localstore::kRouteKeyFile));
  const std::string next = R"({"accountId":"acct-2","accessToken":"tok-9"})";
  ASSERT_TRUE(routing_->put_routing_state("account_auth_session", next));
  EXPECT_EQ(store().Get("account_auth_session")->value_or(""), next);
}

// A listener on the router's port, run as `uid` (ours when 0); it prints
// "up" once it listens and stays until ended.
base::Child port_holder(int uid) {
  base::SpawnOptions o;
  // For another uid the command is prefixed with setpriv, which switches user and group and drops
  // the supplementary groups before python starts. With uid 0 there is no prefix, and the listener
  // runs as the user of the test.
  if (uid != 0) {
    o.argv = {"/usr/bin/setpriv", "--reuid", std::to_string(uid), "--regid",
              std::to_string(uid), "--clear-groups"};
  }
  // The script ends by itself after 60 s, so a holder that a broken test leaves behind gives the
  // port back in the end.
  for (std::string a : {"/usr/bin/python3", "-c",
                        "import socket,time\n"
                        "s=socket.socket()\n"
                        "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                        "s.bind(('127.0.0.1',60011))\n"
                        "s.listen()\n"
                        "print('up',flush=True)\n"
                        "time.sleep(60)\n"}) {
    o.argv.push_back(a);
  }
  o.out = base::Stdio::pipe();
  auto child = base::spawn(o);
  EXPECT_TRUE(child) << child.error().message();
  char c = 0;
  // The read blocks until the first byte of "up", which is printed after listen(), so the port is
  // taken when this function returns. If python ends early, the read gives 0 and the expectation
  // fails.
  EXPECT_EQ(::read(child->stdout_pipe().get(), &c, 1), 1);
  return std::move(*child);
}

// The daemon keeps serving while the port is someone else's; routing says
// why, a routed Agent's session is held back, and the port is taken as soon
// as it is free, with the providers registered meanwhile.
TEST_F(RoutingTest, PortOfAnotherUserHoldsBackOnlyRouting) {
  // The text says that the address is in use by a program of another user, uid 65534. The number
  // is written out, so it has to equal testing::kOtherUid, under which the holder runs.
  const std::string taken = "127.0.0.1:60011 被其他用户（uid 65534）的程序占用";
  base::Child holder = port_holder(testing::kOtherUid);
  auto r = routing_->start_managed_api_proxy(ctx_);
  // An occupied port is no error of the start call. The reason shows up in the log, in the Agent's
  // status and in the refusals below.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(log_text().find("uid 65534"), std::string::npos) << log_text();

  EXPECT_EQ(routing_->session_start_refusal("aider"), std::nullopt) << "not routed yet";
  // The ensure fails, yet the provider it brought is kept. That is why the session of "aider" is
  // refused from here on while "codex" is not, and why the chat further down is served with no
  // second ensure.
  auto ensured = routing_->ensure_agent_proxy("aider", ensure_body("sk-own-key"));
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().message(), taken);
  auto status = json::decode_all(routing_->agent_proxy_status("aider"));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (Value{{"address", ""}, {"error", taken}, {"running", false}}));
  EXPECT_EQ(routing_->session_start_refusal("aider"), taken);
  EXPECT_EQ(routing_->session_start_refusal("codex"), std::nullopt);
  // The stranger's listener never saw a byte of ours.
  EXPECT_EQ(upstream_->request_count(), 0u);

  (void)holder.terminate(1s);
  EXPECT_EVENTUALLY([&] {
    auto got = chat("aider");
    return got && got->status == 200;
  }());
  EXPECT_EQ(routing_->session_start_refusal("aider"), std::nullopt);
  status = json::decode_all(routing_->agent_proxy_status("aider"));
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["running"], true);
}

// A program of our own that is not one of our daemons is left alone too,
// and named by its program; the daemon serves and routing waits for the
// port.
TEST_F(RoutingTest, ForeignListenerIsLeftRunning) {
  base::Child holder = port_holder(0);
  auto r = routing_->start_managed_api_proxy(ctx_);
  ASSERT_TRUE(r) << r.error().message();
  auto ensured = routing_->ensure_agent_proxy("aider", ensure_body("k"));
  ASSERT_FALSE(ensured);
  // The middle of the message is the system's own text for the failed listen, so only the fixed
  // parts before and after it are compared.
  EXPECT_TRUE(ensured.error().message().starts_with("listen local API proxy: "))
      << ensured.error().message();
  EXPECT_TRUE(ensured.error().message().ends_with(
      "; could not release the fixed Tavrin API port: could not terminate the process holding "
      "port 60011"))
      << ensured.error().message();
  // Its requests reach a program of the same user: not held back.
  EXPECT_EQ(routing_->session_start_refusal("aider"), std::nullopt);
  // try_wait() giving false means that the holder has not ended. The error above speaks of not
  // being able to terminate it, and this shows that the program did survive.
  EXPECT_FALSE(*holder.try_wait());
  (void)holder.terminate(1s);
}

// A user's reverse proxy on this machine that leads back to the router (an
// nginx or a gateway pointed at 60011): the router refuses the request
// that comes round, and relays that refusal at once every time, in a status
// the Agents do not retry, so the Agent hears why; the provider is never
// marked unavailable, and the loop is logged once.
TEST_F(RoutingTest, LoopThroughALocalReverseProxyIsSaidEveryTime) {
  start_router();
  auto proxy = testing::start_reverse_proxy("127.0.0.1", 60011);
  ASSERT_TRUE(proxy) << proxy.error().message();
  apiproxy::Config c;
  apiproxy::Provider p;
  p.id = "gateway";
  p.name = "own gateway";
  p.protocol = "openai-chat";
  // The provider's address is the reverse proxy's, not the router's, so the check that ensure
  // makes on the address lets it pass. The loop shows only when a request travels from the router
  // through the proxy and back to the router.
  p.baseUrl = proxy->url() + "/v1";
  p.apiKey = "sk-own-key";
  p.models = {"m1"};
  p.enabled = true;
  c.providers = {p};
  ASSERT_TRUE(routing_->ensure_agent_proxy("aider", json::marshal(apiproxy::to_json(c))));
  // Repeated because the answer must not change after a few failures. If the router marked the
  // provider unavailable, a later round would get another status or text than the 421 with the
  // loop's reason.
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    auto got = chat("aider");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, 421);
    EXPECT_EQ(got->body,
              "the API provider's address leads back to this local API router; the request was "
              "not forwarded");
  }
  const std::string log = log_text();
  const std::string said =
      "leads back to this local API router; its requests are refused with the loop's reason";
  // First and last position agree when the text occurs once, but also when it is absent and both
  // are npos. The next expectation rules out the second case.
  EXPECT_EQ(log.find(said), log.rfind(said)) << log;
  EXPECT_NE(log.find(said), std::string::npos) << log;
  (void)proxy->child.terminate(1s);
}

// A client connection on this machine whose own end is 127.0.0.1:60011 (a
// port of the kernel's ephemeral range) keeps the router off its port as
// a listener would. It is driven by a python helper: "close" ends it with
// the far end closing first, "close-client" with this end first, which
// leaves the port in TIME_WAIT.
base::Child connection_on_router_port() {
  base::SpawnOptions o;
  // The end bound to 60011 is a client socket that never listens. In the "close" branch the far
  // end closes first and recv() waits for that, so TIME_WAIT falls to the far end and 60011 is
  // free at once. The other branch does the reverse. The last read keeps the process alive until
  // its stdin closes, so its pid stays valid for the tests.
  o.argv = {"/usr/bin/python3", "-c",
            "import socket,sys\n"
            "srv=socket.socket()\n"
            "srv.bind(('127.0.0.1',0))\n"
            "srv.listen()\n"
            "c=socket.socket()\n"
            "c.bind(('127.0.0.1',60011))\n"
            "c.connect(srv.getsockname())\n"
            "far,_=srv.accept()\n"
            "print('up',flush=True)\n"
            "how=sys.stdin.readline().strip()\n"
            "if how=='close':\n"
            "  far.close()\n"
            "  c.recv(1)\n"
            "  c.close()\n"
            "else:\n"
            "  c.close()\n"
            "  far.recv(1)\n"
            "  far.close()\n"
            "print('closed',flush=True)\n"
            "sys.stdin.read()\n"};
  o.in = base::Stdio::pipe();
  o.out = base::Stdio::pipe();
  auto child = base::spawn(o);
  EXPECT_TRUE(child) << child.error().message();
  std::string up;
  // Reads one byte at a time and stops after the three bytes of "up\n", so the later "closed\n"
  // stays in the pipe for close_connection(). The function returns a Child, so it can use EXPECT
  // but not ASSERT, which needs a void function.
  char c = 0;
  while (up.size() < 3 && ::read(child->stdout_pipe().get(), &c, 1) == 1) up += c;
  EXPECT_EQ(up, "up\n");
  return std::move(*child);
}

// Sends the helper its one command and waits for the seven bytes of "closed\n". When it returns
// without a failure, both ends of the connection have been closed in the chosen order. A word
// other than "close" takes the script's second branch.
void close_connection(base::Child& holder, const std::string& how) {
  const std::string line = how + "\n";
  ASSERT_EQ(::write(holder.stdin_pipe().get(), line.data(), line.size()),
            static_cast<ssize_t>(line.size()));
  std::string said;
  char c = 0;
  while (said.size() < 7 && ::read(holder.stdout_pipe().get(), &c, 1) == 1) said += c;
  ASSERT_EQ(said, "closed\n");
}

class PortWatch : public RoutingTest {
 protected:
  // The probe is wrapped before RoutingTest::SetUp(), because that call builds the Routing from
  // options_. Both lookups go through the same gate and the same counter. The lambdas hold shared
  // pointers, so gate and counter last as long as the daemon keeps the probe.
  void SetUp() override {
    // The lookups of the port behind a gate the test opens: while one of
    // them waits, the daemon's other routing work must not.
    ListenerProbe probe = system_listener_probe(home_.root() + "/state");
    auto gate = gate_;
    auto lookups = lookups_;
    auto listeners = probe.listeners;
    probe.listeners = [gate, lookups, listeners](int port) {
      // Counted before the wait, so a lookup that is held at the gate is already in the number.
      ++*lookups;
      gate->wait();
      return listeners(port);
    };
    auto users = probe.users;
    probe.users = [gate, lookups, users](int port) {
      ++*lookups;
      gate->wait();
      return users(port);
    };
    options_.probe = std::move(probe);
    RoutingTest::SetUp();
  }
  void TearDown() override {
    // The gate opens before the daemon closes. Otherwise a lookup still held at an armed gate, for
    // instance after a failed assertion, could keep Close() waiting for a thread that nobody lets
    // go.
    gate_->open();
    RoutingTest::TearDown();
  }

  // Closed only once armed, so that the daemon's own start goes through.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool armed = false;
    // Stays true once set, so the gate holds callers back in one stretch only: from arm() to the
    // first open(). Later lookups pass straight through.
    bool opened = false;
    int waiting = 0;
    void arm() {
      std::lock_guard lock(mu);
      armed = true;
    }
    // An unarmed gate returns at once. An armed one counts the caller and then sleeps; the
    // condition variable releases the mutex meanwhile, which is what lets open() and
    // someone_waits() get in.
    void wait() {
      std::unique_lock lock(mu);
      if (!armed) return;
      ++waiting;
      cv.notify_all();
      cv.wait(lock, [&] { return opened; });
      --waiting;
    }
    void open() {
      std::lock_guard lock(mu);
      opened = true;
      cv.notify_all();
    }
    bool someone_waits() {
      std::lock_guard lock(mu);
      return waiting > 0;
    }
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  // How often the port's holder was looked up (each a walk of every
  // process's descriptors).
  std::shared_ptr<std::atomic<int>> lookups_ = std::make_shared<std::atomic<int>>(0);

  // An answer of routing, or nullopt when it did not come while the watcher
  // was held in a lookup.
  template <typename F>
  auto answered(F f) -> std::optional<decltype(f())> {
    // The future of std::async waits in its destructor until the function has ended. On a timeout
    // the gate must therefore be opened before returning, or a call that hangs on the held lookup
    // would block this helper for good and not be reported as nullopt.
    auto future = std::async(std::launch::async, f);
    if (future.wait_for(20s) != std::future_status::ready) {
      gate_->open();  // let it end, and the test with it
      return std::nullopt;
    }
    return future.get();
  }
};

// A connection that holds the port: ensure and status answer at once even
// while the daemon's start waits in a lookup of who holds it, then name the
// connection's owner and program; the port is taken once the connection is
// gone.
TEST_F(PortWatch, ConnectionOnThePortIsNamedAndRoutingWaitsForNothing) {
  base::Child holder = connection_on_router_port();
  gate_->arm();
  // The start runs on its own thread because it blocks in the gated lookup. The test goes on only
  // when a lookup is known to be waiting, so the status and ensure calls that follow are really
  // made during that wait.
  auto started =
      std::async(std::launch::async, [&] { return routing_->start_managed_api_proxy(ctx_); });
  EXPECT_EVENTUALLY(gate_->someone_waits());

  auto status = answered([&] { return routing_->agent_proxy_status("aider"); });
  ASSERT_TRUE(status) << "status waited for the port";
  auto ensured = answered([&] { return routing_->ensure_agent_proxy("aider", ensure_body("k")); });
  ASSERT_TRUE(ensured) << "ensure waited for the port";
  // The outer optional says that an answer came in time, the inner result that the answer was a
  // refusal, as the port is not yet ours.
  ASSERT_FALSE(*ensured);

  gate_->open();
  auto r = started.get();
  ASSERT_TRUE(r) << r.error().message();
  auto exe = platform::process_exe(holder.pid());
  ASSERT_TRUE(exe) << exe.error().message();
  // The text says that a connection on this machine uses the port as its own end, names uid,
  // program and pid, and adds that routing takes the port over when the connection ends. All three
  // values are worked out here from the helper process, so a wrong holder would not match.
  const std::string named = "127.0.0.1:60011 被本机的一个连接用作本端端口（uid " +
                            std::to_string(::getuid()) + " 的程序 " + *exe + "，pid " +
                            std::to_string(holder.pid()) + "）；连接断开后路由即接管此端口";
  json::Value want{{"address", ""}, {"error", named}, {"running", false}};
  json::Value got;
  // The name is polled for, since it may reach the status a little after the start call has
  // returned.
  EXPECT_TRUE(testing::eventually("the connection to be named", [&] {
    got = *json::decode_all(routing_->agent_proxy_status("aider"));
    return got == want;
  })) << json::marshal(got);
  ensured = routing_->ensure_agent_proxy("aider", ensure_body("sk-own-key"));
  ASSERT_FALSE(*ensured);
  EXPECT_EQ(ensured->error().message(), named);

  // The "close" order leaves no TIME_WAIT on 60011, so the port can be taken soon. With
  // "close-client" the wait below could last up to a minute.
  close_connection(holder, "close");
  EXPECT_EVENTUALLY([&] {
    auto chatted = chat("aider");
    return chatted && chatted->status == 200;
  }());
  EXPECT_EQ((*json::decode_all(routing_->agent_proxy_status("aider")))["running"], true);
  EXPECT_NE(log_text().find("the shared API router listens on its port again"), std::string::npos)
      << log_text();
  (void)holder.terminate(1s);
}

// While the same sockets hold the port, who holds it is looked up once:
// each lookup reads every process's descriptors, which with a few thousand
// processes costs a tenth of a core when it is done every second. A change
// of the port's sockets is looked at again, and the port is taken once it
// is free.
TEST_F(PortWatch, HolderIsLookedUpOnlyWhenThePortsSocketsChange) {
  base::Child holder = connection_on_router_port();
  auto r = routing_->start_managed_api_proxy(ctx_);
  ASSERT_TRUE(r) << r.error().message();
  const std::string named = "被本机的一个连接用作本端端口";
  std::string status;
  EXPECT_TRUE(testing::eventually("the connection to be named", [&] {
    status = routing_->agent_proxy_status("aider");
    return status.find(named) != std::string::npos;
  })) << status;
  // The count is read after the holder has been named, so the lookups needed for that are not held
  // against the watcher. The 2.5 s that follow would cover at least two rounds of a lookup made
  // every second.
  const int seen = lookups_->load();
  EXPECT_TRUE(testing::stays_false_for(2500ms, "the holder to be looked up again",
                                       [&] { return lookups_->load() > seen; }))
      << lookups_->load() << " lookups, " << seen << " before";

  // Its end changes the port's sockets: the port is taken, with the
  // providers registered meanwhile.
  ASSERT_FALSE(routing_->ensure_agent_proxy("aider", ensure_body("k")));
  close_connection(holder, "close");
  EXPECT_EVENTUALLY([&] {
    auto chatted = chat("aider");
    return chatted && chatted->status == 200;
  }());
  (void)holder.terminate(1s);
}

// A connection that closed from this end first leaves the port in
// TIME_WAIT, which keeps every listener off it for up to a minute: routing
// says so.
TEST_F(PortWatch, TimeWaitOnThePortIsSaid) {
  base::Child holder = connection_on_router_port();
  // The connection is closed before the start, so the daemon meets a port that belongs to no
  // process any more. A socket in TIME_WAIT is kept by the kernel alone, so the message can give a
  // reason but no program.
  close_connection(holder, "close-client");
  auto r = routing_->start_managed_api_proxy(ctx_);
  ASSERT_TRUE(r) << r.error().message();
  // The text says that the port is held by the TIME_WAIT of a connection just closed, that the
  // system releases it after at most 60 seconds, that no program can listen there until then, and
  // that routing takes it as soon as it is free.
  const std::string said =
      "127.0.0.1:60011 被刚关闭的连接留下的 TIME_WAIT 占用：系统最多 60 秒后才释放，期间任何程序都"
      "无法在此端口监听；端口一释放路由即接管";
  json::Value got;
  EXPECT_TRUE(testing::eventually("TIME_WAIT to be said", [&] {
    got = *json::decode_all(routing_->agent_proxy_status("aider"));
    return got.contains("error") && got["error"] == said;
  })) << json::marshal(got);
  (void)holder.terminate(1s);
}

// ---- routing transactions ----

class RoutingFlow : public RoutingTest {
 protected:
  // Serves as the address under which catalog records are stored and looked up. put_catalog()
  // writes the record straight into the store, so no answer from this address is needed.
  static constexpr std::string_view kApiUrl = "http://127.0.0.1:9/";

  // Each model goes in twice, once under the category and once in the catalog's own list with
  // group g1, since a channel gets its models from both. Calling it again replaces the record,
  // which is how a test lets the catalog change in the middle of a transaction.
  void put_catalog(std::vector<std::string> models = {"m1"}) {
    Value types = Value::array();
    Value type_models = Value::array();
    Value cat_models = Value::array();
    for (const auto& m : models) {
      type_models.push_back(Value{{"id", m}, {"displayName", m}, {"enabled", true}});
      cat_models.push_back(Value{{"id", m}, {"modelType", "gpt"}, {"groupIds", {"g1"}}});
    }
    types.push_back(
        Value{{"key", "gpt"}, {"displayName", "GPT"}, {"enabled", true}, {"models", type_models}});
    Value catalog{{"platformId", "p1"},
                  {"url", upstream_->url("/v1")},
                  {"groups", Value::array({Value{{"id", "g1"},
                                                 {"name", "Group one"},
                                                 {"groupType", "gpt"},
                                                 {"key", "sk-channel-secret"},
                                                 {"sortOrder", 0}}})},
                  {"models", cat_models},
                  {"modelTypes", types}};
    ASSERT_TRUE(store().PutValue(catalog_key(kApiUrl, "acct-1"), catalog));
  }
  // The plan names no candidates: in "follow" mode they come from the catalog. The script copies
  // the parameters file into the Agent's configuration, so the file on disk shows just what the
  // routing part handed over, model names included.
  Plan follow_plan() {
    Plan p;
    p.agentId = "aider";
    p.modelType = "openai";  // "gpt" as the catalog publishes it
    p.selectionMode = "follow";
    p.script = "cat \"$TAVRIN_CONFIG_PARAMETERS\" | tavrin_write_config " + config_path() + "\n";
    p.interpreter = "shell";
    return p;
  }
  std::string config_path() const { return home_.root() + "/agent-config.json"; }

  // Collects the raw text of each successful answer in answers_ before parsing it, so that a test
  // can search everything it was told for a key at its end. Errors are returned and not collected.
  Result<Value> act(std::string_view action, Value request) {
    auto r = routing_->routing_action(action, json::marshal(request));
    if (!r) return base::error(r.error());
    answers_ += *r;
    auto v = json::decode_all(*r);
    if (!v) return base::error(v.error());
    return *v;
  }
  Result<Value> prepare(const Plan& p) {
    return act("routing_prepare",
               Value{{"apiUrl", std::string(kApiUrl)}, {"plan", routingplan::to_json(p)}});
  }
  Result<Value> by_token(std::string_view action, const std::string& token) {
    return act(action, Value{{"apiUrl", std::string(kApiUrl)}, {"token", token}});
  }

  std::string answers_;
};

TEST_F(RoutingFlow, CommittedPlanIsServedAndRollbackRestoresFilesAndRouter) {
  sign_in();
  start_router();
  put_catalog();
  testing::put_file(config_path(), "before");

  auto prepared = prepare(follow_plan());
  ASSERT_TRUE(prepared) << prepared.error().message();
  const std::string token = (*prepared)["token"];
  EXPECT_EQ(token.size(), 32u);
  // The answer carries the plan without its script, so the test takes the script from
  // follow_plan() again to run it.
  EXPECT_FALSE((*prepared)["plan"].contains("script"));
  EXPECT_EQ((*prepared)["parameters"]["baseUrl"], "http://127.0.0.1:60011/agents/aider");
  // Nothing is stored or served before the commit.
  EXPECT_TRUE(stored().empty());

  // The desktop's part: the script in its own transaction.
  auto script = configscript::Execute(follow_plan().script, "shell", (*prepared)["parameters"]);
  ASSERT_TRUE(script) << script.error().message();

  auto committed = by_token("routing_commit", token);
  ASSERT_TRUE(committed) << committed.error().message();
  EXPECT_TRUE((*committed)["restartRequired"]);
  EXPECT_EQ((*committed)["candidates"][0]["hasKey"], true);
  // The refusal says that the configuration has already been submitted. The token still exists at
  // this point, because a commit does not end the transaction; that takes a finish or a rollback.
  EXPECT_EQ(by_token("routing_commit", token).error().message(), "配置已提交");

  EXPECT_EQ(routing_->agent_proxy_status("aider"),
            R"({"address":"http://127.0.0.1:60011/agents/aider","running":true,"token":""})");
  auto got = chat("aider");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200) << got->body;
  EXPECT_EQ(upstream_->requests().back().header("Authorization").value_or(""),
            "Bearer sk-channel-secret");

  // A later step failed: both sides roll back.
  ASSERT_TRUE(script->Finish(false));
  ASSERT_TRUE(by_token("routing_rollback", token));
  EXPECT_EQ(testing::slurp(config_path()), "before");
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(routing_->agent_proxy_status("aider"), R"({"address":"","running":false})");
  EXPECT_TRUE(router_config()->providers.empty());
  // The same text, which says that the transaction has expired or the account has changed, answers
  // each token that is no longer known. A second rollback gets it because the first one used the
  // token up.
  EXPECT_EQ(by_token("routing_rollback", token).error().message(), "配置事务已过期或账号已切换");
  EXPECT_EQ(answers_.find("sk-channel-secret"), std::string::npos);
}

// Neither a channel key nor the account token shows in an answer, the
// daemon's log or any file the run leaves behind.
TEST_F(RoutingFlow, SecretsStayOutOfAnswersLogsAndFiles) {
  // An unusual string, so that a match in a log or a database file can hardly be chance.
  const std::string token = "tok-Zq81-account-secret";
  ASSERT_TRUE(routing_->put_routing_state(
      "account_auth_session", R"({"accountId":"acct-1","accessToken":")" + token + R"("})"));
  start_router();
  put_catalog();
  testing::put_file(config_path(), "before");
  auto prepared = prepare(follow_plan());
  ASSERT_TRUE(prepared) << prepared.error().message();
  // For a routed plan the parameters name the router's address and not the channel's key, so the
  // configuration written by the script, which lies under the searched directory, must be free of
  // the key as well.
  auto script = configscript::Execute(follow_plan().script, "shell", (*prepared)["parameters"]);
  ASSERT_TRUE(script) << script.error().message();
  ASSERT_TRUE(by_token("routing_commit", (*prepared)["token"]));
  ASSERT_TRUE(chat("aider"));
  ASSERT_TRUE(act("routing_snapshot", Value{{"apiUrl", std::string(kApiUrl)}}));
  answers_ += routing_->agent_proxy_status("aider");
  ASSERT_TRUE(script->Finish(true));
  ASSERT_TRUE(by_token("routing_finish", (*prepared)["token"]));
  // The daemon is closed before the search, so its files are complete and nothing writes to the
  // directory while it is walked. The reset at the end keeps TearDown() from closing the server a
  // second time.
  ASSERT_TRUE(server_->Close());
  for (const std::string& secret : {std::string("sk-channel-secret"), token}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(answers_.find(secret), std::string::npos);
    EXPECT_EQ(log_text().find(secret), std::string::npos);
    for (const auto& e : fs::recursive_directory_iterator(home_.root())) {
      if (!e.is_regular_file()) continue;
      EXPECT_EQ(testing::slurp(e.path()).find(secret), std::string::npos) << e.path();
    }
  }
  server_.reset();
}

TEST_F(RoutingFlow, FinishKeepsThePlanAndRollbackRestoresTheEarlierOne) {
  sign_in();
  start_router();
  put_catalog();
  auto first = prepare(follow_plan());
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(by_token("routing_commit", (*first)["token"]));
  ASSERT_TRUE(by_token("routing_finish", (*first)["token"]));
  // Finishing makes the commit final: the token is gone, and there is nothing left to roll back
  // to.
  EXPECT_EQ(by_token("routing_rollback", (*first)["token"]).error().message(),
            "配置事务已过期或账号已切换");
  const std::string first_revision = stored()[0].revision;

  auto second = prepare(follow_plan());
  ASSERT_TRUE(second);
  ASSERT_TRUE(by_token("routing_commit", (*second)["token"]));
  // The same plan applied again still gets a new revision. The rollback is then seen to work by
  // the first revision coming back, with the number of plans still at one.
  EXPECT_NE(stored()[0].revision, first_revision);
  ASSERT_TRUE(by_token("routing_rollback", (*second)["token"]));
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0].revision, first_revision);

  // Rollback before a commit changes nothing.
  auto third = prepare(follow_plan());
  ASSERT_TRUE(third);
  ASSERT_TRUE(by_token("routing_rollback", (*third)["token"]));
  EXPECT_EQ(stored()[0].revision, first_revision);
}

// A transaction prepared before the account changed ends on the account
// that prepared it: rollback restores that account's plans and leaves the
// router, which now serves the other account, alone.
TEST_F(RoutingFlow, RollbackAndFinishReachThePreparingAccount) {
  sign_in();
  start_router();
  put_catalog();
  auto first = prepare(follow_plan());
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(by_token("routing_commit", (*first)["token"]));
  ASSERT_TRUE(by_token("routing_finish", (*first)["token"]));
  const std::string first_revision = stored()[0].revision;
  auto second = prepare(follow_plan());
  ASSERT_TRUE(second);
  ASSERT_TRUE(by_token("routing_commit", (*second)["token"]));
  // The third transaction is for "codex" because a prepare for "aider" would take the place of the
  // second token, which is committed but not finished, and the rollback below still needs that
  // one.
  Plan other = follow_plan();
  other.agentId = "codex";
  auto third = prepare(other);
  ASSERT_TRUE(third) << third.error().message();

  ASSERT_TRUE(routing_->put_routing_state("account_auth_session",
                                          R"({"accountId":"acct-2","accessToken":"tok-2"})"));
  EXPECT_EQ(by_token("routing_commit", (*third)["token"]).error().message(),
            "配置事务已过期或账号已切换");
  auto rolled = by_token("routing_rollback", (*second)["token"]);
  ASSERT_TRUE(rolled) << rolled.error().message();
  // stored() reads the plans of "acct-1" although "acct-2" is signed in now, so this sees the
  // rollback in the store of the account that prepared it.
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0].revision, first_revision);
  EXPECT_TRUE(router_config()->providers.empty());
  // Finish also ends a transaction that was never committed, and it does so after the account
  // change, unlike the commit above. Once it has ended, a second finish is refused.
  ASSERT_TRUE(by_token("routing_finish", (*third)["token"]));
  EXPECT_EQ(by_token("routing_finish", (*third)["token"]).error().message(),
            "配置事务已过期或账号已切换");
}

// A desktop that died after the daemon committed its plan never finishes
// the token: the next prepare for the Agent takes its place (the commit
// stands, the old token is gone) instead of being refused for 15 minutes.
// An uncommitted token of a live apply still holds the Agent.
TEST_F(RoutingFlow, CommittedTokenOfADeadApplyGivesWayToTheNextPrepare) {
  sign_in();
  start_router();
  put_catalog();
  auto first = prepare(follow_plan());
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(by_token("routing_commit", (*first)["token"]));
  const std::string committed = stored()[0].revision;

  auto second = prepare(follow_plan());
  ASSERT_TRUE(second) << second.error().message();
  // The commit of the abandoned token is kept: the new prepare drops the token only, and the
  // revision must stay the same until a new commit.
  EXPECT_EQ(stored()[0].revision, committed);
  EXPECT_EQ(by_token("routing_rollback", (*first)["token"]).error().message(),
            "配置事务已过期或账号已切换");
  EXPECT_EQ(stored()[0].revision, committed);
  EXPECT_EQ(prepare(follow_plan()).error().message(), "此 Agent 正在应用配置，请稍后重试");
  ASSERT_TRUE(by_token("routing_rollback", (*second)["token"]));
}

TEST_F(RoutingFlow, PrepareRefusals) {
  // The refusals come in the order of the checks, and the test removes one cause after the other:
  // no account, no category in a synced catalog, no script, an interpreter that is not supported.
  // An unknown interpreter gets the same message as a missing script.
  EXPECT_EQ(prepare(follow_plan()).error().message(), "请先登录 Tavrin 账号");
  sign_in();
  EXPECT_EQ(prepare(follow_plan()).error().message(), "模型分类已停用或尚未同步");
  put_catalog();
  Plan no_script = follow_plan();
  no_script.script.clear();
  EXPECT_EQ(prepare(no_script).error().message(), "未获取到配置生成脚本");
  Plan other = follow_plan();
  other.interpreter = "python";
  EXPECT_EQ(prepare(other).error().message(), "未获取到配置生成脚本");
  Plan ps = follow_plan();
  // PowerShell is accepted at prepare, which does not run the script. The transaction this opens
  // is left open on purpose, to hold "aider" for the checks that follow.
  ps.interpreter = "powershell";
  EXPECT_TRUE(prepare(ps));
  // That transaction holds the Agent.
  EXPECT_EQ(prepare(follow_plan()).error().message(), "此 Agent 正在应用配置，请稍后重试");
  {
    std::lock_guard lock(server_->mu());
    EXPECT_TRUE(routing_->agent_config_pending_locked("aider"));
  }
  Plan routed_custom = follow_plan();
  // "aider" is held by now, so the remaining cases use "codex"; otherwise they would all end in
  // the refusal for an Agent whose configuration is being applied.
  routed_custom.agentId = "codex";
  routed_custom.selectionMode = "manual";
  Candidate own;
  // An own API that was not verified. A routed plan refuses it because smart routing takes
  // platform channels only, and the direct plan below refuses it because there is no valid
  // verification for this id.
  own.id = "custom:1";
  own.source = "custom";
  routed_custom.candidates = {own};
  EXPECT_EQ(prepare(routed_custom).error().message(), "智能路由只支持平台渠道，请切换到手动配置");
  Plan direct = follow_plan();
  direct.agentId = "codex";
  direct.connectionMode = "direct";
  direct.modelType = "direct";
  direct.selectionMode = "manual";
  direct.directModelType = "gpt";
  direct.candidates = {own};
  EXPECT_EQ(prepare(direct).error().message(), "自有 API 尚未验证或验证已过期，请重新验证");
  EXPECT_EQ(routing_->routing_action("routing_nothing", "{}").error().message(),
            "unknown routing action");
}

TEST_F(RoutingFlow, CommitSeesTheCatalogChangeDuringTheScript) {
  sign_in();
  put_catalog({"m1"});
  auto prepared = prepare(follow_plan());
  ASSERT_TRUE(prepared);
  // The second model arrives between prepare and commit, as it could while the script runs. The
  // commit compares with the catalog of that moment and refuses, since the configuration was
  // written for m1 alone, and nothing is stored.
  put_catalog({"m1", "m2"});
  EXPECT_EQ(by_token("routing_commit", (*prepared)["token"]).error().message(),
            "配置期间模型目录发生变化，请重新应用");
  EXPECT_TRUE(stored().empty());
}

TEST_F(RoutingFlow, SnapshotAndRestartAcknowledgement) {
  sign_in();
  auto empty = act("routing_snapshot", Value{{"apiUrl", std::string(kApiUrl)}});
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(json::marshal(*empty),
            R"({"active":{},"available":{},"modelTypes":[],"plans":[],"statuses":{}})");

  put_catalog();
  auto prepared = prepare(follow_plan());
  ASSERT_TRUE(by_token("routing_commit", (*prepared)["token"]));
  auto snap = act("routing_snapshot", Value{{"apiUrl", std::string(kApiUrl)}});
  ASSERT_TRUE(snap);
  // The snapshot uses the key "openai" throughout although the catalog record says "gpt", and the
  // category's display name changes with it from "GPT" to "OpenAI". Code that looks a category up
  // by its published key would miss it.
  EXPECT_EQ((*snap)["active"]["aider"], "openai");
  EXPECT_EQ((*snap)["available"]["openai"][0]["id"], "platform:p1:g1");
  EXPECT_FALSE((*snap)["available"]["openai"][0].contains("apiKey"));
  EXPECT_EQ((*snap)["modelTypes"][0]["displayName"], "OpenAI");
  const Value& status = (*snap)["statuses"]["aider"];
  EXPECT_EQ(status["apiAlertStatus"], "");
  EXPECT_EQ(status["restartRequired"], true);
  EXPECT_EQ(status["preferred"]["id"], "platform:p1:g1");
  EXPECT_FALSE((*snap)["plans"][0].contains("script"));

  // The acknowledgement needs no more of the plan than the Agent's id. It clears the restart flag
  // in the stored plan, not just in the answer.
  ASSERT_TRUE(act("routing_ack_restart", Value{{"plan", {{"agentId", "aider"}}}}));
  EXPECT_FALSE(stored()[0].restartRequired);
  EXPECT_EQ(answers_.find("sk-channel-secret"), std::string::npos);
}

TEST(RouteStatus, Cases) {
  // Built on a Routing without a router: every derived provider is usable.
  testing::TempHome home;
  Routing* routing = nullptr;
  taskdaemon::Server::Options o;
  o.routing = [&](taskdaemon::Server& s) {
    auto r = std::make_unique<Routing>(s, Options{});
    routing = r.get();
    return r;
  };
  auto server = taskdaemon::Server::New(home.root() + "/state", std::move(o));
  ASSERT_TRUE(server);

  auto cand = [](std::string id, std::string key, std::vector<std::string> models) {
    Candidate c;
    c.id = id;
    c.source = "platform";
    c.remoteStatus = "ready";
    c.protocol = "openai-chat";
    c.baseUrl = "https://up.example.com";
    c.apiKey = key;
    c.models = std::move(models);
    return c;
  };
  Plan waiting;
  waiting.agentId = "aider";
  waiting.modelType = "gpt";
  // A ready channel without a key: the status reports pending credentials and no alert, and its
  // model is not counted as unavailable either.
  waiting.candidates = {cand("a", "", {"m1"})};
  Plan partial = waiting;
  partial.candidates = {cand("a", "k", {"m1"})};
  Candidate other = cand("b", "k", {"m2"});
  other.remoteStatus = "unavailable";
  partial.candidates.push_back(other);
  partial.candidates.push_back(cand("c", "k", {"m1"}));
  partial.candidates[2].models = {"m1", "m3"};
  // This leaves three channels: "a" serves m1, "b" is unavailable with m2, and "c" is ready with
  // m1 and m3 but speaks a protocol that gives this Agent no provider. Only m3 is reported: m1 is
  // still served by "a", and m2 belongs to a channel that is not ready. One missing model among
  // served ones makes the alert "partial".
  partial.candidates[2].protocol = "openai-responses";  // not the Agent's: no provider
  Plan direct;
  direct.connectionMode = "direct";
  direct.candidates = {cand("x", "k", {"m"}), cand("y", "k", {"m"})};

  {
    std::lock_guard lock((*server)->mu());
    auto s = routing->routeStatusLocked(waiting);
    EXPECT_EQ(s["credentialsPending"], true);
    EXPECT_EQ(s["apiAlertStatus"], "");
    EXPECT_EQ(s["preferred"]["id"], "a");
    EXPECT_EQ(s["unavailableModels"], Value::array());
    s = routing->routeStatusLocked(partial);
    EXPECT_EQ(s["preferred"]["id"], "a");
    EXPECT_FALSE(s["preferred"].contains("apiKey"));
    EXPECT_EQ(s["unavailableModels"], Value::array({"m3"}));
    EXPECT_EQ(s["apiAlertStatus"], "partial");
    s = routing->routeStatusLocked(direct);
    EXPECT_EQ(s["connectionMode"], "direct");
    // A direct plan does not pass through the router, so no channel is preferred even with two
    // usable ones, and no alert is raised.
    EXPECT_TRUE(s["preferred"].is_null());
    EXPECT_EQ(s["apiAlertStatus"], "");
  }
  (void)(*server)->Close();
}

TEST_F(RoutingFlow, ManagedRefreshRerunsTheScriptOfAnInstalledAgent) {
  sign_in();
  put_catalog({"m1"});
  // The script is not run at the first apply in this test, so the file still says "before" until
  // the refresh. Finding "m2" in it at the end can only come from the refresh having run the
  // script.
  testing::put_file(config_path(), "before");
  auto prepared = prepare(follow_plan());
  ASSERT_TRUE(by_token("routing_commit", (*prepared)["token"]));
  ASSERT_TRUE(by_token("routing_finish", (*prepared)["token"]));
  // Records the Agent as installed, which the refresh needs before it runs the script again.
  ASSERT_TRUE(store().PutAgentSnapshots(
      R"({"items":[{"id":"aider","status":"installed","version":"1","path":"/x"}]})"));
  // The catalog adds a model: the plan needs its configuration again.
  put_catalog({"m1", "m2"});
  {
    // Reconciling with the larger catalog sets the update flag, but it does not touch the file.
    // The lock ends with this block, before the refresh is called without it.
    std::lock_guard lock(server_->mu());
    Catalog c = routing_->routeCatalogLocked(kApiUrl);
    ASSERT_TRUE(routing_->reconcileRoutesLocked("acct-1", c));
  }
  ASSERT_TRUE(stored()[0].configUpdateRequired);
  routing_->refreshManagedRouteConfigs();
  auto after = stored()[0];
  // A successful rerun settles all three at once: the update flag goes down, the restart flag goes
  // up because the Agent has yet to read the new file, and the hash is brought up to the current
  // models, so the next reconcile finds no difference.
  EXPECT_FALSE(after.configUpdateRequired);
  EXPECT_TRUE(after.restartRequired);
  EXPECT_EQ(after.configModelsHash, routeModelHash(after));
  EXPECT_NE(testing::slurp(config_path()).find("\"m2\""), std::string::npos);
}

// ---- expiry, by the daemon's clock ----

class RoutingExpiry : public RoutingFlow {
 protected:
  // Done in the constructor because SetUp() passes clock_ to the server; set any later, the daemon
  // would run on the system's clock and advance() would have no effect.
  RoutingExpiry() { clock_ = &clock; }

  // An own API that lists `model` and answers a minimal chat.
  std::unique_ptr<testing::HttpServer> own_api(const std::string& model) {
    // Starts a server that passes verification at the first try. A failed start gives a null
    // pointer after a non-fatal failure, because a function with a return value cannot use ASSERT;
    // the caller checks for it.
    auto own = testing::HttpServer::start();
    EXPECT_TRUE(own) << own.error().message();
    if (!own) return nullptr;
    (*own)->route("GET", "/v1/models",
                  testing::Reply::json(200, R"({"data":[{"id":")" + model + R"("}]})"));
    (*own)->route("POST", "/v1/chat/completions",
                  testing::Reply::json(200, R"({"object":"chat.completion","choices":[{}]})"));
    return std::move(*own);
  }

  base::FakeClock clock{base::system_clock().now()};
};

// A transaction lives 900 s from its prepare: a commit at 900 s goes
// through, one at 901 s finds it gone, and it then holds the Agent no more.
TEST_F(RoutingExpiry, TransactionsLast900Seconds) {
  sign_in();
  put_catalog();
  auto first = prepare(follow_plan());
  ASSERT_TRUE(first) << first.error().message();
  // The limit is inclusive: at exactly 900 s the token still commits. The second transaction
  // counts from its own prepare, so the 901 s below are its full age.
  clock.advance(900s);
  ASSERT_TRUE(by_token("routing_commit", (*first)["token"]));
  ASSERT_TRUE(by_token("routing_finish", (*first)["token"]));

  auto second = prepare(follow_plan());
  ASSERT_TRUE(second) << second.error().message();
  clock.advance(901s);
  EXPECT_EQ(by_token("routing_commit", (*second)["token"]).error().message(),
            "配置事务已过期或账号已切换");
  {
    std::lock_guard lock(server_->mu());
    // Expiry must release the Agent too, not just refuse the token, or the next prepare would
    // still be turned away.
    EXPECT_FALSE(routing_->agent_config_pending_locked("aider"));
  }
  EXPECT_TRUE(prepare(follow_plan()));
}

// An uncommitted token older than any live apply can keep one (its
// desktop died before it recorded the token) gives way to the Agent's next
// prepare after 180 s; a younger one still holds the Agent.
TEST_F(RoutingExpiry, StaleUncommittedTokenGivesWayToTheNextPrepare) {
  sign_in();
  put_catalog();
  auto first = prepare(follow_plan());
  ASSERT_TRUE(first) << first.error().message();
  // At exactly 180 s the older token still wins and the prepare is refused. One second later the
  // new prepare takes over, and the old token can no longer commit.
  clock.advance(180s);
  EXPECT_EQ(prepare(follow_plan()).error().message(), "此 Agent 正在应用配置，请稍后重试");
  clock.advance(1s);
  auto second = prepare(follow_plan());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(by_token("routing_commit", (*first)["token"]).error().message(),
            "配置事务已过期或账号已切换");
  ASSERT_TRUE(by_token("routing_rollback", (*second)["token"]));
}

// A verified own API may be used for an hour: a prepare 3600 s after the
// verification takes it, one at 3601 s asks for a new verification.
TEST_F(RoutingExpiry, VerifiedOwnApisLastAnHour) {
  sign_in();
  auto own = own_api("a");
  ASSERT_TRUE(own);
  auto verified =
      act("routing_verify", Value{{"plan", {{"agentId", "aider"}}},
                                  {"candidate",
                                   {{"baseUrl", "http://127.0.0.1:" + std::to_string(own->port())},
                                    {"apiKey", "sk-own"}}}});
  ASSERT_TRUE(verified) << verified.error().message();
  Plan direct = follow_plan();
  direct.connectionMode = "direct";
  direct.modelType = "direct";
  direct.selectionMode = "manual";
  direct.directModelType = "gpt";
  direct.mainModel = "a";
  Candidate c;
  // The plan refers to the verified API by id alone and repeats neither its address nor its key,
  // so the prepare has to find both in what the verification left behind.
  c.id = (*verified)["id"];
  c.source = "custom";
  direct.candidates = {c};

  clock.advance(3600s);
  auto taken = prepare(direct);
  ASSERT_TRUE(taken) << taken.error().message();
  // The first transaction has to end here. Otherwise the next prepare would be refused because the
  // Agent is held, and the test could not show that the verification has expired.
  ASSERT_TRUE(by_token("routing_rollback", (*taken)["token"]));
  clock.advance(1s);
  EXPECT_EQ(prepare(direct).error().message(), "自有 API 尚未验证或验证已过期，请重新验证");
}

// ---- catalog refresh, model types, own APIs ----

class CatalogRefresh : public RoutingFlow {
 protected:
  void SetUp() override {
    RoutingFlow::SetUp();
    auto p = testing::FakePlatformApi::start();
    ASSERT_TRUE(p) << p.error().message();
    platform_ = std::move(*p);
  }
  // A published catalog: category "gpt" (canonical "openai") with one group.
  std::string published(std::string key = "") {
    // The key is a parameter because an empty one stands for a group whose key has not been issued
    // yet, which makes a refresh ask the platform for it.
    Value catalog{
        {"platformId", "p1"},
        {"url", upstream_->url("/v1")},
        {"groups", Value::array({Value{{"id", "g1"},
                                       {"name", "Group one"},
                                       {"groupType", "gpt"},
                                       {"key", key},
                                       {"sortOrder", 0}}})},
        {"models", Value::array({Value{{"id", "m1"}, {"modelType", "gpt"}, {"groupIds", {"g1"}}}})},
        {"modelTypes",
         Value::array({Value{
             {"key", "gpt"},
             {"displayName", "GPT"},
             {"enabled", true},
             {"models",
              Value::array({Value{{"id", "m1"}, {"displayName", "m1"}, {"enabled", true}}})}}})}};
    return json::marshal(catalog);
  }
  void serve_catalog(testing::Reply reply) {
    platform_->on("GET", "/v1/api-subscription/catalog", std::move(reply));
  }
  Result<std::string> refresh() {
    // The address is passed with a trailing slash on purpose. The stored source and the catalog's
    // key are expected without it, so a test that uses refresh() also checks that both spellings
    // lead to the same record.
    return routing_->refresh_api_catalog(base::Context::background(), platform_->base_url() + "/");
  }

  std::unique_ptr<testing::FakePlatformApi> platform_;
};

TEST_F(CatalogRefresh, StoresTheSnapshotAndAppliesCanonicalKeys) {
  sign_in();
  serve_catalog(testing::Reply::json(200, published("sk-group-secret")));
  auto snap = refresh();
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_NE(snap->find("\"fetchedAt\":"), std::string::npos);
  EXPECT_NE(snap->find("\"groupType\":\"gpt\""), std::string::npos);  // stored as published
  auto seen = platform_->requests_to("/v1/api-subscription/catalog");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization").value_or(""), "Bearer tok-1");
  EXPECT_EQ(store().Get("api_catalog_source")->value_or(""), "\"" + platform_->base_url() + "\"");
  // state_get answers the snapshot unchanged; the group key is sealed on disk.
  const std::string key = catalog_key(platform_->base_url(), "acct-1");
  // The store gives the record back with the group key readable and equal to the answer, while the
  // raw database file must not contain that key. The two checks together show that the key is
  // sealed on the way to disk and opened on the way back.
  EXPECT_EQ(store().Get(key)->value_or(""), *snap);
  EXPECT_EQ(testing::slurp(store().path()).find("sk-group-secret"), std::string::npos);
  std::lock_guard lock(server_->mu());
  Catalog c = routing_->routeCatalogLocked(platform_->base_url());
  ASSERT_EQ(c.groups.size(), 1u);
}

TEST_F(CatalogRefresh, Refusals) {
  // The address is checked before anything else, so neither a context nor a session is needed to
  // get this refusal.
  EXPECT_EQ(routing_->refresh_api_catalog(nullptr, "http://example.com").error().message(),
            "invalid platform API URL");
  EXPECT_EQ(refresh().error().message(), "account authentication required");
  sign_in();
  // Three bad answers follow: valid JSON that lacks a required list, an error status, and a body
  // that is not JSON. Each has its own message, and after all of them there must still be no
  // catalog record.
  Value incomplete = json::decode_all(published()).value();
  incomplete.erase("groups");
  serve_catalog(testing::Reply::json(200, json::marshal(incomplete)));
  EXPECT_EQ(refresh().error().message(), "catalog response is incomplete; cache retained");
  serve_catalog(testing::Reply::json(500, "{}"));
  EXPECT_EQ(refresh().error().message(), "platform catalog returned status 500; cache retained");
  serve_catalog(testing::Reply::text(200, "not json"));
  EXPECT_EQ(refresh().error().message(), "invalid catalog JSON; cache retained");
  EXPECT_FALSE(store().Get(catalog_key(platform_->base_url(), "acct-1"))->has_value());
}

// The account's token goes over plain HTTP only to a loopback host; an
// accepted address gets as far as asking for the account.
TEST_F(CatalogRefresh, PlainHttpOnlyToLoopbackHosts) {
  struct Case {
    const char* url;
    bool accepted;
  };
  const Case cases[] = {
      {"https://example.com", true},          {"http://LOCALHOST:1", true},
      {"http://127.0.0.2:1", true},           {"http://[::1]:1", true},
      {"http://[::ffff:127.0.0.1]:1", false}, {"http://10.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string asked = "account authentication required";
    EXPECT_EQ(routing_->refresh_api_catalog(nullptr, c.url).error().message(),
              c.accepted ? asked : "invalid platform API URL");
    const std::string body = R"({"apiUrl":")" + std::string(c.url) + R"("})";
    EXPECT_EQ(routing_->routing_action("routing_refresh_types", body).error().message(),
              c.accepted ? asked : "invalid API URL");
  }
}

TEST_F(CatalogRefresh, ForbiddenRevokesPlatformRoutes) {
  sign_in();
  put_catalog();
  auto prepared = prepare(follow_plan());
  ASSERT_TRUE(by_token("routing_commit", (*prepared)["token"]));
  // The plan was made from the catalog of kApiUrl, so that address is recorded as the current
  // source before the platform answers 403.
  ASSERT_TRUE(store().PutValue("api_catalog_source", std::string(kApiUrl)));
  serve_catalog(testing::Reply::json(403, "{}"));
  // The message speaks of a retained cache, as for a 500, but a 403 does more: the platform
  // channels of the stored plan are marked unavailable and lose their keys, so they can no longer
  // be served.
  EXPECT_EQ(refresh().error().message(), "platform catalog returned status 403; cache retained");
  auto plan = stored()[0];
  EXPECT_EQ(plan.candidates[0].remoteStatus, "unavailable");
  EXPECT_FALSE(plan.candidates[0].hasKey);
  EXPECT_EQ(routing_->agent_proxy_status("aider"), R"({"address":"","running":false})");
}

TEST_F(CatalogRefresh, MissingKeysOfActiveCategoriesAreAskedFor) {
  sign_in();
  put_catalog();
  auto prepared = prepare(follow_plan());
  ASSERT_TRUE(by_token("routing_commit", (*prepared)["token"]));
  // The plan's category is "gpt" as stored; the catalog publishes "gpt" too.
  platform_->on("POST", "/v1/api-subscription/groups/g1/key", testing::Reply::json(200, "{}"));
  // The catalog names the group with an empty key. The refresh sees that an active plan uses its
  // category, asks once for the group's key and then fetches the catalog again, which makes one
  // key request and two catalog requests. The second answer still has no key, and the refresh ends
  // there without another round.
  serve_catalog(testing::Reply::json(200, published("")));
  auto snap = refresh();
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(platform_->requests_to("/v1/api-subscription/groups/g1/key").size(), 1u);
  EXPECT_EQ(platform_->requests_to("/v1/api-subscription/catalog").size(), 2u);
}

TEST_F(CatalogRefresh, ModelTypesAreStoredAndReachTheCatalog) {
  EXPECT_EQ(routing_->routing_action("routing_refresh_types", R"({"apiUrl":"ftp://x"})")
                .error()
                .message(),
            "invalid API URL");
  sign_in();
  platform_->on("GET", "/v1/model-types",
                testing::Reply::json(200, R"({"items":[{"key":"gpt","displayName":"G",)"
                                          R"("enabled":true,"models":[]}]})"));
  // Here too the address has a trailing slash, while the document is looked up under the address
  // without one.
  const std::string body = R"({"apiUrl":")" + platform_->base_url() + R"(/"})";
  auto got = routing_->routing_action("routing_refresh_types", body);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_NE(got->find("\"items\""), std::string::npos);
  auto doc = store().GetValue(model_types_key(platform_->base_url()));
  ASSERT_TRUE(doc && *doc);
  EXPECT_EQ((**doc)["items"][0]["key"], "gpt");
  {
    // Without a catalog record the categories come from that document,
    // under the keys plans are made with.
    std::lock_guard lock(server_->mu());
    Catalog c = routing_->routeCatalogLocked(platform_->base_url());
    ASSERT_EQ(c.modelTypes.size(), 1u);
    EXPECT_EQ(c.modelTypes[0].key, "openai");
    EXPECT_EQ(c.modelTypes[0].displayName, "OpenAI");
  }
  // A failed status is reported with its number, and an "items" that is null is refused as invalid
  // metadata and not taken for an empty list of categories.
  platform_->on("GET", "/v1/model-types", testing::Reply::json(503, "{}"));
  EXPECT_EQ(routing_->routing_action("routing_refresh_types", body).error().message(),
            "分类刷新失败：503");
  platform_->on("GET", "/v1/model-types", testing::Reply::json(200, R"({"items":null})"));
  EXPECT_EQ(routing_->routing_action("routing_refresh_types", body).error().message(),
            "invalid category metadata");
}

// The platform publishes the legacy key "gpt"; plans carry "openai". A
// category refresh must apply the categories under the canonical keys, or
// every pass of the catalog loop would empty the routed plan until the
// catalog refresh that follows it.
TEST_F(CatalogRefresh, ModelTypeRefreshKeepsRoutedPlansOfLegacyKeys) {
  sign_in();
  start_router();
  serve_catalog(testing::Reply::json(200, published("sk-channel-secret")));
  ASSERT_TRUE(refresh());
  const std::string api = platform_->base_url();
  // Calls act() directly because prepare() and by_token() fill in kApiUrl, and this catalog was
  // fetched from the fake platform's address.
  auto prepared =
      act("routing_prepare", Value{{"apiUrl", api}, {"plan", routingplan::to_json(follow_plan())}});
  ASSERT_TRUE(prepared) << prepared.error().message();
  ASSERT_TRUE(act("routing_commit", Value{{"apiUrl", api}, {"token", (*prepared)["token"]}}));
  ASSERT_TRUE(act("routing_finish", Value{{"token", (*prepared)["token"]}}));
  ASSERT_EQ(stored()[0].candidates.size(), 1u);
  ASSERT_FALSE(stored()[0].configUpdateRequired);

  platform_->on("GET", "/v1/model-types",
                testing::Reply::json(200, R"({"items":[{"key":"gpt","displayName":"GPT",)"
                                          R"("enabled":true,"models":[{"id":"m1",)"
                                          R"("displayName":"m1","enabled":true}]}]})"));
  auto got = routing_->routing_action("routing_refresh_types", R"({"apiUrl":")" + api + R"("})");
  ASSERT_TRUE(got) << got.error().message();
  const Plan after = stored()[0];
  // If the categories were applied under the published key "gpt", the plan for "openai" would find
  // no category and lose its only channel. One candidate, no update flag and a served chat
  // together show that this did not happen.
  EXPECT_EQ(after.candidates.size(), 1u);
  EXPECT_EQ(after.categoryName, "OpenAI");
  EXPECT_FALSE(after.configUpdateRequired);
  auto served = chat("aider");
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_EQ(served->status, 200) << served->body;
  // Published keys are kept as they were published.
  auto doc = store().GetValue(model_types_key(api));
  ASSERT_TRUE(doc && *doc);
  EXPECT_EQ((**doc)["items"][0]["key"], "gpt");
}

TEST(RouteProtocol, ShapesAndErrors) {
  struct Case {
    const char* protocol;
    const char* body;
    bool ok;
  };
  // What counts is the shape of the answer. A chat answer needs at least one choice, and an error
  // member spoils it even when that is empty. A responses answer may be incomplete but must have
  // an output list, which may be empty, as may the content list of a message.
  const Case cases[] = {
      {"openai-chat", R"({"object":"chat.completion","choices":[{}]})", true},
      {"openai-chat", R"({"object":"chat.completion","choices":[{}],"error":{}})", false},
      {"openai-chat", R"({"object":"chat.completion","choices":[]})", false},
      {"openai-responses", R"({"object":"response","status":"incomplete","output":[]})", true},
      {"openai-responses", R"({"object":"response","status":"completed"})", false},
      {"anthropic-messages", R"({"type":"message","role":"assistant","content":[]})", true},
      {"gemini-generate-content", R"({"candidates":[{}]})", true},
      {"gemini-generate-content", R"({})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.protocol) + " " + c.body);
    EXPECT_EQ(validRouteProtocolResponse(c.protocol, c.body), c.ok);
  }
  EXPECT_EQ(routeProtocolHTTPError("anthropic-messages", 401).message(),
            "Anthropic Messages 协议验证失败（HTTP 401）：密钥无效或认证方式不匹配");
  // A protocol name that is not known is reported under the chat completions label. A redirect
  // gets its own advice, to enter the final address of the API.
  EXPECT_EQ(
      routeProtocolHTTPError("x", 302).message(),
      "OpenAI Chat Completions 协议验证失败（HTTP 302）：接口发生重定向，请填写最终 API 地址");
}

// An answer cut short (its Content-Length says 1000, 16 bytes come, then
// the connection ends) was answered: it is a read failure, not a failure
// to connect.
TEST_F(RoutingFlow, OwnApiAnswersCutShortAreReadFailures) {
  sign_in();
  auto own = testing::HttpServer::start();
  ASSERT_TRUE(own) << own.error().message();
  auto cut_short = [] {
    // The reply breaks off in the middle of a JSON string, so the part that did arrive cannot pass
    // as a complete answer either.
    testing::Reply r = testing::Reply::json(200, R"({"data":[{"id":")");
    r.headers.emplace_back("Content-Length", "1000");
    r.cut = true;
    return r;
  };
  const std::string base = "http://127.0.0.1:" + std::to_string((*own)->port());
  Value request{{"plan", {{"agentId", "aider"}}},
                {"candidate", {{"baseUrl", base}, {"apiKey", "sk-own"}}}};

  (*own)->route("GET", "/v1/models", cut_short());
  // The status 200 in the message shows that the server was heard. The second half replaces the
  // model list by a whole one, so that verification gets as far as the chat request and is cut
  // short there.
  EXPECT_EQ(act("routing_verify", request).error().message(), "API 异常：模型目录返回 200");

  (*own)->route("GET", "/v1/models", testing::Reply::json(200, R"({"data":[{"id":"a"}]})"));
  (*own)->route("POST", "/v1/chat/completions", cut_short());
  EXPECT_EQ(act("routing_verify", request).error().message(),
            "OpenAI Chat Completions 协议验证失败：响应不完整或过大");
}

TEST_F(RoutingFlow, OwnApiIsDiscoveredVerifiedAndUsableInADirectPlan) {
  sign_in();
  auto own = testing::HttpServer::start();
  ASSERT_TRUE(own) << own.error().message();
  (*own)->route("GET", "/v1/models", [](const testing::RecordedRequest& r) {
    // The list comes in two pages. The first, asked for without a query, holds "a" and says that
    // there is more after it; the second holds "b" and "a" again. The merged list must be a, b:
    // the order of first sight, with the repeated entry dropped.
    if (r.query.empty()) {
      return testing::Reply::json(200, R"({"data":[{"id":"a"}],"has_more":true,"last_id":"a"})");
    }
    return testing::Reply::json(200, R"({"data":[{"id":"b"},{"id":"a"}]})");
  });
  // Counts the trial chats. The first, for "a", gets a 404 and the second, for "b", succeeds, so
  // one refused model does not fail the verification and "b" is reported as the verified one.
  int calls = 0;
  (*own)->route("POST", "/v1/chat/completions", [&](const testing::RecordedRequest&) {
    // The first model is not accepted; the second is.
    return ++calls == 1
               ? testing::Reply::json(404, "{}")
               : testing::Reply::json(200, R"({"object":"chat.completion","choices":[{}]})");
  });
  const std::string base = "http://127.0.0.1:" + std::to_string((*own)->port()) + "/";
  Value request{{"plan", {{"agentId", "aider"}}},
                {"candidate", {{"name", ""}, {"baseUrl", base}, {"apiKey", " sk-own-secret "}}}};
  auto verified = act("routing_verify", request);
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ((*verified)["models"], Value::array({"a", "b"}));
  EXPECT_EQ((*verified)["verifiedModel"], "b");
  EXPECT_EQ((*verified)["name"], "我的 API");
  EXPECT_FALSE(verified->contains("apiKey"));
  for (const auto& r : (*own)->requests()) {
    EXPECT_EQ(r.header("Authorization").value_or(""), "Bearer sk-own-secret");
  }

  Plan direct = follow_plan();
  direct.connectionMode = "direct";
  direct.modelType = "direct";
  direct.selectionMode = "manual";
  direct.directModelType = "gpt";
  // The main model is the one that passed the trial chat, not the first in the list.
  direct.mainModel = "b";
  Candidate c;
  c.id = (*verified)["id"];
  c.source = "custom";
  direct.candidates = {c};
  auto prepared = prepare(direct);
  ASSERT_TRUE(prepared) << prepared.error().message();
  // A direct plan hands the Agent its own key through the parameters.
  EXPECT_EQ((*prepared)["parameters"]["apiKey"], "sk-own-secret");
  EXPECT_FALSE((*prepared)["plan"]["candidates"][0].contains("apiKey"));

  // A key of nothing but spaces is empty once trimmed, so the user is asked to enter one.
  EXPECT_EQ(act("routing_verify", Value{{"plan", {{"agentId", "aider"}}},
                                        {"candidate", {{"baseUrl", base}, {"apiKey", " "}}}})
                .error()
                .message(),
            "请输入 API 密钥");
}

}  // namespace
}  // namespace tavrin::taskrouting
