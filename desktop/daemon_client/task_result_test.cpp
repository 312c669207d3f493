/*
 * Exercises daemon_task_result against log files and settings kept in a temporary App. One test
 * fixes the JSON text of a result, a table of cases fixes the message, snapshot status and
 * presence of a detail, and a last test covers when the log path is passed on. Each task starts
 * from make_task and gets just the fields its test needs.
 */
#include "desktop/daemon_client/task_result.h"

#include <gtest/gtest.h>

#include "desktop/desktop_shell/settings.h"
#include "testing/desktop/temp_app.h"

namespace tavrin::daemon_client {
namespace {

using nlohmann::json;
using testing::TempApp;
using testing::write_text;

// The message "M" is a sentinel: an expected "M" means the daemon's words were kept, "M：…" that a
// failure summary was appended, and a text without it that a progress sentence replaced them.
DaemonTask make_task(std::string status, std::string operation, std::string agent = "codex") {
  DaemonTask t;
  t.taskId = "task-1";
  t.agentId = std::move(agent);
  t.operation = std::move(operation);
  t.status = std::move(status);
  t.message = "M";
  return t;
}

// Compares the dumped text rather than parsed JSON, so a change in key order fails as well as a
// change in value.
TEST(CommandResult, BridgeResultKeysAndOrder) {
  TempApp t;
  auto task = make_task("completed", "install");
  task.phase = "done";
  task.progress = 100;
  EXPECT_EQ(desktop_shell::write_bridge_result(daemon_task_result(t.app(), task)).dump(),
            R"({"ok":true,"done":true,"message":"M","phase":"done","progress":100,)"
            R"("requiresReboot":false,"taskId":"task-1","snapshot":{"id":"codex",)"
            R"("status":"installed","version":null,"path":null,"detail":null,"logPath":null},)"
            R"("session":null})");
  // An untouched result leaves out phase, progress and requiresReboot altogether, whereas taskId,
  // snapshot and session are still written as null.
  desktop_shell::BridgeResult bare;
  bare.message = "x";
  EXPECT_EQ(
      desktop_shell::write_bridge_result(bare).dump(),
      R"({"ok":false,"done":false,"message":"x","taskId":null,"snapshot":null,"session":null})");
}

TEST(CommandResult, TaskResultWording) {
  TempApp t;
  struct Case {
    const char* name;
    const char* status;
    const char* operation;
    const char* agent;
    // nullopt leaves the task without a log path, while "" creates an empty file; both must end in
    // the daemon's own message and no detail.
    std::optional<std::string> log;
    const char* message;
    const char* snapshot_status;
    // Expected for running tasks too: a detail is taken from the log whenever the status is not
    // "completed" and the log yields some text.
    bool has_detail;
  };
  const Case cases[] = {
      {"uninstalled", "completed", "uninstall", "codex", std::nullopt, "M", "not-installed", false},
      {"failed install", "failed", "install", "codex", "step\ninsufficient disk space\n",
       "M：磁盘可用空间不足", "error", true},
      {"failed uninstall, marker in capitals", "failed", "uninstall", "codex",
       "EXECUTABLE REMAINS at /x\n", "M：卸载后仍检测到 Agent 程序", "error", true},
      // The job's other records name its install network; its failure does not.
      {"failed install, the summary from the failure's own lines", "failed", "install", "codex",
       R"({"level":"INFO","msg":"install session ready","workerHost":"w.example.test"})"
       "\n"
       R"({"level":"INFO","msg":"published lifecycle script started","scriptId":"s"})"
       "\n"
       R"({"level":"INFO","msg":"published script output","line":"curl: (22) error: 404"})"
       "\n"
       R"({"level":"ERROR","msg":"agent job failed","error":"Agent 脚本 s 执行失败: exit status 7"})"
       "\n",
       "M：安装程序返回错误", "error", true},
      {"failed uninstall, a marker outside the failure", "failed", "uninstall", "codex",
       R"({"level":"INFO","msg":"resolve npm global prefix","prefix":"/usr/local"})"
       "\n"
       R"({"level":"ERROR","msg":"agent job failed","error":"npm exited with 1"})"
       "\n",
       "M：Agent 程序卸载失败", "error", true},
      // The installer did not fail: the daemon that ran it died.
      {"interrupted install", "interrupted", "install", "codex",
       R"({"level":"INFO","msg":"published lifecycle script started","scriptId":"s"})"
       "\n"
       R"({"level":"INFO","msg":"published script output","line":"downloading"})"
       "\n",
       "M", "error", true},
      {"cancelled without log", "cancelled", "install", "codex", std::nullopt, "M", "error", false},
      {"needs reboot keeps its message", "needs-reboot", "install", "codex", "error: reboot\n", "M",
       "error", true},
      {"first row wins", "running", "install", "codex", "launching npm\nverification passed\n",
       "Codex 正在完成安装验证...", "installing", true},
      {"running upgrade, no marker", "running", "upgrade", "claude-code", "hello\n",
       "Claude Code 正在后台升级...", "updating", true},
      {"running uninstall, no marker", "running", "uninstall", "codex", "hello\n",
       "Codex 正在后台卸载...", "uninstalling", true},
      {"running install, empty log", "running", "install", "codex", "", "M", "installing", false},
      {"log not UTF-8", "failed", "install", "codex", "insufficient disk space \xff\n", "M",
       "error", false},
      {"final status spelled otherwise", "Completed", "install", "codex", std::nullopt, "M",
       "installing", false},
  };
  // Advances just for cases with a log, so each of those writes a file of its own in the shared
  // temporary root.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = make_task(c.status, c.operation, c.agent);
    if (c.log) {
      auto path = t.root() / ("task-" + std::to_string(n++) + ".log");
      write_text(path, *c.log);
      task.logPath = path.string();
    }
    auto r = daemon_task_result(t.app(), task);
    EXPECT_EQ(r.message, c.message);
    // The next two checks dereference the snapshot, so a missing one has to stop the test here;
    // the remaining cases are then not run.
    ASSERT_TRUE(r.snapshot.has_value());
    EXPECT_EQ(r.snapshot->status, c.snapshot_status);
    EXPECT_EQ(r.snapshot->detail.has_value(), c.has_detail);
    // Building a result from a task must leave launchUrl unset, whatever the status or operation.
    EXPECT_FALSE(r.launchUrl.has_value());
  }
}

TEST(CommandResult, LogPathOnlyWhenFinishedAndDiagnosticsOn) {
  TempApp t;
  auto task = make_task("failed", "install");
  // The file is never created: the path is passed on without a check that it exists, and the
  // failed read merely counts as an empty log.
  task.logPath = (t.root() / "missing.log").string();
  EXPECT_EQ(daemon_task_result(t.app(), task).snapshot->logPath, task.logPath);
  // Same path and same settings as the failed task, so the status alone makes the difference.
  auto running = make_task("running", "install");
  running.logPath = task.logPath;
  EXPECT_FALSE(daemon_task_result(t.app(), running).snapshot->logPath.has_value());
  // Writes the settings with the first value false. The following call on the same task must
  // already drop the path, which shows that the settings are read on each call and not cached.
  ASSERT_TRUE(desktop_shell::save_persistent_settings(t.app(), {false, std::nullopt}).has_value());
  EXPECT_FALSE(daemon_task_result(t.app(), task).snapshot->logPath.has_value());
}

}  // namespace
}  // namespace tavrin::daemon_client
