#pragma once
// Test fixture: a TempApp (private HOME applied) whose tavrin-agent is the
// real one, so state requests start and reach the desktop's own task
// daemon; the daemon and the client's watchdog are ended after each test.
// Binaries using it run in their own network namespace. Tests only.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "desktop/agent_management/snapshot_store.h"
#include "desktop/daemon_client/agent_program.h"
#include "desktop/daemon_client/daemon_state.h"
#include "desktop/daemon_client/task_store.h"
#include "desktop/daemon_client/watchdog.h"
#include "desktop/desktop_base/child_process.h"
#include "internal/base/process.h"
#include "testing/desktop/temp_app.h"
#include "testing/eventually.h"

namespace tavrin::agent_management {

class LiveDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::ignore_sigpipe();
    t_.home().apply();
    std::filesystem::create_symlink(std::filesystem::path(TAVRIN_BIN_DIR) / "tavrin-agent",
                                    t_.root() / "tavrin-agent");
    state_dir_ = daemon_client::task_daemon_paths(t_.app())->state_dir;
  }

  void TearDown() override {
    auto store = daemon_client::task_store(t_.app());
    store->begin_shutdown();
    EXPECT_TRUE(store->wait_watchdog_ended(testing::kWaitLimit));
    {
      std::lock_guard lock(store->daemon_child_mu);
      if (store->daemon_child) desktop_base::terminate_child(*store->daemon_child);
    }
    for (int i = 0; i < 5 && daemon_client::find_daemon_pid(state_dir_); ++i) {
      daemon_client::stop_stale_task_daemon(state_dir_);
    }
  }

  // The `items` the daemon holds for agent_snapshots.
  nlohmann::json stored_items() {
    auto got = daemon_client::task_daemon_state_get(t_.app(), kAgentSnapshotsKey);
    EXPECT_TRUE(got && *got) << (got ? "nothing stored" : got.error().message());
    return got && *got ? (**got).value("items", nlohmann::json()) : nlohmann::json();
  }

  testing::TempApp t_;
  std::filesystem::path state_dir_;
};

}  // namespace tavrin::agent_management
