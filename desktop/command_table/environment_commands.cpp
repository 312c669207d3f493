/*
 * Checks and turns command arguments into calls on the agent environment code, and its results
 * into JSON answers. Commands with arguments read them all through one ArgReader and test it once
 * before acting, so no work starts on a bad argument. The reachability check and the Agent
 * configuration commands go on through agent_config_answer, which runs them on a worker and
 * attaches their failure words. The others call the environment code directly and hand back its
 * answer or error.
 */
#include "desktop/command_table/environment_commands.h"

#include <functional>

#include "desktop/agent_environment/agent_config.h"
#include "desktop/agent_environment/api_config_script.h"
#include "desktop/agent_environment/api_reachability.h"
#include "desktop/agent_environment/runtime_config_files.h"
#include "desktop/desktop_shell/command_result.h"
#include "desktop/agent_environment/environment_check.h"
#include "desktop/agent_environment/preflight.h"
#include "internal/base/strict_json.h"

namespace tavrin::command_table {

namespace ae = agent_environment;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Reads one argument strictly as T (a record or a list of records).
template <class T>
T read_strict(ArgReader& r, std::string_view key) {
  json raw = r.value(key);
  if (!r) return {};
  // The strict reader takes text, so the parsed value is written out again and read back as T. Its
  // error message becomes the refusal of this argument.
  auto got = base::strict::read<T>(base::strict::write(raw));
  if (!got) {
    r.refuse(key, got.error().message());
    return {};
  }
  return std::move(*got);
}

// The pooled body of one Agent configuration command, its failures
// recorded with the command's words.
CommandResult agent_config_answer(App& app, const desktop_shell::CommandWords& words,
                                  std::string_view failure_format,
                                  const std::function<base::Result<json>()>& body) {
  auto value = desktop_shell::flatten_command_result(
      app, words, desktop_shell::run_worker<json>(failure_format, body));
  if (!value) return std::unexpected(value.error());
  return base::strict::to_ordered(*value);
}

// The arguments the three Agent configuration commands share.
struct ConfigTarget {
  std::string agent;
  std::string url;
  std::optional<std::string> adapter;
};

// Reads on without testing r in between. The fields mean something only once the caller has found
// r good, which it does after reading its own further arguments.
ConfigTarget read_config_target(ArgReader& r) {
  ConfigTarget t;
  t.agent = r.text("agent");
  t.url = r.text("platformApiUrl");
  t.adapter = r.optional_text("configAdapterId");
  return t;
}

}  // namespace

CommandResult environment_check(App& app, const CommandArgs&) { return ae::environment_check(app); }

CommandResult agent_preflight(App& app, const CommandArgs& a) {
  ArgReader r("agent_preflight", a);
  std::string agent = r.text("agent");
  std::string url = r.text("platformApiUrl");
  auto token = r.optional_text("accessToken");
  if (!r) return r.failure();
  return ae::agent_preflight(app, agent, url, token);
}

CommandResult execute_api_config_script(App& app, const CommandArgs& a) {
  ArgReader r("execute_api_config_script", a);
  auto request = read_strict<ae::ApiConfigScriptRequest>(r, "request");
  if (!r) return r.failure();
  ae::ApiConfigScriptOptions options;
  options.ask = ae::ask_daemon(app);
  // The routing transaction the run belongs to, given in the object form.
  if (const json raw = r.value("request"); raw.is_object() && raw.contains("routing")) {
    auto routing = base::strict::read<ae::ApiConfigRouting>(base::strict::write(raw["routing"]));
    if (!routing) {
      // Routing is nested inside the request, so the refusal names "request", the argument the
      // caller actually passed.
      r.refuse("request", routing.error().message());
      return r.failure();
    }
    options.routing = std::move(*routing);
  }
  return ae::execute_api_config_script(request, options);
}

CommandResult finish_api_config_script(App&, const CommandArgs& a) {
  ArgReader r("finish_api_config_script", a);
  std::string id = r.text("transactionId");
  bool commit = r.boolean("commit");
  if (!r) return r.failure();
  // Success carries no data, so the answer is null; only the error is passed on.
  if (auto done = ae::finish_api_config_script(id, commit); !done)
    return std::unexpected(done.error());
  return nlohmann::ordered_json(nullptr);
}

// The file work runs on the calling thread, not through run_worker, so the command does not answer
// until the operations are finished.
CommandResult apply_runtime_config_files(App&, const CommandArgs& a) {
  ArgReader r("apply_runtime_config_files", a);
  auto files = read_strict<std::vector<ae::RuntimeConfigFileOperation>>(r, "files");
  auto variables = r.text_map("variables");
  auto roots = r.text_list("allowedRoots");
  if (!r) return r.failure();
  auto results = ae::apply_runtime_config_files_blocking(files, variables, roots);
  if (!results) return std::unexpected(results.error());
  return base::strict::to_value(*results);
}

CommandResult api_reachability_check(App& app, const CommandArgs& a) {
  ArgReader r("api_reachability_check", a);
  // The request is passed on as raw JSON, so only its presence is checked here and its shape is
  // left to the check itself.
  json request = r.value("request");
  if (!r) return r.failure();
  // The first word is empty because this check is not tied to an agent; the configuration commands
  // below put t.agent there.
  return agent_config_answer(
      app, {"", std::nullopt, "api-reachability", "dispatch", "API 网络检测任务失败"},
      "网络检测任务异常：{}", [&] { return ae::api_reachability_check(app, request); });
}

CommandResult agent_config_read(App& app, const CommandArgs& a) {
  ArgReader r("agent_config_read", a);
  auto t = read_config_target(r);
  if (!r) return r.failure();
  return agent_config_answer(
      app, {t.agent, std::nullopt, "config-read", "read", "读取 Agent 配置失败"},
      "读取配置任务异常：{}",
      [&] { return ae::agent_config_read_blocking(app, t.agent, t.url, t.adapter); });
}

CommandResult agent_config_write(App& app, const CommandArgs& a) {
  ArgReader r("agent_config_write", a);
  auto t = read_config_target(r);
  // Unlike the raw variant below, which takes the content as text, this one accepts a JSON value
  // and passes it on unchanged.
  json input = r.value("input");
  if (!r) return r.failure();
  return agent_config_answer(
      app, {t.agent, std::nullopt, "config-write", "write", "写入 Agent 配置失败"},
      "写入配置任务异常：{}",
      [&] { return ae::agent_config_write_blocking(app, t.agent, t.url, t.adapter, input); });
}

CommandResult agent_config_write_raw(App& app, const CommandArgs& a) {
  ArgReader r("agent_config_write_raw", a);
  auto t = read_config_target(r);
  // The content must be a text argument; it is handed on as it stands, without being parsed here.
  std::string content = r.text("content");
  if (!r) return r.failure();
  return agent_config_answer(
      app, {t.agent, std::nullopt, "config-write-raw", "write", "写入 Agent 原始配置失败"},
      "写入配置任务异常：{}",
      [&] { return ae::agent_config_write_raw_blocking(app, t.agent, t.url, t.adapter, content); });
}

}  // namespace tavrin::command_table
