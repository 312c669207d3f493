/*
 * Validates and canonicalises lists of public addresses and networks, and answers whether a policy
 * permits an address. Text is parsed to an Ip or Net of raw bytes, checked against fixed tables of
 * non-public networks and written back as canonical text; Address and Prefix do this for one
 * entry, canonical_list for a whole list. Normalize combines them, while Excludes and Allows parse
 * stored entries again on each call. The only shared state is the two tables, built on first use
 * and not changed afterwards.
 */
#include "internal/installedge/policy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>

#include "internal/base/random.h"

namespace tavrin::installedge {

namespace {

// An address as raw bytes in network order. For IPv4 the last twelve bytes stay zero, so loops
// must go by bits() and not by the array size.
struct Ip {
  bool v4 = false;
  std::array<std::uint8_t, 16> b{};  // IPv4 in the first four bytes

  int bits() const { return v4 ? 32 : 128; }
  bool mapped() const {
    return !v4 && std::all_of(b.begin(), b.begin() + 10, [](auto x) { return x == 0; }) &&
           b[10] == 0xff && b[11] == 0xff;
  }
  Ip unmapped() const {
    if (!mapped()) return *this;
    Ip out;
    out.v4 = true;
    std::copy(b.begin() + 12, b.end(), out.b.begin());
    return out;
  }
};

struct Net {
  Ip addr;
  int len = 0;
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<Ip> parse_ip(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  Ip ip;
  if (s.find(':') != std::string::npos) {
    if (inet_pton(AF_INET6, s.c_str(), ip.b.data()) != 1) return std::nullopt;
  } else {
    ip.v4 = true;
    if (inet_pton(AF_INET, s.c_str(), ip.b.data()) != 1) return std::nullopt;
  }
  return ip;
}

std::optional<Net> parse_net(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = parse_ip(text.substr(0, slash));
  std::string_view len = text.substr(slash + 1);
  // Three digits at most keep n below 1000, and refusing a leading zero gives each length one
  // spelling. Host bits set in the address are kept here; Prefix and Sample mask them.
  if (!ip || len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0'))
    return std::nullopt;
  int n = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > ip->bits()) return std::nullopt;
  return Net{*ip, n};
}

Ip masked(Ip ip, int len) {
  for (int i = 0; i < ip.bits(); ++i) {
    if (i >= len) ip.b[i / 8] &= static_cast<std::uint8_t>(~(0x80u >> (i % 8)));
  }
  return ip;
}

// Compares only the first len bits, so host bits in net.addr do not matter; length 0 matches the
// whole address family.
bool contains(const Net& net, const Ip& ip) {
  if (net.addr.v4 != ip.v4) return false;
  for (int i = 0; i < net.len; ++i) {
    std::uint8_t bit = static_cast<std::uint8_t>(0x80u >> (i % 8));
    if ((net.addr.b[i / 8] & bit) != (ip.b[i / 8] & bit)) return false;
  }
  return true;
}

std::string format_ip(const Ip& ip) {
  char buf[64];
  if (ip.v4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip.b[0], ip.b[1], ip.b[2], ip.b[3]);
    return buf;
  }
  if (ip.mapped()) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", ip.b[12], ip.b[13], ip.b[14], ip.b[15]);
    return buf;
  }
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = (ip.b[2 * i] << 8) | ip.b[2 * i + 1];
  // The longest run of two or more zero groups, the leftmost on a tie.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison, with best_len starting at 1, leaves a lone zero group as 0 and keeps
    // the leftmost of equal runs: 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

std::string format_net(const Net& n) { return format_ip(n.addr) + "/" + std::to_string(n.len); }

// Only for the built-in tables: an entry that does not parse would dereference an empty optional.
Net must_net(std::string_view text) { return *parse_net(text); }

std::vector<Net> nets(std::initializer_list<std::string_view> texts) {
  std::vector<Net> out;
  for (auto t : texts) out.push_back(must_net(t));
  return out;
}

// Private, loopback, link-local, multicast, then the twelve reserved ones.
const std::vector<Net>& forbidden_networks() {
  // Built once on first use and never freed, so the reference stays valid while other static
  // objects are destroyed.
  static const auto* list = new std::vector<Net>(nets({
      "127.0.0.0/8",
      "::1/128",
      "224.0.0.0/4",
      "ff00::/8",
      "169.254.0.0/16",
      "fe80::/10",
      "10.0.0.0/8",
      "172.16.0.0/12",
      "192.168.0.0/16",
      "fc00::/7",
      // reserved
      "0.0.0.0/8",
      "100.64.0.0/10",
      "192.0.0.0/24",
      "192.0.2.0/24",
      "198.18.0.0/15",
      "198.51.100.0/24",
      "203.0.113.0/24",
      "240.0.0.0/4",
      "2001:db8::/32",
      "2001::/32",
      "2002::/16",
      "64:ff9b::/96",
  }));
  return *list;
}

const std::vector<Net>& overlap_networks() {
  static const auto* list = new std::vector<Net>(nets({
      "0.0.0.0/8",       "10.0.0.0/8",     "100.64.0.0/10", "127.0.0.0/8",   "169.254.0.0/16",
      "172.16.0.0/12",   "192.168.0.0/16", "192.0.0.0/24",  "192.0.2.0/24",  "198.18.0.0/15",
      "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/3",   "::/96",         "::ffff:0:0/96",
      "64:ff9b::/96",    "100::/64",       "2001::/32",     "2001:db8::/32", "2002::/16",
      "fc00::/7",        "fe80::/10",      "ff00::/8",
  }));
  return *list;
}

bool is_public(const Ip& ip) {
  // The all-zero IPv6 address lies in none of the listed networks, so this test is what refuses
  // it.
  bool unspecified =
      std::all_of(ip.b.begin(), ip.b.begin() + (ip.v4 ? 4 : 16), [](auto x) { return x == 0; });
  bool broadcast = ip.v4 && ip.b[0] == 255 && ip.b[1] == 255 && ip.b[2] == 255 && ip.b[3] == 255;
  if (unspecified || broadcast) return false;
  for (const auto& n : forbidden_networks()) {
    if (contains(n, ip)) return false;
  }
  return true;
}

base::Result<std::string> address_rule(const Ip& parsed) {
  Ip ip = parsed.unmapped();
  if (!is_public(ip)) return base::error(kNotPublicAddress);
  return format_ip(ip);
}

std::string too_many() {
  std::string msg = kTooManyEntries;
  msg.replace(msg.find("%d"), 2, std::to_string(kMaxEntries));
  return msg;
}

// Each text through `rule`, duplicates dropped after canonicalisation.
template <class Rule>
base::Result<std::vector<std::string>> canonical_list(const std::vector<std::string>& texts,
                                                      Rule rule) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& t : texts) {
    auto c = rule(t);
    if (!c) return base::error(c.error());
    if (seen.insert(*c).second) out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace

base::Result<std::string> Address(std::string_view text) {
  auto ip = parse_ip(trim(text));
  if (!ip) return base::error(kNotAnAddress);
  return address_rule(*ip);
}

base::Result<std::vector<std::string>> Addresses(const std::vector<std::string>& texts) {
  if (texts.size() > kMaxEntries) return base::error(too_many());
  return canonical_list(texts, [](const std::string& t) { return Address(t); });
}

base::Result<std::string> Prefix(std::string_view text) {
  auto net = parse_net(trim(text));
  // The mapped test precedes masking, since a length below 96 clears some of the ff bits it looks
  // for.
  if (!net || net->addr.mapped()) return base::error(kNotANetwork);
  net->addr = masked(net->addr, net->len);
  if (auto a = address_rule(net->addr); !a) return base::error(a.error());
  for (const auto& r : overlap_networks()) {
    if (contains(r, net->addr) || contains(*net, r.addr)) return base::error(kNetworkNotPublic);
  }
  return format_net(*net);
}

base::Result<std::string> Source(std::string_view text) {
  return text.find('/') != std::string_view::npos ? Prefix(text) : Address(text);
}

base::Result<Policy> Normalize(const Policy& policy) {
  // Counts the raw entries of the three lists together, before duplicates are dropped.
  if (policy.addresses.size() + policy.prefixes.size() + policy.excluded.size() > kMaxEntries) {
    return base::error(too_many());
  }
  Policy out;
  auto addresses = Addresses(policy.addresses);
  if (!addresses) return base::error(addresses.error());
  out.addresses = std::move(*addresses);
  auto prefixes = canonical_list(policy.prefixes, [](const std::string& t) { return Prefix(t); });
  if (!prefixes) return base::error(prefixes.error());
  out.prefixes = std::move(*prefixes);
  auto excluded = canonical_list(policy.excluded, [](const std::string& t) { return Source(t); });
  if (!excluded) return base::error(excluded.error());
  out.excluded = std::move(*excluded);
  return out;
}

bool Policy::Excludes(std::string_view address) const {
  auto ip = parse_ip(address);
  if (!ip) return true;
  for (const auto& entry : excluded) {
    // An entry without a slash is no network and is compared as text, so it matches only in the
    // canonical form that Normalize gives.
    if (auto net = parse_net(entry)) {
      if (contains(*net, *ip)) return true;
    } else if (format_ip(*ip) == entry) {
      return true;
    }
  }
  return false;
}

bool Policy::Allows(std::string_view address) const {
  // Runs first so that an exclusion beats a listed address.
  if (Excludes(address)) return false;
  if (std::find(addresses.begin(), addresses.end(), address) != addresses.end()) return true;
  auto ip = parse_ip(address);
  if (!ip) return false;
  for (const auto& p : prefixes) {
    auto net = parse_net(p);
    if (net && contains(*net, *ip)) return true;
  }
  return false;
}

base::Result<std::string> Sample(std::string_view network) {
  auto net = parse_net(network);
  if (!net)
    return base::error("netip.ParsePrefix(\"" + std::string(network) + "\"): invalid prefix");
  Ip ip = masked(net->addr, net->len);
  std::array<std::uint8_t, 16> random{};
  std::size_t n = ip.v4 ? 4 : 16;
  if (auto r = base::fill_random(random.data(), n); !r) return base::error(r.error());
  // Replaces only the bits after the prefix: for a /20 the third byte keeps its upper four bits.
  // An IPv4 /32 has no such bits and yields its own address.
  for (int i = net->len; i < ip.bits(); ++i) {
    std::uint8_t bit = static_cast<std::uint8_t>(0x80u >> (i % 8));
    ip.b[i / 8] = static_cast<std::uint8_t>((ip.b[i / 8] & ~bit) | (random[i / 8] & bit));
  }
  return address_rule(ip);
}

}  // namespace tavrin::installedge
