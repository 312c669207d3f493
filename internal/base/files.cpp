/*
 * Opens, reads, writes and locks files over plain system calls, and turns their failures into
 * Error values. Descriptors are held in a UniqueFd, so an early return closes them. The whole-file
 * readers end in read_all, which enforces the size limit, and both file writers go through
 * write_all. A FileLock is its open descriptor: closing that gives up the lock.
 */
#include "internal/base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "internal/base/paths.h"
#include "internal/base/random.h"

namespace tavrin::base {
namespace {

// "/x/y" gives "y"; a path without a slash is returned whole.
std::string base_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The descriptor leaves through out. The FileLock returned here is empty and only signals success;
// the callers build the real one once flock has succeeded.
Result<FileLock> lock_open(const std::string& path, mode_t mode, UniqueFd& out) {
  auto fd = open_file(path, O_RDWR | O_CREAT, mode);
  if (!fd) return error(fd.error());
  out = std::move(*fd);
  return FileLock();
}

}  // namespace

void UniqueFd::reset(int fd) {
  // An empty or released UniqueFd holds -1, so destroying it closes nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<UniqueFd> open_file(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return error(errno_error("open " + path));
  return UniqueFd(fd);
}

Result<UniqueFd> create_exclusive(const std::string& path, mode_t mode) {
  return open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return error(errno_error("write"));
    }
    // write may take only part of the data: if 4 of 10 bytes go out, the next round offers the
    // remaining 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> read_all(int fd, std::size_t max_bytes, std::string_view what) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return error(errno_error(what));
    }
    if (n == 0) return out;
    // Tested before appending, so out never grows past max_bytes. Exactly max_bytes passes, and an
    // endless source is given up at the first chunk that goes over.
    if (out.size() + static_cast<size_t>(n) > max_bytes)
      return error(fmt::format("{}: larger than {} bytes", what, max_bytes));
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> read_file(const std::string& path, std::size_t max_bytes) {
  auto fd = open_file(path, O_RDONLY);
  if (!fd) return error(fd.error());
  return read_all(fd->get(), max_bytes, "read " + path);
}

namespace {

// The file type is known only after opening, so the flags must make the open itself harmless:
// O_NOCTTY keeps a terminal from becoming the controlling one.
constexpr int kRegularFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

// `fd`, opened from `path`, when it is a regular file.
Result<UniqueFd> only_regular(UniqueFd fd, const std::string& path) {
  // fstat asks about the open descriptor, not the path, so the file checked is the one later read
  // even if the path is replaced in between. fd is held by value, so a refusal closes it.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return error(errno_error("open " + path));
  if (!S_ISREG(st.st_mode)) return error("open " + path + ": not a regular file");
  return fd;
}

}  // namespace

Result<UniqueFd> open_regular_file(const std::string& path) {
  auto fd = open_file(path, kRegularFlags);
  if (!fd) return error(fd.error());
  return only_regular(std::move(*fd), path);
}

Result<std::string> read_regular_file(const std::string& path, std::size_t max_bytes) {
  auto fd = open_regular_file(path);
  if (!fd) return error(fd.error());
  return read_all(fd->get(), max_bytes, "read " + path);
}

Result<std::optional<std::string>> read_regular_file_if_exists(const std::string& path,
                                                               std::size_t max_bytes) {
  // Calls open directly because open_file folds errno into message text, where ENOENT could no
  // longer be told apart.
  const int raw = ::open(path.c_str(), kRegularFlags);
  if (raw < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return error(errno_error("open " + path));
  }
  auto fd = only_regular(UniqueFd(raw), path);
  if (!fd) return error(fd.error());
  auto data = read_all(fd->get(), max_bytes, "read " + path);
  if (!data) return error(data.error());
  return std::optional<std::string>(std::move(*data));
}

Result<std::optional<std::string>> read_file_if_exists(const std::string& path,
                                                       std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return error(errno_error("open " + path));
  }
  // Takes ownership before reading, since read_all only borrows the descriptor and may fail.
  UniqueFd owned(fd);
  auto data = read_all(fd, max_bytes, "read " + path);
  if (!data) return error(data.error());
  return std::optional<std::string>(std::move(*data));
}

Result<void> write_file_atomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = parent_dir(path);
  auto suffix = random_hex(8);
  if (!suffix) return error(wrap(suffix.error(), "write " + path));
  // For "/x/y" the temporary name is "/x/.y.tmp-" and random hex. It shares the directory because
  // rename cannot cross file systems.
  const std::string tmp = dir + "/." + base_of(path) + ".tmp-" + *suffix;
  auto fd = create_exclusive(tmp, mode);
  if (!fd) return error(fd.error());
  // Callers build the Error before this runs, so the unlink cannot disturb the errno it was made
  // from.
  auto fail = [&](Error e) -> Result<void> {
    ::unlink(tmp.c_str());
    return error(std::move(e));
  };
  if (auto w = write_all(fd->get(), data); !w) return fail(wrap(w.error(), tmp));
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on a file with missing contents.
  if (::fsync(fd->get()) != 0) return fail(errno_error("sync " + tmp));
  fd->reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno_error("rename " + path));
  // Syncing the directory makes the rename itself last through a crash. The new file is already in
  // place, so a failure here is not reported.
  if (auto d = open_file(dir, O_RDONLY | O_DIRECTORY); d) ::fsync(d->get());
  return {};
}

Result<void> write_file(const std::string& path, std::string_view data, mode_t mode) {
  auto fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd) return error(fd.error());
  if (auto w = write_all(fd->get(), data); !w) return error(wrap(w.error(), path));
  return {};
}

Result<void> make_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) return error("mkdir: empty path");
  struct stat st {};
  // stat follows links, so a link to a directory counts as one.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return error(errno_error("mkdir " + path, ENOTDIR));
  }
  std::string parent = parent_dir(path);
  // Parents come first: for "/a/b/c" with only "/a" present, the inner call makes "/a/b" and this
  // one then adds "c". Comparing parent with path ends the recursion where a path is its own
  // parent.
  if (parent != path && parent != "." && parent != "/") {
    if (auto p = make_dirs(parent, mode); !p) return p;
  }
  // EEXIST is let through because another process may have made the directory since the first
  // stat. The stat below then confirms that it is one.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    return error(errno_error("mkdir " + path));
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return error(errno_error("mkdir " + path, ENOTDIR));
  return {};
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Result<FileLock> FileLock::acquire(const std::string& path, mode_t mode) {
  UniqueFd fd;
  if (auto o = lock_open(path, mode, fd); !o) return error(o.error());
  // A signal can interrupt the wait with EINTR, and then the wait starts again.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return error(errno_error("lock " + path));
  }
  // Only here does the lock object receive the descriptor, so held() is true only after flock has
  // succeeded.
  return FileLock(std::move(fd));
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::string& path, mode_t mode) {
  UniqueFd fd;
  if (auto o = lock_open(path, mode, fd); !o) return error(o.error());
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // Another holder is an ordinary answer, not an error; returning closes this descriptor and
    // leaves the other lock alone.
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    if (errno != EINTR) return error(errno_error("lock " + path));
  }
  return std::optional<FileLock>(FileLock(std::move(fd)));
}

}  // namespace tavrin::base
