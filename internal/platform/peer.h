#pragma once
// Who is on the other end of a loopback TCP connection: the user owning the
// peer's socket. A loopback server that acts with its user's credentials
// closes connections of other users with it, as the daemon's unix socket
// does with SO_PEERCRED (which TCP does not have).
//
// The lookup asks the kernel's socket diagnostics (NETLINK_SOCK_DIAG) for the
// one socket with the connection's exact address pair, reversed; when that is
// not available, it reads /proc/net/tcp or tcp6. One kernel round trip over
// a netlink socket the process keeps open (so a lookup costs no descriptor
// of its own); thread-safe.

#include <sys/types.h>

#include "internal/base/errors.h"

namespace tavrin::platform {

// The uid owning the peer end of the connected TCP socket `fd`. Fails when
// the peer's socket cannot be found (it has gone, or is not on this
// machine) or is no longer owned by a process (closed, in TIME_WAIT).
base::Result<uid_t> tcp_peer_uid(int fd);

// The same answer from /proc/net/tcp and tcp6 alone, the fallback; for tests.
base::Result<uid_t> tcp_peer_uid_from_proc(int fd);

}  // namespace tavrin::platform
