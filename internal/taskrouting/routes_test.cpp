/*
 * Pins what the pure routing helpers return, down to exact JSON bytes, error texts, key strings
 * and list orders. Two builders, one for a catalog and one for a provider, supply data that the
 * tests copy and alter, so a change to a builder can move expected values in more than one test.
 * The merge tests pass providers per Agent to mergeProviders and check ids against the identity
 * helpers. The port recovery test runs stopAPIListener against a ListenerProbe of lambdas, so no
 * real process is looked up or signalled.
 */
#include "internal/taskrouting/routes.h"

#include <gtest/gtest.h>

#include "internal/base/crypto.h"

namespace tavrin::taskrouting {
namespace {

// The groups cover the rules of catalogCandidates: zeta and alpha tie on sortOrder 5, alpha has no
// key, and no model names idle. The model m1 is listed twice and both entries name first, so a
// lost duplicate check would show as {"m1", "m2", "m1"}.
Catalog two_group_catalog() {
  Catalog c;
  c.platformId = "p1";
  c.url = "https://models.example.com/v1";
  c.groups = {{"zeta", "Zeta", "claude", "k-zeta", 5, "1.5"},
              {"alpha", "Alpha", "claude", "", 5, ""},
              {"first", "First", "claude", "k-first", 1, ""},
              {"case", "Case", "Claude", "k-case", 0, ""},
              {"idle", "Idle", "claude", "k-idle", 0, ""}};
  c.models = {{"m1", "claude", {"zeta", "alpha", "first", "case"}},
              {"m2", "claude", {"first"}},
              {"m1", "claude", {"first"}},
              {"g1", "gpt", {"zeta"}}};
  return c;
}

// The stored catalog's bytes, and the error texts of a published one.
TEST(CatalogRecord, FormAndErrors) {
  namespace json = base::json;
  Catalog c = two_group_catalog();
  // Cuts the data to zeta and the first m1. The groupIds of m1 still name groups that are gone;
  // they are written and read back unchecked.
  c.groups.resize(1);
  c.models.resize(1);
  c.models.push_back({"m3", "gpt", {}});
  // The list was empty, so this adds one default category, whose unset members appear in the
  // stored text as "", 0, false and [].
  c.modelTypes.resize(1);
  c.modelTypes[0].key = "claude";
  const std::string stored =
      R"({"platformId":"p1","url":"https://models.example.com/v1","groups":[{"id":"zeta",)"
      R"("name":"Zeta","groupType":"claude","key":"k-zeta","sortOrder":5,"multiplier":"1.5"}],)"
      R"("models":[{"id":"m1","modelType":"claude","groupIds":["zeta","alpha","first","case"]},)"
      R"({"id":"m3","modelType":"gpt","groupIds":[]}],"modelTypes":[{"key":"claude","displayName":"",)"
      R"("description":"","vendor":"","enabled":false,"sortOrder":0,"models":[],"mappings":[]}]})";
  EXPECT_EQ(json::marshal(to_json(c)), stored);
  auto back = catalog_from_json(*json::decode_all(stored));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(json::marshal(to_json(*back)), stored);
  EXPECT_EQ(json::marshal(to_json(Catalog{})),
            R"({"platformId":"","url":"","groups":[],"models":[],"modelTypes":[]})");
  // Member names match in another case, a null list element becomes an empty record or string, and
  // a null list is accepted.
  auto odd = catalog_from_json(*json::decode_all(
      R"({"GROUPS":[null,{"ID":"g"}],"models":[{"groupIds":[null,"a"]}],"modelTypes":null})"));
  ASSERT_TRUE(odd) << odd.error().message();
  EXPECT_EQ(odd->groups.size(), 2u);
  EXPECT_EQ(odd->groups[1].id, "g");
  EXPECT_EQ(odd->models[0].groupIds, (std::vector<std::string>{"", "a"}));
  EXPECT_TRUE(catalog_from_json(nullptr));

  const std::string kPrefix = "json: cannot unmarshal ";
  // A bad member of a nested record is named by its struct and then its path, as in
  // routingGroup.groups.sortOrder. The last case has two bad members and expects the platformId
  // error, although modelTypes comes first in the document.
  struct Case {
    const char* doc;
    const char* want;
  } cases[] = {
      {"[]", "into Go value of type routingCatalog"},
      {R"({"url":1})", "number into Go struct field routingCatalog.url of type string"},
      {R"({"groups":{}})", "object into Go struct field routingCatalog.groups of type []routingGroup"},
      {R"({"groups":[1]})", "number into Go struct field routingCatalog.groups of type routingGroup"},
      {R"({"groups":[{"sortOrder":"1"}]})",
       "string into Go struct field routingGroup.groups.sortOrder of type int64"},
      {R"({"models":[{"groupIds":"a"}]})",
       "string into Go struct field routingModel.models.groupIds of type []string"},
      {R"({"models":[{"groupIds":[1]}]})",
       "number into Go struct field routingModel.models.groupIds of type string"},
      {R"({"modelTypes":[true]})", "bool into Go struct field routingCatalog.modelTypes of type Type"},
      {R"({"modelTypes":[{"sortOrder":1.5}]})",
       "number 1.5 into Go struct field Type.modelTypes.sortOrder of type int64"},
      {R"({"modelTypes":[1],"platformId":2})",
       "number into Go struct field routingCatalog.platformId of type string"},
  };
  for (const auto& tc : cases) {
    // The result of decode_all is used unchecked, so each doc must be well-formed JSON; the error
    // under test comes from mapping it to the record.
    auto got = catalog_from_json(*json::decode_all(tc.doc));
    ASSERT_FALSE(got) << tc.doc;
    EXPECT_EQ(got.error().message(), kPrefix + tc.want) << tc.doc;
  }
}

TEST(CatalogCandidates, OrderModelsAndKeys) {
  auto got = catalogCandidates("claude", two_group_catalog());
  ASSERT_EQ(got.size(), 3u);  // "Claude" differs in case; "idle" offers nothing
  EXPECT_EQ(got[0].id, "platform:p1:first");
  // Both m1 entries name this group, yet the model is offered once, at its first position.
  EXPECT_EQ(got[0].models, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(got[1].id, "platform:p1:alpha");  // ties on sortOrder go by id
  // A group without a key still becomes a candidate; only hasKey tells it apart.
  EXPECT_EQ(got[1].apiKey, "");
  EXPECT_FALSE(got[1].hasKey);
  EXPECT_EQ(got[2].id, "platform:p1:zeta");
  // g1 names zeta too, but its modelType is gpt, so it stays out.
  EXPECT_EQ(got[2].models, (std::vector<std::string>{"m1"}));
  EXPECT_TRUE(got[2].hasKey);
  EXPECT_EQ(got[2].multiplier, "1.5");
  EXPECT_EQ(got[2].sortOrder, 5);
  EXPECT_EQ(got[2].baseUrl, "https://models.example.com/v1");
  EXPECT_EQ(got[2].remoteStatus, "ready");
  EXPECT_EQ(got[2].protocol, "");
}

TEST(CatalogKeys, TrailingSlashesReadTheSameRecords) {
  // Both trailing slashes go before the key is built; otherwise two spellings of one address would
  // lead to separate records.
  EXPECT_EQ(catalog_key("https://api.example.com//", "a1"),
            "api-subscription-catalog-cache-v2:https://api.example.com:a1");
  EXPECT_EQ(model_types_key("https://api.example.com/"),
            model_types_key("https://api.example.com"));
}

TEST(RouteModelHash, EmptyPlanAndWhatCounts) {
  routingplan::Plan p;
  // With nothing set, the model list is hashed as [] but mappings and tiers as null. Swapping the
  // two forms would change the hash of each such plan.
  EXPECT_EQ(routeModelHash(p), base::sha256_hex(R"([[],null,"","","",null])"));

  routingplan::Candidate ready;
  ready.source = "platform";
  ready.remoteStatus = "ready";
  // Duplicates go and the first-seen order stays, so this counts as b, a and is not sorted.
  ready.models = {"b", "a", "b"};
  routingplan::Candidate custom = ready;
  custom.source = "custom";
  custom.models = {"c"};
  routingplan::Candidate gone = ready;
  gone.remoteStatus = "unavailable";
  gone.models = {"d"};
  p.candidates = {ready, custom, gone};
  // The tiers are hashed in key order, haiku before opus, whatever order they were given in.
  p.claudeTiers = {{"opus", "b"}, {"haiku", "a"}};
  EXPECT_EQ(routeModelHash(p),
            base::sha256_hex(R"([["b","a"],null,"","","",{"haiku":"a","opus":"b"}])"));
  // A direct plan also counts the custom candidate, which adds c; d stays out because its
  // candidate is not ready in either mode.
  p.connectionMode = "direct";
  EXPECT_EQ(routeModelHash(p),
            base::sha256_hex(R"([["b","a","c"],null,"direct","","",{"haiku":"a","opus":"b"}])"));
}

TEST(RouteID, HexAndFresh) {
  const std::string a = routeID(), b = routeID();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

apiproxy::Provider provider(std::string id, std::int64_t priority,
                            std::vector<std::string> models) {
  apiproxy::Provider p;
  p.id = std::move(id);
  p.name = "first name";
  p.protocol = "anthropic-messages";
  p.baseUrl = "https://up.example.com/v1";
  p.apiKey = "k";
  // Must come before models is moved from below, or it would read an emptied list.
  p.model = models.empty() ? "" : models[0];
  p.enabled = true;
  p.priority = priority;
  p.models = std::move(models);
  return p;
}

// The two providers differ only in their Agent, so they are not joined. Both get the suffix, not
// just the second one.
TEST(MergeProviders, SameIdAcrossAgentsGetsShortIdentity) {
  auto got =
      mergeProviders({{"a1", {provider("main", 0, {"m"})}}, {"a2", {provider("main", 0, {"m"})}}});
  ASSERT_EQ(got.size(), 2u);
  for (const auto& p : got) {
    ASSERT_EQ(p.id.size(), std::string("main-").size() + 8) << p.id;
    EXPECT_TRUE(p.id.starts_with("main-"));
  }
  EXPECT_NE(got[0].id, got[1].id);
  apiproxy::Provider a1 = provider("main", 0, {"m"});
  // The merge records the Agent on each provider before it computes the identity, so the expected
  // value needs agentId as well.
  a1.agentId = "a1";
  // Priorities are equal, so the order follows the hash digits in the ids; the test accepts either
  // position.
  EXPECT_TRUE(got[0].id == "main-" + shortProviderIdentity(providerIdentity(a1)) ||
              got[1].id == "main-" + shortProviderIdentity(providerIdentity(a1)));
}

// Joining keeps the lower priority number (2 of 5 and 2), unites {a, b} and {b, c} in first-seen
// order, and takes the other fields from the first entry.
TEST(MergeProviders, OneAgentTwiceJoinsModelsAndKeepsFirstFields) {
  apiproxy::Provider second = provider("p", 2, {"b", "c"});
  second.name = "second name";
  // The model differs, but under request auth it is not part of the identity.
  second.model = "b";
  auto first = provider("p", 5, {"a", "b"});
  first.authMode = second.authMode = "request";
  auto got = mergeProviders({{"a1", {first, second}}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].priority, 2);
  EXPECT_EQ(got[0].models, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(got[0].name, "first name");
  EXPECT_EQ(got[0].agentId, "a1");

  // The mode is compared with its exact case. "Request" is not request auth, so the models a and b
  // count towards the identity and the entries stay apart.
  first.authMode = second.authMode = "Request";
  EXPECT_EQ(mergeProviders({{"a1", {first, second}}}).size(), 2u);
}

TEST(ProviderIdentity, BaseUrlSpellings) {
  auto a = provider("p", 0, {"m"});
  auto b = a;
  b.baseUrl = "  https://up.example.com/v1///  ";
  EXPECT_EQ(providerIdentity(a), providerIdentity(b));
  b.protocol = " Anthropic-Messages ";
  EXPECT_EQ(providerIdentity(a), providerIdentity(b));
  // Only the path differs in substance now; the odd protocol spelling left from above has already
  // been shown not to matter.
  b.baseUrl = "https://up.example.com/v2";
  EXPECT_NE(providerIdentity(a), providerIdentity(b));
}

TEST(MergeProviders, SortedByPriorityThenId) {
  // The ids are distinct, so none gets a suffix. Agent b's z comes last by its id, not by its
  // Agent.
  auto got = mergeProviders({{"b", {provider("z", 1, {"m"})}},
                             {"a", {provider("y", 1, {"m"}), provider("x", 0, {"m"})}}});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, "x");
  EXPECT_EQ(got[1].id, "y");
  EXPECT_EQ(got[2].id, "z");
}

TEST(PortRecovery, AddressInUseTexts) {
  EXPECT_TRUE(isAddressInUse(base::Error("listen local API proxy: bind: Address already in use")));
  EXPECT_TRUE(isAddressInUse(base::Error("Only one usage of each socket address is allowed")));
  EXPECT_FALSE(isAddressInUse(base::Error("listen local API proxy: permission denied")));
}

TEST(PortRecovery, StopListenerSignalsOnlyOurDaemonsOnce) {
  std::vector<pid_t> killed;
  // Only three members are filled. Calling an empty std::function throws, so stopAPIListener has
  // to manage with these three on the paths tested here.
  ListenerProbe probe;
  std::vector<pid_t> listening;
  probe.listeners = [&](int port) -> Result<std::vector<pid_t>> {
    EXPECT_EQ(port, 60011);
    return listening;
  };
  probe.is_own_daemon = [](pid_t pid) { return pid == 100; };
  probe.kill = [&](pid_t pid) -> Result<void> {
    killed.push_back(pid);
    return {};
  };

  // The address is refused before any lookup: a call to listeners with port 0 would fail the check
  // in the lambda.
  auto other = stopAPIListener("127.0.0.1:0", probe);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "listener recovery is restricted to the fixed Tavrin API port");

  auto none = stopAPIListener(kRouterAddress, probe);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Pid 100 is listed twice but signalled once. Pid 3 and the test's own process are left alone,
  // and the result is still true because one listener was stopped.
  listening = {100, 100, 3, ::getpid()};
  auto ours = stopAPIListener(kRouterAddress, probe);
  ASSERT_TRUE(ours) << ours.error().message();
  EXPECT_TRUE(*ours);
  EXPECT_EQ(killed, std::vector<pid_t>{100});

  // With no daemon of ours to stop, a foreign listener makes the call fail, and the kill count
  // stays at 1.
  listening = {200, ::getpid()};
  auto foreign = stopAPIListener(kRouterAddress, probe);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "could not terminate the process holding port 60011");
  EXPECT_EQ(killed.size(), 1u);
}

}  // namespace
}  // namespace tavrin::taskrouting
