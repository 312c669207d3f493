#pragma once
// What desktop commands answer: the common result record BridgeResult of
// the Agent and task commands, and flatten_command_result, which turns the
// outcome of a command's pooled work into its answer and records every
// failure as a client diagnostic ("command_failed" for an error of the
// work, "command_task_failed" when the work itself failed). Run on the
// caller's thread; no locks of their own.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/desktop_base/agent_snapshot.h"
#include "desktop/desktop_shell/app.h"
#include "internal/base/errors.h"

namespace tavrin::desktop_shell {

struct BridgeResult {
  bool ok = false;
  bool done = false;
  std::string message;
  std::optional<std::string> phase;
  std::optional<std::uint8_t> progress;
  std::optional<bool> requiresReboot;
  std::optional<std::string> taskId;
  std::optional<desktop_base::AgentSnapshot> snapshot;
  std::optional<nlohmann::ordered_json> session;  // a SessionRecord as written
  std::optional<std::string> launchUrl;
};

// The answer: keys in declared order; phase, progress, requiresReboot and
// launchUrl left out when absent, taskId, snapshot and session null.
nlohmann::ordered_json write_bridge_result(const BridgeResult& result);

// The words a command's failures are recorded with.
struct CommandWords {
  std::string agent_id;
  std::optional<std::string> session_id;
  std::string operation;
  std::string error_stage;
  std::string error_message;
};

// The outcome of a command's pooled work: its value or its error text, or,
// with worker_failed, the failure of the work itself (its text in result).
template <class T>
struct WorkerOutcome {
  base::Result<T> result;
  bool worker_failed = false;
};

// `failure_format` with "{}" replaced by `cause`.
std::string worker_failure_text(std::string_view failure_format, std::string_view cause);

// Runs `body` (returning base::Result<T>) as the command's pooled work; a
// body that throws is a failure of the work, worded by `failure_format`.
template <class T, class F>
WorkerOutcome<T> run_worker(std::string_view failure_format, F&& body) {
  try {
    return {body(), false};
  } catch (const std::exception& e) {
    return {base::error(worker_failure_text(failure_format, e.what())), true};
  } catch (...) {
    return {base::error(worker_failure_text(failure_format, "unknown failure")), true};
  }
}

// Records one native diagnostic for a failed command.
void record_command_failure(const App& app, const CommandWords& words, bool worker_failed,
                            const std::string& text);

// A value passes unchanged; a failure is recorded and its text returned.
template <class T>
base::Result<T> flatten_command_result(const App& app, const CommandWords& words,
                                       WorkerOutcome<T> outcome) {
  if (!outcome.result) {
    record_command_failure(app, words, outcome.worker_failed, outcome.result.error().message());
  }
  return std::move(outcome.result);
}

}  // namespace tavrin::desktop_shell
