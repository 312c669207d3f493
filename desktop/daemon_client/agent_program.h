#pragma once
// Where tavrin-agent lies and where the desktop's task daemon lives: the
// state directory "task-daemon" in the data directory, its socket
// "tasks.sock" (the endpoint, the only one the desktop uses), and the two
// files the desktop writes there, endpoint.json (the last daemon
// ensure_task_daemon started) and daemon.log (every daemon's output).
// Also the start of one daemon process.
//
// No locks of their own: callers serialise daemon starts with TaskStore's
// start lock. Any thread.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>

#include "desktop/desktop_shell/app.h"
#include "internal/base/errors.h"
#include "internal/base/process.h"
#include "internal/base/strict_json.h"

namespace tavrin::daemon_client {

using desktop_shell::App;

inline constexpr std::string_view kAgentProgramMissing = "应用运行组件不可用，请重新下载 Tavrin。";
inline constexpr std::string_view kStateDirName = "task-daemon";
inline constexpr std::string_view kSocketName = "tasks.sock";
inline constexpr std::string_view kEndpointFile = "endpoint.json";
inline constexpr std::string_view kDaemonLog = "daemon.log";
inline constexpr std::uint64_t kDaemonLogRotateBytes = 8u * 1024 * 1024;

// The record of endpoint.json: format version 4, the desktop's version,
// the endpoint and pid of the daemon it started.
struct DaemonEndpoint {
  std::uint8_t version = 0;
  std::string appVersion;
  std::string endpoint;
  std::uint32_t pid = 0;

  static constexpr std::string_view kStrictName = "DaemonEndpoint";
  static constexpr auto strict_fields() {
    using T = DaemonEndpoint;
    return std::tuple{base::strict::required("version", &T::version),
                      base::strict::field("appVersion", &T::appVersion),
                      base::strict::required("endpoint", &T::endpoint),
                      base::strict::required("pid", &T::pid)};
  }
};

// The first regular file (links followed; whether it is executable is not
// tested) among "tavrin-agent", "tavrin-agent-aarch64-apple-darwin" and
// "tavrin-agent-x86_64-apple-darwin", looked for in the resource directory
// and then the directory of the running program, each directly and in its
// "binaries" subdirectory. Searched afresh on every call.
// Failure: kAgentProgramMissing.
base::Result<std::string> helper_executable(const App& app);

struct DaemonPaths {
  std::string endpoint;             // <state dir>/tasks.sock as text
  std::filesystem::path state_dir;  // <data dir>/task-daemon
};

// Failure: the data directory's text (tavrin_data_dir).
base::Result<DaemonPaths> task_daemon_paths(const App& app);

// Starts `tavrin-agent daemon --endpoint E --state-dir D --version V` in a
// session of its own, stdin from the null device, stdout and stderr
// appended to daemon.log (moved to daemon.log.1 first when over 8 MiB), and
// returns its handle without waiting. The state directory is created
// private (0700). Failures: kAgentProgramMissing, "无法创建后台任务目录：…",
// "无法创建后台服务日志：…", "无法准备后台服务日志：…", "后台任务服务启动失败：
// <cause>; helper=…; endpoint=…; stateDir=…; logPath=…".
base::Result<base::Child> spawn_task_daemon(const App& app, const std::string& endpoint,
                                            const std::filesystem::path& state_dir);

// The size of daemon.log now (0 when there is none): where the lines of a
// start made after this call begin.
std::uint64_t daemon_log_size(const std::filesystem::path& state_dir);

// The last non-blank line daemon.log holds from `offset` on (from its
// start when it was moved aside and begun anew since), cut to 300
// characters; empty when there is none. A daemon that cannot start says
// why in its last line.
std::string daemon_log_cause(const std::filesystem::path& state_dir, std::uint64_t offset);

// Replaces endpoint.json (through endpoint.json.tmp) with the record of
// this daemon. Failures: "无法创建后台任务目录：…", "写入后台服务配置失败：…",
// "更新后台服务配置失败：…".
base::Result<void> persist_daemon_endpoint(const std::filesystem::path& state_dir,
                                           const std::string& endpoint, pid_t pid);

// endpoint.json of the state directory, or nullopt when it is missing or
// unreadable.
std::optional<DaemonEndpoint> read_daemon_endpoint(const std::filesystem::path& state_dir);

// Creates the state directory and its parents, private.
// Failure: "无法创建后台任务目录：<cause>".
base::Result<void> make_state_dir(const std::filesystem::path& state_dir);

}  // namespace tavrin::daemon_client
