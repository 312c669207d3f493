/*
 * Pins down how daemon answers are read and written back: exact error texts with their positions,
 * what absent, null, unknown and repeated keys turn into, and how deep an answer may nest. The
 * inputs are built from one shared task text, so the expected columns depend on its length.
 */
#include "desktop/daemon_client/daemon_records.h"

#include <gtest/gtest.h>

namespace tavrin::daemon_client {
namespace {

// Left without its closing brace so that task() can append members. It is 125 characters long;
// changing it shifts the columns expected of the progress cases.
const char* kTask =
    R"({"taskId":"task-1","agentId":"codex","operation":"install","status":"running",)"
    R"("message":"m","createdAt":"t0","updatedAt":"t1")";

std::string task(const std::string& extra = "") { return std::string(kTask) + extra + "}"; }

TEST(DaemonRecords, ReadFailuresCarryTheFixedTexts) {
  struct Case {
    const char* name;
    std::string in;
    const char* want;
  };
  // Columns count from the start of the whole answer. For progress 256, 18 characters lead up to
  // the task, 125 are kTask and 15 are the extra member, which gives column 158.
  const Case cases[] = {
      {"empty output", "", "EOF while parsing a value at line 1 column 0"},
      {"empty object", "{}", "missing field `ok` at line 1 column 2"},
      {"not an object", "[1]",
       "invalid type: sequence, expected struct DaemonResponse at line 1 column 0"},
      {"ok twice", R"({"ok":true,"ok":true})", "duplicate field `ok` at line 1 column 15"},
      {"trailing text", "{\"ok\":true}\nx", "trailing characters at line 2 column 1"},
      {"ok not a boolean", R"({"ok":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 11"},
      {"null tasks", R"({"ok":true,"tasks":null})",
       "invalid type: null, expected a sequence at line 1 column 23"},
      {"null element of tasks", R"({"ok":true,"tasks":[null]})",
       "invalid type: null, expected struct DaemonTask at line 1 column 24"},
      {"null element of runtimes", R"({"ok":true,"runtimes":[null]})",
       "invalid type: null, expected struct DaemonRuntime at line 1 column 27"},
      {"progress too big", R"({"ok":true,"task":)" + task(R"(,"progress":256)") + "}",
       "invalid value: integer `256`, expected u8 at line 1 column 158"},
      {"progress negative", R"({"ok":true,"task":)" + task(R"(,"progress":-1)") + "}",
       "invalid value: integer `-1`, expected u8 at line 1 column 157"},
      {"progress null", R"({"ok":true,"task":)" + task(R"(,"progress":null)") + "}",
       "invalid type: null, expected u8 at line 1 column 159"},
      {"first missing field only", R"({"ok":true,"task":{"agentId":"a"}})",
       "missing field `taskId` at line 1 column 33"},
      {"attach without token", R"({"ok":true,"attach":{"endpoint":"e"}})",
       "missing field `token` at line 1 column 36"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_daemon_response(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(DaemonRecords, AbsentNullAndSkippedKeys) {
  auto bare = read_daemon_response("{\"ok\":true}\n");
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->ok);
  // An optional record, text or generic value that is absent stays unset; the lists below have no
  // such state and are merely empty.
  EXPECT_FALSE(bare->value || bare->task || bare->attach || bare->version);
  EXPECT_TRUE(bare->tasks.empty() && bare->sessions.empty() && bare->runtimes.empty());
  EXPECT_EQ(write_task_list(bare->tasks), "[]");

  // x is unknown, so even its repetition passes, while a listed key given twice is an error.
  auto r = read_daemon_response(
      R"({"ok":true,"value":null,"nextCursor":5,"hasMore":true,"x":1,"x":2,)"
      R"("sessions":[null,{"b":1,"a":2,"a":3}],"runtimes":[{"agentId":"a","status":"ready",)"
      R"("pid":0,"instanceId":"i"}],"task":)" +
      task() + "}");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // A null value reads like an absent one, whereas a null inside sessions is kept as an element.
  EXPECT_FALSE(r->value.has_value());
  ASSERT_EQ(r->sessions.size(), 2u);
  EXPECT_TRUE(r->sessions[0].is_null());
  EXPECT_EQ(r->sessions[1].dump(), R"({"a":3,"b":1})");
  // Neither key is in the task text, so the record's own defaults show.
  EXPECT_EQ(r->task->progress, 0);
  EXPECT_FALSE(r->task->requiresReboot);
  EXPECT_EQ(write_task_list({*r->task}),
            R"([{"taskId":"task-1","agentId":"codex","operation":"install","accountId":null,)"
            R"("deviceId":null,"status":"running","message":"m","phase":null,"progress":0,)"
            R"("createdAt":"t0","updatedAt":"t1","logPath":null,"requiresReboot":false}])");
  EXPECT_EQ(write_runtime_list(r->runtimes),
            R"([{"agentId":"a","status":"ready","pid":0,"port":null,"url":null,)"
            R"("healthUrl":null,"workingDirectory":null,"startedAt":null,"stoppedAt":null,)"
            R"("logPath":null}])");
}

// The outer object counts as a level: with 126 arrays the answer is 127 deep and is read, with 127
// arrays it is 128 deep and is refused.
TEST(DaemonRecords, NestingLimit) {
  std::string deep = "{\"ok\":true,\"value\":";
  for (int i = 0; i < 126; ++i) deep += "[";
  // Copied before any bracket is closed, so that deep can be extended by one more opening below.
  std::string inner = deep;
  for (int i = 0; i < 126; ++i) inner += "]";
  EXPECT_TRUE(read_daemon_response(inner + "}").has_value());
  std::string over = deep + "[";
  for (int i = 0; i < 127; ++i) over += "]";
  auto r = read_daemon_response(over + "}");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("recursion limit exceeded")) << r.error().message();
}

}  // namespace
}  // namespace tavrin::daemon_client
