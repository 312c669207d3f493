/*
 * Turns a host into IP addresses and works out whether they belong to this machine.
 * UpstreamPlaces::lookup tries literal_addresses first, then its cache, then the system resolver,
 * and classify turns the resulting list into a Place. Socket addresses are converted through
 * ip_of, so the comparisons see one normalized form. Two caches with separate mutexes are kept:
 * resolved names in the UpstreamPlaces object, and interface addresses shared by the whole
 * process.
 */
#include "internal/apiproxy/upstream_place.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "internal/base/text.h"

namespace tavrin::apiproxy {

namespace {

// A name's answer lasts as long as curl keeps its own.
constexpr auto kNameLife = std::chrono::seconds(60);
// The interfaces' addresses change seldom; read again after this long.
constexpr auto kInterfacesLife = std::chrono::seconds(5);
// On reaching this count lookup empties the whole map before storing, so no order of use has to be
// tracked.
constexpr std::size_t kMaxNames = 256;

// Fills the first 4 bytes in network order and leaves the other 12 zero. The defaulted operator==
// compares all 16, so leftovers there would make equal addresses differ.
IpAddress v4(const in_addr& a) {
  IpAddress ip;
  ip.family = AF_INET;
  std::memcpy(ip.bytes.data(), &a, 4);
  return ip;
}

IpAddress v6(const in6_addr& a) {
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    in_addr four{};
    std::memcpy(&four, &a.s6_addr[12], 4);
    return v4(four);
  }
  IpAddress ip;
  ip.family = AF_INET6;
  std::memcpy(ip.bytes.data(), &a, 16);
  return ip;
}

std::string pin_text(const IpAddress& a) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(a.family, a.bytes.data(), text, sizeof text);
  return a.family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text);
}

// For ::1 plus a remote address, local is true and pin is "[::1]"; with ::1 alone, pin stays empty
// because any choice is local. An empty list gives local false. first_local points into
// p.addresses, so that vector must not change before pin is built.
UpstreamPlaces::Place classify(std::vector<IpAddress> addresses) {
  UpstreamPlaces::Place p;
  p.addresses = std::move(addresses);
  const IpAddress* first_local = nullptr;
  bool all_local = true;
  for (const auto& a : p.addresses) {
    if (is_this_machine(a)) {
      if (!first_local) first_local = &a;
    } else {
      all_local = false;
    }
  }
  p.local = first_local != nullptr;
  if (p.local && !all_local) p.pin = pin_text(*first_local);
  return p;
}

// Returns an empty list on failure, which lookup caches like any other answer. The socket type
// keeps getaddrinfo from repeating an address per type; the find drops duplicates that remain,
// such as an IPv4 address and its mapped form.
std::vector<IpAddress> resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<IpAddress> out;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    auto ip = ip_of(a->ai_addr);
    if (ip && std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
  }
  ::freeaddrinfo(found);
  return out;
}

struct Interfaces {
  std::mutex mu;
  std::vector<IpAddress> addresses;                 // guarded by mu
  std::chrono::steady_clock::time_point read_at{};  // guarded by mu
  // Needed besides read_at because the steady clock's zero point is arbitrary: soon after it, a
  // default read_at could pass for a fresh reading.
  bool read = false;                                // guarded by mu
};

Interfaces& interfaces() {
  // Never destroyed, so calls made while the program's static objects are being torn down still
  // find a valid mutex.
  static auto* i = new Interfaces;
  return *i;
}

}  // namespace

bool IpAddress::loopback() const {
  if (family == AF_INET) return bytes[0] == 127;
  if (family != AF_INET6) return false;
  return std::all_of(bytes.begin(), bytes.begin() + 15, [](unsigned char b) { return b == 0; }) &&
         bytes[15] == 1;
}

bool IpAddress::unspecified() const {
  // With no family set n is 0 and the answer is false, although the bytes of a default IpAddress
  // are all zero.
  const std::size_t n = family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
  return n != 0 &&
         std::all_of(bytes.begin(), bytes.begin() + n, [](unsigned char b) { return b == 0; });
}

std::optional<IpAddress> ip_of(const sockaddr* sa) {
  // getifaddrs reports a null address for some interfaces, and is_this_machine passes it on
  // unchecked.
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) return v4(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
  if (sa->sa_family == AF_INET6) return v6(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  return std::nullopt;
}

std::optional<std::vector<IpAddress>> literal_addresses(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // The C functions below stop at a zero byte, so a host with one would be judged by its first
  // part only.
  if (host.empty() || host.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(host);
  if (text.find(':') != std::string::npos) {
    // Numeric only; a zone ("%eth0") is taken too.
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
    std::optional<IpAddress> ip = ip_of(found->ai_addr);
    ::freeaddrinfo(found);
    if (!ip) return std::nullopt;
    return std::vector<IpAddress>{*ip};
  }
  // inet_aton may accept an address followed by white space and other text, so a host containing
  // white space is not taken as a literal.
  in_addr a{};
  // inet_aton takes every form the resolver does: "127.1", "2130706433",
  // "0x7f.1", "0177.0.0.1".
  if (::inet_aton(text.c_str(), &a) != 0 &&
      text.find_first_of(" \t\n\v\f\r") == std::string::npos) {
    return std::vector<IpAddress>{v4(a)};
  }
  const std::string lower = base::ascii_lower(text);
  if (lower == "localhost" || lower.ends_with(".localhost")) {
    in_addr lo{};
    lo.s_addr = htonl(INADDR_LOOPBACK);
    return std::vector<IpAddress>{v4(lo), v6(in6addr_loopback)};
  }
  return std::nullopt;
}

bool reaches(const IpAddress& to, const IpAddress& listener) {
  if (to == listener) return true;
  // A connection to the unspecified address goes to this machine, and to
  // its loopback address in particular.
  return to.family == listener.family && to.unspecified() && listener.loopback();
}

bool is_this_machine(const IpAddress& a) {
  if (a.loopback() || a.unspecified()) return true;
  Interfaces& i = interfaces();
  std::lock_guard lock(i.mu);
  const auto now = std::chrono::steady_clock::now();
  if (!i.read || now - i.read_at >= kInterfacesLife) {
    // If getifaddrs fails the list stays empty and still counts as read, so until the next reading
    // only loopback and unspecified addresses are local. The lock is held throughout, so
    // concurrent callers wait for one reading.
    i.addresses.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
      for (ifaddrs* f = list; f; f = f->ifa_next) {
        if (auto ip = ip_of(f->ifa_addr)) i.addresses.push_back(*ip);
      }
      ::freeifaddrs(list);
    }
    i.read = true;
    i.read_at = now;
  }
  return std::find(i.addresses.begin(), i.addresses.end(), a) != i.addresses.end();
}

UpstreamPlaces::Place UpstreamPlaces::lookup(std::string_view host) {
  if (auto literal = literal_addresses(host)) return classify(std::move(*literal));
  // Taken before resolving, so an entry's life counts from the start of the lookup. Two threads
  // missing the same name may both resolve it; the later store replaces the earlier.
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    if (auto it = names_.find(host); it != names_.end() && it->second.until > now) {
      return it->second.place;
    }
  }
  // Looked up without the lock: a slow resolver holds up only this request.
  Place place = classify(resolve(std::string(host)));
  std::lock_guard lock(mu_);
  if (names_.size() >= kMaxNames) names_.clear();
  names_[std::string(host)] = Kept{place, now + kNameLife};
  return place;
}

}  // namespace tavrin::apiproxy
