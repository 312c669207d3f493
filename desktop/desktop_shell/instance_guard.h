#pragma once
// The single-instance guard: one desktop program per user data directory.
// acquire_desktop_instance() takes an exclusive advisory lock on
// desktop.instance.lock and writes the holder's record into it
// ({"pid":..,"version":..,"executable":..}, compact). A start that finds the
// lock taken reads that record: an older version is sent SIGTERM and awaited
// for up to 8 s, then replaced; the same or a newer version wins and this
// start ends with a message.
//
// An older holder is signalled only when its pid still runs the executable
// its record names (compared canonically); a pid that runs something else
// is never signalled, and the start ends with the "cannot exit safely"
// message instead.
//
// Runs once, on the setup thread, before any command; the wait blocks it.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/desktop_shell/app.h"
#include "internal/base/errors.h"
#include "internal/base/files.h"

namespace tavrin::desktop_shell {

inline constexpr std::string_view kInstanceLockFile = "desktop.instance.lock";

struct DesktopInstanceMetadata {
  uint32_t pid = 0;
  std::string version;
  std::string executable;
};

// Strict read of a lock file's content: all three keys required, a key
// twice or trailing text invalid, other keys ignored. nullopt when invalid.
std::optional<DesktopInstanceMetadata> parse_instance_metadata(std::string_view text);
std::string instance_metadata_text(const DesktopInstanceMetadata& record);

// A version text split at "." into numbers (leading digits of each part; 0
// when none or too large). Ordering compares these lexicographically; a
// prefix is older.
std::vector<uint64_t> numeric_version_parts(std::string_view version);
// <0, 0, >0 as a is older than, equal to, newer than b.
int compare_versions(std::string_view a, std::string_view b);

// The held lock: the open lock file, locked. Keeping it keeps the lock;
// dropping it releases the lock and leaves the file and record on disk.
class DesktopInstanceGuard {
 public:
  explicit DesktopInstanceGuard(base::UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

 private:
  base::UniqueFd fd_;
};

// Probes (and with `terminate`, signals SIGTERM) the holder of a record.
// False when the pid is not positive, the executable is blank, the process
// is gone, or it does not run the recorded executable. With terminate:
// whether the signal was sent; otherwise: whether it is alive. Never waits.
bool control_desktop_instance(const DesktopInstanceMetadata& record, bool terminate);

// Takes the lock (see the header comment). Failure texts:
//   the data directory's text; "无法创建 Desktop 单实例目录：<cause>";
//   "无法打开 Desktop 单实例锁：<cause>";
//   "Tavrin Desktop 已在运行，但无法验证现有实例身份";
//   "旧版 Tavrin Desktop 正在运行且无法安全退出，请先手动退出";
//   "等待旧版 Tavrin Desktop 退出超时，请手动退出后重试";
//   "Tavrin Desktop <version> 已在运行；已切换到现有窗口";
//   "无法确定 Desktop 可执行文件：<cause>", "无法更新 Desktop 单实例锁：<cause>",
//   "无法定位 Desktop 单实例锁：<cause>", "无法写入 Desktop 单实例身份：<cause>".
base::Result<DesktopInstanceGuard> acquire_desktop_instance(const App& app);

}  // namespace tavrin::desktop_shell
