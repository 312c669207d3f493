/*
 * Checks the snapshot merge and the reader of stored lists as plain functions, with no daemon. The
 * merge cases flatten the result into one string, so a single comparison covers which ids survive,
 * their statuses and their order. The reader cases feed it JSON texts, where one bad item must
 * refuse the list.
 */
#include <gtest/gtest.h>

#include "desktop/agent_management/snapshot_store.h"

namespace tavrin::agent_management {
namespace {

using nlohmann::json;

AgentSnapshot snap(std::string id, std::string status, std::optional<std::string> version = {}) {
  return {std::move(id), std::move(status), std::move(version), {}, {}, {}};
}

std::string ids_and_statuses(const std::vector<AgentSnapshot>& list) {
  std::string out;
  for (const auto& s : list) out += s.id + "=" + s.status + ";";
  return out;
}

// Duplicates within one list follow the same rule: incoming error, installed, error for one id
// ends as installed, because the last error meets a definite result.
TEST(SnapshotMerge, DefiniteResultsWinAndFailuresNeverOverwriteThem) {
  struct Case {
    std::vector<AgentSnapshot> stored, incoming;
    std::string want;
  } cases[] = {
      {{snap("a", "installed")}, {snap("a", "error")}, "a=installed;"},
      {{snap("a", "installed")}, {snap("a", "not-installed")}, "a=not-installed;"},
      {{snap("a", "not-installed")}, {snap("a", "weird")}, "a=not-installed;"},
      {{snap("a", "error")}, {snap("a", "error", "2")}, "a=error;"},
      {{snap("a", "error")}, {snap("a", "installed")}, "a=installed;"},
      {{snap("b", "installed"), snap("a", "error")},
       {snap("c", "error")},
       "a=error;b=installed;c=error;"},
      {{snap(" ", "installed")}, {snap("", "installed"), snap("\t", "error")}, ""},
      {{snap("a", "error"), snap("a", "installed")}, {snap("a", "error")}, "a=installed;"},
      {{}, {snap("a", "error"), snap("a", "installed"), snap("a", "error")}, "a=installed;"},
      // Byte order, case-sensitive: upper case sorts first, ids are exact.
      {{snap("b", "installed")},
       {snap("B", "error"), snap("\xc3\xa9", "installed")},
       "B=error;b=installed;\xc3\xa9=installed;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids_and_statuses(merge_agent_snapshots(c.stored, c.incoming)), c.want) << c.want;
  }
  // The flattened string hides versions, so this checks apart that the newer of two failures wins.
  auto merged = merge_agent_snapshots({snap("a", "error", "1")}, {snap("a", "error", "2")});
  EXPECT_EQ(merged.at(0).version, "2");
}

// Unknown keys and unknown status words are accepted; a missing or null status is not.
TEST(SnapshotMerge, StoredItemsAreReadAllOrNothing) {
  auto ok = stored_snapshot_items(json::parse(
      R"({"items":[{"id":"a","status":"installed","version":"1","extra":3},{"id":"b","status":"x"}],"updatedAt":5})"));
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].version, "1");
  EXPECT_FALSE((*ok)[1].path);
  for (const char* bad :
       {R"({"items":[{"id":"a","status":"installed"},{"id":"b"}]})", R"({"items":{"id":"a"}})",
        R"({"updatedAt":1})", R"([])", R"({"items":[{"id":"a","status":null}]})"}) {
    EXPECT_FALSE(stored_snapshot_items(json::parse(bad))) << bad;
  }
}

}  // namespace
}  // namespace tavrin::agent_management
