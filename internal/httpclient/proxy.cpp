/*
 * Decides which proxy, if any, a request to a URL goes through. The environment is read into a
 * plain config, from which proxy_for takes the entry for the target's scheme and normalises it. It
 * then drops that proxy if the target is a loopback host or matches the NO_PROXY list. An empty
 * string means no proxy throughout, and nothing is cached between calls.
 */
#include "internal/httpclient/proxy.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/netaddr.h"
#include "internal/base/text.h"

namespace tavrin::httpclient {

namespace {

// A variable set to the empty string counts as unset, so the lower-case name still gets its turn.
std::string env_any(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return "";
}

// Go's parseProxy: "" when unset or unusable.
std::string parse_proxy(const std::string& value) {
  if (value.empty()) return "";
  auto u = parse_url(value);
  if (u && (u->scheme == "http" || u->scheme == "https" || u->scheme == "socks5")) {
    return u->text;
  }
  // A bare "proxy.local:3128" has no usable scheme, so it is tried again as an http proxy.
  auto retry = parse_url("http://" + value);
  if (retry) return retry->text;
  return "";
}

// Bytes are in network order, as inet_pton writes them; an IPv4 address fills only the first four.
struct Ip {
  int family = 0;
  unsigned char bytes[16] = {};
  int len() const { return family == AF_INET ? 4 : 16; }
};

std::optional<Ip> parse_ip(const std::string& s) {
  Ip ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET6;
    // Go compares IPv4-mapped IPv6 addresses equal to IPv4 ones.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes, kMapped, 12) == 0) {
      Ip v4;
      v4.family = AF_INET;
      std::memcpy(v4.bytes, ip.bytes + 12, 4);
      return v4;
    }
    return ip;
  }
  return std::nullopt;
}

bool ip_equal(const Ip& a, const Ip& b) {
  return a.family == b.family && std::memcmp(a.bytes, b.bytes, a.len()) == 0;
}

struct Cidr {
  Ip net;
  int bits = 0;
  bool contains(const Ip& ip) const {
    if (ip.family != net.family) return false;
    // Bits are compared from the top: a /12 covers all of byte 0 and the upper half of byte 1. A
    // /0 compares nothing and matches every address of its family.
    for (int i = 0; i < bits; ++i) {
      int mask = 0x80 >> (i % 8);
      if ((ip.bytes[i / 8] & mask) != (net.bytes[i / 8] & mask)) return false;
    }
    return true;
  }
};

std::optional<Cidr> parse_cidr(const std::string& s) {
  auto slash = s.find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto ip = parse_ip(s.substr(0, slash));
  std::string bits = s.substr(slash + 1);
  // At most three digits, so atoi cannot overflow before the range check below.
  if (!ip || bits.empty() || bits.size() > 3 ||
      bits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  int n = std::atoi(bits.c_str());
  if (n > ip->len() * 8) return std::nullopt;
  return Cidr{*ip, n};
}

// net.SplitHostPort for "host:port" and "[v6]:port"; false when s has no
// port part.
bool split_host_port(const std::string& s, std::string& host, std::string& port) {
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    return true;
  }
  auto colon = s.find(':');
  // A second colon means a bare IPv6 address such as "::1", not a host with a port.
  if (colon == std::string::npos || s.find(':', colon + 1) != std::string::npos) return false;
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
  return true;
}

// True when NO_PROXY excludes host:port from proxying.
bool excluded(const std::string& no_proxy, const std::string& host, const std::string& port) {
  // Stays empty when the host is a name: names are not resolved here, so address and CIDR entries
  // cannot match them.
  auto target_ip = parse_ip(host);
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    if (comma == std::string::npos) comma = no_proxy.size();
    std::string p = base::ascii_lower(
        base::trim_space(std::string_view(no_proxy).substr(start, comma - start)));
    start = comma + 1;
    if (p.empty()) continue;
    if (p == "*") return true;
    if (auto cidr = parse_cidr(p)) {
      if (target_ip && cidr->contains(*target_ip)) return true;
      continue;
    }
    std::string phost, pport;
    if (split_host_port(p, phost, pport)) {
      if (phost.empty()) continue;
    } else {
      phost = p;
    }
    if (auto pip = parse_ip(phost)) {
      if (target_ip && ip_equal(*pip, *target_ip) && (pport.empty() || pport == port)) {
        return true;
      }
      continue;
    }
    if (phost.empty()) continue;
    // "*.example.com" becomes ".example.com" and matches subdomains only. Plain "example.com" gets
    // a dot too, but match_host also lets the host itself match. The dot keeps "notexample.com"
    // out.
    if (phost.starts_with("*.")) phost = phost.substr(1);
    bool match_host = false;
    if (phost[0] != '.') {
      match_host = true;
      phost = "." + phost;
    }
    if (host.ends_with(phost) || (match_host && host == phost.substr(1))) {
      if (pport.empty() || pport == port) return true;
    }
  }
  return false;
}

}  // namespace

ProxyConfig proxy_config_from_environment() {
  ProxyConfig c;
  c.http_proxy = env_any("HTTP_PROXY", "http_proxy");
  c.https_proxy = env_any("HTTPS_PROXY", "https_proxy");
  c.no_proxy = env_any("NO_PROXY", "no_proxy");
  const char* cgi = std::getenv("REQUEST_METHOD");
  c.cgi = cgi && *cgi;
  return c;
}

std::string proxy_for(const ProxyConfig& config, const Url& target) {
  std::string proxy;
  if (target.scheme == "https") {
    proxy = parse_proxy(config.https_proxy);
  } else if (target.scheme == "http") {
    // Under CGI a request's own "Proxy" header shows up as HTTP_PROXY, so the client could
    // otherwise choose the proxy.
    if (config.cgi) return "";
    proxy = parse_proxy(config.http_proxy);
  }
  if (proxy.empty()) return "";
  if (base::is_loopback_host(target.host)) return "";
  // The host is lowered here because excluded() lowers its entries and then compares
  // case-sensitively.
  if (excluded(config.no_proxy, base::ascii_lower(target.host),
               std::to_string(target.effective_port()))) {
    return "";
  }
  return proxy;
}

}  // namespace tavrin::httpclient
