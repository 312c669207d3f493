/*
 * Wraps one inotify descriptor: folders are added and removed by watch number, and read() empties
 * the kernel's queue, turning raw records into events. The descriptor must be non-blocking,
 * because read() stops only when the kernel has nothing more to give.
 */
#include "internal/platform/dir_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrin::platform {

namespace {

// IN_ONLYDIR makes add() fail on a path that is not a folder. Overflow and IN_IGNORED are reported
// without being asked for.
constexpr std::uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE |
                                IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

base::Result<DirWatch> DirWatch::open() {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return base::error(base::errno_error("inotify_init1"));
  return DirWatch(base::UniqueFd(fd));
}

base::Result<int> DirWatch::add(const std::string& dir) {
  const int wd = ::inotify_add_watch(fd_.get(), dir.c_str(), kMask);
  if (wd < 0) return base::error(base::errno_error("watch " + dir));
  return wd;
}

void DirWatch::remove(int watch) { (void)::inotify_rm_watch(fd_.get(), watch); }

base::Result<std::vector<DirWatch::Event>> DirWatch::read() {
  std::vector<Event> out;
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return out;
      return base::error(base::errno_error("read folder events"));
    }
    if (n == 0) return out;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event raw;
      std::memcpy(&raw, buf + at, sizeof raw);
      const char* name = buf + at + sizeof(inotify_event);
      // Advances before the overflow branch can continue; otherwise the same record would be read
      // forever.
      at += static_cast<ssize_t>(sizeof(inotify_event) + raw.len);
      Event e;
      if (raw.mask & IN_Q_OVERFLOW) {
        e.overflow = true;
        out.push_back(std::move(e));
        continue;
      }
      e.watch = raw.wd;
      // raw.len counts the NUL padding after the name, so the name ends at the first NUL.
      if (raw.len > 0) e.name.assign(name, ::strnlen(name, raw.len));
      e.dir = (raw.mask & IN_ISDIR) != 0;
      e.created = (raw.mask & (IN_CREATE | IN_MOVED_TO)) != 0;
      e.written = (raw.mask & (IN_MODIFY | IN_CLOSE_WRITE)) != 0;
      e.removed = (raw.mask & (IN_DELETE | IN_MOVED_FROM)) != 0;
      // A folder moved away no longer stands at the path it was watched by.
      e.ended = (raw.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0;
      // The kernel would go on watching the moved folder at its new place. Removing the watch
      // queues an IN_IGNORED, so one watch number can report `ended` twice.
      if (raw.mask & IN_MOVE_SELF) remove(raw.wd);
      if (e.created || e.written || e.removed || e.ended) out.push_back(std::move(e));
    }
  }
}

}  // namespace tavrin::platform
