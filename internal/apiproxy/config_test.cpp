/*
 * Checks the configuration rules through the public functions alone, mostly with tables of named
 * cases. The validation tables start from a default Config, change what the case is about and
 * compare the complete error text. The JSON tests decode a document and marshal it again, which
 * pins member order, omitted members and null handling in one comparison. The last test pins how
 * providers are filtered and ordered. No test opens a socket, so the port numbers are free to
 * choose.
 */
#include "internal/apiproxy/config.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::apiproxy {
namespace {

// Builds a provider that passes validate and enabledProviders as it stands, so a test changes just
// the member it is about. agentId and modelType stay empty, which keeps the catalog rules out of
// play until a case sets both.
Provider provider(std::string id, std::string base = "https://api.example.com/v1") {
  Provider p;
  p.id = std::move(id);
  p.baseUrl = std::move(base);
  p.apiKey = "sk-test";
  p.enabled = true;
  return p;
}

TEST(ConfigValidate, Cases) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. Each edit gets a
    // fresh Config, so cases cannot influence one another.
    void (*edit)(Config&);
    // nullptr means that validate has to accept the config.
    const char* error;
  };
  const Case cases[] = {
      {"default address", [](Config&) {}, nullptr},
      {"localhost", [](Config& c) { c.listenAddress = "localhost:0"; }, nullptr},
      {"ipv6 loopback", [](Config& c) { c.listenAddress = "[::1]:8080"; }, nullptr},
      {"127/8", [](Config& c) { c.listenAddress = "127.0.0.9:1"; }, nullptr},
      {"no port", [](Config& c) { c.listenAddress = "127.0.0.1"; },
       "invalid listen address: address 127.0.0.1: missing port in address"},
      {"not loopback", [](Config& c) { c.listenAddress = "10.0.0.5:60011"; },
       "local API proxy must bind to loopback"},
      {"a host name", [](Config& c) { c.listenAddress = "example.com:1"; },
       "local API proxy must bind to loopback"},
      {"two categories for one Agent",
       [](Config& c) {
         // Both providers list one exact model, so neither trips the rule on exact model IDs. The
         // first records "gpt" for "codex"; the second brings "claude" for the same agent and is
         // refused.
         auto a = provider("a"), b = provider("b");
         a.agentId = b.agentId = "codex";
         a.modelType = "gpt";
         b.modelType = "claude";
         a.models = b.models = {"m"};
         c.providers = {a, b};
       },
       "Agent \"codex\" cannot have multiple applied categories"},
      {"catalog provider with a pattern",
       [](Config& c) {
         // `models` stays empty here, so the pattern alone has to cause the error.
         auto a = provider("a");
         a.agentId = "codex";
         a.modelType = "gpt";
         a.modelPatterns = {"gpt-*"};
         c.providers = {a};
       },
       "catalog providers require exact model IDs"},
      {"catalog provider with a starred model",
       [](Config& c) {
         // The counterpart of the case above: `modelPatterns` is empty, and the star inside a
         // listed model is what makes it inexact.
         auto a = provider("a");
         a.agentId = "codex";
         a.modelType = "gpt";
         a.models = {"gpt-*"};
         c.providers = {a};
       },
       "catalog providers require exact model IDs"},
      {"duplicate id",
       [](Config& c) {
         c.providers = {provider("a"), provider("a")};
       },
       "duplicate provider id \"a\""},
      {"empty base URL is not checked",
       [](Config& c) {
         // The first "a" has no URL and is skipped before its id is recorded, so the second "a" is
         // not a duplicate.
         c.providers = {provider("a", ""), provider("a")};
       },
       nullptr},
      {"empty id is not checked",
       [](Config& c) {
         // Neither text is a usable URL and the ids are equal, yet a blank id ends the checks for
         // an entry before the URL is parsed or the id compared.
         c.providers = {provider("", "nonsense"), provider("", "x")};
       },
       nullptr},
      {"ftp base", [](Config& c) { c.providers = {provider("a", "ftp://x")}; },
       "provider \"a\" has an invalid base URL"},
      {"user info", [](Config& c) { c.providers = {provider("a", "https://u:p@x")}; },
       "provider \"a\" has an invalid base URL"},
      {"no host", [](Config& c) { c.providers = {provider("a", "https:///v1")}; },
       "provider \"a\" has an invalid base URL"},
      // The Agent address the router itself hands out, copied into a
      // provider: every request would come back to the router.
      {"the router's own Agent address",
       [](Config& c) {
         // listenAddress is left empty, so the comparison uses the default address and its port
         // 60011. The path plays no part in it.
         c.providers = {provider("a", "http://127.0.0.1:60011/agents/claude-code")};
       },
       "provider \"a\" points at the local API router itself"},
      {"the router by name, in capitals",
       [](Config& c) { c.providers = {provider("a", " http://LOCALHOST:60011/v1 ")}; },
       "provider \"a\" points at the local API router itself"},
      {"the router over https",
       [](Config& c) { c.providers = {provider("a", "https://127.0.0.1:60011")}; },
       "provider \"a\" points at the local API router itself"},
      {"a router listening on port 80, no port written",
       [](Config& c) {
         // The URL names no port, so url_port supplies 80 for http, which equals the listening
         // port.
         c.listenAddress = "127.0.0.1:80";
         c.providers = {provider("a", "http://127.0.0.1/v1")};
       },
       "provider \"a\" points at the local API router itself"},
      // Other spellings of the router's own address reach its socket too.
      {"the unspecified address",
       [](Config& c) { c.providers = {provider("a", "http://0.0.0.0:60011/v1")}; },
       "provider \"a\" points at the local API router itself"},
      {"a short dotted form",
       [](Config& c) { c.providers = {provider("a", "http://127.1:60011/v1")}; },
       "provider \"a\" points at the local API router itself"},
      {"the address as one number",
       [](Config& c) { c.providers = {provider("a", "http://2130706433:60011/v1")}; },
       "provider \"a\" points at the local API router itself"},
      {"the IPv4-mapped form",
       [](Config& c) { c.providers = {provider("a", "http://[::ffff:127.0.0.1]:60011/v1")}; },
       "provider \"a\" points at the local API router itself"},
      {"a port written with a leading zero",
       [](Config& c) { c.providers = {provider("a", "http://127.0.0.1:060011/v1")}; },
       "provider \"a\" points at the local API router itself"},
      // Other loopback sockets on the same port are not the router.
      {"another loopback address",
       [](Config& c) { c.providers = {provider("a", "http://127.0.0.2:60011/v1")}; }, nullptr},
      {"IPv6 loopback",
       [](Config& c) { c.providers = {provider("a", "http://[::1]:60011/v1")}; }, nullptr},
      {"another loopback port",
       [](Config& c) { c.providers = {provider("a", "http://127.0.0.1:60012/v1")}; }, nullptr},
      {"the same port elsewhere",
       [](Config& c) { c.providers = {provider("a", "https://api.example.com:60011/v1")}; },
       nullptr},
      {"a router on an ephemeral port",
       [](Config& c) {
         // Port and host are the same on both sides, but points_at_listener returns false for a
         // listener on port 0 before it looks at the URL.
         c.listenAddress = "127.0.0.1:0";
         c.providers = {provider("a", "http://127.0.0.1:0/v1")};
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    c.edit(cfg);
    auto got = validate(cfg);
    // got.error() is evaluated only if the expectation fails, that is, when there is an error to
    // read.
    if (c.error == nullptr) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// The configs have no providers, so the listen address is the one thing that can be refused.
// Capital letters matter here: "LOCALHOST" is not accepted as a listen host, although a provider
// URL with that name is recognized as the router in the table above.
TEST(ConfigValidate, ListenHostForms) {
  struct Case {
    const char* name;
    // A std::string with an explicit length, because a C string would end at the NUL and leave a
    // plain loopback address. The 24 characters are 9 for the address, 1 for the NUL, 12 for
    // ".example.com" and 2 for ":0".
    std::string listen;
    bool ok;
  };
  const Case cases[] = {
      {"any 127/8 address", "127.9.9.9:0", true},
      {"IPv6 loopback written out", "[0:0:0:0:0:0:0:1]:0", true},
      {"IPv4-mapped loopback", "[::ffff:127.0.0.1]:0", true},
      {"IPv4-mapped other address", "[::ffff:10.0.0.1]:0", false},
      {"localhost in capitals", "LOCALHOST:0", false},
      {"localhost with a final dot", "localhost.:0", false},
      {"unspecified", "0.0.0.0:0", false},
      {"NUL inside the host", std::string("127.0.0.1\0.example.com:0", 24), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.listenAddress = c.listen;
    auto got = validate(cfg);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(got.error().message(), "local API proxy must bind to loopback");
    }
  }
}

// Values on both sides of each limit: 249 falls back to 90 s while 250 is taken as given, and
// 600000 is taken as given while 600001 is cut to 600 s. The 0 is what a Config without
// requestTimeoutMs holds.
TEST(AttemptLimit, Rule) {
  using std::chrono::milliseconds;
  EXPECT_EQ(attempt_limit(0), milliseconds(90'000));
  EXPECT_EQ(attempt_limit(249), milliseconds(90'000));
  EXPECT_EQ(attempt_limit(250), milliseconds(250));
  EXPECT_EQ(attempt_limit(600000), milliseconds(600'000));
  EXPECT_EQ(attempt_limit(600001), milliseconds(600'000));
}

TEST(ConfigFromJSON, ReadsAndWrites) {
  // One document covers a key in capitals, an unknown key and text after the value; none of them
  // may make decoding fail.
  auto c = ConfigFromJSON(
      R"({"LISTENADDRESS":"127.0.0.1:0","providers":[{"id":"p","enabled":true,"priority":2,
    "headers":{"X-A":"1"},"probe":{"successStatuses":[200,401],"timeoutMs":100},"mappings":[{"id":"m","source":"a","target":"b"}]}],
    "requestTimeoutMs":500,"unknown":[1,2]} trailing garbage)");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->listenAddress, "127.0.0.1:0");
  ASSERT_EQ(c->providers.size(), 1u);
  EXPECT_EQ(c->providers[0].priority, 2);
  // An assertion, since the next line dereferences the optional.
  ASSERT_TRUE(c->providers[0].probe);
  EXPECT_EQ(c->providers[0].probe->successStatuses, (std::vector<std::int64_t>{200, 401}));
  // Members come out in the order of go_fields, under their declared spelling. Members declared
  // with `field` appear even when empty, such as authToken; those declared with `omitempty`
  // disappear, such as the mapping's priority of 0.
  EXPECT_EQ(
      base::json::marshal(to_json(*c)),
      R"({"listenAddress":"127.0.0.1:0","authToken":"","providers":[{"id":"p","name":"","protocol":"","baseUrl":"","apiKey":"","model":"","enabled":true,"priority":2,"mappings":[{"id":"m","source":"a","target":"b"}],"headers":{"X-A":"1"},"probe":{"successStatuses":[200,401],"timeoutMs":100}}],"requestTimeoutMs":500})");

  EXPECT_EQ(ConfigFromJSON("{\"providers\":[{\"id\":").error().message(), "unexpected EOF");
  // A number in quotes is not converted.
  EXPECT_EQ(
      ConfigFromJSON(R"({"requestTimeoutMs":"5"})").error().message(),
      "json: cannot unmarshal string into Go struct field Config.requestTimeoutMs of type int64");
  // The document itself is complete, but its 14 leading characters and the 4194304 letters exceed
  // the limit of 4194304, so the cut falls inside the string and the closing quote is lost.
  std::string huge = R"({"authToken":")" + std::string(4u << 20, 'a') + "\"}";
  EXPECT_EQ(ConfigFromJSON(huge).error().message(), "unexpected EOF");
}

// Every member written as its own Go field would be, and each nested
// member's error names the record and the path to it.
TEST(ConfigFromJSON, EveryMemberAndNestedErrors) {
  // Nulls stand at three places: as a provider, as a model and as a header value. They have to
  // become a default Provider and two empty strings, with no error.
  auto c = ConfigFromJSON(R"({"requireAgentPath":true,"listenAddress":"127.0.0.1:1","authToken":"t",
    "providers":[null,{"id":"p","agentId":"a","modelType":"chat","name":"n","protocol":"openai-chat",
    "requestProtocol":"r","baseUrl":"https://x","apiKey":"k","model":"m","enabled":false,"priority":-1,
    "models":["x",null],"modelPatterns":["y*"],"mappings":[{"kind":"k","matchType":"exact","id":"i",
    "source":"s","target":"t","priority":3}],"forceModel":true,"headers":{"b":"2","a":null},
    "authMode":"bearer","authName":"Authorization","query":{"q":"1"},
    "probe":{"method":"GET","path":"/","bodyTemplate":"{}","successStatuses":[200],"timeoutMs":5}}],
    "requestTimeoutMs":1,"probeIntervalMs":2})");
  ASSERT_TRUE(c) << c.error().message();
  // The headers come out as "a", "b" although the document has "b" first, because they are held in
  // a std::map, which iterates by key. The priority of -1 has to survive as written.
  EXPECT_EQ(
      base::json::marshal(to_json(*c)),
      R"({"requireAgentPath":true,"listenAddress":"127.0.0.1:1","authToken":"t","providers":[)"
      R"({"id":"","name":"","protocol":"","baseUrl":"","apiKey":"","model":"","enabled":false,"priority":0},)"
      R"({"id":"p","agentId":"a","modelType":"chat","name":"n","protocol":"openai-chat","requestProtocol":"r",)"
      R"("baseUrl":"https://x","apiKey":"k","model":"m","enabled":false,"priority":-1,"models":["x",""],)"
      R"("modelPatterns":["y*"],"mappings":[{"kind":"k","matchType":"exact","id":"i","source":"s",)"
      R"("target":"t","priority":3}],"forceModel":true,"headers":{"a":"","b":"2"},"authMode":"bearer",)"
      R"("authName":"Authorization","query":{"q":"1"},"probe":{"method":"GET","path":"/",)"
      R"("bodyTemplate":"{}","successStatuses":[200],"timeoutMs":5}}],"requestTimeoutMs":1,"probeIntervalMs":2})");
  // An empty provider list is written as [], not as null.
  EXPECT_EQ(base::json::marshal(to_json(Config{})),
            R"({"listenAddress":"","authToken":"","providers":[]})");
  // An empty probe object is still a probe: the optional holds a value, so "probe":{} is written,
  // whereas a provider without one has no such key.
  EXPECT_EQ(base::json::marshal(to_json(*ConfigFromJSON(R"({"providers":[{"probe":{}}]})"))),
            R"({"listenAddress":"","authToken":"","providers":[{"id":"","name":"","protocol":"",)"
            R"("baseUrl":"","apiKey":"","model":"","enabled":false,"priority":0,"probe":{}}]})");

  const std::string kPrefix = "json: cannot unmarshal ";
  // The record named is the innermost one around the bad value, and the path runs from Config down
  // without list positions. A bad list element is reported under the list's own path with the
  // element type: {"models":[1]} names Provider.providers.models and "string". successStatuses is
  // stored as 64-bit integers but reported as "int", the type name given in its field declaration.
  struct Case {
    const char* doc;
    const char* want;
  } cases[] = {
      {R"([])", "array into Go value of type apiproxy.Config"},
      {R"({"requireAgentPath":1})", "number into Go struct field Config.requireAgentPath of type bool"},
      {R"({"providers":{}})", "object into Go struct field Config.providers of type []Provider"},
      {R"({"providers":[1]})", "number into Go struct field Config.providers of type Provider"},
      {R"({"providers":[{"priority":1.5}]})",
       "number 1.5 into Go struct field Provider.providers.priority of type int64"},
      {R"({"providers":[{"models":"x"}]})",
       "string into Go struct field Provider.providers.models of type []string"},
      {R"({"providers":[{"models":[1]}]})",
       "number into Go struct field Provider.providers.models of type string"},
      {R"({"providers":[{"mappings":[{"target":true}]}]})",
       "bool into Go struct field ModelMapping.providers.mappings.target of type string"},
      {R"({"providers":[{"mappings":["m"]}]})",
       "string into Go struct field Provider.providers.mappings of type ModelMapping"},
      {R"({"providers":[{"headers":[]}]})",
       "array into Go struct field Provider.providers.headers of type map[string]string"},
      {R"({"providers":[{"query":{"q":2}}]})",
       "number into Go struct field Provider.providers.query of type string"},
      {R"({"providers":[{"probe":[]}]})",
       "array into Go struct field Provider.providers.probe of type ProbeConfig"},
      {R"({"providers":[{"probe":{"timeoutMs":"1"}}]})",
       "string into Go struct field ProbeConfig.providers.probe.timeoutMs of type int64"},
      {R"({"providers":[{"probe":{"successStatuses":{}}}]})",
       "object into Go struct field ProbeConfig.providers.probe.successStatuses of type []int"},
      {R"({"providers":[{"probe":{"successStatuses":["200"]}}]})",
       "string into Go struct field ProbeConfig.providers.probe.successStatuses of type int"},
      // The first bad member in declared order is the one reported.
      {R"({"probeIntervalMs":"1","authToken":2})",
       "number into Go struct field Config.authToken of type string"},
  };
  // These rows carry no name, so the document itself is attached to a failure.
  for (const auto& tc : cases) {
    auto got = ConfigFromJSON(tc.doc);
    ASSERT_FALSE(got) << tc.doc;
    EXPECT_EQ(got.error().message(), kPrefix + tc.want) << tc.doc;
  }
}

TEST(EnabledProviders, OrderAndFilter) {
  Config c;
  // Variable names and ids are crossed on purpose: `a` has id "b" and `b` has id "a". With equal
  // priorities, the id has to reverse their order in the list.
  auto a = provider("b");
  a.priority = 1;
  auto b = provider("a");
  b.priority = 1;
  // Its id sorts last but its priority is the lowest number, so it comes first only if priority is
  // compared before id.
  auto low = provider("z");
  low.priority = 0;
  auto nokey = provider("k");
  // Spaces alone count as no key, so this provider is filtered out although it is enabled.
  nokey.apiKey = "  ";
  auto off = provider("o");
  off.enabled = false;
  c.providers = {a, b, low, nokey, off};
  auto got = enabledProviders(c);
  // Five providers go in; the blank key and the disabled one drop out. The size is asserted
  // because the lines below index the vector.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]->id, "z");
  EXPECT_EQ(got[1]->id, "a");
  EXPECT_EQ(got[2]->id, "b");
}

}  // namespace
}  // namespace tavrin::apiproxy
