#pragma once
// The daemon's endpoint: a unix-domain stream socket guarded by a lock file
// (the endpoint path with ".lock"). While a UnixListener lives, its process
// holds the lock and the socket file exists with mode 0600 in a 0700
// directory. The lock file is never removed.
//
// Thread rule: accept() runs on one thread; close_socket() and Close() may
// be called from any thread and wake a blocked accept().

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/errors.h"
#include "internal/base/files.h"

namespace tavrin::taskdaemon {

using base::Result;

class UnixListener {
 public:
  // Opens the endpoint: makes its directory (0700), takes the lock without
  // waiting, probes the socket (100 ms) and removes it when no one answers,
  // then binds and listens. Errors: "task daemon already running" (another
  // process holds the lock, or something still answers on the socket); the
  // failing system call otherwise. Nothing is left locked on failure.
  static Result<std::unique_ptr<UnixListener>> listen(const std::string& endpoint);

  ~UnixListener();
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  // The next connection (close-on-exec). After close_socket() or Close():
  // an error "use of closed network connection". A shortage of descriptors
  // or memory is an error marked ErrorKind::kTemporary.
  Result<base::UniqueFd> accept();

  // Ends accepting and removes the socket file; the lock stays held.
  void close_socket();

  // Once: closes the socket if still open, releases the lock and closes the
  // lock file. Later calls answer no error.
  Result<void> Close();

  const std::string& address() const { return endpoint_; }

 private:
  UnixListener(std::string endpoint, base::FileLock lock, base::UniqueFd sock, base::UniqueFd wake);

  const std::string endpoint_;
  std::mutex mu_;
  base::FileLock lock_;  // guarded by mu_
  base::UniqueFd sock_;  // guarded by mu_; invalid once the socket is closed
  base::UniqueFd wake_;  // eventfd; readable once the socket is closed
  bool closed_ = false;  // guarded by mu_: Close ran
};

// The uid of the process on the other end of a connected unix socket.
Result<uid_t> peer_uid(int fd);

}  // namespace tavrin::taskdaemon
