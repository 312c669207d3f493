// The environment_check command through the real task daemon (its own
// network namespace): a report is stored under environment_snapshot and
// answered again while it is younger than five minutes; an old one is
// replaced by a new check.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "desktop/agent_environment/environment_check.h"
#include "desktop/command_table/command_table.h"
#include "desktop/daemon_client/daemon_state.h"
#include "testing/desktop/live_daemon_app.h"
#include "testing/files.h"
#include "testing/scoped_env.h"

namespace tavrin::agent_environment {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A null version, as opposed to a missing key, becomes an empty string. A report without "node" or
// "version" makes at() throw and fails the test.
std::string node_version(const nlohmann::ordered_json& answer) {
  const auto& v = answer.at("node").at("version");
  return v.is_null() ? "" : v.get<std::string>();
}

// The fake node changes its version between checks, so the version in an answer tells whether it
// came from the snapshot or from a new check.
TEST(EnvironmentLive, SnapshotIsReusedWhileFreshAndReplacedWhenOld) {
  testing::LiveDaemonApp live;
  const fs::path bin = fs::path(live.temp().root()) / "tools";
  fs::create_directories(bin);
  // Rewrites the same script in place and makes it executable again, so a later check finds the
  // new version at an unchanged path.
  auto node = [&](const std::string& version) {
    testing::put_file((bin / "node").string(), "#!/bin/sh\necho " + version + "\n");
    fs::permissions(bin / "node", fs::perms::owner_all);
  };
  node("v16.0.0");
  // The tools directory comes first, so the fake node wins over an installed one, and the system
  // directories stay for the script's shell and other tools.
  testing::ScopedEnv env("PATH", (bin.string() + ":/usr/bin:/bin").c_str());

  const auto* cmd = command_table::find_command("environment_check");
  auto first = command_table::run_command(live.app(), *cmd, {json(), false, 1});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(node_version(*first), "v16.0.0");
  // The version 16 script is chosen to be too old, which also shows that a conflict is part of the
  // report.
  EXPECT_EQ((*first)["conflicts"][0]["code"], "node_version_incompatible");

  auto stored = daemon_client::task_daemon_state_get(live.app(), std::string(kSnapshotKey));
  // Two layers are tested: the request succeeded, and the key holds a value.
  ASSERT_TRUE(stored && *stored);
  // The answer keeps its key order while the stored value does not, so the answer is parsed again
  // as plain json to compare content alone.
  EXPECT_EQ((**stored)["value"], json::parse(first->dump()));

  node("v20.0.0");
  auto second = command_table::run_command(live.app(), *cmd, {json(), false, 1});
  ASSERT_TRUE(second);
  EXPECT_EQ(node_version(*second), "v16.0.0");  // from the snapshot

  // Moving updatedAt back by the whole freshness window makes the snapshot at least that old,
  // however quickly the test runs. With five minutes, that is 300000 ms. The stored value still
  // says v16.0.0, so v20.0.0 below can come from a new check alone.
  json old = **stored;
  old["updatedAt"] = old["updatedAt"].get<std::int64_t>() - kSnapshotFreshMillis;
  ASSERT_TRUE(daemon_client::task_daemon_state_put(live.app(), std::string(kSnapshotKey), old));
  auto third = command_table::run_command(live.app(), *cmd, {json(), false, 1});
  ASSERT_TRUE(third);
  EXPECT_EQ(node_version(*third), "v20.0.0");
}

}  // namespace
}  // namespace tavrin::agent_environment
