#pragma once
// Where an upstream address lies: the IP addresses a host names, whether
// one of them is this machine's, and whether a connection to it reaches a
// given listening socket. The router marks only requests that stay on this
// machine (a request can come back to it only that way) and refuses those
// that would reach its own socket.
//
// IP literals are read as the C resolver and curl read them ("127.1",
// "2130706433" and "0x7f.1" are 127.0.0.1); "localhost" and its subdomains
// are loopback without asking anyone; other names go to the system
// resolver. Thread-safe.

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::apiproxy {

// An IP address; an IPv4-mapped IPv6 address is taken as the IPv4 one.
struct IpAddress {
  int family = AF_UNSPEC;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};

  bool operator==(const IpAddress&) const = default;
  bool loopback() const;     // 127/8, ::1
  bool unspecified() const;  // 0.0.0.0, ::
};

std::optional<IpAddress> ip_of(const sockaddr* sa);

// The addresses a host names without a resolver: an IP literal in any of
// the resolver's forms (IPv6 with or without brackets), or "localhost" or
// a name under it in any case (127.0.0.1 and ::1). Nullopt for any other
// name.
std::optional<std::vector<IpAddress>> literal_addresses(std::string_view host);

// Whether a connection to `to` lands on a socket listening at `listener`:
// the same address, or the unspecified address of the listener's family,
// which the kernel connects to this machine.
bool reaches(const IpAddress& to, const IpAddress& listener);

// Whether an address is this machine's: loopback, unspecified, or held by
// one of its network interfaces.
bool is_this_machine(const IpAddress& a);

// Hosts as the router meets them, each name's answer kept for a while so
// that a request costs no lookup of its own.
class UpstreamPlaces {
 public:
  struct Place {
    std::vector<IpAddress> addresses;  // empty when the name did not resolve
    // At least one address is this machine's.
    bool local = false;
    // Set when only some are: the one to connect to so the request stays
    // here, as text for a connect-to entry ("[::1]" for IPv6).
    std::string pin;
  };

  Place lookup(std::string_view host);

 private:
  struct Kept {
    Place place;
    std::chrono::steady_clock::time_point until;
  };
  std::mutex mu_;
  std::map<std::string, Kept, std::less<>> names_;  // guarded by mu_
};

}  // namespace tavrin::apiproxy
