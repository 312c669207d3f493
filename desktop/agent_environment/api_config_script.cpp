#include "desktop/agent_environment/api_config_script.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "desktop/agent_environment/api_config_transaction.h"
#include "desktop/daemon_client/router_client.h"
#include "desktop/desktop_base/child_process.h"
#include "internal/base/files.h"
#include "internal/base/text.h"

namespace tavrin::agent_environment {
namespace {

namespace fs = std::filesystem;
namespace tx = api_config_transaction;

constexpr std::size_t kScriptKeepBytes = 64 * 1024;
// The daemon's refusal of every routing action while nobody is signed in.
constexpr std::string_view kSignedOut = "请先登录 Tavrin 账号";
// How long a quit waits for the runs whose scripts it ended to roll back.
constexpr auto kQuitRollbackWait = std::chrono::seconds(5);

// Creates `path` exclusively (no link followed), 0600, holding `data`. A
// failed write removes the file again.
base::Result<void> write_new_file(const fs::path& path, std::string_view data) {
  auto fd = base::create_exclusive(path.string(), 0600);
  if (!fd) return std::unexpected(fd.error());
  auto written = base::write_all(fd->get(), data);
  if (written && ::fsync(fd->get()) != 0)
    written = base::error(base::errno_error("sync " + path.string()));
  if (!written) ::unlink(path.c_str());
  return written;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

base::Result<nlohmann::ordered_json> execute_api_config_script(
    const ApiConfigScriptRequest& request, const ApiConfigScriptOptions& options) {
  if (base::is_blank(request.script)) return base::error("API 配置脚本为空");
  if (request.script.size() > kMaxScriptBytes) return base::error("API 配置脚本过大");
  const std::string interpreter = base::ascii_lower(base::trim_space(request.interpreter));
  if (interpreter != "sh" && interpreter != "shell")
    return base::error("macOS API 配置脚本只允许 shell");

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0)
    return base::error("无法生成脚本临时文件名: clock before the Unix epoch");
  const std::string stamp =
      std::to_string(::getpid()) + "-" +
      std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  const std::string id = stamp;
  const fs::path script_path = fs::temp_directory_path() / ("tavrin-api-config-" + stamp + ".sh");

  // A rollback of this desktop's that failed (a full disk) is tried again
  // first: the new run then backs up what it put back, never a file the
  // old run is still to undo.
  tx::retry_failed_rollbacks();
  // The run is recorded (with its routing transaction) first, so that a
  // stop from here on is settled with the daemon's token; then what dead
  // runs left is settled before anything else changes.
  std::optional<tx::RoutingRecord> routing;
  if (options.routing)
    routing = tx::RoutingRecord{options.routing->token, options.routing->agentId,
                                options.routing->revision};
  auto dir = tx::begin(id, routing ? &*routing : nullptr);
  std::vector<std::string> notices = tx::take_notices();
  for (auto& n : tx::recover_abandoned(options.ask)) notices.push_back(std::move(n));
  auto told = [&](std::string message) {
    for (const auto& n : notices) message += "\n" + n;
    return base::error(std::move(message));
  };
  if (!dir) return told(dir.error().message());
  std::string body(tx::kConfigGeneratorPrelude);
  body += '\n';
  body += request.script;
  if (auto w = write_new_file(script_path, body); !w) {
    (void)tx::finish(id, true);  // nothing ran: the directory goes
    return told("无法写入 API 配置脚本: " + w.error().message());
  }
  const fs::path parameters = *dir / tx::kParametersName;
  if (auto w = write_new_file(parameters, base::strict::write(request.parameters)); !w) {
    remove_quietly(script_path);
    (void)tx::finish(id, true);
    return told("无法写入配置参数：" + w.error().message());
  }

  base::SpawnOptions command;
  command.argv = {"/bin/sh", script_path.string()};
  command.set_env = {{"TAVRIN_CONFIG_TRANSACTION", dir->string()},
                     {"TAVRIN_CONFIG_PARAMETERS", parameters.string()}};
  // A session of its own, noted in the transaction: a quit, or a recovery
  // after a crash of this process, ends what still runs in it.
  desktop_base::isolate_process_group(command);
  command.in = base::Stdio::null();
  command.out = base::Stdio::pipe();
  command.err = base::Stdio::pipe();
  auto started = tx::start_script(id, command, std::chrono::seconds(options.limit_seconds));
  // The output is not used; a little is kept, the rest drained.
  auto run = started ? desktop_base::wait_child_output_timeout(std::move(*started),
                                                               options.limit_seconds,
                                                               kScriptKeepBytes)
                     : base::Result<desktop_base::ChildOutput>(std::unexpected(started.error()));
  remove_quietly(script_path);
  const bool succeeded = run && run->status.success();
  tx::record_end(id, succeeded);

  if (succeeded) {
    nlohmann::ordered_json answer;
    answer["ok"] = true;
    answer["status"] = 0;
    answer["transactionId"] = id;
    if (!notices.empty()) answer["notices"] = notices;
    return answer;
  }
  if (auto rolled_back = tx::finish(id, false); !rolled_back)
    return told(rolled_back.error().message());
  return told(std::string(kScriptFailed));
}

tx::AskRouting ask_daemon(desktop_shell::App& app) {
  return [&app](const tx::RoutingRecord& r) {
    if (!r.succeeded) {
      (void)daemon_client::routing_command(app, "routing_rollback", nlohmann::json{{"token", r.token}});
      return tx::Settled::kNotCommitted;
    }
    auto snapshot = daemon_client::routing_command(app, "routing_snapshot", nlohmann::json::object());
    // Signed out, the daemon acts for no account: no token is left to
    // settle, and none of this run was committed for the account in use.
    if (!snapshot && snapshot.error().message().find(kSignedOut) != std::string::npos)
      return tx::Settled::kNotCommitted;
    if (!snapshot || !snapshot->is_object() || !(*snapshot)["plans"].is_array())
      return tx::Settled::kUnknown;
    const nlohmann::json& active = (*snapshot)["active"];
    bool committed = false;
    for (const auto& plan : (*snapshot)["plans"]) {
      if (!plan.is_object() || plan.value("agentId", "") != r.agent_id ||
          plan.value("revision", "") != r.revision || r.revision.empty())
        continue;
      committed = active.is_object() && active.contains(r.agent_id) &&
                  active[r.agent_id] == plan.value("modelType", "");
    }
    // The daemon's own entry for the token, if it still holds one, goes the
    // same way; it may have forgotten it already.
    (void)daemon_client::routing_command(app, committed ? "routing_finish" : "routing_rollback",
                                         nlohmann::json{{"token", r.token}});
    return committed ? tx::Settled::kCommitted : tx::Settled::kNotCommitted;
  };
}

void settle_dead_config_runs(desktop_shell::App& app) {
  tx::keep_notices(tx::recover_abandoned(ask_daemon(app)));
}

void end_config_scripts_at_exit(desktop_shell::App& app) {
  end_config_scripts_at_exit(ask_daemon(app));
}

void end_config_scripts_at_exit(const tx::AskRouting& ask) {
  std::vector<std::pair<std::string, std::optional<tx::RoutingRecord>>> ended;
  for (auto& id : tx::end_scripts_at_exit()) ended.emplace_back(id, tx::routing_of(id));
  // Each run's own worker sees its script end and rolls it back.
  const auto deadline = std::chrono::steady_clock::now() + kQuitRollbackWait;
  for (const auto& [id, routing] : ended) {
    while (tx::is_open(id) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!routing || tx::is_open(id)) continue;  // the next start settles it
    tx::RoutingRecord r = *routing;
    r.succeeded = false;
    if (ask) (void)ask(r);
  }
}

base::Result<void> finish_api_config_script(std::string_view transaction_id, bool commit) {
  return tx::finish(transaction_id, commit);
}

}  // namespace tavrin::agent_environment
