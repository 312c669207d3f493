/*
 * Turns a daemon task into the result the interface shows, drawing on the task record, its log
 * file and the persistent settings. The log is lowered to ASCII lower case and searched against
 * ordered marker tables, one for failed uninstalls and one each for running uninstalls and
 * installs, and the first matching row supplies the sentence. Without a match, a failure is worded
 * by failure_summary and running work gets a general sentence. A log that is absent, unreadable or
 * not UTF-8 counts as empty, which leaves the daemon's own message in place.
 */
#include "desktop/daemon_client/task_result.h"

#include <array>
#include <vector>

#include "desktop/desktop_base/failure_text.h"
#include "desktop/desktop_shell/settings.h"
#include "internal/base/files.h"
#include "internal/base/text.h"

namespace tavrin::daemon_client {
namespace {

// 64 << 20 is 67,108,864 bytes, the limit given to read_file; a read that fails leaves the log
// empty.
constexpr std::size_t kMaxTaskLog = 64u << 20;

struct MarkerRow {
  // ASCII letters in a marker must be lower case, because the text searched has gone through
  // ascii_lower.
  std::vector<std::string_view> markers;
  std::string_view text;
};

const std::vector<MarkerRow>& uninstall_failures() {
  static const std::vector<MarkerRow> rows = {
      {{"resolve npm global prefix", "npm global prefix is unavailable"},
       "无法定位 Agent 安装目录，卸载未完成"},
      {{"npm exited", "npm err"}, "Agent 程序卸载失败"},
      {{"仍可执行", "executable remains"}, "卸载后仍检测到 Agent 程序"},
      {{"verification", "验证"}, "卸载结果验证失败"},
  };
  return rows;
}

// The order matters: "removed agent configuration and local data" also contains "remove", so the
// general row has to stay last or it would hide the more exact sentence.
const std::vector<MarkerRow>& uninstall_progress() {
  static const std::vector<MarkerRow> rows = {
      {{"removed agent configuration and local data"}, "{} 正在删除配置和本地数据..."},
      {{"verification", "not_installed"}, "{} 正在确认卸载结果..."},
      {{"remove", "uninstall"}, "{} 正在清理程序文件..."},
  };
  return rows;
}

const std::vector<MarkerRow>& install_progress() {
  static const std::vector<MarkerRow> rows = {
      {{"hermes disk preflight"}, "{} 正在检查磁盘空间..."},
      {{"verification passed", "reporting install result"}, "{} 正在完成安装验证..."},
      {{"launching npm", "starting runtime workflow"}, "{} 正在下载并安装组件..."},
      {{"download node archive", "downloading node", "node.js official installer"},
       "{} 正在准备 Node.js 环境..."},
      {{"local install proxy ready", "install proxy listening", "install proxy", "workerhost",
        "worker websocket", "cloudflare", "egress", "install network", "install tunnel", "relay",
        "安装网络", "网络代理"},
       "{} 正在准备..."},
      {{"install session ready", "requesting install authorization"}, "{} 正在获取安装授权..."},
  };
  return rows;
}

// Table order decides, not position in the log: "launching npm" followed by "verification passed"
// gives the verification sentence, because its row stands earlier in install_progress.
std::optional<std::string_view> first_row(const std::vector<MarkerRow>& rows,
                                          const std::string& lower_log) {
  for (const auto& row : rows) {
    for (auto m : row.markers) {
      if (lower_log.find(m) != std::string::npos) return row.text;
    }
  }
  return std::nullopt;
}

// The second search starts again at the front, so a must not itself contain "{}" or b would land
// inside it. A format with one placeholder ignores b.
std::string fill(std::string_view format, std::string_view a, std::string_view b = {}) {
  std::string out(format);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, a);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, b);
  return out;
}

// Compared exactly: "Completed" is not final, so such a task is shown as still under way.
bool is_final(std::string_view status) {
  constexpr std::array<std::string_view, 5> kFinal = {"completed", "failed", "cancelled",
                                                      "interrupted", "needs-reboot"};
  return std::find(kFinal.begin(), kFinal.end(), status) != kFinal.end();
}

std::string read_task_log(const std::optional<std::string>& path) {
  if (!path) return {};
  auto text = base::read_file(*path, kMaxTaskLog);
  // One invalid byte discards the whole log: its text can reach a result that is written as JSON,
  // and nlohmann's dump throws on invalid UTF-8 by default.
  if (!text || !base::is_valid_utf8(*text)) return {};
  return std::move(*text);
}

}  // namespace

desktop_shell::BridgeResult daemon_task_result(const App& app, const DaemonTask& task) {
  const bool done = is_final(task.status);
  const bool ok = task.status == "completed";
  const bool uninstall = task.operation == "uninstall";
  const std::string_view word = uninstall                     ? "uninstalling"
                                : task.operation == "upgrade" ? "updating"
                                                              : "installing";
  const std::string log = read_task_log(task.logPath);
  const bool enabled = desktop_shell::load_persistent_settings(app).enabled;

  std::optional<std::string> detail;
  if (!ok) {
    if (auto compact = desktop_base::compact_error_detail(log); !compact.empty()) detail = compact;
  }

  std::string message = task.message;
  const std::string lower = base::ascii_lower(log);
  // An interrupted task keeps the daemon's own words: its installer did not
  // fail, the daemon that ran it died.
  if (task.status != "needs-reboot" && task.status != "interrupted" && !(done && ok) &&
      !log.empty()) {
    // The condition above has ruled out completed, interrupted and needs-reboot, so done here
    // means failed or cancelled.
    if (done) {
      // The summary reads the failure's own lines: the rest of a job log
      // (its install session, its network) would name a cause it did not have.
      const std::string failure = desktop_base::task_failure_detail(log);
      std::string_view summary;
      if (uninstall) {
        summary = first_row(uninstall_failures(), base::ascii_lower(failure))
                      .value_or(desktop_base::failure_summary(failure));
      } else {
        summary = desktop_base::failure_summary(failure);
      }
      message = task.message + "：" + std::string(summary);
    } else {
      const std::string name = desktop_base::agent_display_name(task.agentId);
      if (uninstall) {
        message = fill(first_row(uninstall_progress(), lower).value_or("{} 正在后台卸载..."), name);
      } else if (auto row = first_row(install_progress(), lower)) {
        message = fill(*row, name);
      } else {
        message = fill("{} 正在后台{}...", name, task.operation == "upgrade" ? "升级" : "安装");
      }
    }
  }

  desktop_shell::BridgeResult r;
  r.ok = ok;
  r.done = done;
  r.message = std::move(message);
  r.phase = task.phase;
  r.progress = task.progress;
  r.requiresReboot = task.requiresReboot;
  r.taskId = task.taskId;
  desktop_base::AgentSnapshot snapshot;
  snapshot.id = task.agentId;
  // A running upgrade shows "updating" and a completed one "installed"; the other final statuses,
  // needs-reboot among them, show "error".
  snapshot.status =
      done ? (ok ? (uninstall ? "not-installed" : "installed") : "error") : std::string(word);
  snapshot.detail = std::move(detail);
  if (enabled && done) snapshot.logPath = task.logPath;
  r.snapshot = std::move(snapshot);
  return r;
}

}  // namespace tavrin::daemon_client
