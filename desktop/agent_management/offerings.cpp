/*
 * Runs the agent program for two short jobs and turns each result into a value or one error text.
 * Both functions check their inputs first, then look up the program, run it under a time limit,
 * and judge the exit status before reading its output. They share no state. The offerings call
 * hides the cause of a failed run, while the cache refresh adds it to its text.
 */
#include "desktop/agent_management/offerings.h"

#include <nlohmann/json.hpp>

#include "desktop/daemon_client/agent_program.h"
#include "desktop/desktop_base/child_process.h"
#include "desktop/desktop_base/failure_text.h"
#include "internal/base/text.h"

namespace tavrin::agent_management {

namespace dc = daemon_client;

base::Result<std::vector<AgentOffering>> agent_offerings_blocking(App& app,
                                                                  const std::string& api_url) {
  // Blankness is only tested; the URL goes to the child untrimmed.
  if (base::is_blank(api_url)) return base::error(std::string(kOfferingsUnavailable));
  auto program = dc::helper_executable(app);
  if (!program) return std::unexpected(program.error());
  base::SpawnOptions command;
  command.argv = {*program, "offerings", "--api", api_url};
  auto output = desktop_base::command_output_timeout(std::move(command), kOfferingsSeconds);
  // The status can be read only when there is an output, so the order of these two tests matters.
  if (!output || !output->status.success()) return base::error(std::string(kOfferingsFailed));
  auto offerings = base::strict::read<std::vector<AgentOffering>>(output->out);
  if (!offerings) return base::error(std::string(kOfferingsInvalid));
  return std::move(*offerings);
}

base::Result<std::string> refresh_agent_runtime_cache_blocking(
    App& app, const std::string& api_url, const std::string& access_token,
    const std::map<std::string, std::string>& agent_versions) {
  if (base::is_blank(api_url) || base::is_blank(access_token)) {
    return base::error(std::string(kCacheRefreshNeedsAccount));
  }
  auto program = dc::helper_executable(app);
  if (!program) return std::unexpected(program.error());
  std::string versions;
  // dump() throws on a string that is not valid UTF-8, and the catch turns that into an ordinary
  // error. An empty map gives {}, so the flag still has a value.
  try {
    versions = nlohmann::json(agent_versions).dump();
  } catch (const nlohmann::json::exception& e) {
    return base::error(e.what());
  }
  base::SpawnOptions command;
  command.argv = {*program, "runtime-cache-refresh", "--api",
                  api_url,  "--agent-versions",      versions};
  // The token travels in the environment, never on a command line.
  command.set_env.emplace_back("TAVRIN_ACCESS_TOKEN", access_token);
  auto output = desktop_base::command_output_timeout(std::move(command), kCacheRefreshSeconds);
  if (!output) return base::error("刷新 Agent 本地配置失败：" + output.error().message());
  if (!output->status.success()) {
    return base::error("刷新 Agent 本地配置失败：" +
                       std::string(desktop_base::failure_summary(desktop_base::compact_error_detail(
                           desktop_base::combined_detail(output->out, output->err)))));
  }
  // Checked after the exit status, so a failed run reports its own cause even when its output is
  // not valid UTF-8.
  if (!base::is_valid_utf8(output->out)) {
    return base::error("Agent 配置刷新结果无效：invalid utf-8 sequence");
  }
  return std::string(base::trim_space(output->out));
}

}  // namespace tavrin::agent_management
