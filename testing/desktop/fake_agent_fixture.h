#pragma once
// Test fixture: a TempApp whose tavrin-agent is the recording fake, with
// `task` answers that make it pass for this desktop's own daemon (so state
// reads and writes go through it) and a fixed OS version. Tests only.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/daemon_client/task_store.h"
#include "desktop/desktop_shell/app_config.h"
#include "internal/base/process.h"
#include "testing/desktop/temp_app.h"
#include "testing/eventually.h"
#include "testing/fake_agent/fake_agent.h"

namespace tavrin::agent_management {

class FakeAgentTest : public ::testing::Test {
 protected:
  using json = nlohmann::json;
  using FakeAgent = testing::FakeAgent;

  void SetUp() override {
    base::ignore_sigpipe();
    fake_.emplace(t_.root(), TAVRIN_FAKE_AGENT);
    t_.app().services().os_version = [] { return base::Result<std::string>(" 14.1\n"); };
  }
  void TearDown() override {
    auto store = daemon_client::task_store(t_.app());
    store->begin_shutdown();
    EXPECT_TRUE(store->wait_watchdog_ended(testing::kWaitLimit));
  }

  // `first`, then the daemon's answers; `snapshots` is the value the daemon
  // holds for agent_snapshots (none when null).
  void set_rules(std::vector<json> first, const json& snapshots = nullptr) {
    json rules = json::array();
    for (auto& r : first) rules.push_back(std::move(r));
    rules.push_back(FakeAgent::rule(
        {"task", "info"}, R"({"ok":true,"version":")" + std::string(desktop_shell::kAppVersion) +
                              R"(","startedAt":"t-{{pid}}","executable":"{{self}}"})"));
    json state = {{"ok", true}};
    if (!snapshots.is_null()) state["value"] = snapshots;
    rules.push_back(FakeAgent::rule({"task", "agent_snapshots"}, state.dump()));
    rules.push_back(FakeAgent::rule({"task"}, R"({"ok":true})"));
    fake_->set_rules(rules);
  }

  // The runs whose subcommand is `sub` ("task" runs are the daemon's).
  std::vector<json> calls_of(std::string_view sub) {
    std::vector<json> out;
    for (auto& c : fake_->calls()) {
      if (c["argv"][1] == sub) out.push_back(c);
    }
    return out;
  }

  testing::TempApp t_;
  std::optional<FakeAgent> fake_;
};

}  // namespace tavrin::agent_management
