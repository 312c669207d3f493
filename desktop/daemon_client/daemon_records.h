#pragma once
// The desktop's readers of the task daemon's answers, as the `tavrin-agent
// task` child prints them: DaemonResponse with the DaemonTask, DaemonRuntime
// and DaemonAttach records inside it. Read strictly (base/strict_json.h):
// listed keys typed, unknown keys skipped, a listed key twice is an error,
// required keys must be present, integers must fit their width, only white
// space after the answer; every error text ends with its line and column.
// Generic values (value, session, sessions, recovery) keep sorted keys, the
// last of repeated keys winning. Plain values; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/strict_json.h"

namespace tavrin::daemon_client {

namespace strict = base::strict;

// One background install, upgrade or uninstall task.
struct DaemonTask {
  std::string taskId;
  std::string agentId;
  std::string operation;
  std::optional<std::string> accountId;
  std::optional<std::string> deviceId;
  std::string status;
  std::string message;
  std::optional<std::string> phase;
  std::uint8_t progress = 0;
  std::string createdAt;
  std::string updatedAt;
  std::optional<std::string> logPath;
  bool requiresReboot = false;

  static constexpr std::string_view kStrictName = "DaemonTask";
  static constexpr auto strict_fields() {
    using T = DaemonTask;
    return std::tuple{strict::required("taskId", &T::taskId),
                      strict::required("agentId", &T::agentId),
                      strict::required("operation", &T::operation),
                      strict::field("accountId", &T::accountId),
                      strict::field("deviceId", &T::deviceId),
                      strict::required("status", &T::status),
                      strict::required("message", &T::message),
                      strict::field("phase", &T::phase),
                      strict::field("progress", &T::progress),
                      strict::required("createdAt", &T::createdAt),
                      strict::required("updatedAt", &T::updatedAt),
                      strict::field("logPath", &T::logPath),
                      strict::field("requiresReboot", &T::requiresReboot)};
  }
};

// One Agent runtime (the daemon's instanceId is not kept).
struct DaemonRuntime {
  std::string agentId;
  std::string status;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint16_t> port;
  std::optional<std::string> url;
  std::optional<std::string> healthUrl;
  std::optional<std::string> workingDirectory;
  std::optional<std::string> startedAt;
  std::optional<std::string> stoppedAt;
  std::optional<std::string> logPath;

  static constexpr std::string_view kStrictName = "DaemonRuntime";
  static constexpr auto strict_fields() {
    using T = DaemonRuntime;
    return std::tuple{strict::required("agentId", &T::agentId),
                      strict::required("status", &T::status),
                      strict::field("pid", &T::pid),
                      strict::field("port", &T::port),
                      strict::field("url", &T::url),
                      strict::field("healthUrl", &T::healthUrl),
                      strict::field("workingDirectory", &T::workingDirectory),
                      strict::field("startedAt", &T::startedAt),
                      strict::field("stoppedAt", &T::stoppedAt),
                      strict::field("logPath", &T::logPath)};
  }
};

// A running session's host endpoint and token.
struct DaemonAttach {
  std::string endpoint;
  std::string token;

  static constexpr std::string_view kStrictName = "DaemonAttach";
  static constexpr auto strict_fields() {
    return std::tuple{strict::required("endpoint", &DaemonAttach::endpoint),
                      strict::required("token", &DaemonAttach::token)};
  }
};

// One daemon answer. Only `ok` is required; absent lists are empty.
struct DaemonResponse {
  bool ok = false;
  std::optional<std::string> version;
  std::optional<std::string> startedAt;
  std::optional<std::string> executable;
  std::optional<std::string> workerPath;
  std::optional<std::string> error;
  std::optional<DaemonTask> task;
  std::vector<DaemonTask> tasks;
  std::optional<strict::Value> value;
  std::optional<strict::Value> session;
  std::optional<DaemonAttach> attach;
  std::vector<strict::Value> sessions;
  std::vector<strict::Value> recovery;
  std::optional<DaemonRuntime> runtime;
  std::vector<DaemonRuntime> runtimes;
  std::optional<std::string> log;

  static constexpr std::string_view kStrictName = "DaemonResponse";
  static constexpr auto strict_fields() {
    using T = DaemonResponse;
    return std::tuple{strict::required("ok", &T::ok),
                      strict::field("version", &T::version),
                      strict::field("startedAt", &T::startedAt),
                      strict::field("executable", &T::executable),
                      strict::field("workerPath", &T::workerPath),
                      strict::field("error", &T::error),
                      strict::field("task", &T::task),
                      strict::field("tasks", &T::tasks),
                      strict::field("value", &T::value),
                      strict::field("session", &T::session),
                      strict::field("attach", &T::attach),
                      strict::field("sessions", &T::sessions),
                      strict::field("recovery", &T::recovery),
                      strict::field("runtime", &T::runtime),
                      strict::field("runtimes", &T::runtimes),
                      strict::field("log", &T::log)};
  }
};

// The whole output of one `task` child as a DaemonResponse, or the reader's
// error text ("missing field `ok` at line 1 column 2", ...).
base::Result<DaemonResponse> read_daemon_response(std::string_view output);

// The answers of the task and runtime list commands: one compact JSON array
// of compact objects, every key of the record in its order, none as null.
std::string write_task_list(const std::vector<DaemonTask>& tasks);
std::string write_runtime_list(const std::vector<DaemonRuntime>& runtimes);

}  // namespace tavrin::daemon_client
