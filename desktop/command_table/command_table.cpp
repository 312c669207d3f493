/*
 * Maps command names to handlers in one constant array and runs them so that an exception becomes
 * a failure text. A caller builds the arguments from the sent JSON with command_args, finds the
 * entry with find_command and gives both to run_command. If the handler throws, fill_failure joins
 * the entry's text with the cause. The hooks for the program's start and end stand beside this
 * path and do not use the array.
 */
#include "desktop/command_table/command_table.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "desktop/agent_environment/api_config_script.h"
#include "desktop/command_table/agent_commands.h"
#include "desktop/desktop_shell/arg_reader.h"
#include "desktop/command_table/daemon_commands.h"
#include "desktop/command_table/routing_commands.h"
#include "desktop/command_table/session_commands.h"
#include "desktop/command_table/environment_commands.h"
#include "desktop/command_table/shell_commands.h"
#include "desktop/command_table/terminal_commands.h"
#include "desktop/command_table/update_commands.h"
#include "desktop/desktop_update/desktop_update.h"
#include "desktop/terminal_sessions/session_store.h"

namespace tavrin::command_table {
namespace {

using nlohmann::ordered_json;

// Served by the table itself: this platform offers no start at log-in.

CommandResult auto_start_settings(App&, const CommandArgs&) {
  // Keeps the order in which the keys are set, so "supported" is written first.
  ordered_json answer;
  answer["supported"] = false;
  answer["enabled"] = false;
  return answer;
}

CommandResult set_auto_start_enabled(App&, const CommandArgs& a) {
  ArgReader r("set_auto_start_enabled", a);
  // Read for its check alone: a missing or mistyped value gets the argument error, while true and
  // false are both refused below.
  r.boolean("enabled");
  if (!r) return r.failure();
  return base::error("当前系统不支持此项设置");
}

using M = CommandMode;

// The table, in its documented order.
const Command kCommands[] = {
    {"session_list", M::kPool, session_list, "会话查询任务异常：{}"},
    {"session_list_page", M::kPool, session_list_page, "会话分页查询任务异常：{}"},
    {"session_recovery_index", M::kPool, session_recovery_index, "会话恢复索引查询任务异常：{}"},
    {"session_bind_native_id", M::kPool, session_bind_native_id, "session binding task failed: {}"},
    {"session_rename", M::kPool, session_rename, "会话重命名任务异常：{}"},
    {"session_open_directory", M::kPool, session_open_directory, "打开工作目录任务异常：{}"},
    {"session_stop", M::kPool, session_stop, "停止会话任务异常：{}"},
    {"session_restart", M::kPool, session_restart, "重启会话任务异常：{}"},
    {"session_stream_start", M::kThread, session_stream_start, {}},
    {"session_stream_close", M::kThread, session_stream_close, {}},
    {"session_write", M::kThread, session_write, {}},
    {"session_resize", M::kThread, session_resize, {}},
    {"session_attach", M::kThread, session_attach, {}},
    {"session_open_system_terminal", M::kThread, session_open_system_terminal, {}},
    {"terminal_settings", M::kThread, terminal_settings, {}},
    {"set_terminal_preference", M::kThread, set_terminal_preference, {}},
    {"pick_working_directory", M::kThread, pick_working_directory, {}},
    {"default_working_directory", M::kThread, default_working_directory, {}},
    {"agent_action", M::kPool, agent_action, "本地任务异常：{}"},
    {"agent_status", M::kPool, agent_status, "环境检测任务异常：{}"},
    {"agent_offerings", M::kPool, agent_offerings, "安装信息任务异常：{}"},
    {"agent_runtime_list", M::kPool, agent_runtime_list, "读取 Agent 运行状态异常：{}"},
    {"agent_task_status", M::kPool, agent_task_status, "任务查询异常：{}"},
    {"agent_task_cancel", M::kPool, agent_task_cancel, "任务停止异常：{}"},
    {"agent_task_continue_chatgpt_install", M::kPool, agent_task_continue_chatgpt_install,
     "续装请求异常：{}"},
    {"agent_task_list", M::kPool, agent_task_list, "任务列表异常：{}"},
    {"agent_task_log", M::kPool, agent_task_log, "任务日志读取异常：{}"},
    {"refresh_agent_runtime_cache", M::kPool, refresh_agent_runtime_cache,
     "刷新 Agent 本地配置任务失败：{}"},
    {"environment_check", M::kPool, environment_check, "环境检测任务异常：{}"},
    {"agent_preflight", M::kPool, agent_preflight, "安装检查任务异常：{}"},
    {"local_runtime_versions", M::kThread, local_runtime_versions, {}},
    {"apply_runtime_config_files", M::kPool, apply_runtime_config_files,
     "应用 Agent 配置任务异常：{}"},
    {"execute_api_config_script", M::kPool, execute_api_config_script, "API 配置脚本任务异常: {}"},
    {"finish_api_config_script", M::kPool, finish_api_config_script, "配置文件恢复任务异常"},
    {"agent_config_read", M::kPool, agent_config_read, "读取配置任务异常：{}"},
    {"agent_config_write", M::kPool, agent_config_write, "写入配置任务异常：{}"},
    {"agent_config_write_raw", M::kPool, agent_config_write_raw, "写入配置任务异常：{}"},
    {"agent_api_proxy_start", M::kPool, agent_api_proxy_start, "启动本地 API 路由任务异常：{}"},
    {"agent_api_proxy_stop", M::kPool, agent_api_proxy_stop, "停止本地 API 路由任务异常：{}"},
    {"agent_api_proxy_clear_all", M::kPool, agent_api_proxy_clear_all,
     "清理本地 API 路由任务异常：{}"},
    {"agent_api_proxy_status", M::kTask, agent_api_proxy_status, {}},
    {"api_reachability_check", M::kPool, api_reachability_check, "网络检测任务异常：{}"},
    {"api_catalog_refresh", M::kPool, api_catalog_refresh, "目录刷新任务异常：{}"},
    {"routing_command", M::kPool, routing_command, "路由任务异常：{}"},
    {"daemon_state_get", M::kPool, daemon_state_get, "读取本地状态异常：{}"},
    {"daemon_state_put", M::kPool, daemon_state_put, "保存本地状态异常：{}"},
    {"force_restart_task_daemon", M::kPool, force_restart_task_daemon, "后台服务重启失败：{}"},
    {"host_system_info", M::kThread, host_system_info, {}},
    {"device_identity", M::kThread, device_identity, {}},
    {"open_external_url", M::kThread, open_external_url, {}},
    {"auto_start_settings", M::kThread, auto_start_settings, {}},
    {"set_auto_start_enabled", M::kThread, set_auto_start_enabled, {}},
    {"diagnostics_settings", M::kThread, diagnostics_settings, {}},
    {"set_diagnostics_enabled", M::kThread, set_diagnostics_enabled, {}},
    {"open_log_directory", M::kThread, open_log_directory, {}},
    {"record_client_diagnostic", M::kPool, record_client_diagnostic, "诊断日志任务异常：{}"},
    {"queue_client_diagnostic", M::kPool, queue_client_diagnostic, "诊断日志任务异常：{}"},
    {"diagnostics_pending", M::kThread, diagnostics_pending, {}},
    {"diagnostics_ack", M::kThread, diagnostics_ack, {}},
    {"desktop_update_info", M::kThread, desktop_update_info, {}},
    {"desktop_download_update", M::kPool, desktop_download_update, "更新下载任务失败：{}"},
    {"desktop_install_update", M::kThread, desktop_install_update, {}},
};

// Puts the cause at the first "{}": "任务日志读取异常：{}" with "boom" gives "任务日志读取异常：boom". An empty
// format falls back to the general text. A format without "{}" is answered as it stands and the
// cause is dropped, as for finish_api_config_script. The search runs once, so a "{}" inside the
// cause stays as it is.
std::string fill_failure(std::string_view format, std::string_view cause) {
  std::string out(format.empty() ? std::string_view("命令执行异常：{}") : format);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, cause);
  return out;
}

}  // namespace

// The array lives as long as the program, so the span and pointers into it stay valid.
std::span<const Command> command_table() { return kCommands; }

const Command* find_command(std::string_view name) {
  // Compares the whole name byte by byte, so another case or a trailing space finds nothing. The
  // search is linear and stops at the first match; a second entry of the same name could not be
  // reached.
  auto it = std::ranges::find(kCommands, name, &Command::name);
  return it == std::end(kCommands) ? nullptr : &*it;
}

std::string command_not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

// The order matters: once terminate_all_children has run, no daemon can be started any more, so
// whatever in ending the config scripts needs the daemon has to come before it.
void end_children_at_exit(App& app) {
  agent_environment::end_config_scripts_at_exit(app);
  terminal_sessions::terminate_all_children(app);
  desktop_update::end_download_at_exit();
}

// Returns at once. The thread is detached and borrows app, so app must live until settling is
// done, and the caller cannot tell when that is.
void settle_at_start(App& app) {
  // Off the caller's thread: settling may have to start the task daemon.
  std::thread([&app] { agent_environment::settle_dead_config_runs(app); }).detach();
}

// Three outcomes: empty text gives null arguments, JSON gives the parsed value together with its
// text, and anything else gives null marked as a bytes payload. The page load is kept in all
// three, since channel arguments are bound to it.
CommandArgs command_args(std::string text, std::uint64_t page_load) {
  CommandArgs args;
  args.page_load = page_load;
  if (text.empty()) return args;
  // The last argument turns exceptions off, so bad text yields a discarded value instead of a
  // throw.
  args.value = nlohmann::json::parse(text, nullptr, false);
  if (args.value.is_discarded()) {
    // A discarded value is no regular JSON value, so it is replaced by null; the flag keeps this
    // case apart from a call without arguments.
    args.value = nullptr;
    args.bytes_payload = true;
  } else {
    // Moved after the parse, which still reads it. A bytes payload leaves this text empty.
    args.text = std::move(text);
  }
  return args;
}

// A failure that the handler returns passes through unchanged; worker_failure is used just for
// exceptions. Commands of the delivery thread have an empty one and so get the general text.
CommandResult run_command(App& app, const Command& command, const CommandArgs& args) {
  try {
    return command.handler(app, args);
  } catch (const std::exception& e) {
    return base::error(fill_failure(command.worker_failure, e.what()));
  } catch (...) {
    // Something thrown that is no std::exception carries no text to show, so a fixed cause fills
    // the place: "任务查询异常：unknown failure".
    return base::error(fill_failure(command.worker_failure, "unknown failure"));
  }
}

}  // namespace tavrin::command_table
