/*
 * Keeps one desktop instance per data directory by holding an flock on a lock file that also
 * stores the holder's pid, version and executable. A starting process that gets the lock writes
 * its own record; one that does not reads the holder's record and either gives up or, if the
 * holder is older, asks it to exit and waits for the lock. The lock decides who runs, while the
 * record only tells whom to signal.
 */
#include "desktop/desktop_shell/instance_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "desktop/desktop_shell/app_config.h"
#include "desktop/desktop_shell/app_paths.h"
#include "internal/base/strict_json.h"
#include "internal/base/text.h"
#include "internal/platform/proc.h"

namespace tavrin::desktop_shell {
namespace {

namespace strict = base::strict;

constexpr std::size_t kMaxRecordBytes = 1 << 20;
// 80 tries at 100 ms give the old instance about 8 seconds to exit.
constexpr int kWaitTries = 80;
constexpr auto kWaitStep = std::chrono::milliseconds(100);

struct MetadataRecord {
  uint32_t pid = 0;
  std::string version;
  std::string executable;
  static constexpr std::string_view kStrictName = "DesktopInstanceMetadata";
  static constexpr auto strict_fields() {
    return std::tuple{strict::required("pid", &MetadataRecord::pid),
                      strict::required("version", &MetadataRecord::version),
                      strict::required("executable", &MetadataRecord::executable)};
  }
};

// LOCK_NB makes a held lock fail at once instead of blocking the start.
bool try_lock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

}  // namespace

std::optional<DesktopInstanceMetadata> parse_instance_metadata(std::string_view text) {
  auto record = strict::read<MetadataRecord>(text);
  if (!record) return std::nullopt;
  return DesktopInstanceMetadata{record->pid, record->version, record->executable};
}

std::string instance_metadata_text(const DesktopInstanceMetadata& record) {
  strict::OrderedValue v = strict::OrderedValue::object();
  v["pid"] = record.pid;
  v["version"] = record.version;
  v["executable"] = record.executable;
  return strict::write(v);
}

// Reads the leading digits of each dot-separated part: "0.2.152" gives 0, 2, 152 and "1.2-beta"
// gives 1, 2. A part without leading digits, or one too large for 64 bits, counts as 0.
std::vector<uint64_t> numeric_version_parts(std::string_view version) {
  std::vector<uint64_t> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = version.find('.', start);
    std::string_view part =
        version.substr(start, dot == std::string_view::npos ? dot : dot - start);
    uint64_t n = 0;
    bool overflow = false;
    for (char c : part) {
      if (c < '0' || c > '9') break;
      uint64_t digit = static_cast<uint64_t>(c - '0');
      // Tests before multiplying, because unsigned arithmetic would wrap silently.
      if (n > (UINT64_MAX - digit) / 10) {
        overflow = true;
        break;
      }
      n = n * 10 + digit;
    }
    parts.push_back(overflow ? 0 : n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Parts are compared as numbers, so 0.2.10 is above 0.2.9. When one list is a prefix of the other
// the shorter is lower, so "1" is below "1.0".
int compare_versions(std::string_view a, std::string_view b) {
  auto pa = numeric_version_parts(a);
  auto pb = numeric_version_parts(b);
  auto cmp = pa <=> pb;
  return cmp < 0 ? -1 : (cmp > 0 ? 1 : 0);
}

bool control_desktop_instance(const DesktopInstanceMetadata& record, bool terminate) {
  const auto pid = static_cast<int32_t>(record.pid);
  // kill treats zero and negative pids as process groups, so they must be refused; a recorded pid
  // above the int32 range turns negative in the cast and is refused too.
  if (pid <= 0 || base::is_blank(record.executable)) return false;
  // Signal 0 delivers nothing and only tests whether the process can be signalled.
  if (::kill(pid, 0) != 0) return false;
  // The pid may have been reused by an unrelated program since the record
  // was written; only the recorded executable is ours to signal. An update
  // that replaced the program file leaves the old instance running a
  // deleted file of the same path, which is still that instance.
  auto exe = platform::process_exe(pid);
  if (!exe) return false;
  constexpr std::string_view kDeleted = " (deleted)";
  std::string running = *exe;
  if (running.ends_with(kDeleted)) running.resize(running.size() - kDeleted.size());
  if (canonical_runtime_path(running) != canonical_runtime_path(record.executable)) return false;
  if (!terminate) return true;
  return ::kill(pid, SIGTERM) == 0;
}

base::Result<DesktopInstanceGuard> acquire_desktop_instance(const App& app) {
  auto dir = tavrin_data_dir(app);
  if (!dir) return std::unexpected(dir.error());
  if (auto made = base::make_dirs(dir->string(), 0777); !made) {
    return base::error("无法创建 Desktop 单实例目录：" + made.error().message());
  }
  const std::string path = (*dir / kInstanceLockFile).string();
  auto opened = base::open_file(path, O_RDWR | O_CREAT, 0666);
  if (!opened) return base::error("无法打开 Desktop 单实例锁：" + opened.error().message());
  base::UniqueFd fd = std::move(*opened);

  if (!try_lock(fd.get())) {
    auto text = base::read_file(path, kMaxRecordBytes);
    std::optional<DesktopInstanceMetadata> record;
    if (text) record = parse_instance_metadata(*text);
    if (!record) return base::error("Tavrin Desktop 已在运行，但无法验证现有实例身份");
    // Only a strictly older holder is asked to exit; an equal or newer one makes this start fail.
    if (compare_versions(record->version, kAppVersion) >= 0) {
      return base::error("Tavrin Desktop " + record->version + " 已在运行；已切换到现有窗口");
    }
    if (!control_desktop_instance(*record, true)) {
      return base::error("旧版 Tavrin Desktop 正在运行且无法安全退出，请先手动退出");
    }
    bool locked = false;
    for (int i = 0; i < kWaitTries && !locked; ++i) {
      std::this_thread::sleep_for(kWaitStep);
      locked = try_lock(fd.get());
    }
    if (!locked && !try_lock(fd.get())) {
      return base::error("等待旧版 Tavrin Desktop 退出超时，请手动退出后重试");
    }
  }

  auto exe = platform::self_exe();
  if (!exe) return base::error("无法确定 Desktop 可执行文件：" + exe.error().message());
  DesktopInstanceMetadata own{static_cast<uint32_t>(::getpid()), std::string(kAppVersion),
                              base::to_valid_utf8_lossy(canonical_runtime_path(*exe))};
  // From here on the lock is held. The old record is cleared first, since a shorter new one would
  // otherwise leave its tail behind and spoil the JSON.
  if (::ftruncate(fd.get(), 0) != 0) {
    return base::error("无法更新 Desktop 单实例锁：" + base::errno_text(errno));
  }
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) {
    return base::error("无法定位 Desktop 单实例锁：" + base::errno_text(errno));
  }
  if (auto written = base::write_all(fd.get(), instance_metadata_text(own)); !written) {
    return base::error("无法写入 Desktop 单实例身份：" + written.error().message());
  }
  // The guard takes over the descriptor, because closing it releases the lock. The kernel also
  // closes it when the process dies, so a leftover lock file does not block the next start.
  return DesktopInstanceGuard(std::move(fd));
}

}  // namespace tavrin::desktop_shell
