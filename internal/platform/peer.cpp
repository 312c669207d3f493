#include "internal/platform/peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/platform/proc.h"

namespace tavrin::platform {

namespace {

// One end of a TCP connection, IPv4-mapped IPv6 addresses taken as IPv4.
struct Endpoint {
  int family = AF_UNSPEC;
  std::array<std::uint32_t, 4> addr{};  // network byte order words
  std::uint16_t port = 0;               // network byte order
};

std::optional<Endpoint> endpoint_of(const sockaddr_storage& ss) {
  Endpoint e;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    e.family = AF_INET;
    e.addr[0] = a->sin_addr.s_addr;
    e.port = a->sin_port;
    return e;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    e.port = a->sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      e.family = AF_INET;
      std::memcpy(&e.addr[0], &a->sin6_addr.s6_addr[12], 4);
      return e;
    }
    e.family = AF_INET6;
    std::memcpy(e.addr.data(), &a->sin6_addr, 16);
    return e;
  }
  return std::nullopt;
}

struct Pair {
  Endpoint local, peer;
};

base::Result<Pair> pair_of(int fd) {
  sockaddr_storage l{}, p{};
  socklen_t ll = sizeof l, pl = sizeof p;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&l), &ll) != 0)
    return base::error(base::errno_error("peer uid: getsockname"));
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&p), &pl) != 0)
    return base::error(base::errno_error("peer uid: getpeername"));
  auto local = endpoint_of(l);
  auto peer = endpoint_of(p);
  if (!local || !peer || local->family != peer->family)
    return base::error("peer uid: not a TCP/IP connection");
  return Pair{*local, *peer};
}

// States in which the socket no longer belongs to anyone, or is not the
// peer's end of a connection at all.
bool ownerless_state(int state) {
  return state == TCP_LISTEN || state == TCP_TIME_WAIT || state == TCP_CLOSE ||
         state == 12 /* TCP_NEW_SYN_RECV */;
}

// One socket as the diagnostics describe it.
struct DiagEntry {
  int state = 0;
  uid_t uid = 0;
  std::uint32_t inode = 0;
};

// The process's one socket diagnostics socket; reopened after a failure.
class DiagSocket {
 public:
  base::Result<TcpPeer> lookup(const Pair& c) {
    // The socket asked for is the peer's: its own address is our peer's.
    auto got = find(c.peer.family, c.peer.addr.data(), c.peer.port, c.local.addr.data(),
                    c.local.port);
    if (!got) return base::error(got.error());
    if (ownerless_state(got->state)) return base::error("peer uid: peer socket not found");
    return TcpPeer{got->uid, got->inode};
  }

  // The TCP socket of `family` whose own end is `own`:`own_port` and whose
  // other end is `other`:`other_port` (addresses as four network order
  // words, ports in network order): one lookup in the kernel's hash.
  base::Result<DiagEntry> find(int family, const std::uint32_t* own, std::uint16_t own_port,
                               const std::uint32_t* other, std::uint16_t other_port) {
    std::lock_guard lock(mu_);
    if (!fd_) fd_.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd_) return base::error(base::errno_error("peer uid: netlink socket"));
    auto got = ask(family, own, own_port, other, other_port);
    if (!got && reset_) fd_.reset();
    return got;
  }

 private:
  base::Result<DiagEntry> ask(int family, const std::uint32_t* own, std::uint16_t own_port,
                              const std::uint32_t* other, std::uint16_t other_port) {
    reset_ = false;
    struct {
      nlmsghdr nlh;
      inet_diag_req_v2 r;
    } req{};
    req.nlh.nlmsg_len = sizeof req;
    req.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.nlh.nlmsg_flags = NLM_F_REQUEST;
    req.nlh.nlmsg_seq = ++seq_;
    req.r.sdiag_family = static_cast<std::uint8_t>(family);
    req.r.sdiag_protocol = IPPROTO_TCP;
    req.r.idiag_states = ~0u;
    req.r.id.idiag_sport = own_port;
    req.r.id.idiag_dport = other_port;
    std::memcpy(req.r.id.idiag_src, own, 16);
    std::memcpy(req.r.id.idiag_dst, other, 16);
    req.r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_.get(), &req, sizeof req, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof req)) {
      reset_ = true;
      return base::error(base::errno_error("peer uid: netlink send"));
    }
    alignas(nlmsghdr) char buf[8192];
    for (;;) {
      // The kernel answers while sending; the wait only covers surprises.
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) {
        reset_ = true;
        return base::error("peer uid: no answer from the kernel");
      }
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        reset_ = true;
        return base::error(base::errno_error("peer uid: netlink receive"));
      }
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_seq != seq_) continue;  // an answer to an earlier question
        if (h->nlmsg_type == NLMSG_ERROR) {
          const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          return base::error(base::errno_error("peer uid", -e->error));
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          return base::error("peer uid: unexpected answer");
        }
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (m->id.idiag_sport != own_port || m->id.idiag_dport != other_port) {
          return base::error("peer uid: peer socket not found");
        }
        return DiagEntry{m->idiag_state, static_cast<uid_t>(m->idiag_uid), m->idiag_inode};
      }
    }
  }

  std::mutex mu_;
  base::UniqueFd fd_;      // guarded by mu_
  std::uint32_t seq_ = 0;  // guarded by mu_
  bool reset_ = false;     // guarded by mu_
};

DiagSocket& diag_socket() {
  // Never destroyed: connection threads may look up during static teardown.
  static DiagSocket* s = new DiagSocket();
  return *s;
}

// An address and port as /proc/net/tcp and tcp6 print them: each 32-bit
// word of the address as it lies in memory, in hex, then the port.
std::string proc_form(const Endpoint& e, bool mapped) {
  std::string out;
  if (e.family == AF_INET && !mapped) {
    out = fmt::format("{:08X}", e.addr[0]);
  } else if (e.family == AF_INET) {
    out = fmt::format("{:08X}{:08X}{:08X}{:08X}", 0u, 0u, htonl(0xffffu), e.addr[0]);
  } else {
    out = fmt::format("{:08X}{:08X}{:08X}{:08X}", e.addr[0], e.addr[1], e.addr[2], e.addr[3]);
  }
  return out + fmt::format(":{:04X}", ntohs(e.port));
}

// One row of /proc/net/tcp or tcp6: the local and remote address columns,
// the state and the owner's uid.
struct ProcRow {
  std::string local, remote;
  int state = 0;
  uid_t uid = 0;
  std::uint32_t inode = 0;
};

// Calls `take` with each well-formed row of `file` until it answers true.
template <typename Take>
void each_proc_row(const char* file, Take take) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    ProcRow row;
    std::string sl, st, queues, timer, retransmits, uid;
    if (!(fields >> sl >> row.local >> row.remote >> st >> queues >> timer >> retransmits >> uid))
      continue;
    std::from_chars(st.data(), st.data() + st.size(), row.state, 16);
    auto [p, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), row.uid);
    if (ec != std::errc() || p != uid.data() + uid.size()) continue;
    std::string timeout, inode;
    if (fields >> timeout >> inode) {
      std::from_chars(inode.data(), inode.data() + inode.size(), row.inode);
    }
    if (take(row)) return;
  }
}

std::optional<TcpPeer> find_in(const char* file, const std::string& local,
                               const std::string& rem) {
  std::optional<TcpPeer> found;
  each_proc_row(file, [&](const ProcRow& row) {
    if (!base::equal_fold_ascii(row.local, local) || !base::equal_fold_ascii(row.remote, rem) ||
        ownerless_state(row.state)) {
      return false;
    }
    found = TcpPeer{row.uid, row.inode};
    return true;
  });
  return found;
}

base::Result<TcpPeer> from_proc(const Pair& c) {
  // The peer's socket: its local address is our peer, its remote ours.
  if (c.peer.family == AF_INET) {
    if (auto u = find_in("/proc/net/tcp", proc_form(c.peer, false), proc_form(c.local, false)))
      return *u;
  }
  bool mapped = c.peer.family == AF_INET;
  if (auto u = find_in("/proc/net/tcp6", proc_form(c.peer, mapped), proc_form(c.local, mapped)))
    return *u;
  return base::error("peer uid: peer socket not found");
}

// Whether a listener at (family, addr) keeps the IPv4 address `want` (network
// byte order) from being bound: the same address or a wildcard, IPv4 or
// IPv6 (plain or mapped).
bool blocks(int family, const std::uint32_t* addr, std::uint32_t want) {
  if (family == AF_INET) return addr[0] == want || addr[0] == 0;
  const bool wildcard = addr[0] == 0 && addr[1] == 0 && addr[2] == 0 && addr[3] == 0;
  const bool mapped = addr[0] == 0 && addr[1] == 0 && addr[2] == htonl(0xffffu) &&
                      (addr[3] == want || addr[3] == 0);
  return wildcard || mapped;
}

std::optional<std::uint32_t> ipv4_of(std::string_view text) {
  in_addr a{};
  if (::inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) return std::nullopt;
  return a.s_addr;
}

// A socket bound to a local port.
struct Listener {
  int family = AF_UNSPEC;
  std::uint32_t addr[4] = {};  // network byte order words
  uid_t uid = 0;
  int state = TCP_LISTEN;
  std::uint32_t inode = 0;
  // A connection's ports and other end, when the diagnostics found it
  // (network byte order).
  std::uint16_t port = 0, peer_port = 0;
  std::uint32_t peer[4] = {};
  bool v6only = false;  // an IPv6 socket that takes no IPv4 (unknown in /proc: false)
};

// Every socket of `family` whose local port is `port` and whose state is
// one of `states` (a bit per state), through one dump of the socket
// diagnostics.
base::Result<std::vector<Listener>> diag_sockets(int family, int port, std::uint32_t states) {
  base::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return base::error(base::errno_error("listener uid: netlink socket"));
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 r;
  } req{};
  req.nlh.nlmsg_len = sizeof req;
  req.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nlh.nlmsg_seq = 1;
  req.r.sdiag_family = static_cast<std::uint8_t>(family);
  req.r.sdiag_protocol = IPPROTO_TCP;
  req.r.idiag_states = states;
  // The kernel skips the sockets of other local ports itself.
  req.r.id.idiag_sport = htons(static_cast<std::uint16_t>(port));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &req, sizeof req, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof req)) {
    return base::error(base::errno_error("listener uid: netlink send"));
  }
  std::vector<Listener> found;
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) return base::error("listener uid: no answer from the kernel");
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::error(base::errno_error("listener uid: netlink receive"));
    }
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return found;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return base::error(base::errno_error("listener uid", -e->error));
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (!(states & (1u << m->idiag_state)) || ntohs(m->id.idiag_sport) != port) continue;
      Listener l;
      l.family = m->idiag_family;
      std::memcpy(l.addr, m->id.idiag_src, sizeof l.addr);
      l.uid = m->idiag_uid;
      l.state = m->idiag_state;
      l.inode = m->idiag_inode;
      l.port = m->id.idiag_sport;
      l.peer_port = m->id.idiag_dport;
      std::memcpy(l.peer, m->id.idiag_dst, sizeof l.peer);
      int attrs = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
      for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(m) +
                                                     NLMSG_ALIGN(sizeof *m));
           RTA_OK(a, attrs); a = RTA_NEXT(a, attrs)) {
        if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1)
          l.v6only = *static_cast<const std::uint8_t*>(RTA_DATA(a)) != 0;
      }
      found.push_back(l);
    }
  }
}

void proc_sockets(const char* file, int family, int port, std::uint32_t states,
                  std::vector<Listener>& out) {
  each_proc_row(file, [&](const ProcRow& row) {
    const std::string& l = row.local;
    if (row.state < 0 || row.state > 31 || !(states & (1u << row.state))) return false;
    const auto colon = l.find(':');
    if (colon == std::string::npos) return false;
    int lport = 0;
    std::from_chars(l.data() + colon + 1, l.data() + l.size(), lport, 16);
    if (lport != port) return false;
    Listener one;
    one.family = family;
    const std::size_t count = family == AF_INET ? 1 : 4;
    if (colon != count * 8) return false;
    for (std::size_t i = 0; i < count; ++i) {
      std::from_chars(l.data() + i * 8, l.data() + i * 8 + 8, one.addr[i], 16);
    }
    one.uid = row.uid;
    one.state = row.state;
    one.inode = row.inode;
    out.push_back(one);
    return false;
  });
}

// Both families: the diagnostics, else /proc.
std::vector<Listener> sockets_on(int port, bool proc_only, std::uint32_t states) {
  if (!proc_only) {
    auto v4 = diag_sockets(AF_INET, port, states);
    auto v6 = v4 ? diag_sockets(AF_INET6, port, states) : v4;
    if (v4 && v6) {
      v4->insert(v4->end(), v6->begin(), v6->end());
      return *v4;
    }
  }
  std::vector<Listener> out;
  proc_sockets("/proc/net/tcp", AF_INET, port, states, out);
  proc_sockets("/proc/net/tcp6", AF_INET6, port, states, out);
  return out;
}

std::vector<Listener> listeners_on(int port, bool proc_only) {
  return sockets_on(port, proc_only, 1u << TCP_LISTEN);
}

bool loopback_or_wildcard(const Listener& l) {
  if (l.family == AF_INET) return l.addr[0] == 0 || (ntohl(l.addr[0]) >> 24) == 127;
  const bool zero_head = l.addr[0] == 0 && l.addr[1] == 0;
  if (zero_head && l.addr[2] == 0 && (l.addr[3] == 0 || l.addr[3] == htonl(1))) return true;
  return zero_head && l.addr[2] == htonl(0xffffu) &&
         (l.addr[3] == 0 || (ntohl(l.addr[3]) >> 24) == 127);
}

std::optional<uid_t> blocking_uid(std::string_view ipv4, int port, bool proc_only,
                                  bool& bad_address) {
  auto want = ipv4_of(ipv4);
  bad_address = !want;
  if (!want) return std::nullopt;
  for (const Listener& l : listeners_on(port, proc_only)) {
    if (blocks(l.family, l.addr, *want)) return l.uid;
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::optional<uid_t>> tcp_listener_uid(std::string_view ipv4, int port) {
  bool bad = false;
  auto uid = blocking_uid(ipv4, port, false, bad);
  if (bad) return base::error("listener uid: not an IPv4 address");
  return uid;
}

base::Result<std::optional<uid_t>> tcp_listener_uid_from_proc(std::string_view ipv4, int port) {
  bool bad = false;
  auto uid = blocking_uid(ipv4, port, true, bad);
  if (bad) return base::error("listener uid: not an IPv4 address");
  return uid;
}

LoopbackListeners tcp_loopback_listeners(int port) {
  LoopbackListeners out;
  const uid_t me = ::getuid();
  for (const Listener& l : listeners_on(port, false)) {
    if (!loopback_or_wildcard(l)) continue;
    if (l.uid == me) {
      out.own.insert(l.inode);
    } else {
      out.others = true;
    }
  }
  return out;
}

namespace {

// How a listener takes a connection made to 127.0.0.1: not at all, as a
// wildcard that takes IPv4 (0.0.0.0, or :: when not IPv6-only), or bound
// to the address itself, which the kernel hands it before any wildcard.
enum class Takes { kNo, kWildcard, kExact };

Takes takes_loopback_dial(const Listener& l) {
  const std::uint32_t lo = htonl(INADDR_LOOPBACK);
  if (l.family == AF_INET)
    return l.addr[0] == lo ? Takes::kExact : l.addr[0] == 0 ? Takes::kWildcard : Takes::kNo;
  if (l.addr[0] != 0 || l.addr[1] != 0) return Takes::kNo;
  if (l.addr[2] == htonl(0xffffu))  // a mapped IPv4 address
    return l.addr[3] == lo ? Takes::kExact : l.addr[3] == 0 ? Takes::kWildcard : Takes::kNo;
  if (l.addr[2] == 0 && l.addr[3] == 0 && !l.v6only) return Takes::kWildcard;
  return Takes::kNo;
}

}  // namespace

PortHolder loopback_port_holder(int port, pid_t holder) {
  // Only the listeners the dial can reach count: the ones on the address
  // itself, else the wildcards. Another user's on ::1, say, never gets it.
  const std::vector<Listener> all = listeners_on(port, false);
  Takes best = Takes::kNo;
  for (const Listener& l : all) best = std::max(best, takes_loopback_dial(l));
  if (best == Takes::kNo) return PortHolder::kNobody;
  std::set<std::uint32_t> own;
  bool others = false;
  const uid_t me = ::getuid();
  for (const Listener& l : all) {
    if (takes_loopback_dial(l) != best) continue;
    if (l.uid == me) {
      own.insert(l.inode);
    } else {
      others = true;
    }
  }
  const bool held = holder > 1 ? holds_socket(holder, own) : !own.empty() && !others;
  if (!held) return PortHolder::kNotHolder;
  return others ? PortHolder::kOtherUserToo : PortHolder::kHolder;
}

std::vector<PortSocket> tcp_sockets_on(std::string_view ipv4, int port, bool proc_only) {
  std::vector<PortSocket> out;
  auto want = ipv4_of(ipv4);
  if (!want) return out;
  for (const Listener& l : sockets_on(port, proc_only, ~0u)) {
    if (!blocks(l.family, l.addr, *want)) continue;
    out.push_back({l.state, l.uid, l.inode});
  }
  return out;
}

struct PortSocketWatch::Found {
  std::vector<Listener> sockets;  // those that block the address
  std::vector<PortSocket> out;
};

PortSocketWatch::PortSocketWatch(std::string ipv4, int port) : ipv4_(std::move(ipv4)), port_(port) {}
PortSocketWatch::~PortSocketWatch() = default;

std::vector<PortSocket> PortSocketWatch::sockets() {
  std::lock_guard lock(mu_);
  auto want = ipv4_of(ipv4_);
  if (!want) return {};
  auto blocking = [&](std::vector<Listener> all) {
    std::erase_if(all, [&](const Listener& l) { return !blocks(l.family, l.addr, *want); });
    return all;
  };
  auto same = [](const Listener& a, const Listener& b) {
    return a.family == b.family && std::memcmp(a.addr, b.addr, sizeof a.addr) == 0 &&
           a.uid == b.uid && a.state == b.state && a.inode == b.inode;
  };
  if (found_ && !found_->sockets.empty()) {
    bool unchanged = true;
    std::vector<Listener> listeners;
    for (int family : {AF_INET, AF_INET6}) {
      auto some = diag_sockets(family, port_, 1u << TCP_LISTEN);
      if (!some) unchanged = false;
      if (some) listeners.insert(listeners.end(), some->begin(), some->end());
    }
    listeners = blocking(std::move(listeners));
    std::size_t seen = 0;
    for (const Listener& l : found_->sockets) {
      if (!unchanged) break;
      if (l.state == TCP_LISTEN) {
        unchanged = std::any_of(listeners.begin(), listeners.end(),
                                [&](const Listener& now) { return same(now, l); });
        seen += unchanged ? 1 : 0;
        continue;
      }
      auto now = diag_socket().find(l.family, l.addr, l.port, l.peer, l.peer_port);
      unchanged = now && now->state == l.state && now->inode == l.inode && now->uid == l.uid;
    }
    if (unchanged && seen == listeners.size()) return found_->out;
  }
  // The whole table: from the diagnostics when they answer, so that the
  // next look can be the cheap one.
  ++full_reads_;
  auto v4 = diag_sockets(AF_INET, port_, ~0u);
  auto v6 = v4 ? diag_sockets(AF_INET6, port_, ~0u) : v4;
  if (!v4 || !v6) {
    found_.reset();
    return tcp_sockets_on(ipv4_, port_, true);
  }
  v4->insert(v4->end(), v6->begin(), v6->end());
  found_ = std::make_unique<Found>();
  found_->sockets = blocking(std::move(*v4));
  for (const Listener& l : found_->sockets) found_->out.push_back({l.state, l.uid, l.inode});
  return found_->out;
}

int PortSocketWatch::full_reads() const {
  std::lock_guard lock(mu_);
  return full_reads_;
}

base::Result<TcpPeer> tcp_peer(int fd) {
  auto c = pair_of(fd);
  if (!c) return base::error(c.error());
  if (auto p = diag_socket().lookup(*c)) return *p;
  return from_proc(*c);
}

base::Result<uid_t> tcp_peer_uid(int fd) {
  auto p = tcp_peer(fd);
  if (!p) return base::error(p.error());
  return p->uid;
}

base::Result<uid_t> tcp_peer_uid_from_proc(int fd) {
  auto c = pair_of(fd);
  if (!c) return base::error(c.error());
  auto p = from_proc(*c);
  if (!p) return base::error(p.error());
  return p->uid;
}

// The peer inodes of the connections accepted on the unix socket bound at
// `path`, from the kernel's socket table (sock_diag; this network
// namespace). None when the table cannot be read.
std::optional<std::set<std::uint32_t>> unix_socket_peers(const std::string& path) {
  base::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return std::nullopt;
  struct {
    nlmsghdr nlh;
    unix_diag_req req;
  } ask{};
  ask.nlh.nlmsg_len = sizeof ask;
  ask.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.req.sdiag_family = AF_UNIX;
  ask.req.udiag_states = 1u << 1;  // established
  ask.req.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER;
  if (::send(fd.get(), &ask, sizeof ask, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof ask))
    return std::nullopt;
  std::set<std::uint32_t> peers;
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return peers;
      if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      const auto* m = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
      int attrs = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
      std::string name;
      std::uint32_t peer = 0;
      for (auto* a = reinterpret_cast<const rtattr*>(m + 1); RTA_OK(a, attrs); a = RTA_NEXT(a, attrs)) {
        const auto* data = static_cast<const char*>(RTA_DATA(a));
        if (a->rta_type == UNIX_DIAG_NAME) {
          // The bound address, with its terminating NUL when the binder
          // counted it.
          name.assign(data, ::strnlen(data, RTA_PAYLOAD(a)));
        } else if (a->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(a) >= sizeof peer) {
          std::memcpy(&peer, data, sizeof peer);
        }
      }
      if (peer != 0 && name == path) peers.insert(peer);
    }
  }
}

}  // namespace tavrin::platform
