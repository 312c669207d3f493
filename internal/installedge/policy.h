#pragma once
// The edge address policy: which public entry addresses ("edges") of the
// worker service an install session may use. Addresses listed one by one,
// public networks to draw addresses from at random, and exclusions that
// win over both. These functions validate and canonicalise such lists and
// answer membership questions; they keep no state.
//
// Canonical text: IPv4 dotted decimal; IPv6 in RFC 5952 form; an
// IPv4-mapped IPv6 address as its IPv4 address; a network as its masked
// address, "/" and the length.
//
// Errors are the plain Chinese message texts the platform's install
// session reports to the user (kNotPublicAddress and the others below).
//
// Thread rule: every function may run on any thread at once.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"

namespace tavrin::installedge {

inline constexpr const char* kNotAnAddress = "入口必须是公开 IPv4 或 IPv6 地址，不含端口";
inline constexpr const char* kNotPublicAddress = "入口不能使用内网或保留地址";
inline constexpr const char* kNotANetwork = "请填写有效的公开 CIDR 网段";
inline constexpr const char* kNetworkNotPublic = "网段不能覆盖内网或保留地址";
// Filled with kMaxEntries.
inline constexpr const char* kTooManyEntries = "入口配置最多 %d 条";
inline constexpr std::size_t kMaxEntries = 4096;

// A missing or null list is an empty list.
struct Policy {
  std::vector<std::string> addresses;
  std::vector<std::string> prefixes;
  std::vector<std::string> excluded;

  bool empty() const { return addresses.empty() && prefixes.empty() && excluded.empty(); }
  bool operator==(const Policy&) const = default;

  // The address parses as an IP exactly as given (no trimming or unmapping)
  // and lies in an excluded network or equals an excluded address; text
  // that does not parse counts as excluded.
  bool Excludes(std::string_view address) const;
  // Not excluded, and listed in `addresses` byte for byte or inside one of
  // `prefixes`. A policy without addresses and prefixes allows nothing.
  bool Allows(std::string_view address) const;
};

// One public address (white space around it removed) as canonical text.
// Errors: kNotAnAddress (no IP, a port, brackets, a zone), kNotPublicAddress.
base::Result<std::string> Address(std::string_view text);
// At most kMaxEntries, each through Address, duplicates dropped (first kept).
base::Result<std::vector<std::string>> Addresses(const std::vector<std::string>& texts);
// One public network as canonical text of its masked network. Errors:
// kNotANetwork (no network, an IPv4-mapped address), Address's errors for
// the masked address, kNetworkNotPublic when it overlaps a private or
// reserved network.
base::Result<std::string> Prefix(std::string_view text);
// Text holding "/" through Prefix, any other through Address.
base::Result<std::string> Source(std::string_view text);
// All three lists canonicalised and deduplicated, or the first failure (in
// the order addresses, prefixes, excluded); never a partial policy.
base::Result<Policy> Normalize(const Policy& policy);
// A random address inside `network` (host bits from the system's
// cryptographic random source) that passes Address; a draw landing on a
// forbidden address fails with Address's message.
base::Result<std::string> Sample(std::string_view network);

}  // namespace tavrin::installedge
