/*
 * Builds the JSON answer of a bridge command, words the failure of pooled work, and passes
 * failures on to the diagnostics log. The templates in the header call the last two: run_worker
 * for the text, flatten_command_result for the record.
 */
#include "desktop/desktop_shell/command_result.h"

#include "desktop/desktop_shell/diagnostics.h"

namespace tavrin::desktop_shell {

using nlohmann::ordered_json;

ordered_json write_bridge_result(const BridgeResult& r) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // keys. A default result gives ok, done, message, then taskId, snapshot and session as null.
  ordered_json o = ordered_json::object();
  o["ok"] = r.ok;
  o["done"] = r.done;
  o["message"] = r.message;
  if (r.phase) o["phase"] = *r.phase;
  if (r.progress) o["progress"] = *r.progress;
  if (r.requiresReboot) o["requiresReboot"] = *r.requiresReboot;
  o["taskId"] = r.taskId ? ordered_json(*r.taskId) : ordered_json(nullptr);
  o["snapshot"] = r.snapshot ? base::strict::to_value(*r.snapshot) : ordered_json(nullptr);
  o["session"] = r.session ? *r.session : ordered_json(nullptr);
  if (r.launchUrl) o["launchUrl"] = *r.launchUrl;
  return o;
}

std::string worker_failure_text(std::string_view failure_format, std::string_view cause) {
  std::string out(failure_format.empty() ? std::string_view("命令执行异常：{}") : failure_format);
  // A format without "{}" is returned as it stands, and the cause is then not shown.
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, cause);
  // A second "{}", in the format or brought in by the cause, is dropped.
  if (auto at = out.find("{}"); at != std::string::npos) out.erase(at, 2);
  return out;
}

void record_command_failure(const App& app, const CommandWords& words, bool worker_failed,
                            const std::string& text) {
  record_native_diagnostic_context(app, words.agent_id, words.session_id.value_or(""),
                                   words.operation,
                                   worker_failed ? "command_task_failed" : "command_failed",
                                   words.error_stage, words.error_message, text);
}

}  // namespace tavrin::desktop_shell
