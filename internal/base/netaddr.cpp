/*
 * Classifies a host by its text alone: the public rules share one literal parser and differ in how
 * they compare "localhost" and in whether the mapped IPv6 form counts.
 */
#include "internal/base/netaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "internal/base/text.h"

namespace tavrin::base {
namespace {

// A loopback IP literal; `mapped` also takes ::ffff:127.x.y.z.
bool loopback_literal(std::string_view host, bool mapped) {
  if (host.find('\0') != std::string_view::npos) return false;
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  const std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // The embedded IPv4 address fills bytes 12 to 15.
  return mapped && IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace

bool is_loopback_ip(std::string_view host) { return loopback_literal(host, true); }

bool is_loopback_host(std::string_view host) {
  return equal_fold_ascii(host, "localhost") || loopback_literal(host, true);
}

bool is_localhost_or_loopback_ip(std::string_view host) {
  return host == "localhost" || loopback_literal(host, true);
}

bool is_loopback_host_unmapped(std::string_view host) {
  return equal_fold_ascii(host, "localhost") || loopback_literal(host, false);
}

}  // namespace tavrin::base
