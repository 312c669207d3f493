/*
 * Holds the routing plan operations to exact results: whole error messages, whole JSON texts and
 * single fields of derived providers. The tables start from a plan or candidate that passes,
 * change one thing and compare the message, with nullptr standing for "accepted". The fixtures
 * build a new object on each call, so an edit in one case can't reach the next. Because messages
 * and JSON are compared as text, rewording an error or moving a member in go_fields fails here.
 */
#include "internal/routingplan/plan.h"

#include <gtest/gtest.h>

namespace tavrin::routingplan {
namespace {

// The id ties the fields together: "g1" gives the candidate id "platform:p1:g1" and the group id
// "g1". Passing an empty key gives a candidate without a credential.
Candidate platform(std::string id, std::string key = "sk",
                   std::vector<std::string> models = {"claude-sonnet-4"}) {
  Candidate c;
  c.id = "platform:p1:" + id;
  c.source = "platform";
  c.platformId = "p1";
  c.groupId = id;
  c.name = "group " + id;
  c.baseUrl = "https://api.example.com/v1";
  c.protocol = "anthropic-messages";
  c.models = std::move(models);
  c.remoteStatus = "ready";
  c.apiKey = std::move(key);
  // Reads c.apiKey, not key, because key was moved from on the line above.
  c.hasKey = !c.apiKey.empty();
  return c;
}

// Leaves connectionMode empty on purpose for the tests: an empty mode validates as routed, and
// ConfigParameters writes it out as "routed".
Plan routed() {
  Plan p;
  p.agentId = "claude-code";
  p.modelType = "claude";
  p.selectionMode = "follow";
  p.candidates = {platform("g1")};
  return p;
}

// In direct mode modelType holds the literal "direct" and the real category stands in
// directModelType. mainModel and verifiedModel are both in the candidate's model list, as Validate
// wants, and m2 is left over for the tier tests.
Plan direct() {
  Plan p;
  p.connectionMode = "direct";
  p.agentId = "claude-code";
  p.modelType = "direct";
  p.directModelType = "claude";
  p.mainModel = "m1";
  p.selectionMode = "manual";
  Candidate c;
  c.id = "custom:1";
  c.source = "custom";
  c.baseUrl = "https://own.example";
  c.protocol = "anthropic-messages";
  c.models = {"m1", "m2"};
  c.verifiedModel = "m1";
  c.remoteStatus = "ready";
  c.apiKey = "own-key";
  p.candidates = {c};
  return p;
}

// The lambdas capture nothing, so they convert to the plain function pointer in Case.
TEST(PlanValidate, Cases) {
  struct Case {
    const char* name;
    Plan (*make)();
    const char* error;
  };
  const Case cases[] = {
      {"routed", [] { return routed(); }, nullptr},
      {"direct", [] { return direct(); }, nullptr},
      {"capital mode",
       [] {
         // The mode is compared with its case: "routed" passes and "ROUTED" is unknown.
         auto p = routed();
         p.connectionMode = "ROUTED";
         return p;
       },
       "未知 API 配置方式"},
      {"routed with direct type",
       [] {
         // The model type "direct" belongs to direct mode, so a plan in the default routed mode
         // can't carry it.
         auto p = routed();
         p.modelType = "direct";
         return p;
       },
       "手动配置模式无效"},
      {"routed with a custom candidate",
       [] {
         // The id still starts with "platform:", so it is the source field that decides.
         auto p = routed();
         p.candidates[0].source = "custom";
         return p;
       },
       "智能路由仅支持平台渠道，请使用手动配置连接自有 API"},
      {"direct with two candidates",
       [] {
         // The copy repeats the id as well, yet the expected text is the one about a single own
         // API: that rule has to be checked before the one on duplicate ids.
         auto p = direct();
         p.candidates.push_back(p.candidates[0]);
         return p;
       },
       "手动配置只能使用一个自有 API，不能混用平台渠道"},
      {"direct codex speaking chat",
       [] {
         // agent_protocol("codex") is openai-responses, so a chat API doesn't fit.
         auto p = direct();
         p.agentId = "codex";
         p.candidates[0].protocol = "openai-chat";
         return p;
       },
       "API 协议与 Agent 不匹配"},
      {"direct unknown agent speaking chat",
       [] {
         // An id without a rule of its own falls back to openai-chat, which is why the protocol
         // refused for codex passes here.
         auto p = direct();
         p.agentId = "aider";
         p.candidates[0].protocol = "openai-chat";
         return p;
       },
       nullptr},
      {"unverified",
       [] {
         // A non-empty verifiedModel is what marks an own API as verified.
         auto p = direct();
         p.candidates[0].verifiedModel = "";
         return p;
       },
       "请先验证自有 API 协议"},
      {"no main model",
       [] {
         auto p = direct();
         p.mainModel = "";
         return p;
       },
       "请选择模型类型和默认模型"},
      {"main model elsewhere",
       [] {
         auto p = direct();
         p.mainModel = "m9";
         return p;
       },
       "默认模型不在自有 API 的模型目录中"},
      {"tier Opus",
       [] {
         // Tier keys are matched with their case: "Opus" is refused although m1 is a model of the
         // API. The next case has the right key and a model the API lacks, and gets the same text.
         auto p = direct();
         p.claudeTiers = {{"Opus", "m1"}};
         return p;
       },
       "Claude 档位必须使用自有 API 的真实模型名称"},
      {"tier elsewhere",
       [] {
         auto p = direct();
         p.claudeTiers = {{"opus", "m9"}};
         return p;
       },
       "Claude 档位必须使用自有 API 的真实模型名称"},
      {"agent id 100",
       [] {
         // The limit is inclusive: 100 characters pass, 101 fail with the text also used for an
         // empty id.
         auto p = routed();
         p.agentId = std::string(100, 'a');
         return p;
       },
       nullptr},
      {"agent id 101",
       [] {
         auto p = routed();
         p.agentId = std::string(101, 'a');
         return p;
       },
       "Agent 与模型分类不能为空"},
      {"agent id slash",
       [] {
         // The id becomes the last segment of the shared router's path, as in agents/claude-code,
         // where a slash would add another segment.
         auto p = routed();
         p.agentId = "a/b";
         return p;
       },
       "Agent 与模型分类不能为空"},
      {"agent id backslash",
       [] {
         auto p = routed();
         p.agentId = "a\\b";
         return p;
       },
       "Agent 与模型分类不能为空"},
      {"selection",
       [] {
         auto p = routed();
         p.selectionMode = "auto";
         return p;
       },
       "渠道选择方式必须是自动跟随或自定义"},
      {"300 candidates",
       [] {
         auto p = routed();
         p.candidates.clear();
         // Distinct ids keep the duplicate check out of the way, so the count alone decides: 300
         // pass and 301 fail.
         for (int i = 0; i < 300; ++i) p.candidates.push_back(platform(std::to_string(i)));
         return p;
       },
       nullptr},
      {"301 candidates",
       [] {
         auto p = routed();
         p.candidates.clear();
         for (int i = 0; i < 301; ++i) p.candidates.push_back(platform(std::to_string(i)));
         return p;
       },
       "候选数量超过限制"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Validate(c.make());
    if (c.error == nullptr) {
      // GoogleTest evaluates the streamed text only when the expectation fails, so error() isn't
      // read from a success.
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      // ASSERT leaves the test at once, which keeps the next line from reading error() of a
      // success; later cases then don't run.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(ValidateCandidates, Cases) {
  struct Case {
    const char* name;
    void (*edit)(Candidate&);
    const char* error;
  };
  // Boundary pairs pin the inclusive limits: 250 characters for an id and 200 for a model name.
  // The scheme is matched without regard to case, so "HTTPS" passes.
  const Case cases[] = {
      {"id 250", [](Candidate& c) { c.id = std::string(250, 'x'); }, nullptr},
      {"id 251", [](Candidate& c) { c.id = std::string(251, 'x'); }, "候选标识为空或重复"},
      {"source", [](Candidate& c) { c.source = "other"; }, "未知候选来源"},
      {"no group", [](Candidate& c) { c.groupId = ""; }, "平台渠道标识缺失"},
      {"user info", [](Candidate& c) { c.baseUrl = "https://u:p@x.example"; },
       "API 地址必须是 HTTP(S) 地址且不能含凭据或查询参数"},
      {"query", [](Candidate& c) { c.baseUrl = "https://x.example/v1?a=1"; },
       "API 地址必须是 HTTP(S) 地址且不能含凭据或查询参数"},
      {"no scheme", [](Candidate& c) { c.baseUrl = "x.example/v1"; },
       "API 地址必须是 HTTP(S) 地址且不能含凭据或查询参数"},
      {"capital scheme", [](Candidate& c) { c.baseUrl = "HTTPS://x.example/v1"; }, nullptr},
      {"protocol", [](Candidate& c) { c.protocol = "openai"; }, "不支持的 API 协议"},
      {"model 200", [](Candidate& c) { c.models = {std::string(200, 'm')}; }, nullptr},
      {"model 201", [](Candidate& c) { c.models = {std::string(201, 'm')}; }, "模型名称无效"},
      {"blank model", [](Candidate& c) { c.models = {"   "}; }, "模型名称无效"},
      {"line feed", [](Candidate& c) { c.models = {"a\nb"}; }, "模型名称无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Candidate cand = platform("g1");
    c.edit(cand);
    auto got = ValidateCandidates({cand});
    if (c.error == nullptr) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // Duplicates need two entries, so they can't be a row of the table, whose edit sees one
  // candidate. Both ids here are "platform:p1:g1".
  EXPECT_EQ(ValidateCandidates({platform("g1"), platform("g1")}).error().message(),
            "候选标识为空或重复");
  // An empty list is valid: having no candidates is not an error at this level.
  EXPECT_TRUE(ValidateCandidates({}));
}

// Of three candidates one survives: g0 has no key and g2 speaks another protocol than the Agent,
// so g1 alone becomes a provider.
TEST(Providers, FromPlan) {
  Plan p = routed();
  p.candidates = {platform("g0", ""), platform("g1"), platform("g2")};
  p.candidates[2].protocol = "openai-chat";  // not what claude-code speaks
  modelcatalog::Mapping on;
  on.id = "on";
  on.source = "sonnet";
  on.target = "claude-sonnet-4";
  on.enabled = true;
  // Visibility doesn't keep a mapping from the router: this hidden one is still expected in the
  // provider, while the disabled copy is not.
  on.visibility = "hidden";
  modelcatalog::Mapping off = on;
  off.id = "off";
  off.enabled = false;
  p.mappings = {on, off};
  auto got = Providers(p);
  ASSERT_EQ(got.size(), 1u);
  // The provider id is agent id, model type and candidate id joined by colons, so one channel used
  // by two Agents gets two ids.
  EXPECT_EQ(got[0].id, "claude-code:claude:platform:p1:g1");
  EXPECT_EQ(got[0].priority, 1);  // the position in the plan, keyless first one counted
  EXPECT_EQ(got[0].authMode, "request");
  EXPECT_EQ(got[0].model, "claude-sonnet-4");
  ASSERT_EQ(got[0].mappings.size(), 1u);
  EXPECT_EQ(got[0].mappings[0].id, "on");
  // A direct plan gives the router nothing, although its candidate has a key and the matching
  // protocol.
  EXPECT_TRUE(Providers(direct()).empty());

  auto params = ConfigParameters(p);
  EXPECT_EQ(params["mappings"].size(), 2u);  // disabled ones reach the script
}

// A following plan takes its list from the offers, while a manual plan keeps its own entries and
// order and refreshes them from the offers.
TEST(Reconcile, FollowAndManual) {
  modelcatalog::Type cat;
  cat.key = "claude";
  cat.displayName = "Claude";
  cat.enabled = true;
  modelcatalog::Model m;
  m.id = "claude-sonnet-4";
  m.enabled = true;
  cat.models = {m};
  // "retired" isn't in the catalog category and must be filtered out. The empty protocol must be
  // filled with the one claude-code speaks.
  Candidate fresh = platform("g1", "new-key", {"claude-sonnet-4", "retired"});
  fresh.protocol = "";
  // Its sole model is unknown to the catalog, so nothing remains after filtering and the candidate
  // is left out.
  Candidate useless = platform("g9", "k", {"retired"});

  Plan follow = routed();
  auto got = Reconcile(follow, cat, {fresh, useless});
  ASSERT_EQ(got.candidates.size(), 1u);
  EXPECT_EQ(got.candidates[0].models, (std::vector<std::string>{"claude-sonnet-4"}));
  EXPECT_EQ(got.candidates[0].protocol, "anthropic-messages");
  EXPECT_EQ(got.categoryName, "Claude");

  // The form plan.h describes for a category the catalog lacks: just the key. The plan ends up
  // without candidates even though one is offered.
  modelcatalog::Type disabled;
  disabled.key = "claude";
  EXPECT_TRUE(Reconcile(follow, disabled, {fresh}).candidates.empty());

  Plan manual = routed();
  manual.selectionMode = "manual";
  // "gone" has no counterpart among the offers and g1 has one. The first must stay in place,
  // marked unavailable and stripped of its key; the second must take over the new key.
  manual.candidates = {platform("gone", "old-key"), platform("g1", "old-key")};
  got = Reconcile(manual, cat, {fresh, platform("g-new")});
  ASSERT_EQ(got.candidates.size(), 2u);  // nothing new is added
  EXPECT_EQ(got.candidates[0].remoteStatus, "unavailable");
  EXPECT_EQ(got.candidates[0].apiKey, "");
  EXPECT_FALSE(got.candidates[0].hasKey);
  EXPECT_EQ(got.candidates[1].apiKey, "new-key");

  Plan d = direct();
  // Plan declares no comparison, so the two JSON texts stand in for it: a direct plan must come
  // back unchanged whatever the catalog offers.
  EXPECT_EQ(base::json::marshal(to_json(Reconcile(d, cat, {fresh}))),
            base::json::marshal(to_json(d)));
}

TEST(ConfigParameters, RoutedAndDirect) {
  Plan p = routed();
  // With its one candidate unavailable the plan lists no models, yet address and placeholder key
  // are still written.
  p.candidates[0].remoteStatus = "unavailable";
  EXPECT_EQ(
      base::json::marshal(ConfigParameters(p)),
      R"({"agentId":"claude-code","apiKey":"hqvoth-pramu","baseUrl":"http://127.0.0.1:60011/agents/claude-code","connectionMode":"routed","mappings":[],"modelType":"claude","models":[]})");
  // Here the script gets the user's own address and key. modelType is taken from directModelType,
  // so it reads "claude" and not "direct", and a plan without tiers writes null for them.
  Plan d = direct();
  EXPECT_EQ(
      base::json::marshal(ConfigParameters(d)),
      R"({"agentId":"claude-code","apiKey":"own-key","baseUrl":"https://own.example","claudeTiers":null,"connectionMode":"direct","mainModel":"m1","mappings":[],"modelType":"claude","models":["m1","m2"]})");
}

TEST(PlanJson, RoundTrip) {
  Plan p = direct();
  p.claudeTiers = {{"opus", "m2"}};
  auto v = to_json(p);
  auto back = plan_from_json(v);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(base::json::marshal(to_json(*back)), base::json::marshal(v));
  // Pins the member order of go_fields, which isn't alphabetical: the optional members at the
  // front come before agentId.
  EXPECT_TRUE(base::json::marshal(v).starts_with(
      R"({"connectionMode":"direct","directModelType":"claude","mainModel":"m1","claudeTiers":{"opus":"m2"},"agentId":"claude-code",)"))
      << base::json::marshal(v);
}

// The stored forms member by member, and Go's texts inside candidates.
TEST(PlanJson, FormsAndNestedErrors) {
  auto text = [](const base::json::Value& v) { return base::json::marshal(v); };
  // Members declared with field are written even when empty, lists as [] and not null; those
  // declared with omitempty disappear.
  EXPECT_EQ(text(to_json(Plan{})),
            R"({"agentId":"","modelType":"","selectionMode":"","candidates":[],"mappings":[],)"
            R"("categoryName":"","revision":"","configUpdateRequired":false,)"
            R"("restartRequired":false})");
  EXPECT_EQ(text(to_json(Candidate{})),
            R"({"sortOrder":0,"id":"","source":"","name":"","baseUrl":"","protocol":"",)"
            R"("models":[],"remoteStatus":"","hasKey":false})");
  // Fills every member with a non-empty value, so that a member lost, renamed or moved in
  // go_fields changes the text compared below.
  const std::string candidate =
      R"({"authMode":"bearer","verifiedModel":"m","sortOrder":4,"unavailableModels":["u"],)"
      R"("id":"platform:p:g","source":"platform","platformId":"p","groupId":"g","name":"n",)"
      R"("baseUrl":"https://b","protocol":"openai-chat","models":["m"],"multiplier":"1.5",)"
      R"("remoteStatus":"ready","hasKey":true,"secretRef":"s","apiKey":"k"})";
  // The tiers stand in key order, haiku before opus, because std::map writes them that way;
  // another order here would fail the comparison.
  const std::string full =
      R"({"connectionMode":"routed","directModelType":"d","mainModel":"m","claudeTiers":)"
      R"({"haiku":"h","opus":"o"},"agentId":"a","modelType":"t","selectionMode":"manual",)"
      R"("candidates":[)" +
      candidate +
      R"(],"mappings":[{"id":"x","source":"s","target":"m","visibility":"visible",)"
      R"("priority":0,"enabled":true}],"categoryName":"c","appliedAt":"2025-01-01T00:00:00Z",)"
      R"("revision":"r","script":"echo","interpreter":"sh","configModelsHash":"h",)"
      R"("configUpdateRequired":true,"restartRequired":true})";
  auto back = plan_from_json(base::json::Value::parse(full));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(text(to_json(*back)), full);

  struct Case {
    const char* name;
    const char* doc;
    const char* want;
  };
  // Inside a list the error names the innermost struct but keeps the path from the outer member,
  // without an index: a bad hasKey is reported as Candidate.candidates.hasKey.
  const Case cases[] = {
      {"not an object", "true",
       "json: cannot unmarshal bool into Go value of type routingplan.Plan"},
      {"tiers not a map", R"({"claudeTiers":[]})",
       "json: cannot unmarshal array into Go struct field Plan.claudeTiers of type "
       "map[string]string"},
      {"a tier not a text", R"({"claudeTiers":{"opus":1}})",
       "json: cannot unmarshal number into Go struct field Plan.claudeTiers of type string"},
      {"a candidate not an object", R"({"candidates":["c"]})",
       "json: cannot unmarshal string into Go struct field Plan.candidates of type Candidate"},
      {"inside a candidate", R"({"candidates":[{"hasKey":"yes"}]})",
       "json: cannot unmarshal string into Go struct field Candidate.candidates.hasKey of type "
       "bool"},
      {"inside a mapping", R"({"mappings":[{"priority":"1"}]})",
       "json: cannot unmarshal string into Go struct field Mapping.mappings.priority of type "
       "int64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = plan_from_json(base::json::Value::parse(c.doc));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// Ids are matched exactly, so "Codex" gets the openai-chat fallback. The key's form depends on the
// Agent and not on its protocol: deepseek-harness and claude-code both speak anthropic-messages,
// but take x-api-key and bearer.
TEST(AgentRules, ProtocolAndAuth) {
  EXPECT_EQ(agent_protocol("codex"), "openai-responses");
  EXPECT_EQ(agent_protocol("chatgpt"), "openai-responses");
  EXPECT_EQ(agent_protocol("gemini"), "gemini-generate-content");
  EXPECT_EQ(agent_protocol("deepseek-harness"), "anthropic-messages");
  EXPECT_EQ(agent_protocol("Codex"), "openai-chat");
  EXPECT_EQ(agent_protocol(""), "openai-chat");
  EXPECT_EQ(agent_auth_mode("gemini"), "x-goog-api-key");
  EXPECT_EQ(agent_auth_mode("deepseek-harness"), "x-api-key");
  EXPECT_EQ(agent_auth_mode("claude-code"), "bearer");
}

}  // namespace
}  // namespace tavrin::routingplan
