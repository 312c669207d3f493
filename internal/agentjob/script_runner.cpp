#include "internal/agentjob/script_runner.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "internal/agentjob/failure.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/platform/proc.h"
#include "internal/platform/wire_words.h"
#include "internal/processrun/command.h"

extern char** environ;

namespace tavrin::agentjob {

namespace pc = platformclient;
namespace json = base::json;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::size_t kTruncatedMarkerRoom = 32;
constexpr std::size_t kMaxResultBytes = 16u << 20;

const base::Logger& or_default(const base::Logger* log) {
  return log ? *log : base::default_logger();
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::vector<std::string> own_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::string var(const ContractVars& vars, std::string_view name) {
  for (const auto& [k, v] : vars) {
    if (k == name) return v;
  }
  return {};
}

std::string entry_name(std::string_view entry) {
  auto eq = entry.find('=');
  return std::string(entry.substr(0, eq));
}

// Replaces the first entry that begins with exactly `prefix`, else appends.
void set_exact(std::vector<std::string>& env, const std::string& prefix, const std::string& entry) {
  for (auto& e : env) {
    if (e.starts_with(prefix)) {
      e = entry;
      return;
    }
  }
  env.push_back(entry);
}

// A private directory under the asset root that the daemon gave the work
// this program runs (TAVRIN_ASSET_ROOT; the daemon removes it however that
// work ends), else under the system's temporary directory.
base::Result<std::string> make_temp_dir(std::string_view prefix) {
  std::string root = env_text("TAVRIN_ASSET_ROOT");
  if (!root.empty()) {
    if (auto r = base::make_dirs(root, 0700); !r) return base::error(r.error());
  } else {
    root = env_text("TMPDIR");
  }
  if (root.empty()) root = "/tmp";
  std::string tmpl = root + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return base::error(base::errno_error("mkdtemp " + tmpl));
  return tmpl;
}

struct TempDir {
  std::string path;
  ~TempDir() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// The first 1 MiB of a run's output and whether more was dropped.
struct CaptureBuffer {
  std::string data;
  bool dropped = false;
  void write(std::string_view d) {
    std::size_t room = kCapturedOutputLimit - data.size();
    if (d.size() > room) dropped = true;
    data.append(d.substr(0, std::min(room, d.size())));
  }
  std::string text() const {
    std::string t(base::trim_space(data));
    if (dropped) t += "\n[output truncated]";
    return t;
  }
};

// Logs one stream of a script line by line.
class ScriptOutputWriter {
 public:
  ScriptOutputWriter(const base::Logger& log, const char* stream) : log_(log), stream_(stream) {}
  void write(std::string_view data) {
    std::lock_guard lock(mu_);
    for (char c : data) {
      if (c == '\n' || c == '\r') {
        flush_locked();
        continue;
      }
      partial_ += c;
      if (partial_.size() >= kScriptLineLimit) flush_locked();
    }
  }
  void flush() {
    std::lock_guard lock(mu_);
    flush_locked();
  }

 private:
  void flush_locked() {
    std::string line(base::trim_space(partial_));
    partial_.clear();
    if (line.empty()) return;
    if (line.size() > kScriptLineLimit)
      line = std::string(base::cut_bytes(line, kScriptLineLimit)) + "…";
    log_.info("published script output",
              {{"stream", stream_}, {"line", redactDiagnostic(line, kScriptLineLimit)}});
  }

  const base::Logger& log_;
  const char* stream_;
  std::mutex mu_;
  std::string partial_;  // guarded by mu_
};

base::Result<void> verifyRuntimeScript(const pc::RuntimeScript& s, std::string_view key) {
  if (base::is_blank(s.scriptId)) return base::error("lifecycle script identity is invalid");
  if (s.content.empty() || s.content.size() > kMaxScriptBytes)
    return base::error("lifecycle script content is invalid");
  if (base::is_blank(s.content)) return base::error("lifecycle script content is empty");
  for (const auto& p : s.platforms) {
    if (p == key || (p == "macos" && key.starts_with("macos-")) ||
        (p == "windows" && key.starts_with("windows-")))
      return {};
  }
  return base::error("lifecycle script platform mismatch: " + std::string(key));
}

// Downloaded code runs only when it is exactly what was published.
base::Result<void> verifyScriptDigest(const pc::RuntimeScript& s) {
  std::string want = base::ascii_lower(base::trim_space(s.sha256));
  if (want.empty())
    return base::error("lifecycle script " + base::go_quote(s.scriptId) +
                       " has no published sha256");
  if (want != base::sha256_hex(s.content))
    return base::error("lifecycle script " + base::go_quote(s.scriptId) +
                       " does not match its published sha256");
  return {};
}

constexpr std::string_view kSessionScriptFailed = "Agent 会话脚本 ";

std::string exit_error(const base::Result<base::ExitStatus>& st) {
  return st ? st->describe() : st.error().message();
}

bool succeeded(const base::Result<base::ExitStatus>& st) { return st && st->success(); }

// The result file a script left, nullopt when it left none. The script
// may have put anything there: only a regular file is read, and it is
// opened without waiting, so that a named pipe, a device or a link in its
// place cannot hold the run (and whoever waits on it) for good.
base::Result<std::optional<std::string>> read_result_file(const std::string& path) {
  return base::read_regular_file_if_exists(path, kMaxResultBytes);
}

// The common contract variables of scripts and recovery scripts.
void passthrough(ContractVars& vars, std::initializer_list<const char*> names) {
  for (const char* n : names) vars.emplace_back(n, env_text(n));
}

// Calls `fn` with each line of a result file, its leading byte-order mark
// and surrounding white space removed, until `fn` answers true.
template <class Fn>
bool for_each_result_line(std::string_view text, Fn fn) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.starts_with(kBom)) line.remove_prefix(kBom.size());
    if (fn(base::trim_space(line))) return true;
  }
  return false;
}

bool has_marker(std::string_view text, std::string_view marker) {
  const std::string want = "TAVRIN_" + std::string(marker) + "=true";
  return for_each_result_line(text,
                              [&](std::string_view line) { return base::equal_fold(line, want); });
}

}  // namespace

bool isResultKey(std::string_view key) {
  if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
  for (char c : key) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::map<std::string, std::string> parseScriptResults(std::string_view text) {
  std::map<std::string, std::string> out;
  for_each_result_line(text, [&](std::string_view line) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = line.substr(0, eq);
    if (isResultKey(key)) out[std::string(key)] = std::string(line.substr(eq + 1));
    return false;
  });
  return out;
}

bool scriptResultHasMarker(const std::string& path, std::string_view marker) {
  auto file = read_result_file(path);
  return file && *file && has_marker(**file, marker);
}

bool isInterruptedSessionScript(const base::Error& err) {
  // The text script_outcome gives a session script, as the workflow wraps it.
  const std::string& m = err.message();
  return m.find(kSessionScriptFailed) != std::string::npos && m.find('\n') == std::string::npos &&
         (m.ends_with(" 执行失败: " + base::ExitStatus{.signal = SIGINT}.describe()) ||
          m.ends_with(" 执行失败: " +
                      base::ExitStatus{.exited = true, .code = 128 + SIGINT}.describe()));
}

std::optional<int> sessionScriptExitCode(const base::Error& err) {
  const std::string& m = err.message();
  if (m.find(kSessionScriptFailed) == std::string::npos || m.find('\n') != std::string::npos)
    return std::nullopt;
  constexpr std::string_view kExitStatus = " 执行失败: exit status ";
  const auto at = m.rfind(kExitStatus);
  if (at == std::string::npos) return std::nullopt;
  const std::string_view digits = std::string_view(m).substr(at + kExitStatus.size());
  int code = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  if (ec != std::errc() || end != digits.data() + digits.size() || code < 1 || code > 255)
    return std::nullopt;
  return code;
}

std::optional<int> sessionScriptSignal(const base::Error& err) {
  const std::string& m = err.message();
  if (m.find(kSessionScriptFailed) == std::string::npos || m.find('\n') != std::string::npos)
    return std::nullopt;
  for (int sig = 1; sig < NSIG; ++sig) {
    for (const bool core : {false, true}) {
      if (m.ends_with(" 执行失败: " +
                      base::ExitStatus{.signal = sig, .core_dumped = core}.describe()))
        return sig;
    }
  }
  return std::nullopt;
}

bool isInteractiveScriptOperation(std::string_view operation) {
  std::string op = base::unicode_lower(base::trim_space(operation));
  return op == "start" || op == "resume" || op == "startsession" || op == "resumesession";
}

base::Result<ScriptCommand> scriptCommand(std::string_view interpreter,
                                          const std::vector<std::string>& platforms) {
  bool listed = false;
  for (const auto& p : platforms) listed = listed || p == platform::kPlatformWord || p == "macos";
  if (!listed) {
    return base::error("Agent 脚本不适用于当前系统: " + std::string(platform::kPlatformWord));
  }
  if (interpreter == "shell") return ScriptCommand{"/bin/bash", {}, ".sh"};
  if (interpreter == "node") return ScriptCommand{"node", {}, ".js"};
  if (interpreter == "powershell") return base::error("PowerShell Agent 脚本只能在 Windows 执行");
  return base::error("未注册的 Agent 脚本解释器: " + std::string(interpreter));
}

std::vector<std::string> scriptEnvironmentWithMetadata(
    std::vector<std::string> env, std::string_view downloader, std::string_view proxyUrl,
    const ContractVars& vars, const std::map<std::string, std::string>& results) {
  if (!downloader.empty()) {
    set_exact(env, "TAVRIN_DOWNLOADER=", "TAVRIN_DOWNLOADER=" + std::string(downloader));
  }
  set_exact(env, "TAVRIN_PROXY_URL=", "TAVRIN_PROXY_URL=" + std::string(proxyUrl));
  for (const auto& [name, value] : vars) {
    bool replaced = false;
    for (auto& e : env) {
      if (base::equal_fold(entry_name(e), name)) {
        e = name + "=" + value;
        replaced = true;
        break;
      }
    }
    if (!replaced && !value.empty()) env.push_back(name + "=" + value);
  }
  if (!base::is_blank(proxyUrl)) {
    for (const char* n : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) {
      set_exact(env, std::string(n) + "=", std::string(n) + "=" + std::string(proxyUrl));
    }
  }
  for (const auto& [k, v] : results) {
    if (!isResultKey(k)) continue;
    const std::string name = "TAVRIN_RESULT_" + k;
    // The contract is the runner's: a result named FILE must not move the
    // next script's result file.
    const bool contract = std::ranges::any_of(
        vars, [&](const auto& entry) { return base::equal_fold(entry.first, name); });
    if (contract) continue;
    set_exact(env, name + "=", name + "=" + v);
  }
  return env;
}

base::Result<std::vector<std::string>> runtimePermissionArgs(const pc::Raw& permissions,
                                                             const ContractVars& vars) {
  std::map<std::string, std::vector<std::string>> profiles;
  if (permissions && !permissions->is_null()) {
    auto bad = [](const std::string& why) {
      return base::error("decode runtime permissions: " + why);
    };
    if (!permissions->is_object()) {
      return bad(
          json::unmarshal_error(json::kind_name(*permissions), "agentjob.permissions").message());
    }
    const json::Value* runtime = json::find_member(*permissions, "runtime");
    if (runtime && !runtime->is_null()) {
      if (!runtime->is_object()) {
        return bad(json::unmarshal_error(json::kind_name(*runtime), "permissions.runtime",
                                         "agentjob.runtimePermissions")
                       .message());
      }
      const json::Value* p = json::find_member(*runtime, "permissionProfiles");
      if (p && !p->is_null()) {
        if (!p->is_object()) {
          return bad(json::unmarshal_error(json::kind_name(*p), "runtime.permissionProfiles",
                                           "map[string][]string")
                         .message());
        }
        for (auto it = p->begin(); it != p->end(); ++it) {
          std::vector<std::string> args;
          if (!it.value().is_null() && !it.value().is_array()) {
            return bad(json::unmarshal_error(json::kind_name(it.value()), "[]string").message());
          }
          if (it.value().is_array()) {
            for (const auto& a : it.value()) {
              if (!a.is_string())
                return bad(json::unmarshal_error(json::kind_name(a), "string").message());
              args.push_back(a.get<std::string>());
            }
          }
          profiles[it.key()] = std::move(args);
        }
      }
    }
  }
  std::string profile(base::trim_space(var(vars, "TAVRIN_PERMISSION_PROFILE")));
  if (profile.empty() || profile == "default") return std::vector<std::string>{};
  auto it = profiles.find(profile);
  if (it == profiles.end()) {
    return base::error("permission profile " + base::go_quote(profile) + " is not configured");
  }
  for (const auto& a : it->second) {
    if (a.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
      return base::error("permission profile contains an invalid argument");
    }
  }
  return it->second;
}

base::Result<scriptparams::Values> scriptParameterValues(const ContractVars& vars,
                                                         const std::vector<std::string>& args) {
  scriptparams::Values values;
  for (const char* name : {"TAVRIN_WORK_DIR", "TAVRIN_NATIVE_SESSION_ID", "TAVRIN_RUNTIME_PORT"}) {
    std::string v = var(vars, name);
    if (v.empty()) continue;
    auto kind = scriptparams::KindFor(name);
    if (!kind) return base::error(kind.error());
    values[name] = {*kind, v, {}};
  }
  values["TAVRIN_PERMISSION_ARGS"] = {"argv", {}, args};
  return values;
}

namespace {

// The profile's published script; an absent one is empty and is refused by
// the checks that follow.
base::Result<pc::RuntimeScript> decode_script_profile(const RuntimeExecutionPlan& profile) {
  if (profile.config && !profile.config->is_null() && !profile.config->is_object()) {
    return base::error("decode script profile: " +
                       json::unmarshal_error(json::kind_name(*profile.config),
                                             "struct { Script platform.RuntimeScript }")
                           .message());
  }
  const json::Value* s = profile.config && profile.config->is_object()
                             ? json::find_member(*profile.config, "script")
                             : nullptr;
  if (!s) return pc::RuntimeScript{};
  auto decoded = pc::decode_RuntimeScript(*s);
  if (!decoded) return base::error(base::wrap(decoded.error(), "decode script profile"));
  return std::move(*decoded);
}

// How the script runs here, once it is known to be what was published for
// this platform.
base::Result<ScriptCommand> checked_script_command(const pc::RuntimeScript& script) {
  if (auto v = verifyRuntimeScript(script, platform::kPlatformWord); !v)
    return base::error(v.error());
  if (auto v = verifyScriptDigest(script); !v) return base::error(v.error());
  auto command = scriptCommand(script.interpreter, script.platforms);
  if (!command) return base::error(command.error());
  if (script.content.find('\0') != std::string::npos) {
    return base::error("Agent 脚本内容为空或无效");
  }
  return command;
}

// The variables a published script is given, in the order it sees them.
ContractVars script_contract_vars(const RunRequest& request, const pc::RuntimeScript& script,
                                  std::string_view proxyUrl, const std::string& result_file,
                                  const std::string& operation) {
  std::string work_dir(base::trim_space(env_text("TAVRIN_WORK_DIR")));
  if (work_dir.empty()) work_dir = base::trim_space(env_text("TAVRIN_WORKING_DIRECTORY"));
  ContractVars vars = {{"TAVRIN_SCRIPT_ID", script.scriptId},
                       {"TAVRIN_AGENT_ID", request.agentId},
                       {"TAVRIN_AGENT_OPERATION", request.operation},
                       {"TAVRIN_ACTION_OPERATION", request.actionOperation},
                       {"TAVRIN_PLATFORM", std::string(platform::kPlatformWord)}};
  passthrough(vars, {"TAVRIN_AGENT_VERSION", "TAVRIN_CURRENT_VERSION", "TAVRIN_INSTALL_PATH",
                     "TAVRIN_CONFIG_PATH", "TAVRIN_NATIVE_SESSION_ID", "TAVRIN_PERMISSION_PROFILE",
                     "TAVRIN_RUNTIME_PORT"});
  vars.emplace_back("TAVRIN_WORK_DIR", work_dir);
  vars.emplace_back("TAVRIN_PROXY_URL", std::string(proxyUrl));
  vars.emplace_back("TAVRIN_RESULT_FILE", result_file);
  vars.emplace_back("TAVRIN_REMOVE_USER_DATA", request.removeUserData ? "true" : "false");
  vars.emplace_back("TAVRIN_OPERATION", operation);
  return vars;
}

// The script's text with its template parameters turned into references,
// and the variables that hold their values.
base::Result<scriptparams::Rendered> render_script(const pc::RuntimeScript& script,
                                                   const pc::Raw& permissions,
                                                   const ContractVars& vars,
                                                   const std::string& operation) {
  auto args = runtimePermissionArgs(permissions, vars);
  if (!args) return base::error(base::wrap(args.error(), "解析 Agent 运行配置"));
  auto values = scriptParameterValues(vars, *args);
  if (!values) return base::error(base::wrap(values.error(), "resolve script template parameters"));
  auto rendered = scriptparams::Render(script.content, script.interpreter, operation, *values);
  if (!rendered) {
    return base::error(base::wrap(rendered.error(), "render Agent script " + script.scriptId));
  }
  return std::move(*rendered);
}

// An interactive script gets the session's terminal; any other runs in its
// temporary directory with no input.
processrun::Cmd script_process(const base::ContextPtr& ctx, const ScriptCommand& command,
                               const std::string& asset, bool interactive,
                               const std::string& temp_dir, std::vector<std::string> env) {
  std::vector<std::string> argv = command.args;
  argv.push_back(asset);
  processrun::Cmd cmd = interactive ? processrun::PTYCommandContext(ctx, command.program, argv)
                                    : processrun::CommandContext(ctx, command.program, argv);
  cmd.spawn.replace_env = true;
  cmd.spawn.env = std::move(env);
  if (!interactive) {
    cmd.spawn.cwd = temp_dir;
    cmd.spawn.in = base::Stdio::null();
  }
  return cmd;
}

// Runs a script that is not interactive: each stream logged line by line and
// kept in `capture`, a note every 15 s while it runs, and with `echo` its
// output also on our own stdout.
base::Result<base::ExitStatus> run_logged(const processrun::Cmd& cmd, const base::Logger& log,
                                          const std::string& script_id,
                                          const std::string& operation, bool echo,
                                          CaptureBuffer& capture) {
  ScriptOutputWriter out_log(log, "stdout"), err_log(log, "stderr");
  auto stream = [&](ScriptOutputWriter& w) {
    return [&, echo](std::string_view d) {
      capture.write(d);
      w.write(d);
      if (echo) (void)base::write_all(1, d);
    };
  };
  const auto started = std::chrono::steady_clock::now();
  processrun::Output o;
  o.out = stream(out_log);
  o.err = stream(err_log);
  o.tick = [&] {
    out_log.flush();
    err_log.flush();
    auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
            .count();
    if (secs > 0 && secs % 15 == 0) {
      log.info("published lifecycle script still running",
               {{"scriptId", script_id}, {"operation", operation}, {"elapsedSeconds", secs}});
    }
  };
  auto status = processrun::Run(cmd, o);
  out_log.flush();
  err_log.flush();
  return status;
}

// The failure of a script that did not succeed.
base::Error script_failure(const base::Result<base::ExitStatus>& status,
                           const std::string& script_id, bool interactive,
                           const CaptureBuffer& capture) {
  if (interactive) {
    return base::Error(std::string(kSessionScriptFailed) + script_id +
                       " 执行失败: " + exit_error(status));
  }
  // The kept output is already bounded; the cut must not take the marker.
  std::string output =
      redactDiagnostic(capture.text(), kCapturedOutputLimit + kTruncatedMarkerRoom);
  if (!output.empty()) {
    return base::Error("Agent 脚本 " + script_id + " 执行失败: " + exit_error(status) + ": " +
                       output);
  }
  return base::Error("Agent 脚本 " + script_id + " 执行失败: " + exit_error(status));
}

// What a finished script's run comes to: its results merged into the
// request, a restart it asks for, or its failure with the output it left.
// A result file that cannot be read fails the run, beside the script's own
// failure.
base::Result<void> script_outcome(const base::Result<base::ExitStatus>& status,
                                  const std::string& result_file, RunRequest& request,
                                  const base::Logger& log, const std::string& script_id,
                                  bool interactive, const CaptureBuffer& capture) {
  auto file = read_result_file(result_file);
  if (file && *file) {
    for (auto& [k, v] : parseScriptResults(**file)) request.ResultVars[k] = v;
  }
  const bool ok = succeeded(status);
  if (file && *file && has_marker(**file, "REBOOT_REQUIRED")) {
    std::vector<base::Error> parts;
    if (!ok) parts.emplace_back(exit_error(status));
    parts.emplace_back(kRestartRequired, base::ErrorKind::kRestartRequired);
    base::Error joined = base::join(parts);
    return base::error(base::Error(joined.message(), base::ErrorKind::kRestartRequired));
  }
  std::vector<base::Error> failures;
  if (!ok) failures.push_back(script_failure(status, script_id, interactive, capture));
  if (!file) failures.push_back(base::wrap(file.error(), "read Agent script result " + script_id));
  if (!failures.empty()) return base::error(base::join(failures));
  if (*file) {
    log.info("Agent script result",
             {{"scriptId", script_id}, {"result", redactDiagnostic(**file, kScriptResultLimit)}});
  }
  return {};
}

}  // namespace

base::Result<void> runRegisteredScript(const base::ContextPtr& ctx, std::string_view proxyUrl,
                                       const base::Logger* logger, RunRequest& request,
                                       const RuntimeExecutionPlan& profile, std::string* digest) {
  const base::Logger& log = or_default(logger);
  if (digest) digest->clear();
  auto script = decode_script_profile(profile);
  if (!script) return base::error(script.error());
  if (digest) *digest = script->sha256;
  auto command = checked_script_command(*script);
  if (!command) return base::error(command.error());

  auto dir = make_temp_dir("tavrin-agent-asset-");
  if (!dir) return base::error(base::wrap(dir.error(), "create temporary Agent script directory"));
  TempDir temp{*dir};
  const std::string result_file = temp.path + "/result.env";

  std::string operation(base::trim_space(request.actionOperation));
  if (operation.empty()) operation = request.operation;
  ContractVars vars = script_contract_vars(request, *script, proxyUrl, result_file, operation);
  auto rendered = render_script(*script, profile.permissions, vars, operation);
  if (!rendered) return base::error(rendered.error());
  const std::string asset = temp.path + "/asset" + command->extension;
  if (auto w = base::write_file(asset, rendered->text, 0700); !w)
    return base::error(base::wrap(w.error(), "write temporary Agent script"));

  const bool interactive = isInteractiveScriptOperation(request.operation);
  auto self = platform::self_exe();
  std::vector<std::string> env = scriptEnvironmentWithMetadata(own_environment(), self ? *self : "",
                                                               proxyUrl, vars, request.ResultVars);
  // Last, so that nothing inherited or written by an earlier script can
  // stand in for a value the text refers to.
  scriptparams::ApplyEnvironment(env, *rendered);
  processrun::Cmd cmd =
      script_process(ctx, *command, asset, interactive, temp.path, std::move(env));
  log.info("published lifecycle script started", {{"scriptId", script->scriptId},
                                                  {"sha256", script->sha256},
                                                  {"interpreter", script->interpreter},
                                                  {"operation", operation}});
  CaptureBuffer capture;
  base::Result<base::ExitStatus> status = base::error("not run");
  if (interactive) {
    status = processrun::Run(cmd);
  } else {
    const bool echo =
        request.operation == "launchApp" && env_text("TAVRIN_RUNTIME_MODE") == "headless";
    status = run_logged(cmd, log, script->scriptId, operation, echo, capture);
  }
  return script_outcome(status, result_file, request, log, script->scriptId, interactive, capture);
}

base::Result<void> runAIScript(const base::ContextPtr& ctx, std::string_view interpreter,
                               std::string_view script, std::string_view proxyUrl,
                               const base::Logger* logger, const RunRequest& request) {
  const base::Logger& log = or_default(logger);
  auto command = scriptCommand(interpreter, {std::string(platform::kPlatformWord)});
  if (!command) return base::error(command.error());
  auto dir = make_temp_dir("tavrin-ai-script-");
  if (!dir) return base::error(base::wrap(dir.error(), "create temporary Agent script directory"));
  TempDir temp{*dir};
  const std::string path = temp.path + "/recovery" + command->extension;
  if (auto w = base::write_file(path, script, 0700); !w)
    return base::error(base::wrap(w.error(), "write temporary Agent script"));

  ContractVars vars = {{"TAVRIN_AGENT_ID", request.agentId},
                       {"TAVRIN_AGENT_OPERATION", request.operation},
                       {"TAVRIN_ACTION_OPERATION", request.actionOperation},
                       {"TAVRIN_PLATFORM", std::string(platform::kPlatformWord)}};
  passthrough(vars, {"TAVRIN_AGENT_VERSION", "TAVRIN_CURRENT_VERSION", "TAVRIN_INSTALL_PATH",
                     "TAVRIN_CONFIG_PATH"});
  vars.emplace_back("TAVRIN_PROXY_URL", std::string(proxyUrl));
  vars.emplace_back("TAVRIN_WORK_DIR", temp.path);
  vars.emplace_back("TAVRIN_RESULT_FILE", temp.path + "/result.env");
  vars.emplace_back("TAVRIN_REMOVE_USER_DATA", request.removeUserData ? "true" : "false");

  std::vector<std::string> argv = command->args;
  argv.push_back(path);
  processrun::Cmd cmd = processrun::CommandContext(ctx, command->program, argv);
  auto self = platform::self_exe();
  cmd.spawn.replace_env = true;
  cmd.spawn.env = scriptEnvironmentWithMetadata(own_environment(), self ? *self : "", proxyUrl,
                                                vars, request.ResultVars);
  cmd.spawn.cwd = temp.path;
  cmd.spawn.in = base::Stdio::null();

  // Recovery scripts carry no published digest; record what is about to run.
  log.info("AI recovery script started", {{"agentId", request.agentId},
                                          {"operation", request.operation},
                                          {"interpreter", std::string(interpreter)},
                                          {"sha256", base::sha256_hex(script)}});
  CaptureBuffer capture;
  auto sink = [&](std::string_view d) { capture.write(d); };
  processrun::Output o;
  o.out = sink;
  o.err = sink;
  auto status = processrun::Run(cmd, o);
  if (!succeeded(status)) {
    std::string output = redactDiagnostic(capture.text(), kCapturedOutputLimit);
    if (!output.empty())
      return base::error("AI script failed: " + exit_error(status) + ": " + output);
    return base::error("AI script failed: " + exit_error(status));
  }
  log.info("AI recovery script completed",
           {{"agentId", request.agentId}, {"operation", request.operation}});
  return {};
}

}  // namespace tavrin::agentjob
