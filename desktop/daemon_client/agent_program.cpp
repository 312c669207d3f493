/*
 * Finds the helper program, starts it as a background daemon that logs to a file, and keeps a
 * small JSON record of a started daemon. spawn_task_daemon joins most of the pieces: it resolves
 * the helper, makes the state directory, rotates the log, and only then opens the log and spawns.
 * To learn why a start failed, a caller takes daemon_log_size before the spawn and hands that
 * offset to daemon_log_cause afterwards. Nothing is kept in memory between calls; what lasts is in
 * the state directory.
 */
#include "desktop/daemon_client/agent_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "desktop/desktop_base/child_process.h"
#include "desktop/desktop_shell/app_config.h"
#include "desktop/desktop_shell/app_paths.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/platform/proc.h"

namespace tavrin::daemon_client {
namespace {

constexpr std::string_view kAgentNames[] = {"tavrin-agent", "tavrin-agent-aarch64-apple-darwin",
                                            "tavrin-agent-x86_64-apple-darwin"};

// stat follows links, so a link to a regular file counts. A directory of that name, or a path that
// cannot be examined, counts as absent.
bool regular_file_at(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Gives a path as valid UTF-8 for messages and arguments. The conversion is lossy, so file access
// here uses the path itself.
std::string path_text(const std::filesystem::path& p) {
  return base::to_valid_utf8_lossy(p.string());
}

void rotate_log(const std::filesystem::path& log) {
  struct stat st {};
  // A log of exactly 8388608 bytes stays and one of 8388609 is moved. A missing log needs nothing.
  if (::stat(log.c_str(), &st) != 0 ||
      static_cast<std::uint64_t>(st.st_size) <= kDaemonLogRotateBytes)
    return;
  // One older log is kept: a previous ".1" gives way to the new one.
  const std::string rotated = log.string() + ".1";
  (void)::unlink(rotated.c_str());
  (void)::rename(log.c_str(), rotated.c_str());
}

}  // namespace

base::Result<std::string> helper_executable(const App& app) {
  std::vector<std::filesystem::path> roots;
  // An empty root would turn the candidates into relative paths, looked up from the working
  // directory, so an unset resource directory is left out.
  if (!app.dirs().resource.empty()) roots.push_back(app.dirs().resource);
  if (auto dir = platform::self_exe_dir(); dir) roots.emplace_back(*dir);
  for (const auto& root : roots) {
    for (auto name : kAgentNames) {
      // Names are the outer loop, so within one root binaries/tavrin-agent is preferred to a
      // suffixed name lying directly in the root.
      for (const auto& candidate : {root / name, root / "binaries" / name}) {
        if (regular_file_at(candidate)) return candidate.string();
      }
    }
  }
  return base::error(std::string(kAgentProgramMissing));
}

base::Result<DaemonPaths> task_daemon_paths(const App& app) {
  auto data = desktop_shell::tavrin_data_dir(app);
  if (!data) return std::unexpected(data.error());
  DaemonPaths paths;
  paths.state_dir = *data / kStateDirName;
  paths.endpoint = path_text(paths.state_dir / kSocketName);
  return paths;
}

base::Result<void> make_state_dir(const std::filesystem::path& state_dir) {
  // The daemon keeps its database and credential key here: private.
  if (auto made = base::make_dirs(state_dir.string(), 0700); !made)
    return base::error("无法创建后台任务目录：" + made.error().message());
  return {};
}

base::Result<base::Child> spawn_task_daemon(const App& app, const std::string& endpoint,
                                            const std::filesystem::path& state_dir) {
  auto helper = helper_executable(app);
  if (!helper) return std::unexpected(helper.error());
  if (auto made = make_state_dir(state_dir); !made) return std::unexpected(made.error());
  const auto log = state_dir / kDaemonLog;
  // Rotation must precede the open. A descriptor follows its file through a rename, so a log
  // opened first would have the daemon writing to daemon.log.1.
  rotate_log(log);
  auto out = base::open_file(log.string(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (!out) return base::error("无法创建后台服务日志：" + out.error().message());
  // Stderr gets a second descriptor for the same open file, marked close-on-exec like other
  // descriptors meant to stay out of unrelated children.
  base::UniqueFd err(::fcntl(out->get(), F_DUPFD_CLOEXEC, 0));
  if (!err.valid())
    return base::error("无法准备后台服务日志：" + base::errno_error("dup").message());

  base::SpawnOptions command;
  command.argv = {*helper,       "daemon",
                  "--endpoint",  endpoint,
                  "--state-dir", path_text(state_dir),
                  "--version",   std::string(desktop_shell::kAppVersion)};
  desktop_base::isolate_process_group(command);
  command.in = base::Stdio::null();
  command.out = base::Stdio::from_fd(out->get());
  command.err = base::Stdio::from_fd(err.get());
  auto child = base::spawn(command);
  if (!child) {
    return base::error("后台任务服务启动失败：" + child.error().message() + "; helper=" + *helper +
                       "; endpoint=" + endpoint + "; stateDir=" + path_text(state_dir) +
                       "; logPath=" + path_text(log));
  }
  return std::move(*child);
}

std::uint64_t daemon_log_size(const std::filesystem::path& state_dir) {
  struct stat st {};
  if (::stat((state_dir / kDaemonLog).c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::string daemon_log_cause(const std::filesystem::path& state_dir, std::uint64_t offset) {
  // The last lines are all that is needed of a log that may be 8 MiB.
  constexpr std::uint64_t kTail = 16 * 1024;
  constexpr std::size_t kCauseRunes = 300;
  auto fd = base::open_file((state_dir / kDaemonLog).string(), O_RDONLY);
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return {};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // An offset beyond the end means the log was begun anew since it was taken. With offset 9000 and
  // a log of 200 bytes, reading starts at 0.
  if (offset > size) offset = 0;
  // Starts at the offset unless more than 16 KiB follow it. With size 100000, offset 10000 gives
  // 83616, while offset 95000 is used as it is.
  const std::uint64_t from = size - offset > kTail ? size - kTail : offset;
  std::string text(size - from, '\0');
  const ssize_t got = ::pread(fd->get(), text.data(), text.size(), static_cast<off_t>(from));
  if (got <= 0) return {};
  text.resize(static_cast<std::size_t>(got));
  std::string_view rest(text);
  // Walks the lines backwards, dropping one newline per round. For "bind failed\n\n" the first two
  // rounds see blank lines, and the third finds no newline and returns "bind failed".
  while (!rest.empty()) {
    const auto nl = rest.find_last_of('\n', rest.size() - 1);
    const std::string_view line = base::trim_space(nl == std::string_view::npos ? rest : rest.substr(nl + 1));
    if (!line.empty()) return base::to_valid_utf8_lossy(std::string(base::cut_runes(line, kCauseRunes)));
    if (nl == std::string_view::npos) break;
    rest = rest.substr(0, nl);
  }
  return {};
}

base::Result<void> persist_daemon_endpoint(const std::filesystem::path& state_dir,
                                           const std::string& endpoint, pid_t pid) {
  if (auto made = make_state_dir(state_dir); !made) return made;
  DaemonEndpoint record{4, std::string(desktop_shell::kAppVersion), endpoint,
                        static_cast<std::uint32_t>(pid)};
  const std::string text =
      base::strict::write(base::strict::to_value(record), base::strict::Style::kPretty);
  const auto target = state_dir / kEndpointFile;
  // The whole text goes to the temporary file first, so a failed write leaves the existing record
  // as it was.
  const std::string temp = target.string() + ".tmp";
  if (auto w = base::write_file(temp, text, 0600); !w)
    return base::error("写入后台服务配置失败：" + w.error().message());
  (void)::unlink(target.c_str());
  if (::rename(temp.c_str(), target.c_str()) != 0)
    return base::error("更新后台服务配置失败：" + base::errno_error("rename").message());
  return {};
}

std::optional<DaemonEndpoint> read_daemon_endpoint(const std::filesystem::path& state_dir) {
  auto text = base::read_file((state_dir / kEndpointFile).string(), 1 << 20);
  if (!text) return std::nullopt;
  // A record that does not parse is answered like a missing file. The version is read but not
  // compared with 4 here.
  auto record = base::strict::read<DaemonEndpoint>(*text);
  if (!record) return std::nullopt;
  return *record;
}

}  // namespace tavrin::daemon_client
