/*
 * Keeps logs bounded in two ways: an open log is emptied when the next write would pass its limit,
 * and old log files in a directory are deleted. Write() checks the size, truncates and appends
 * under one mutex, so threads sharing the object cannot interleave these steps.
 */
#include "internal/taskdaemon/log_retention.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace tavrin::taskdaemon {

Result<std::shared_ptr<cappedLogFile>> cappedLogFile::openCappedLog(const std::string& path,
                                                                    std::int64_t limit) {
  if (auto r = base::make_dirs(base::parent_dir(path), 0700); !r) return base::error(r.error());
  auto fd = base::open_file(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!fd) return base::error(fd.error());
  return std::shared_ptr<cappedLogFile>(new cappedLogFile(std::move(*fd), limit));
}

Result<std::size_t> cappedLogFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (!file_) return base::error("invalid argument");
  struct stat st{};
  if (::fstat(file_.get(), &st) != 0) return base::error(base::errno_error("stat log"));
  const auto n = static_cast<std::int64_t>(data.size());
  // With a limit of 100 and 90 bytes in the file, 10 more are appended, while 11 empty it first.
  // Data is never split, so a single write larger than the limit still goes in whole after the
  // marker.
  if (st.st_size >= limit_ || st.st_size + n > limit_) {
    if (::ftruncate(file_.get(), 0) != 0) return base::error(base::errno_error("truncate log"));
    if (::lseek(file_.get(), 0, SEEK_SET) < 0) return base::error(base::errno_error("seek log"));
    if (auto w = base::write_all(file_.get(), kLogMarker); !w) return base::error(w.error());
  }
  if (auto w = base::write_all(file_.get(), data); !w) return base::error(w.error());
  return data.size();
}

Result<void> cappedLogFile::Close() {
  std::lock_guard lock(mu_);
  if (!file_) return base::error("invalid argument");
  // Ownership is given up before close(), so even if that fails the descriptor is not closed
  // twice, and later calls answer "invalid argument".
  int fd = file_.release();
  if (::close(fd) != 0) return base::error(base::errno_error("close log"));
  return {};
}

void cleanupLogDirectory(const std::string& directory, base::SysTime now) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return;
  const auto cutoff = now - std::chrono::hours(24 * 14);
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (!base::ascii_lower(name).ends_with(".log")) continue;
    const std::string path = directory + "/" + name;
    struct stat st{};
    // lstat() judges a symbolic link by its own age, and unlink() then removes the link, not its
    // target.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    base::SysTime mtime{std::chrono::seconds(st.st_mtim.tv_sec) +
                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
    // A file exactly 14 days old stays; it must be older than the cutoff.
    if (mtime < cutoff) ::unlink(path.c_str());
  }
  ::closedir(dir);
}

}  // namespace tavrin::taskdaemon
