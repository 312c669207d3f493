// Snapshot commits through the desktop's own task daemon (started by the
// client in a private HOME; this binary runs in its own network namespace).

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/desktop/live_daemon_fixture.h"
#include "desktop/agent_management/snapshot_store.h"

namespace tavrin::agent_management {
namespace {

namespace fs = std::filesystem;
namespace dc = daemon_client;
using namespace std::chrono_literals;
using nlohmann::json;

using SnapshotLive = LiveDaemonTest;

// The last three fields stay empty, since the merge decides by id and status alone.
AgentSnapshot snap(std::string id, std::string status, std::optional<std::string> version = {}) {
  return {std::move(id), std::move(status), std::move(version), {}, {}, {}};
}

// The first commit passes b before a and gets a back first, as the list is ordered by id. In the
// second, the error for a is dropped because "installed" is stored, but the error for c is kept
// because nothing was known, which makes three items.
TEST_F(SnapshotLive, ErrorNeverReplacesInstalledInTheDaemon) {
  EXPECT_FALSE(installed_agent_version(t_.app(), "a"));
  auto first =
      commit_agent_snapshots(t_.app(), {snap("b", "not-installed"), snap("a", "installed", "1.2")});
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].id, "a");

  auto second = commit_agent_snapshots(t_.app(), {snap("a", "error"), snap("c", "error")});
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0].status, "installed");
  EXPECT_EQ(second[2].id, "c");

  // Read back from the daemon, since the returned list alone would not show that the write
  // arrived.
  json items = stored_items();
  ASSERT_TRUE(items.is_array()) << items.dump();
  ASSERT_EQ(items.size(), 3u) << items.dump();
  EXPECT_EQ(items[0]["id"], "a");
  EXPECT_EQ(items[0]["status"], "installed");
  EXPECT_EQ(items[1]["id"], "b");
  EXPECT_EQ(items[2]["id"], "c");
  EXPECT_EQ(installed_agent_version(t_.app(), "a"), "1.2");
  EXPECT_FALSE(installed_agent_version(t_.app(), "c"));

  // A definite result replaces; an error with a version gives no version.
  commit_agent_snapshots(t_.app(), {snap("a", "not-installed")});
  EXPECT_FALSE(installed_agent_version(t_.app(), "a"));
  commit_agent_snapshots(t_.app(), {snap("c", "error", "9")});
  EXPECT_FALSE(installed_agent_version(t_.app(), "c"));
}

// Without the lock two threads could read the same old list, and the later write would drop the
// other's item.
TEST_F(SnapshotLive, ConcurrentCommitsLoseNoSnapshot) {
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    writers.emplace_back([&, i] {
      commit_agent_snapshots(t_.app(), {snap("agent-" + std::to_string(i), "installed", "v")});
    });
  }
  for (auto& w : writers) w.join();
  json items = stored_items();
  ASSERT_EQ(items.size(), 4u) << items.dump();
  // Ids come back sorted, so the order in which the threads finished does not matter.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(items[i]["id"], "agent-" + std::to_string(i));
}

// The stored item has no status, so the whole list is refused and "old" is gone after the commit.
TEST_F(SnapshotLive, AnUnreadableStoredListCountsAsEmpty) {
  ASSERT_TRUE(dc::task_daemon_state_put(
      t_.app(), kAgentSnapshotsKey,
      json{{"items", json::array({json{{"id", "old"}}})}, {"updatedAt", 1}}));
  auto merged = commit_agent_snapshots(t_.app(), {snap("new", "installed", "3")});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].id, "new");
  EXPECT_EQ(installed_agent_version(t_.app(), "new"), "3");
}

}  // namespace
}  // namespace tavrin::agent_management
