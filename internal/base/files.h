#pragma once
// Files and descriptors. Every descriptor opened here has O_CLOEXEC, so no
// child inherits it by accident. Errors come from errno_error and name the
// path ("open /x/y: No such file or directory"). Modes are passed in; the
// defaults are private (0600 files, 0700 directories). The process umask
// still applies to modes given at creation.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/errors.h"

namespace tavrin::base {

// Owns one descriptor and closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added.
Result<UniqueFd> open_file(const std::string& path, int flags, mode_t mode = 0600);

// Creates a new file with O_CREAT|O_EXCL|O_NOFOLLOW, write-only. Fails when
// the path exists, a symlink included (errno EEXIST).
Result<UniqueFd> create_exclusive(const std::string& path, mode_t mode = 0600);

// Writes all of `data`, retrying short writes and EINTR.
Result<void> write_all(int fd, std::string_view data);

// Reads to end of file. More than `max_bytes` fails with
// "<what>: larger than N bytes" and returns nothing.
Result<std::string> read_all(int fd, std::size_t max_bytes, std::string_view what = "read");

// Reads a whole file of at most `max_bytes` bytes.
Result<std::string> read_file(const std::string& path, std::size_t max_bytes);
// As read_file, but a missing file (ENOENT) answers nullopt.
Result<std::optional<std::string>> read_file_if_exists(const std::string& path,
                                                       std::size_t max_bytes);

// Opens an existing regular file for reading without ever waiting on it:
// O_NONBLOCK, so a named pipe or a device is not waited on, and O_NOFOLLOW,
// so a final link fails (ELOOP). Anything but a regular file fails with
// "open <path>: not a regular file".
Result<UniqueFd> open_regular_file(const std::string& path);
// Reads a whole file of at most `max_bytes` bytes through open_regular_file.
Result<std::string> read_regular_file(const std::string& path, std::size_t max_bytes);
// As read_regular_file, but a missing file (ENOENT) answers nullopt.
Result<std::optional<std::string>> read_regular_file_if_exists(const std::string& path,
                                                               std::size_t max_bytes);

// Replaces `path` with `data` atomically: a temporary file in the same
// directory ("." + name + ".tmp-" + random), written, fsynced, given `mode`,
// renamed over `path`, then the directory fsynced. On failure the temporary
// file is removed and `path` is untouched. The directory must exist.
Result<void> write_file_atomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Writes `data` in place (create or truncate), for files whose rules say so.
// `mode` applies only when the file is created.
Result<void> write_file(const std::string& path, std::string_view data, mode_t mode = 0600);

// mkdir -p. Directories it creates get `mode`; existing ones are left as
// they are. A path component that exists and is not a directory fails.
Result<void> make_dirs(const std::string& path, mode_t mode = 0700);

// True when the path exists (lstat; a dangling link counts).
bool path_exists(const std::string& path);

// An advisory whole-file lock (flock LOCK_EX) on a lock file, created with
// `mode` when missing. Released on destruction (or release()). The lock
// belongs to the open file, so two FileLocks in one process exclude each
// other just as two processes do.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  // Blocks until the lock is held.
  static Result<FileLock> acquire(const std::string& path, mode_t mode = 0600);
  // Never blocks: nullopt when another holder has it.
  static Result<std::optional<FileLock>> try_acquire(const std::string& path, mode_t mode = 0600);

  bool held() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  void release() { fd_.reset(); }

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace tavrin::base
