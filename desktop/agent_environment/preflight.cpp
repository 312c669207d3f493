/*
 * Works out, before an install, whether an Agent is present and whether the machine meets its
 * needs. The server profile yields a runtime profile, whose configuration gives the target
 * version, space estimate and required tool ids, and whose detect command is run for a verdict. A
 * fresh environment check is then narrowed to those ids. Failing to get a profile or to run
 * detection ends the preflight, but an unusable verdict is only recorded. The outer entry point
 * runs this on a worker and turns the result into JSON.
 */
#include "desktop/agent_environment/preflight.h"

#include <algorithm>

#include "desktop/agent_environment/environment_check.h"
#include "desktop/agent_management/catalog.h"
#include "desktop/agent_management/detection.h"
#include "desktop/agent_management/runtime_profile.h"
#include "desktop/desktop_shell/command_result.h"
#include "desktop/desktop_shell/diagnostics.h"
#include "internal/base/text.h"

namespace tavrin::agent_environment {
namespace {

using nlohmann::json;
namespace am = agent_management;

// Null means the member is absent; a member holding JSON null still gives a pointer. That matters
// to callers: "node": null still requires node and npm. The pointer borrows from `config`.
const json* member(const json& config, const char* pointer) {
  const json::json_pointer p(pointer);
  if (!config.contains(p)) return nullptr;
  return &config.at(p);
}

std::optional<std::string> non_blank_text(const json* v) {
  if (!v || !v->is_string() || base::is_blank(v->get_ref<const std::string&>()))
    return std::nullopt;
  return v->get<std::string>();
}

bool holds(const std::vector<std::string>& ids, std::string_view id) {
  return std::ranges::find(ids, id) != ids.end();
}

// Holds references, so it must not outlive the call that made it.
struct Recorder {
  App& app;
  const std::string& agent;
  void operator()(std::string_view error_class, std::string_view stage, std::string_view message,
                  std::string_view detail) const {
    desktop_shell::record_native_diagnostic_context(app, agent, "", "preflight", error_class, stage,
                                                    message, detail);
  }
};

// The last standard output line, counting from the end, that is a verdict.
std::optional<am::DetectionOutput> last_verdict(const desktop_base::ChildOutput& run) {
  const std::string out = base::to_valid_utf8_lossy(run.out);
  const auto lines = base::split_lines(out);
  // Other output may surround the verdict, and when several lines parse, the last one wins.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (auto verdict = am::parse_detection_line(*it)) return verdict;
  }
  return std::nullopt;
}

}  // namespace

// The first mention fixes the position: requirements "Git", " git " and "uv" plus a "/node" member
// give git, uv, node, npm.
std::vector<std::string> required_tool_ids(const json& config) {
  std::vector<std::string> ids;
  auto add = [&](std::string id) {
    if (!holds(ids, id)) ids.push_back(std::move(id));
  };
  if (const json* list = member(config, "/requirements"); list && list->is_array()) {
    for (const auto& e : *list) {
      if (!e.is_string()) continue;
      std::string id = base::ascii_lower(base::trim_space(e.get_ref<const std::string&>()));
      if (!id.empty()) add(std::move(id));
    }
  }
  if (member(config, "/node")) {
    add("node");
    add("npm");
  }
  return ids;
}

std::optional<std::string> target_version(const json& config) {
  // An "/agent/version" that is present but blank or not a string gives none, without falling back
  // to the node version.
  if (const json* agent = member(config, "/agent/version")) return non_blank_text(agent);
  return non_blank_text(member(config, "/node/version"));
}

std::uint64_t estimated_space_bytes(const json& config) {
  const json* v = member(config, "/installer/minimumFreeBytes");
  // The unsigned test comes first because a huge unsigned value could look negative when read as
  // signed. 0 is accepted; -1 and 3000000000.0 give the default of 2 GiB.
  if (v && v->is_number_integer() && (v->is_number_unsigned() || v->get<std::int64_t>() >= 0))
    return v->get<std::uint64_t>();
  return kDefaultInstallBytes;
}

std::vector<RequiredEnvironmentTool> required_environment_tools(const std::vector<std::string>& ids,
                                                                const EnvironmentReport& report) {
  struct Known {
    const char* id;
    const char* label;
    const EnvironmentTool* tool;
  };
  // Aliases share one probe result, but the output keeps the id as requested, so asking for both
  // python and python3 gives two records. Ids not in this table are left out without an error.
  const Known known[] = {{"node", "Node.js", &report.node},
                         {"npm", "npm", &report.npm},
                         {"python", "Python", &report.python},
                         {"python3", "Python", &report.python},
                         {"uv", "uv", &report.uv},
                         {"git", "Git", &report.git},
                         {"ffmpeg", "ffmpeg", &report.ffmpeg},
                         {"rg", "ripgrep", &report.ripgrep},
                         {"ripgrep", "ripgrep", &report.ripgrep}};
  std::vector<RequiredEnvironmentTool> out;
  for (const auto& id : ids) {
    auto k = std::ranges::find(known, id, &Known::id);
    if (k != std::end(known)) out.push_back({id, k->label, *k->tool});
  }
  return out;
}

std::vector<EnvironmentConflict> filter_environment_conflicts(
    const std::vector<EnvironmentConflict>& conflicts, const std::vector<std::string>& ids) {
  const bool node = holds(ids, "node") || holds(ids, "npm");
  const bool python = holds(ids, "python") || holds(ids, "python3");
  std::vector<EnvironmentConflict> out;
  for (const auto& c : conflicts) {
    const std::string_view code = c.code;
    bool keep = false;
    // npm_missing has to be tested ahead of the general npm_ branch, since node alone keeps it
    // too. With only "node" required, npm_missing stays and npm_prefix_not_on_path goes.
    if (code.starts_with("node_") || code == "npm_missing") {
      keep = node;
    } else if (code.starts_with("python_") || code == "multiple_python_installations") {
      keep = python;
    } else if (code.starts_with("uv_")) {
      keep = holds(ids, "uv");
    } else if (code.starts_with("npm_")) {
      keep = holds(ids, "npm");
    }
    if (keep) out.push_back(c);
  }
  return out;
}

base::Result<AgentPreflight> agent_preflight_blocking(
    App& app, const std::string& agent, const std::string& platform_api_url,
    const std::optional<std::string>& access_token) {
  const Recorder record{app, agent};
  auto found = am::server_agent_profile(app, platform_api_url, agent);
  if (!found) {
    record("profile_unavailable", "profile", "无法读取 Agent 安装配置", found.error().message());
    return std::unexpected(found.error());
  }
  auto profile = am::server_runtime_profile(
      app, am::runtime_profile_request(agent, platform_api_url, access_token), found->second,
      "detect");
  if (!profile) {
    record("runtime_workflow_unavailable", "runtime-config", "无法读取检测工作流",
           profile.error().message());
    return std::unexpected(profile.error());
  }

  AgentPreflight p;
  p.agentId = agent;
  p.runnerKind = profile->runnerKind;
  p.targetVersion = target_version(profile->config);
  p.estimatedSpaceBytes = estimated_space_bytes(profile->config);

  auto detect = am::profile_command(app, agent, "detect", *profile);
  if (!detect) {
    record("agent_detection_failed", "helper_prepare", "准备 Agent 检测组件失败",
           detect.error().message());
    return std::unexpected(detect.error());
  }
  // The command is moved out of `detect`, which must not be used to run it again.
  auto run = am::profile_command_output_with_timeout(std::move(detect->command), detect->document,
                                                     kDetectSeconds);
  if (!run) {
    record("agent_detection_failed", "probe", "无法完成 Agent 安装状态检测",
           run.error().message() + "; " + am::profile_context_detail(*profile));
    return base::error("无法检查 " + agent + "：" + run.error().message());
  }
  // A verdict other than "installed" leaves `installed` false, yet a version it carries is still
  // reported. Neither a bad verdict nor a missing one stops the preflight.
  if (auto verdict = last_verdict(*run)) {
    p.installed = verdict->status == "installed";
    if (verdict->version && !base::is_blank(*verdict->version)) p.currentVersion = verdict->version;
    if (verdict->status == "error" || verdict->status == "broken")
      record("agent_detection_failed", "probe", "Agent 已找到，但版本探测失败",
             am::detection_failure_detail(*verdict, *run));
  } else {
    const std::string detail = am::detection_output_detail(*run);
    const std::string context = am::profile_context_detail(*profile);
    record("agent_detection_failed", "probe_response", "检测组件未返回有效结果",
           detail.empty() ? "检测组件未返回有效结果; " + context : detail + "; " + context);
  }

  p.environment = environment_check_blocking();
  const std::vector<std::string> ids = required_tool_ids(profile->config);
  // Tools and conflicts are narrowed inside the environment first, because the top-level lists are
  // copied from it below.
  p.environment.requiredTools = required_environment_tools(ids, p.environment);
  p.environment.conflicts = filter_environment_conflicts(p.environment.conflicts, ids);
  p.availableSpaceBytes = disk_free_bytes();
  // Exactly the estimated amount is enough here, and unknown free space is not. This is measured
  // against the Agent's own need, apart from the environment report's disk flag, which has a fixed
  // threshold.
  p.diskCompatible = p.availableSpaceBytes && *p.availableSpaceBytes >= p.estimatedSpaceBytes;
  p.conflicts = p.environment.conflicts;
  p.requiredTools = p.environment.requiredTools;
  return p;
}

base::Result<nlohmann::ordered_json> agent_preflight(
    App& app, const std::string& agent, const std::string& platform_api_url,
    const std::optional<std::string>& access_token) {
  auto outcome = desktop_shell::run_worker<AgentPreflight>("安装检查任务异常：{}", [&] {
    return agent_preflight_blocking(app, agent, platform_api_url, access_token);
  });
  // Ordinary failures were already recorded where they arose, so only an abnormal end of the
  // worker is recorded here, which avoids a second entry.
  if (outcome.worker_failed) {
    desktop_shell::record_native_diagnostic_context(app, agent, "", "preflight", "preflight_failed",
                                                    "preflight", "安装预检失败",
                                                    outcome.result.error().message());
  }
  if (!outcome.result) return std::unexpected(outcome.result.error());
  return base::strict::to_value(*outcome.result);
}

}  // namespace tavrin::agent_environment
