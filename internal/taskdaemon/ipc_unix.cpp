/*
 * Opens a unix-domain socket that one process at a time may serve, hands out its connections and
 * takes it down again. listen() gets the lock before it touches the socket path, and the listener
 * it returns owns the lock, the socket and an eventfd. accept() polls the socket and the eventfd
 * together without holding mu_, so close_socket() can get in and end the wait. Close() goes
 * through close_socket() first and gives up the lock last.
 */
#include "internal/taskdaemon/ipc_unix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/base/paths.h"
#include "internal/base/context.h"
#include "internal/taskdaemon/protocol.h"
#include "internal/base/netio.h"

namespace tavrin::taskdaemon {

using base::go_errno_text;
namespace netio = base::netio;

// Asks the kernel with SO_PEERCRED, so the uid does not depend on anything the peer sends. It is
// the one recorded when the connection was made.
Result<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return base::error("getsockopt SO_PEERCRED: " + go_errno_text(errno));
  }
  return cred.uid;
}

UnixListener::UnixListener(std::string endpoint, base::FileLock lock, base::UniqueFd sock,
                           base::UniqueFd wake)
    : endpoint_(std::move(endpoint)),
      lock_(std::move(lock)),
      sock_(std::move(sock)),
      wake_(std::move(wake)) {}

UnixListener::~UnixListener() { (void)Close(); }

Result<std::unique_ptr<UnixListener>> UnixListener::listen(const std::string& endpoint) {
  const std::string what = "listen unix " + endpoint;
  if (auto r = base::make_dirs(base::parent_dir(endpoint), 0700); !r) return base::error(r.error());

  const std::string lock_path = endpoint + ".lock";
  auto locked = base::FileLock::try_acquire(lock_path, 0600);
  if (!locked) return base::error(locked.error());
  if (!*locked) return base::error(std::string(kErrAlreadyRunning));
  base::FileLock lock = std::move(**locked);
  // The file may predate us with another mode.
  if (::fchmod(lock.fd(), 0600) != 0) return base::error(base::errno_error("chmod " + lock_path));

  // Holding the lock, something that still answers on the socket is a live
  // daemon that lost its lock file; never take its endpoint.
  auto probe =
      netio::dial_unix(endpoint, base::Context::background(), std::chrono::milliseconds(100));
  if (probe) return base::error(std::string(kErrAlreadyRunning));

  // ENOENT is the ordinary case of no earlier socket file. Any other failure ends here, since
  // bind() fails on a path that exists.
  if (::unlink(endpoint.c_str()) != 0 && errno != ENOENT) {
    return base::error("remove stale socket " + endpoint + ": " + go_errno_text(errno));
  }

  // A deep home makes the path longer than a socket address: bound
  // through the directory's descriptor then.
  auto addr = netio::unix_address(endpoint);
  if (!addr) return base::error(what + ": bind: " + addr.error().message());
  base::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return base::error(what + ": socket: " + go_errno_text(errno));
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr->addr), addr->len) != 0) {
    return base::error(what + ": bind: " + go_errno_text(errno));
  }
  // The directory's descriptor served only to keep the bind address short; from here on the full
  // path is used.
  addr->dir.reset();
  // From here the socket file is our own, so each later failure must remove it. The earlier
  // returns leave the path alone.
  auto fail = [&](std::string msg) -> Result<std::unique_ptr<UnixListener>> {
    ::unlink(endpoint.c_str());
    return base::error(std::move(msg));
  };
  // The mode is set between bind() and listen(): until listen() runs the kernel refuses
  // connections, so no client gets in under the mode the umask gave.
  if (::chmod(endpoint.c_str(), 0600) != 0) {
    return fail("chmod " + endpoint + ": " + go_errno_text(errno));
  }
  if (::listen(sock.get(), SOMAXCONN) != 0) return fail(what + ": listen: " + go_errno_text(errno));
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail("eventfd: " + go_errno_text(errno));
  return std::unique_ptr<UnixListener>(
      new UnixListener(endpoint, std::move(lock), std::move(sock), std::move(wake)));
}

Result<base::UniqueFd> UnixListener::accept() {
  for (;;) {
    int listen_fd;
    {
      std::lock_guard lock(mu_);
      if (!sock_) return base::error(netio::kClosedConn);
      listen_fd = sock_.get();
    }
    // Closing a descriptor does not reliably wake a poll() already waiting on it, hence the second
    // entry for the eventfd.
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::error("accept unix " + endpoint_ + ": poll: " + go_errno_text(errno));
    }
    if (fds[1].revents & POLLIN) return base::error(netio::kClosedConn);
    std::lock_guard lock(mu_);
    // Checked again under the lock: close_socket() may have closed (and the
    // kernel reused) the descriptor since the poll.
    if (!sock_) return base::error(netio::kClosedConn);
    // The socket is non-blocking, so a client that left after the poll gives EAGAIN here and the
    // loop polls again, instead of blocking with mu_ held.
    int fd = ::accept4(sock_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return base::UniqueFd(fd);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
      continue;
    }
    // Out of descriptors and similar come back marked temporary.
    return base::error(netio::accept_error("accept unix " + endpoint_, errno));
  }
}

void UnixListener::close_socket() {
  std::lock_guard lock(mu_);
  if (!sock_) return;
  // The file is unlinked while lock_ is still held. After its release another daemon may have
  // bound the same path, and the unlink would take away that daemon's socket.
  sock_.reset();
  ::unlink(endpoint_.c_str());
  std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(wake_.get(), &one, sizeof(one));
}

Result<void> UnixListener::Close() {
  // Must come before the guard below: close_socket() takes mu_ itself, and the mutex is not
  // recursive.
  close_socket();
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  lock_.release();
  return {};
}

}  // namespace tavrin::taskdaemon
