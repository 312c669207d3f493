#pragma once
// The record of one background install task and the rules that give its
// progress and messages. The task table itself lives in the Server
// (server.h, tasks.cpp).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/json_record.h"
#include "internal/base/process.h"

namespace tavrin::taskdaemon {

struct Task {
  std::string taskId;
  std::string agentId;
  std::string operation;
  std::string accountId;  // left out when empty
  std::string deviceId;   // left out when empty
  std::string status;
  std::string message;
  std::string phase;  // left out when empty
  std::int64_t progress = 0;
  std::string createdAt;
  std::string updatedAt;
  std::string logPath;          // left out when empty
  bool requiresReboot = false;  // left out when false

  static constexpr std::string_view kGoName = "Task";
  static constexpr std::string_view kGoType = "taskdaemon.Task";
  static constexpr auto go_fields() {
    namespace json = base::json;
    using T = Task;
    return std::tuple{json::field("taskId", &T::taskId),
                      json::field("agentId", &T::agentId),
                      json::field("operation", &T::operation),
                      json::omitempty("accountId", &T::accountId),
                      json::omitempty("deviceId", &T::deviceId),
                      json::field("status", &T::status),
                      json::field("message", &T::message),
                      json::omitempty("phase", &T::phase),
                      json::field("progress", &T::progress),
                      json::field("createdAt", &T::createdAt),
                      json::field("updatedAt", &T::updatedAt),
                      json::omitempty("logPath", &T::logPath),
                      json::omitempty("requiresReboot", &T::requiresReboot)};
  }
};

base::json::Value task_to_json(const Task& t);
std::string encode_task(const Task& t);
// Go's rules: unknown keys ignored, any letter case, wrong kinds fail.
base::Result<Task> task_from_json(const base::json::Value& v);
// A JSON array of tasks (null reads as none).
base::Result<std::vector<Task>> decode_task_list(std::string_view text);

// Statuses after which a task never changes.
bool is_final_status(std::string_view status);
// Progress for a phase or status: 100 for final ones and "needs-reboot",
// the table's figure for known phases, 0 for anything else.
std::int64_t progress_for(std::string_view phase);

enum class TaskMessage { kSubmitted, kStarting, kCancelAsked, kStopped, kFailed, kCompleted };
// The one-line message for the user by operation ("upgrade", "uninstall",
// everything else as "install").
std::string_view task_message(std::string_view operation, TaskMessage which);

inline constexpr std::string_view kMsgLogFailed = "无法创建任务日志";
inline constexpr std::string_view kMsgInterrupted = "后台服务曾异常退出，任务状态无法恢复";
inline constexpr std::string_view kMsgRestart =
    "Windows 要求重启。重启后返回 Agents 页面继续安装。";

// The variable that marks every process an install task starts, with the
// value task_process_mark gives: after a crash the next daemon finds what
// the dead run left running by it.
inline constexpr std::string_view kTaskProcessVariable = "TAVRIN_TASK_OWNER";
static_assert(base::is_job_variable(kTaskProcessVariable));
std::string task_process_mark(std::string_view state_dir, std::string_view task_id);

// "task-" and 32 lower-case hexadecimal digits from the OS random source.
base::Result<std::string> randomID();

}  // namespace tavrin::taskdaemon
