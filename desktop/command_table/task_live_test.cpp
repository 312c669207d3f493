// The background-task commands through the command table against the real
// daemon, started by the desktop code in a private HOME (own network
// namespace: the daemon binds fixed loopback ports).

#include <gtest/gtest.h>

#include "desktop/command_table/command_table.h"
#include "testing/desktop/diagnostics_log.h"
#include "testing/desktop/live_daemon_fixture.h"

namespace tavrin::agent_management {
namespace {

using nlohmann::json;

// Gives the tests two helpers: one runs a command by name, the other turns its outcome into text
// that can be compared.
class TaskLive : public LiveDaemonTest {
 protected:
  command_table::CommandResult run(std::string_view name, json args = json::object()) {
    const auto* cmd = command_table::find_command(name);
    EXPECT_NE(cmd, nullptr);
    return command_table::run_command(t_.app(), *cmd, {std::move(args), false, 1});
  }
  // Success gives the JSON dump and failure the bare message, so one comparison covers both and a
  // mismatch shows what really came back.
  static std::string text(const command_table::CommandResult& r) {
    return r ? r->dump() : r.error().message();
  }
};

// The first loop checks what the user reads, and the second part checks that each refusal left one
// command_failed event.
TEST_F(TaskLive, RefusalsReachTheInterfaceInTheSummaryFormAndAreRecorded) {
  const std::string not_found = "安装程序返回错误: task daemon request: task not found";
  struct Case {
    const char* command;
    const char* id;
    std::string want;
  };
  // The order is relied on below, where failed[0], failed[4] and failed[5] are the first, fifth
  // and sixth case. An empty id counts as an unknown task for status and cancel, while the log
  // command asks for an id.
  const Case cases[] = {
      {"agent_task_status", "nope", not_found},
      {"agent_task_status", "", not_found},
      {"agent_task_cancel", "", not_found},
      {"agent_task_log", "", "安装程序返回错误: task daemon request: task id is required"},
      {"agent_task_log", "nope", not_found},
      {"agent_task_continue_chatgpt_install", "t1",
       "安装程序返回错误: task daemon request: ChatGPT MSIX continuation is available only on "
       "Windows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " '" + c.id + "'");
    EXPECT_EQ(text(run(c.command, {{"taskId", c.id}})), c.want);
  }

  // Other classes of event may be in the log as well, so these are filtered out before counting.
  std::vector<json> failed;
  for (auto& e : testing::diagnostic_events(t_)) {
    if (e["errorClass"] == "command_failed") failed.push_back(e);
  }
  // Asserted, not expected, because the indexing below needs all six events.
  ASSERT_EQ(failed.size(), std::size(cases));
  EXPECT_EQ(failed[0]["operation"], "task-status");
  // The task's id is recorded in the sessionId field.
  EXPECT_EQ(failed[0]["sessionId"], "nope");
  EXPECT_EQ(failed[0]["errorStage"], "status");
  EXPECT_EQ(failed[0]["detail"], not_found);
  EXPECT_EQ(failed[4]["operation"], "task-log");
  EXPECT_EQ(failed[4]["sessionId"], "nope");
  // The agent comes from the command itself, since the arguments held nothing but the task id.
  EXPECT_EQ(failed[5]["agentId"], "chatgpt");
  EXPECT_EQ(failed[5]["operation"], "task-continue-chatgpt-install");
}

// An empty list must arrive as an array, not as null.
TEST_F(TaskLive, AnEmptyDaemonListsNothing) { EXPECT_EQ(text(run("agent_task_list")), "[]"); }

TEST_F(TaskLive, ShuttingDownStartsNoDaemon) {
  // Has to come before the command, which would otherwise start a daemon to get its list. The
  // refusal has no installer summary in front, and the missing pid shows that nothing was
  // launched.
  daemon_client::task_store(t_.app())->begin_shutdown();
  EXPECT_EQ(text(run("agent_task_list")), "Tavrin 正在退出");
  EXPECT_FALSE(daemon_client::find_daemon_pid(state_dir_));
}

}  // namespace
}  // namespace tavrin::agent_management
