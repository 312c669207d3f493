/*
 * Checks the pure routing functions one by one, without a network or a running router. Each test
 * builds its inputs in memory and compares the exact string, list or flag that comes back. The
 * upstream tests follow the order of a real attempt: a provider is turned into a target, the
 * headers are built against that target, and the URL is rendered last. The matching tests cover
 * provider selection and model mapping, which the router does before any attempt.
 */
#include "internal/apiproxy/routing.h"

#include <gtest/gtest.h>

namespace tavrin::apiproxy {
namespace {

// The split works on the path as given: "%20x%20" stays as it is, while literal spaces around the
// id are trimmed. The caller therefore has to decode first, as read_request does.
TEST(AgentPath, Split) {
  struct Case {
    const char* path;
    bool agent;
    // An empty id together with agent set is what the router answers with 400, so "/agents/" must
    // not pass as an ordinary path. "/agents" without the slash does.
    const char* id;
    const char* rest;
  };
  const Case cases[] = {
      {"/agents/codex/v1/responses", true, "codex", "/v1/responses"},
      {"/agents/codex", true, "codex", "/"},
      {"/agents/", true, "", "/"},
      {"/agents/%20x%20/v1", true, "%20x%20", "/v1"},
      {"/agents/ x /v1", true, "x", "/v1"},
      {"/agents", false, "", "/agents"},
      {"/v1/chat/completions", false, "", "/v1/chat/completions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = split_agent_path(c.path);
    EXPECT_EQ(got.is_agent, c.agent);
    EXPECT_EQ(got.agent_id, c.id);
    EXPECT_EQ(got.path, c.rest);
  }
}

TEST(RequestProtocol, Paths) {
  EXPECT_EQ(requestProtocol("/v1/messages"), kAnthropicMessages);
  EXPECT_EQ(requestProtocol("/v1/responses"), kOpenAIResponses);
  EXPECT_EQ(requestProtocol("/v1beta/models/g:streamGenerateContent"), kGeminiGenerateContent);
  EXPECT_EQ(requestProtocol("/v1/chat/completions"), kOpenAIChat);
  // An empty protocol makes ServeHTTP skip its protocol filter, so every matching candidate stays.
  EXPECT_EQ(requestProtocol("/v1/embeddings"), "");
}

TEST(ModelPath, ReadAndReplace) {
  EXPECT_EQ(requestModelFromPath("/v1beta/models/gemini-pro:streamGenerateContent"), "gemini-pro");
  // The extra slash before the model is skipped, reading stops at the colon, and "g%20x" is
  // decoded to "g x".
  EXPECT_EQ(requestModelFromPath("/v1beta/models//g%20x:gen"), "g x");
  EXPECT_EQ(requestModelFromPath("/v1/chat"), std::nullopt);
  // Only the model changes; the action after the colon must survive, since the protocol is
  // recognised by it.
  EXPECT_EQ(replaceRequestModelPath("/v1beta/models/a:streamGenerateContent", "b-2"),
            "/v1beta/models/b-2:streamGenerateContent");
  EXPECT_EQ(replaceRequestModelPath("/v1/x", "b"), "/v1/x");
}

// The base address ends in "/v1" so that joining it with a "/v1/..." path shows whether the
// version is doubled.
Provider route_provider(std::string protocol, std::string auth_mode = "") {
  Provider p;
  p.id = "p";
  p.baseUrl = "https://up.example/v1";
  p.apiKey = "sk-1";
  p.protocol = std::move(protocol);
  p.authMode = std::move(auth_mode);
  return p;
}

TEST(Upstream, UrlJoinsV1OnceAndMergesQueries) {
  auto p = route_provider("openai-chat");
  auto t = upstream_target(p, "/v1/chat/completions", "");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->url(), "https://up.example/v1/chat/completions");

  // The name x is set in three places: b by the base, agent2 as the Agent's last value, and
  // provider by the provider, which wins. The parameter with a blank name is left out.
  p.baseUrl = "https://g.example/v1beta/?base=1&x=b";
  p.query = {{"x", "provider"}, {" ", "blank name"}};
  t = upstream_target(p, "/v1beta/models/m:streamGenerateContent", "alt=sse&x=agent&x=agent2");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->url(),
            "https://g.example/v1beta/models/m:streamGenerateContent?alt=sse&base=1&x=provider");

  p.query.clear();
  t = upstream_target(p, "/a b",
                      "bad=%zz&alt=sse");  // an Agent query that does not parse is dropped
  ASSERT_TRUE(t);
  // One bad escape drops the whole Agent query, so the valid alt=sse is missing too. With the
  // provider's own parameters cleared, x falls back to the base's b.
  EXPECT_EQ(t->url(), "https://g.example/v1beta/a%20b?base=1&x=b");
}

TEST(Upstream, Credentials) {
  struct Case {
    const char* name;
    const char* protocol;
    const char* mode;
    const char* auth_name;
    const char* path;
    const char* header;  // name=value expected, or "" for none
    const char* query;   // expected query
  };
  // An empty mode follows the provider's protocol, while "request", in any case, follows the path
  // instead. A bearer key gets the "Bearer " prefix on Authorization but goes bare into a custom
  // header such as X-Token.
  const Case cases[] = {
      {"openai default", "openai-chat", "", "", "/v1/chat/completions", "Authorization=Bearer sk-1",
       ""},
      {"anthropic default", "anthropic-messages", "", "", "/v1/messages", "X-Api-Key=sk-1", ""},
      {"gemini default", "gemini-generate-content", "", "", "/v1beta/models/m:generateContent", "",
       "key=sk-1"},
      {"request mode, anthropic path", "openai-chat", "request", "", "/v1/messages",
       "X-Api-Key=sk-1", ""},
      {"request mode, gemini path", "openai-chat", "Request", "",
       "/v1beta/models/m:generateContent", "", "key=sk-1"},
      {"request mode, other", "anthropic-messages", "request", "", "/v1/responses",
       "Authorization=Bearer sk-1", ""},
      {"none", "openai-chat", "none", "", "/v1/x", "", ""},
      {"query named", "openai-chat", "query-param", "api_key", "/v1/x", "", "api_key=sk-1"},
      {"api key header named", "openai-chat", "api-key", "api-key", "/v1/x", "Api-Key=sk-1", ""},
      {"bearer custom header", "openai-chat", "bearer", "X-Token", "/v1/x", "X-Token=sk-1", ""},
      {"bearer authorization", "openai-chat", "bearer", "authorization", "/v1/x",
       "Authorization=Bearer sk-1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = route_provider(c.protocol, c.mode);
    p.authName = c.auth_name;
    p.baseUrl = "https://up.example";
    auto t = upstream_target(p, c.path, "");
    ASSERT_TRUE(t);
    // Agent credentials and connection headers that must not go upstream, plus anthropic-beta as
    // an ordinary header that must.
    HeaderList agent = {{"authorization", "Bearer agent-secret"},
                        {"x-api-key", "agent"},
                        {"x-goog-api-key", "g"},
                        {"x-tavrin-proxy-token", "t"},
                        {"Host", "127.0.0.1:60011"},
                        {"Connection", "keep-alive"},
                        {"Content-Length", "5"},
                        {"accept-encoding", "gzip"},
                        {"anthropic-beta", "tools"}};
    // This has to run before url() is called, because a query credential is written into the
    // target's query here.
    auto headers = upstream_headers(p, agent, *t, c.path);
    std::string got;
    for (const auto& [k, v] : headers) {
      ASSERT_NE(v, "Bearer agent-secret");
      ASSERT_NE(v, "agent");
      // These two are not credentials; the version header is added for Anthropic and has its own
      // test.
      if (k == "Anthropic-Beta" || k == "Anthropic-Version") continue;
      // Everything left is joined without a separator, so one leaked header such as Host breaks
      // the comparison with the single expected credential.
      got += k + "=" + v;
    }
    EXPECT_EQ(got, c.header);
    std::string url = t->url();
    auto q = url.find('?');
    EXPECT_EQ(q == std::string::npos ? "" : url.substr(q + 1), c.query);
    // Finding the canonical name shows that the Agent's lowercase header was both passed on and
    // renamed.
    bool has_beta = std::any_of(headers.begin(), headers.end(),
                                [](auto& h) { return h.first == "Anthropic-Beta"; });
    EXPECT_TRUE(has_beta);
  }
}

TEST(Upstream, AnthropicVersionOnlyWhenMissing) {
  auto p = route_provider("anthropic-messages");
  auto t = upstream_target(p, "/v1/messages", "");
  auto h = upstream_headers(p, {{"anthropic-version", "2024-01-01"}}, *t, "/v1/messages");
  EXPECT_EQ(
      std::count_if(h.begin(), h.end(), [](auto& x) { return x.first == "Anthropic-Version"; }), 1);
  // The Agent's headers come first in the list, so its own version is at index 0 and must not be
  // replaced by the default.
  EXPECT_EQ(h[0].second, "2024-01-01");
  h = upstream_headers(p, {}, *t, "/v1/messages");
  EXPECT_TRUE(std::any_of(h.begin(), h.end(), [](auto& x) {
    return x == std::pair<std::string, std::string>{"Anthropic-Version", "2023-06-01"};
  }));
}

TEST(Matching, ProvidersAndMapping) {
  Provider exact = route_provider("openai-chat");
  exact.id = "exact";
  // The spaces are deliberate: a configured model name is trimmed before it is compared.
  exact.models = {" gpt-4o "};
  Provider pattern = route_provider("openai-chat");
  pattern.id = "pattern";
  // "[bad" is a malformed pattern; it must count as no match and not spoil the valid one beside
  // it.
  pattern.modelPatterns = {"gpt-*", "[bad"};
  Provider single = route_provider("openai-chat");
  single.id = "single";
  single.model = "o3";
  Provider bare = route_provider("openai-chat");
  bare.id = "bare";
  std::vector<const Provider*> all = {&exact, &pattern, &single, &bare};
  auto ids = [](const std::vector<const Provider*>& ps) {
    std::string s;
    for (auto* p : ps) s += p->id + ",";
    return s;
  };
  EXPECT_EQ(ids(matchingProviders(all, "gpt-4o")), "exact,pattern,");
  // The star in "gpt-*" does not cross a slash, so a model name with a further segment is not
  // matched.
  EXPECT_EQ(ids(matchingProviders(all, "gpt-4o/x")), "");
  EXPECT_EQ(ids(matchingProviders(all, "o3")), "single,");
  // A blank model restricts nothing, so even the provider without models is returned, in the order
  // given.
  EXPECT_EQ(ids(matchingProviders(all, " ")), "exact,pattern,single,bare,");

  Provider a = route_provider("anthropic-messages");
  a.models = {"claude-sonnet-4", "claude-opus-4"};
  // The third value is the rule id reported back, the fourth the pattern on the requested model,
  // and the fifth the target.
  a.mappings = {{"", "", "m1", "claude-*sonnet*", "claude-sonnet-4", 0}};
  auto got = mapAgentModel({&a}, "claude-3-5-sonnet-latest");
  EXPECT_TRUE(got.available);
  EXPECT_EQ(got.target, "claude-sonnet-4");
  EXPECT_EQ(got.rule, "m1");
  // This name does not fit the pattern; it is available because the provider lists it.
  EXPECT_TRUE(mapAgentModel({&a}, "claude-opus-4").available);
  EXPECT_FALSE(mapAgentModel({&a}, "gpt-4o").available);
  // Unlike in matchingProviders, an empty model is no wildcard here.
  EXPECT_FALSE(mapAgentModel({&a}, "").available);
}

TEST(LocalModelList, Forms) {
  Provider a = route_provider("openai-chat");
  a.models = {"b<1>", "a"};
  Provider b = route_provider("openai-chat");
  b.models = {"a"};
  // The shared model "a" appears once, names are sorted across providers, and angle brackets are
  // written as unicode escapes.
  EXPECT_EQ(
      local_model_list({&a, &b}, "/v1/models"),
      "{\"data\":[{\"display_name\":\"a\",\"id\":\"a\",\"object\":\"model\",\"type\":\"model\"},"
      "{\"display_name\":\"b\\u003c1\\u003e\",\"id\":\"b\\u003c1\\u003e\",\"object\":\"model\","
      "\"type\":\"model\"}],"
      "\"has_more\":false,\"object\":\"list\"}\n");
  // The "/v1beta" path selects the Gemini form, where the name carries a "models/" prefix.
  EXPECT_EQ(local_model_list({&b}, "/v1beta/models"),
            "{\"models\":[{\"displayName\":\"a\",\"name\":\"models/a\"}]}\n");
}

}  // namespace
}  // namespace tavrin::apiproxy
