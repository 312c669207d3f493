/*
 * Drives flatten_command_result with a value, an error and a thrown exception, then reads the
 * diagnostics log back. The three steps share one TempApp, so the log accumulates across them.
 */
#include "desktop/desktop_shell/command_result.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "testing/desktop/diagnostics_log.h"
#include "testing/desktop/temp_app.h"

namespace tavrin::desktop_shell {
namespace {

using testing::TempApp;

TEST(CommandResult, FlattenRecordsEachFailureOnce) {
  TempApp t;
  // The fields are positional: agent id, session id, operation, error stage, error message. The
  // agent id is left empty.
  const CommandWords words{"", std::string("task-7"), "task-cancel", "cancel", "停止后台任务失败"};
  auto value = flatten_command_result<int>(t.app(), words, {5, false});
  EXPECT_EQ(*value, 5);
  // Checked before the failures, so that the two events counted later can only come from them.
  EXPECT_TRUE(testing::diagnostic_events(t).empty());

  auto failed = flatten_command_result<int>(t.app(), words, {base::error("T"), false});
  EXPECT_EQ(failed.error().message(), "T");

  // A pool worker that ends without a result: the command's worker text,
  // recorded as "command_task_failed".
  auto crashed = flatten_command_result(
      t.app(), words, run_worker<int>("任务停止异常：{}", []() -> base::Result<int> {
        throw std::runtime_error("worker died");
      }));
  EXPECT_EQ(crashed.error().message(), "任务停止异常：worker died");

  auto events = testing::diagnostic_events(t);
  // A fatal assertion, because the indexing below needs both events.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["errorClass"], "command_failed");
  EXPECT_EQ(events[0]["detail"], "T");
  EXPECT_EQ(events[1]["errorClass"], "command_task_failed");
  EXPECT_EQ(events[1]["detail"], "任务停止异常：worker died");
  for (const auto& e : events) {
    EXPECT_EQ(e["operation"], "task-cancel");
    EXPECT_EQ(e["errorStage"], "cancel");
    EXPECT_EQ(e["errorMessage"], "停止后台任务失败");
    EXPECT_EQ(e["sessionId"], "task-7");
  }
}

}  // namespace
}  // namespace tavrin::desktop_shell
