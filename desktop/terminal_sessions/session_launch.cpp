/*
 * Turns one session-start request into the JSON spec the task daemon runs and sends it.
 * daemon_start_session drives the sequence: it gets an endpoint, asks `info` for the daemon's
 * executable and worker, resolves the runtime cache, checks that the paths are UTF-8, and only
 * then builds the spec and calls `session_start`. The helpers keep no state beyond one constant
 * name list, and each failing step returns before the next one runs, so nothing is started from a
 * partly resolved set of paths.
 */
#include "desktop/terminal_sessions/session_launch.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "desktop/agent_environment/environment_check.h"
#include "desktop/agent_management/snapshot_store.h"
#include "desktop/daemon_client/daemon_request.h"
#include "desktop/daemon_client/readiness.h"
#include "desktop/desktop_shell/diagnostics.h"
#include "internal/base/process.h"
#include "internal/base/text.h"

namespace tavrin::terminal_sessions {

namespace fs = std::filesystem;
namespace am = agent_management;
using nlohmann::json;

bool runtime_resume_supported(const am::CatalogAgentProfile& profile) {
  const json& caps = profile.capabilities;
  if (!caps.is_object()) return false;
  auto it = caps.find("supportedOperations");
  if (it == caps.end() || !it->is_array()) return false;
  // The comparison is exact and case-sensitive; entries that are not text are skipped rather than
  // failing the whole profile.
  for (const auto& op : *it) {
    if (op.is_string() && op.get<std::string>() == "resumeSession") return true;
  }
  return false;
}

std::optional<std::string> runtime_resume_mode(const am::CatalogAgentProfile& profile) {
  if (runtime_resume_supported(profile)) return "id";
  return std::nullopt;
}

// Built once on first use and then shared by reference, so callers may keep the reference. The
// proxy names appear in both cases because environment names are case-sensitive on Unix and
// programs read either form.
const std::vector<std::string>& removed_environment_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n(base::kTerminalIdentityEnv.begin(),
                               base::kTerminalIdentityEnv.end());
    for (const char* proxy : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy",
                              "all_proxy", "NO_PROXY", "no_proxy"}) {
      n.emplace_back(proxy);
    }
    return n;
  }();
  return names;
}

namespace {

json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

std::string lossy(const fs::path& p) { return base::to_valid_utf8_lossy(p.native()); }

// The error_code overload makes a missing or unreadable path answer false instead of throwing.
// Symbolic links are followed, so a link to a regular file counts.
bool regular_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// A relative path is refused before the disk is looked at, since its meaning would depend on the
// desktop's current directory.
bool absolute_regular_file(const std::optional<std::string>& path) {
  return path && fs::path(*path).is_absolute() && regular_file(*path);
}

}  // namespace

// Both `json` objects sort their keys themselves, so the order of the assignments below does not
// affect what is written. The caller must have checked the paths in `paths` for UTF-8, because
// program, worker and cache file go in unconverted.
json build_session_spec(const am::AgentActionRequest& request,
                        const am::CatalogAgentProfile& profile, const SessionChoices& c,
                        const SpecPaths& paths) {
  const std::string dir = lossy(c.working_directory);
  const std::string native = c.native_session_id.value_or("");

  json env = json::object();
  env["TERM"] = "xterm-256color";
  env["LANG"] = "en_US.UTF-8";
  env["TAVRIN_WORKING_DIRECTORY"] = dir;
  env["TAVRIN_PERMISSION_PROFILE"] = c.permission_profile;
  env["TAVRIN_SESSION_ID"] = c.session_id;
  env["TAVRIN_AGENT_VERSION"] = paths.agent_version.value_or("");
  // Set for a start as well as a resume, and an empty text when no native id was chosen, so the
  // variable is present in either case.
  env["TAVRIN_NATIVE_SESSION_ID"] = native;
  env["TAVRIN_FOREGROUND"] = "1";
  env["TAVRIN_RUNTIME_MODE"] = "pty";
  env["TAVRIN_PROFILE_OPERATION"] = c.operation;
  // Without a search path the key is left out altogether; an empty PATH would be a different
  // instruction.
  if (paths.search_path) env["PATH"] = *paths.search_path;

  // Stays an empty object when the config is not an object or has no "session" entry; otherwise
  // the entry is copied as it is, whatever its type.
  json native_profile = json::object();
  if (profile.config.is_object()) {
    if (auto it = profile.config.find("session"); it != profile.config.end()) native_profile = *it;
  }

  json spec = json::object();
  spec["sessionId"] = c.session_id;
  spec["agentId"] = request.agent;
  spec["agentVersion"] = text_or_null(paths.agent_version);
  spec["name"] = c.session_name;
  spec["accountId"] = text_or_null(request.accountId);
  spec["deviceId"] = text_or_null(request.deviceId);
  spec["permissionProfile"] = c.permission_profile;
  // Looks at the name in the request, not at c.session_name: a blank or absent requested name
  // gives false even though the spec still carries a chosen name.
  spec["nameCustomized"] = request.sessionName && !base::is_blank(*request.sessionName);
  spec["workingDirectory"] = dir;
  spec["workerPath"] = paths.worker;
  spec["program"] = paths.program;
  spec["args"] = json::array({"profile", "--agent", request.agent, "--operation", c.operation,
                              "--cache-file", base::to_valid_utf8_lossy(paths.cache_file)});
  spec["env"] = std::move(env);
  spec["removeEnv"] = removed_environment_names();
  spec["resumeSupported"] = runtime_resume_supported(profile);
  spec["resumeMode"] = runtime_resume_mode(profile).value_or("");
  spec["nativeSessionProfile"] = std::move(native_profile);
  spec["runtimeCachePath"] = paths.cache_file;
  // The native id goes into exactly one of two keys and the other is null. With id "n1", "resume"
  // gives nativeSessionId "n1" and candidateNativeSessionId null; any other operation gives the
  // reverse.
  const bool resume = c.operation == "resume";
  spec["candidateNativeSessionId"] = !resume ? text_or_null(c.native_session_id) : json(nullptr);
  spec["nativeSessionId"] = resume ? text_or_null(c.native_session_id) : json(nullptr);
  return spec;
}

std::string debug_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (unsigned char ch : *text) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (ch < 0x20 || ch == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", ch);
          out += buf;
        } else {
          out.push_back(static_cast<char>(ch));
        }
    }
  }
  return out + "\")";
}

// The executable is mandatory, but the worker has a fallback: an unusable workerPath is replaced
// by tavrin-session-host in the executable's own directory. For /opt/t/agent that is
// /opt/t/tavrin-session-host. Both error texts carry the reported worker path, so the message
// shows what the daemon answered.
base::Result<std::pair<std::string, std::string>> daemon_session_paths(
    const daemon_client::DaemonResponse& info) {
  if (!absolute_regular_file(info.executable)) {
    return base::error("本机会话服务运行组件不可用，请重启 Tavrin；daemonExecutable=" +
                       debug_text(info.executable) +
                       "; daemonWorker=" + debug_text(info.workerPath));
  }
  const std::string program = *info.executable;
  if (absolute_regular_file(info.workerPath)) return std::pair{program, *info.workerPath};
  const std::string beside = (fs::path(program).parent_path() / "tavrin-session-host").string();
  if (regular_file(beside)) return std::pair{program, beside};
  return base::error("本机会话服务缺少终端组件，请重新安装 Tavrin；daemonExecutable=" + program +
                     "; daemonWorker=" + debug_text(info.workerPath));
}

// An absent or blank path and a path that names no file fail with different texts; the first tells
// the user to refresh the runtime library.
base::Result<std::string> runtime_cache_file(const am::CatalogAgentProfile& profile) {
  if (!profile.cachePath || base::is_blank(*profile.cachePath)) {
    return base::error(std::string(kCacheUnavailable));
  }
  const std::string& path = *profile.cachePath;
  if (!fs::path(path).is_absolute() || !regular_file(path)) {
    return base::error("Agent runtime cache does not exist: " + path);
  }
  return path;
}

// The key is lower-cased only for comparing; the entry keeps its own spelling and position. {"/A",
// "/b"} followed by {"/a", "/c"} gives "/A:/b:/c".
std::optional<std::string> session_search_path(const std::vector<std::string>& first,
                                               const std::vector<std::string>& more) {
  std::vector<std::string> kept;
  std::vector<std::string> seen;
  auto add = [&](const std::string& entry) {
    std::string key = base::ascii_lower(base::to_valid_utf8_lossy(entry));
    for (const auto& s : seen) {
      if (s == key) return;
    }
    seen.push_back(std::move(key));
    kept.push_back(entry);
  };
  for (const auto& e : first) add(e);
  for (const auto& e : more) add(e);
  if (kept.empty()) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // A colon inside an entry would read as two directories once joined, so the whole result is
    // given up instead of dropping that entry.
    if (kept[i].find(':') != std::string::npos) return std::nullopt;
    if (i) joined += ':';
    joined += kept[i];
  }
  return base::to_valid_utf8_lossy(joined);
}

namespace {

// An unset PATH gives no entries, while empty parts are kept: "/a::/b" gives "/a", "" and "/b".
std::vector<std::string> own_path_entries() {
  std::vector<std::string> out;
  const char* path = std::getenv("PATH");
  if (!path) return out;
  std::string_view s(path);
  while (true) {
    auto at = s.find(':');
    // At the last part `at` is npos, and substr then takes everything that remains.
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

// JSON texts carry UTF-8 only: a path that is not is refused, not mangled.
base::Result<void> require_utf8(std::string_view what, const std::string& path) {
  if (base::is_valid_utf8(path)) return {};
  return base::error("session path is not valid UTF-8: " + std::string(what) + "=" +
                     base::to_valid_utf8_lossy(path));
}

}  // namespace

base::Result<json> daemon_start_session(App& app, const am::AgentActionRequest& request,
                                        const am::CatalogAgentProfile& profile,
                                        const SessionChoices& choices) {
  auto endpoint = daemon_client::ensure_task_daemon(app);
  // Diagnostics are recorded for this failure and for a failed `session_start`; errors from the
  // steps between them are only returned.
  if (!endpoint) {
    desktop_shell::record_native_diagnostic_context(
        app, request.agent, choices.session_id, "session-start", "daemon-identity",
        "daemon-rendezvous", "本机会话服务版本或运行组件不匹配", endpoint.error().message());
    return std::unexpected(endpoint.error());
  }
  auto info =
      daemon_client::task_daemon_call_raw(app, *endpoint, "info", std::nullopt, std::nullopt);
  if (!info) return std::unexpected(info.error());
  auto daemon_paths = daemon_session_paths(*info);
  if (!daemon_paths) return std::unexpected(daemon_paths.error());
  auto cache = runtime_cache_file(profile);
  if (!cache) return std::unexpected(cache.error());

  SpecPaths paths;
  paths.program = daemon_paths->first;
  paths.worker = daemon_paths->second;
  paths.cache_file = *cache;
  // Must run before the spec is built: there the working directory passes through a lossy
  // conversion, which would silently name another directory, and nlohmann's default dump throws on
  // invalid UTF-8 in the other three.
  for (auto [what, path] : {std::pair<std::string_view, const std::string*>{
                                "workingDirectory", &choices.working_directory.native()},
                            {"program", &paths.program},
                            {"workerPath", &paths.worker},
                            {"runtimeCachePath", &paths.cache_file}}) {
    if (auto ok = require_utf8(what, *path); !ok) return std::unexpected(ok.error());
  }
  paths.agent_version = am::installed_agent_version(app, request.agent);
  // The effective environment's directories come first, so they win over equal entries from the
  // desktop's own PATH.
  paths.search_path =
      session_search_path(agent_environment::effective_environment_paths(), own_path_entries());

  json payload = json::object();
  payload["session"] = build_session_spec(request, profile, choices, paths);
  auto answer =
      daemon_client::task_daemon_call_raw(app, *endpoint, "session_start", std::nullopt, payload);
  if (!answer) {
    desktop_shell::record_native_diagnostic_context(
        app, request.agent, choices.session_id, "session-start", "session_host_start_failed",
        "daemon-session-start", "本机会话运行组件启动失败",
        answer.error().message() + "; daemonEndpoint=" + *endpoint +
            "; daemonExecutable=" + paths.program + "; sessionHost=" + paths.worker);
    return std::unexpected(answer.error());
  }
  // A successful call may still carry no session; that is reported as an error rather than passed
  // on as an empty value.
  if (!answer->session) return base::error(std::string(kNoSessionAnswered));
  return *answer->session;
}

}  // namespace tavrin::terminal_sessions
