/*
 * Appends records to a size-limited file and deletes stale files from a log directory. open()
 * prepares the directory and the descriptor, write() measures the file before each record and
 * restarts it when the record does not fit, and close() gives the descriptor up. The two
 * remove_old_logs functions share one directory scan and differ in the name test.
 */
#include "internal/base/capped_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace tavrin::base {

Result<std::shared_ptr<CappedLog>> CappedLog::open(const std::string& path, std::int64_t limit,
                                                   std::string_view marker) {
  if (auto r = make_dirs(parent_dir(path), 0700); !r) return error(r.error());
  // O_APPEND puts each write at the current end of the file, so after a truncation the marker
  // lands at offset 0 and leaves no hole.
  auto fd = open_file(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!fd) return error(fd.error());
  return std::shared_ptr<CappedLog>(new CappedLog(std::move(*fd), limit, marker));
}

Result<std::size_t> CappedLog::write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (!file_) return error("invalid argument");
  struct stat st {};
  if (::fstat(file_.get(), &st) != 0) return error(errno_error("stat log"));
  const auto n = static_cast<std::int64_t>(data.size());
  // Reaching the limit exactly is allowed: with a limit of 10, a 6-byte file takes 4 more bytes,
  // but a 9-byte file is emptied first. The first test also empties a full file when the record is
  // empty.
  if (st.st_size >= limit_ || st.st_size + n > limit_) {
    if (::ftruncate(file_.get(), 0) != 0) return error(errno_error("truncate log"));
    if (::lseek(file_.get(), 0, SEEK_SET) < 0) return error(errno_error("seek log"));
    if (auto w = write_all(file_.get(), marker_); !w) return error(w.error());
  }
  if (auto w = write_all(file_.get(), data); !w) return error(w.error());
  return data.size();
}

Result<void> CappedLog::close() {
  std::lock_guard lock(mu_);
  if (!file_) return error("invalid argument");
  // Released before closing, so file_ is empty even if close fails and the descriptor is not
  // closed twice.
  int fd = file_.release();
  if (::close(fd) != 0) return error(errno_error("close log"));
  return {};
}

void remove_old_logs(const std::string& directory, SysTime now) {
  remove_old_logs(directory, now,
                  [](std::string_view name) { return ascii_lower(name).ends_with(".log"); });
}

void remove_old_logs(const std::string& directory, SysTime now,
                     const std::function<bool(std::string_view name)>& match) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return;
  const auto cutoff = now - std::chrono::hours(24 * 14);
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (!match(name)) continue;
    const std::string path = directory + "/" + name;
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link is judged by its own age and unlink
    // removes the link, not its target.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    SysTime mtime{std::chrono::seconds(st.st_mtim.tv_sec) +
                  std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
    if (mtime < cutoff) ::unlink(path.c_str());
  }
  ::closedir(dir);
}

}  // namespace tavrin::base
