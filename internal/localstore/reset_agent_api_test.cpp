// The store's part of the API reset before an install.

#include <gtest/gtest.h>

#include "internal/localstore/sql_test_util.h"
#include "internal/localstore/store.h"

namespace tavrin::localstore {
namespace {

namespace json = base::json;

// Adds to the store fixture a plan that puts rows in the route tables: one candidate "c" whose key
// "k" gets sealed, which lets a test check afterwards that the key still opens.
class ResetTest : public internal::StoreFixture {
 protected:
  std::vector<json::Value> plans(const std::string& agent) {
    return {*json::decode_all(R"({"agentId":")" + agent +
                              R"(","modelType":"m","connectionMode":"direct",)"
                              R"("candidates":[{"id":"c","apiKey":"k"}]})")};
  }
};

TEST_F(ResetTest, ClearsTheAgentEverywhereAndOnlyIt) {
  // Two accounts, since the reset has to reach the Agent's rows whatever account they belong to.
  for (const char* account : {"acc1", "acc2"}) {
    auto both = plans("codex");
    both.push_back(plans("claude")[0]);
    ASSERT_TRUE(store_->ReplaceRoutes(account, both, {{"codex", "m"}, {"claude", "m"}}));
  }
  // Fills the reachability tables; the key-value entry named api_reachability is put separately
  // below, as the reset treats the two apart.
  ASSERT_TRUE(store_->PutAPIReachability(
      R"({"codex":{"status":"reachable","providerResults":{"p":{"status":"reachable"}}},)"
      R"("claude":{"status":"reachable","providerResults":{"p":{"status":"timeout"}}}})"));
  ASSERT_TRUE(store_->Put("agent-api-route:codex", "1"));
  ASSERT_TRUE(store_->Put("agent-api-route:claude", "1"));
  ASSERT_TRUE(store_->Put("api_reachability", R"({"codex":{"a":1},"claude":{"b":2}})"));
  // The upper-case key checks the LIKE match, z placed first checks the sorting of names, and 1.0
  // shows that a rewritten value is encoded anew.
  ASSERT_TRUE(store_->Put("AGENT-API-CONFIG-CACHE:acc1",
                          R"({"z":1,"items":[{"agentId":"codex"},{"agentId":"claude","n":1.0}],)"
                          R"("pending":{"codex":true,"claude":false}})"));
  // The space, the 1.0 and the unsorted names would all change if this value were decoded and
  // written back.
  const std::string untouched = R"({"items":[{"agentId":"claude"}], "b":1.0, "a":2})";
  ASSERT_TRUE(store_->Put("agent-api-config-cache:acc2", untouched));
  const std::string untouched_bytes =
      sql("SELECT value, updated_at FROM daemon_kv WHERE key='agent-api-config-cache:acc2'");

  ASSERT_TRUE(store_->ResetAgentAPI("codex"));

  for (const char* table : {"route_candidates", "route_profiles", "route_active",
                            "api_reachability", "api_reachability_agents"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(sql(std::string("SELECT COUNT(*) FROM ") + table + " WHERE agent_id='codex'"), "0\n");
    // Guards against deletes that are too wide: a statement without its agent_id condition would
    // pass the check above.
    EXPECT_NE(sql(std::string("SELECT COUNT(*) FROM ") + table + " WHERE agent_id='claude'"),
              "0\n");
  }
  EXPECT_FALSE(store_->Get("agent-api-route:codex")->has_value());
  EXPECT_TRUE(store_->Get("agent-api-route:claude")->has_value());
  EXPECT_EQ(**store_->Get("agent-api-reset:codex"), "true");
  EXPECT_EQ(**store_->Get("api_reachability"), R"({"claude":{"b":2}})");
  // codex is gone from items and pending, the names now run items, pending, z, and 1.0 has become
  // 1.
  EXPECT_EQ(**store_->Get("AGENT-API-CONFIG-CACHE:acc1"),
            R"({"items":[{"agentId":"claude","n":1}],"pending":{"claude":false},"z":1})");
  EXPECT_EQ(sql("SELECT value, updated_at FROM daemon_kv WHERE key='agent-api-config-cache:acc2'"),
            untouched_bytes);
  // The other Agent's keys still open.
  auto left = store_->RoutePlans("acc1");
  ASSERT_TRUE(left);
  ASSERT_EQ(left->plans.size(), 1u);
  EXPECT_EQ(left->plans[0]["candidates"][0]["apiKey"], "k");

  // A second reset leaves the same values.
  const std::string before = sql("SELECT key, value FROM daemon_kv ORDER BY key");
  ASSERT_TRUE(store_->ResetAgentAPI("codex"));
  // updated_at is left out because the second reset writes the mark again.
  EXPECT_EQ(sql("SELECT key, value FROM daemon_kv ORDER BY key"), before);
}

TEST_F(ResetTest, UndecodableValueChangesNothing) {
  ASSERT_TRUE(store_->ReplaceRoutes("acc", plans("codex"), {}));
  ASSERT_TRUE(store_->Put("agent-api-route:codex", "1"));
  struct Case {
    const char* name;
    const char* value;
  };
  // The cases stop at different checks in without_agent: the decode of the whole value, the list
  // check, the agentId read, and the object check on pending.
  const Case cases[] = {
      {"a text", R"("text")"},
      {"items not a list", R"({"items":{}})"},
      {"item without a text id", R"({"items":[{"agentId":5}]})"},
      {"pending not an object", R"({"pending":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->Put("agent-api-config-cache:acc", c.value));
    EXPECT_FALSE(store_->ResetAgentAPI("codex"));
    // By the time the bad value is read, the reset has already run its deletes and written its
    // mark, so these checks show that the transaction took them back.
    EXPECT_TRUE(store_->Get("agent-api-route:codex")->has_value());
    EXPECT_FALSE(store_->Get("agent-api-reset:codex")->has_value());
    EXPECT_EQ(sql("SELECT COUNT(*) FROM route_candidates"), "1\n");
  }
  EXPECT_EQ(store_->ResetAgentAPI("").error().message(), "agent is required");
}

}  // namespace
}  // namespace tavrin::localstore
