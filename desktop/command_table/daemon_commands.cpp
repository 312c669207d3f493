/*
 * Answers commands about the local daemon. The two state commands read their arguments through an
 * ArgReader and return its failure before any work starts. They then pass the daemon call through
 * run_worker, and its outcome through flatten_command_result with the words for a failure. The
 * restart reads no arguments and skips the flattening, so its error goes back as it is.
 */
#include "desktop/command_table/daemon_commands.h"

#include "desktop/daemon_client/daemon_state.h"
#include "desktop/daemon_client/force_restart.h"
#include "desktop/desktop_shell/command_result.h"
#include "internal/base/strict_json.h"

namespace tavrin::command_table {
namespace {

namespace dc = daemon_client;
using nlohmann::json;
using nlohmann::ordered_json;

}  // namespace

CommandResult daemon_state_get(App& app, const CommandArgs& a) {
  ArgReader r("daemon_state_get", a);
  std::string key = r.text("key");
  if (!r) return r.failure();
  // The lambda borrows app and key by reference, so both must stay alive until the worker is done
  // with them.
  auto outcome = desktop_shell::run_worker<std::optional<json>>(
      "读取本地状态异常：{}", [&] { return dc::task_daemon_state_get(app, key); });
  auto value = desktop_shell::flatten_command_result(
      app, {"", std::nullopt, "daemon-state-get", key, "读取本地状态失败"}, std::move(outcome));
  if (!value) return std::unexpected(value.error());
  // Failure was handled above, so an empty optional here means the key has no value: that is a
  // null answer, not an error.
  return *value ? base::strict::to_ordered(**value) : ordered_json(nullptr);
}

CommandResult daemon_state_put(App& app, const CommandArgs& a) {
  ArgReader r("daemon_state_put", a);
  std::string key = r.text("key");
  json value = r.value("value");
  if (!r) return r.failure();
  auto outcome = desktop_shell::run_worker<void>(
      "保存本地状态异常：{}", [&] { return dc::task_daemon_state_put(app, key, value); });
  auto stored = desktop_shell::flatten_command_result(
      app, {"", std::nullopt, "daemon-state-put", key, "保存本地状态失败"}, std::move(outcome));
  if (!stored) return std::unexpected(stored.error());
  return ordered_json(nullptr);
}

// Records nothing of its own: the requests it makes record theirs.
CommandResult force_restart_task_daemon(App& app, const CommandArgs&) {
  auto outcome = desktop_shell::run_worker<dc::LocalRuntimeVersions>(
      "后台服务重启失败：{}", [&] { return dc::force_restart_task_daemon(app); });
  if (!outcome.result) return std::unexpected(outcome.result.error());
  return dc::write_local_runtime_versions(*outcome.result);
}

}  // namespace tavrin::command_table
