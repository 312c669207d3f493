#pragma once
// Whether a host text names this machine's loopback. Pure functions,
// thread-safe; no name is ever resolved, and a text holding a NUL byte is no
// address (the C parsers would read only up to it).
//
// Four rules stand side by side because callers pin four, each for a reason:
//  - is_loopback_ip: a literal only. A listener given it is on loopback
//    whatever the resolver says of names (the install proxy's listen
//    address).
//  - is_loopback_host: also "localhost" in any case, as host names ignore
//    case. The common rule: hosts an HTTP client reaches without a proxy and
//    in the clear.
//  - is_localhost_or_loopback_ip: "localhost" only as written so. The
//    router's listen address, which the router itself turns into 127.0.0.1
//    in that spelling alone, and a runtime's page address, which must name
//    the port the daemon assigned on this machine.
//  - is_loopback_host_unmapped: "localhost" in any case, but of IPv6 only
//    ::1. The two guards that decide who may talk to the router (its Host
//    header check) and where the account's token may go over plain HTTP
//    take the forms clients write and leave the IPv4-mapped one out.
// The literal forms are dotted IPv4 (127.0.0.0/8) and IPv6 without brackets
// or zone (::1, and ::ffff:127.x.y.z where the rule takes the mapped form).

#include <string_view>

namespace tavrin::base {

bool is_loopback_ip(std::string_view host);
bool is_loopback_host(std::string_view host);
bool is_localhost_or_loopback_ip(std::string_view host);
bool is_loopback_host_unmapped(std::string_view host);

}  // namespace tavrin::base
