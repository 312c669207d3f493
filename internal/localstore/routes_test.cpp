// Route tables: sealing, ordering, the key file and the clean-up at open.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/localstore/sql_test_util.h"
#include "internal/localstore/store.h"

namespace tavrin::localstore {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// Dereferences the decode result unchecked, so it is only for texts known to be valid JSON. A
// one-row sql() answer can be passed as it is, because the row's closing newline is whitespace to
// JSON.
json::Value parse(std::string_view s) { return *json::decode_all(s); }

// Writes go through store_ while checks read the rows with sql() over a second connection, so the
// tests see what is on disk and not just what the store answers.
class RoutesTest : public internal::StoreFixture {
 protected:
  // The base must run first: it makes the temporary directory that key_path_ is built from.
  void SetUp() override {
    StoreFixture::SetUp();
    key_path_ = dir_ + "/route-credentials.key";
  }

  // The order of the input matters to the tests. "codex" stands before "claude" and the candidates
  // run c2, c1, c3, so sorting of plans and keeping of candidate order both show. c3 brings a
  // secretRef but no key, and the second plan has an empty list.
  std::vector<json::Value> two_plans() {
    return {parse(R"({"agentId":"codex","modelType":"chat","connectionMode":"router",)"
                  R"("candidates":[{"id":"c2","source":"platform","apiKey":"sk-second"},)"
                  R"({"id":"c1","source":"custom","apiKey":"sk-first-key"},)"
                  R"({"id":"c3","secretRef":"stale"}]})"),
            parse(R"({"agentId":"claude","modelType":"code","candidates":[]})")};
  }

  std::string key_path_;
};

TEST_F(RoutesTest, ReplaceSealsKeysAndRoutePlansOpensThem) {
  ASSERT_TRUE(store_->ReplaceRoutes("acc", two_plans(), {{"codex", "chat"}}));

  // The first replacement creates the key file: 32 bytes, open to its owner alone. The mask drops
  // the file type bits from the mode.
  struct stat st {};
  ASSERT_EQ(stat(key_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Candidates live in rows of their own, so the profile's payload keeps the member but holds null
  // in it.
  EXPECT_EQ(sql("SELECT payload FROM route_profiles WHERE agent_id='codex'"),
            R"({"agentId":"codex","modelType":"chat","connectionMode":"router","candidates":null})"
            "\n");
  // Both test keys start with "sk-", so this one search finds either of them under whatever member
  // name it might have been written.
  std::string payloads = sql("SELECT payload FROM route_candidates ORDER BY position");
  EXPECT_EQ(payloads.find("apiKey"), std::string::npos);
  EXPECT_EQ(payloads.find("sk-"), std::string::npos);

  // 12-byte nonce, the key's bytes, a 16-byte tag.
  auto c2 = parse(sql("SELECT payload FROM route_candidates WHERE candidate_id='c2'"));
  EXPECT_EQ(c2["hasKey"], true);
  // For "sk-second" this makes 12 + 9 + 16 = 37 bytes once the base64 is undone.
  auto raw = base::base64_decode(c2["secretRef"].get<std::string>());
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 12 + std::string("sk-second").size() + 16);
  // The "stale" reference came from the caller and no key came with it, so it is dropped and
  // hasKey says false.
  auto c3 = parse(sql("SELECT payload FROM route_candidates WHERE candidate_id='c3'"));
  EXPECT_EQ(c3, parse(R"({"id":"c3","hasKey":false})"));

  // Plans come back ordered by agent, claude before codex, while candidates keep the order in
  // which they were given.
  auto got = store_->RoutePlans("acc");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->plans.size(), 2u);
  EXPECT_EQ(got->plans[0]["agentId"], "claude");
  EXPECT_EQ(got->plans[0]["candidates"], json::Value::array());
  const auto& cands = got->plans[1]["candidates"];
  ASSERT_EQ(cands.size(), 3u);
  EXPECT_EQ(cands[0]["id"], "c2");
  EXPECT_EQ(cands[0]["apiKey"], "sk-second");
  // An opened candidate carries the key in place of the sealed text, not beside it.
  EXPECT_FALSE(cands[0].contains("secretRef"));
  EXPECT_EQ(cands[1]["apiKey"], "sk-first-key");
  EXPECT_FALSE(cands[2].contains("apiKey"));
  EXPECT_EQ(got->active, (std::map<std::string, std::string>{{"codex", "chat"}}));

  // Another sealing of the same key gives another text.
  std::string before = sql("SELECT payload FROM route_candidates WHERE candidate_id='c2'");
  ASSERT_TRUE(store_->ReplaceRoutes("acc", two_plans(), {}));
  EXPECT_NE(sql("SELECT payload FROM route_candidates WHERE candidate_id='c2'"), before);
  // The active choices are replaced along with the plans, so an empty map clears the earlier codex
  // entry.
  EXPECT_TRUE(store_->RoutePlans("acc")->active.empty());
}

TEST_F(RoutesTest, KeyNamedInAnotherLetterCaseIsNotStoredInTheClear) {
  // Readers match member names in any letter case, so such a member is the
  // key all the same and must be sealed and dropped like "apiKey".
  const std::vector<json::Value> plans = {
      parse(R"({"agentId":"codex","modelType":"chat","candidates":[)"
            R"({"id":"c1","ApiKey":"sk-odd-case","SECRETREF":"old"}]})")};
  ASSERT_TRUE(store_->ReplaceRoutes("acc", plans, {}));
  const std::string payload = sql("SELECT payload FROM route_candidates");
  EXPECT_EQ(payload.find("sk-odd-case"), std::string::npos) << payload;
  auto got = store_->RoutePlans("acc");
  ASSERT_TRUE(got) << got.error().message();
  const auto& c = got->plans[0]["candidates"][0];
  EXPECT_EQ(*json::find_member(c, "apiKey"), "sk-odd-case");
  // The caller's old reference must not come back under its own spelling either.
  EXPECT_EQ(json::find_member(c, "secretRef"), nullptr);
}

TEST_F(RoutesTest, AccountsAreKeptApartAndReplacedWhole) {
  ASSERT_TRUE(store_->ReplaceRoutes("a1", two_plans(), {{"codex", "chat"}}));
  ASSERT_TRUE(store_->ReplaceRoutes("a2", two_plans(), {}));
  ASSERT_TRUE(store_->ReplaceRoutes("a1", {}, {}));
  // Emptying a1 leaves a2 alone. The count is 3 because two_plans() has three candidates in one
  // plan and none in the other.
  EXPECT_EQ(sql("SELECT account_id, COUNT(*) FROM route_candidates GROUP BY 1"), "a2|3\n");
  EXPECT_TRUE(store_->RoutePlans("a1")->plans.empty());
  EXPECT_EQ(store_->RoutePlans("a2")->plans.size(), 2u);
  EXPECT_EQ(store_->ReplaceRoutes("", {}, {}).error().message(), "route account is required");
}

TEST_F(RoutesTest, FailedReplacementChangesNothing) {
  ASSERT_TRUE(store_->ReplaceRoutes("acc", two_plans(), {}));
  // Sorting by the first four columns makes the two dumps comparable as plain text.
  const std::string before = sql("SELECT * FROM route_candidates ORDER BY 1,2,3,4");
  auto dup_plan = two_plans();
  // The first failure repeats an agent and model pair, the second repeats a candidate id within
  // one plan. Comparing the dump after both shows that no deletion or partial insert survived.
  dup_plan.push_back(parse(R"({"agentId":"claude","modelType":"code"})"));
  EXPECT_FALSE(store_->ReplaceRoutes("acc", dup_plan, {}));
  auto dup_cand = std::vector<json::Value>{
      parse(R"({"agentId":"x","modelType":"y","candidates":[{"id":"c"},{"id":"c"}]})")};
  EXPECT_FALSE(store_->ReplaceRoutes("acc", dup_cand, {}));
  EXPECT_EQ(sql("SELECT * FROM route_candidates ORDER BY 1,2,3,4"), before);
}

TEST_F(RoutesTest, KeyFileRules) {
  // No plan stored: the key file is not made.
  ASSERT_TRUE(store_->RoutePlans("acc"));
  EXPECT_FALSE(fs::exists(key_path_));
  // An empty replacement makes it.
  ASSERT_TRUE(store_->ReplaceRoutes("acc", {}, {}));
  EXPECT_TRUE(fs::exists(key_path_));

  ASSERT_TRUE(store_->ReplaceRoutes("acc", two_plans(), {}));
  // A lost key file: a new key is made, and the old keys no longer open.
  fs::remove(key_path_);
  // Reading is enough to make the new key, since stored keys have to be opened. The call still
  // fails, because those were sealed under the lost one.
  auto lost = store_->RoutePlans("acc");
  ASSERT_FALSE(lost);
  EXPECT_TRUE(fs::exists(key_path_));
  EXPECT_EQ(fs::file_size(key_path_), 32u);

  // A short key file is refused and left as it is.
  std::ofstream(key_path_, std::ios::trunc) << "short";
  EXPECT_EQ(store_->RoutePlans("acc").error().message(), "invalid local route credential key");
  EXPECT_EQ(store_->ReplaceRoutes("acc", {}, {}).error().message(),
            "invalid local route credential key");
  EXPECT_EQ(fs::file_size(key_path_), 5u);
}

TEST_F(RoutesTest, MovedOrDamagedCredentialDoesNotOpen) {
  ASSERT_TRUE(store_->ReplaceRoutes("acc", two_plans(), {}));
  ASSERT_TRUE(store_->ReplaceRoutes("other", {}, {}));
  // A candidate row moved to another account fails that account's reading.
  sql("UPDATE route_candidates SET account_id='other' WHERE candidate_id='c2';"
      "INSERT INTO route_profiles SELECT 'other', agent_id, model_type, payload FROM "
      "route_profiles WHERE agent_id='codex';");
  auto moved = store_->RoutePlans("other");
  ASSERT_FALSE(moved);
  // The moved text is still well formed, so it fails at opening and not with the message for
  // malformed texts.
  EXPECT_EQ(moved.error().message().find("invalid encrypted"), std::string::npos);

  // "!!" is not base64. One such candidate is enough to fail the reading of the whole account.
  sql("UPDATE route_candidates SET payload='{\"id\":\"c1\",\"secretRef\":\"!!\"}' "
      "WHERE candidate_id='c1'");
  EXPECT_EQ(store_->RoutePlans("acc").error().message(), "invalid encrypted route credential");
}

// Opening many texts at once answers, item by item, what Unseal answers:
// texts that open, and each failure with its own text. The key file is
// made only when a well-formed text needs it, and a bad one is refused for
// every item that needs it.
TEST_F(RoutesTest, UnsealAllAnswersAsUnsealDoes) {
  // Forty bytes exceed the 12 + 16 = 28 of nonce and tag, so this text passes as well formed and
  // fails only when opened. The five bytes of too_short do not even fill a nonce.
  const std::string garbage = base::base64_encode(std::string(40, 'x'));
  const std::string too_short = base::base64_encode("short");
  // No key yet: texts refused before the key is read leave no key file.
  auto early = store_->UnsealAll(std::vector<Store::SealedText>{{"!!", "a"}, {too_short, "a"}});
  ASSERT_EQ(early.size(), 2u);
  for (const auto& r : early) EXPECT_EQ(r.error().message(), "invalid encrypted route credential");
  EXPECT_FALSE(fs::exists(key_path_));

  auto one = store_->Seal("first", "aad-1");
  auto two = store_->Seal("", "aad-2");
  ASSERT_TRUE(one && two);
  struct Case {
    const char* name;
    std::string sealed, aad;
  };
  // The good text stands first and last, so a failure in between that disturbed later items would
  // show.
  const Case cases[] = {
      {"opens", *one, "aad-1"},
      {"empty plaintext", *two, "aad-2"},
      {"other additional data", *one, "aad-2"},
      {"not base64", "!!", "aad-1"},
      {"shorter than a nonce", too_short, "aad-1"},
      {"not sealed under the key", garbage, "aad-1"},
      {"opens again", *one, "aad-1"},
  };
  std::vector<Store::SealedText> items;
  for (const auto& c : cases) items.push_back({c.sealed, c.aad});
  // Holds the batch against single calls for whatever state the key file is in, so it can run
  // again after the file is damaged. Results and cases share their index.
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    auto all = store_->UnsealAll(items);
    ASSERT_EQ(all.size(), std::size(cases));
    for (std::size_t i = 0; i < all.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      auto alone = store_->Unseal(cases[i].sealed, cases[i].aad);
      // Stops here on a mismatch, because the branches below read the value or the error of both
      // sides.
      ASSERT_EQ(all[i].has_value(), alone.has_value());
      if (alone) {
        EXPECT_EQ(*all[i], *alone);
      } else {
        EXPECT_EQ(all[i].error().message(), alone.error().message());
      }
    }
  };
  check("with the key");
  // check() proves only that both ways agree, so one answer is also compared with the known
  // plaintext.
  EXPECT_EQ(*store_->UnsealAll(items).front(), "first");
  std::ofstream(key_path_, std::ios::trunc) << "short";
  check("with a damaged key file");
  EXPECT_EQ(store_->UnsealAll(items).front().error().message(),
            "invalid local route credential key");
  // With nothing to open the key is not needed, so even the damaged file does no harm.
  EXPECT_TRUE(store_->UnsealAll({}).empty());
}

// Each plan differs in what the clean-up looks at. The direct plan "d" keeps its custom candidate.
// "k" loses the custom one and keeps "p". "r" has nothing left and goes entirely, with its active
// entry. "auto" loses its candidate but keeps its profile and active entry.
TEST_F(RoutesTest, CleanupAtOpen) {
  ASSERT_TRUE(store_->ReplaceRoutes(
      "acc",
      {parse(R"({"agentId":"d","modelType":"m","connectionMode":"direct","selectionMode":"manual",)"
             R"("candidates":[{"id":"own","source":"custom"}]})"),
       parse(R"({"agentId":"r","modelType":"m","selectionMode":"manual",)"
             R"("candidates":[{"id":"own","source":"custom"}]})"),
       parse(R"({"agentId":"k","modelType":"m","selectionMode":"manual",)"
             R"("candidates":[{"id":"own","source":"custom"},{"id":"p","source":"platform"}]})"),
       parse(R"({"agentId":"auto","modelType":"m","selectionMode":"auto",)"
             R"("candidates":[{"id":"own","source":"custom"}]})")},
      {{"d", "m"}, {"r", "m"}, {"k", "m"}, {"auto", "m"}}));
  // The clean-up runs while a store is being opened, so the store is closed and opened again on
  // the same file.
  ASSERT_TRUE(store_->Close());
  open();
  EXPECT_EQ(sql("SELECT agent_id, candidate_id FROM route_candidates ORDER BY 1, 2"),
            "d|own\nk|p\n");
  EXPECT_EQ(sql("SELECT agent_id FROM route_profiles ORDER BY 1"), "auto\nd\nk\n");
  EXPECT_EQ(sql("SELECT agent_id FROM route_active ORDER BY 1"), "auto\nd\nk\n");
}

}  // namespace
}  // namespace tavrin::localstore
