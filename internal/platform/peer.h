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

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"

namespace tavrin::platform {

// The peer end of a loopback TCP connection: its owner, and the inode of
// its socket (what the peer process's descriptor table names), 0 when the
// kernel did not say.
struct TcpPeer {
  uid_t uid = 0;
  std::uint32_t inode = 0;
};

// The peer end of the connected TCP socket `fd`. Fails when the peer's
// socket cannot be found (it has gone, or is not on this machine) or is no
// longer owned by a process (closed, in TIME_WAIT).
base::Result<TcpPeer> tcp_peer(int fd);
// Its owner alone.
base::Result<uid_t> tcp_peer_uid(int fd);

// The same answer from /proc/net/tcp and tcp6 alone, the fallback; for tests.
base::Result<uid_t> tcp_peer_uid_from_proc(int fd);

// The user owning a listening TCP socket that keeps the IPv4 address
// `ipv4`:`port` from being bound: a listener on that address, on 0.0.0.0,
// or on the IPv6 wildcard or mapped forms of either. None when nothing
// listens there. Asks the socket diagnostics, then /proc/net/tcp{,6}; sees
// every user's listeners (unlike a walk of descriptor tables).
base::Result<std::optional<uid_t>> tcp_listener_uid(std::string_view ipv4, int port);
base::Result<std::optional<uid_t>> tcp_listener_uid_from_proc(std::string_view ipv4, int port);

// Who listens on `port` where a loopback client may reach it (a 127/8
// address, ::1, their mapped forms or a wildcard): the socket inodes of
// this user's listeners, and whether any other user's listens there too.
// Both empty when none listens. What a program of ours is checked against
// before anything of ours goes to that port.
struct LoopbackListeners {
  std::set<std::uint32_t> own;
  bool others = false;
  // Something listens there, and all of it is this user's.
  bool all_own() const { return !own.empty() && !others; }
};
LoopbackListeners tcp_loopback_listeners(int port);

// What a client dialing 127.0.0.1:`port` would reach, asked before a
// secret meant for the listener of process `holder` goes there. Only the
// listeners that can take that connection count (on 127.0.0.1 or its
// mapped form, else on 0.0.0.0 or an IPv6 wildcard that takes IPv4; never
// ::1 or another 127/8 address): nothing (a dial is refused); `holder`'s
// own listener (with `holder` <= 1, this user's), and only this user's; a
// listener `holder` does not hold (the port outlived it, or another user
// took it); or `holder`'s listener beside another user's.
enum class PortHolder { kNobody, kHolder, kNotHolder, kOtherUserToo };
PortHolder loopback_port_holder(int port, pid_t holder);

// A TCP socket that holds a local address and port.
struct PortSocket {
  int state = 0;            // the kernel's TCP state: 1 established ... 6 TIME_WAIT, 10 listen
  uid_t uid = 0;            // the owner; 0 once no process holds it (TIME_WAIT)
  std::uint32_t inode = 0;  // 0 once no process holds it
};
inline constexpr int kTcpTimeWait = 6;
inline constexpr int kTcpListen = 10;

// Every TCP socket, in any state, bound where it keeps the IPv4 address
// `ipv4`:`port` from being bound: on that address or a wildcard (IPv4,
// IPv6 or mapped). Besides listeners these are connections that use the
// port as their own end (a client's source port, taken from the ephemeral
// range) and what they leave in TIME_WAIT. Asks the socket diagnostics,
// then (or with `proc_only`) /proc/net/tcp{,6}. Empty when none.
std::vector<PortSocket> tcp_sockets_on(std::string_view ipv4, int port, bool proc_only = false);

// What tcp_sockets_on finds, watched at little cost. A read of the kernel's
// connection table walks every bucket of its hash, whatever the port
// (milliseconds on a machine with much memory); its listeners are a small
// table of their own. So each `sockets()` reads the listeners and looks up
// each connection found before by its address pair, and reads the whole
// table again only when one of those has gone, changed state or owner, or
// another listener has come; or when nothing was found before, or the
// diagnostics did not answer. A connection that comes beside others still
// there is seen at that next read. Thread-safe.
class PortSocketWatch {
 public:
  PortSocketWatch(std::string ipv4, int port);
  ~PortSocketWatch();
  PortSocketWatch(const PortSocketWatch&) = delete;
  PortSocketWatch& operator=(const PortSocketWatch&) = delete;

  std::vector<PortSocket> sockets();
  // How many times sockets() has read the whole table; for tests.
  int full_reads() const;

 private:
  struct Found;
  const std::string ipv4_;
  const int port_;
  mutable std::mutex mu_;
  std::unique_ptr<Found> found_;  // guarded by mu_; the last whole read
  int full_reads_ = 0;            // guarded by mu_
};

// The peer inodes of the connections accepted on the unix socket bound at
// `path`, from the kernel's socket table (sock_diag; this network
// namespace): who is connected to a server, as `lsof -U` tells. None when
// the table cannot be read.
std::optional<std::set<std::uint32_t>> unix_socket_peers(const std::string& path);

}  // namespace tavrin::platform
