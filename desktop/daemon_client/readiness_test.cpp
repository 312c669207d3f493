// The readiness probe against the recording fake tavrin-agent: a daemon of
// this desktop whose session list is too large for the task child to read,
// or too slow to arrive, is still the ready daemon; nothing is restarted.

#include "desktop/daemon_client/readiness.h"

#include <gtest/gtest.h>

#include "desktop/daemon_client/agent_program.h"
#include "desktop/daemon_client/task_store.h"
#include "internal/base/process.h"
#include "testing/desktop/temp_app.h"
#include "testing/eventually.h"
#include "testing/fake_agent/fake_agent.h"

namespace tavrin::daemon_client {
namespace {

using nlohmann::json;
using testing::FakeAgent;

TEST(Readiness, ABigOrSlowSessionListIsNoDeadDaemon) {
  base::ignore_sigpipe();
  json slow = FakeAgent::rule({"task", "session_list"}, "{\"ok\":true}\n");
  slow["sleepMs"] = 20000;  // past the task child's 8 s
  const struct {
    const char* name;
    json list_rule;
  } cases[] = {
      {"too large to read",
       FakeAgent::rule({"task", "session_list"}, "", 1,
                       "task daemon request: answer larger than 204800000 bytes\n")},
      {"too slow", slow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempApp t;
    FakeAgent fake(t.root(), TAVRIN_FAKE_AGENT);
    fake.set_rules(
        json::array({FakeAgent::rule({"task", "info"}, R"({"ok":true,"version":"0.2.152",)"
                                                       R"("startedAt":"t","executable":"{{self}}"})"
                                                       "\n"),
                     c.list_rule, FakeAgent::rule({"task"}, "{\"ok\":true}\n")}));
    auto store = task_store(t.app());
    auto endpoint = ensure_task_daemon(t.app(), store);
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error().message();
    EXPECT_EQ(*endpoint, task_daemon_paths(t.app())->endpoint);
    for (const auto& call : fake.calls()) {
      EXPECT_NE(call["argv"][1], "daemon") << "a daemon was started";
    }
    EXPECT_FALSE(store->daemon_child.has_value());
    store->begin_shutdown();
    EXPECT_TRUE(store->wait_watchdog_ended(testing::kWaitLimit));
  }
}

}  // namespace
}  // namespace tavrin::daemon_client
