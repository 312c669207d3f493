/*
 * Turns URL text into a normalised Url and resolves redirect references against one. parse_parts
 * cuts the text into a Parts value: parse_host checks and rewrites host and port, and split_tail
 * fills path, query and fragment. to_url then builds the public struct around the text that
 * assemble joins. resolve_url sends a reference that names its own host back through parse_url and
 * otherwise edits a copy of the base's parts. No state is kept between calls.
 */
#include "internal/httpclient/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "internal/base/text.h"
#include "internal/base/url.h"

namespace tavrin::httpclient {

namespace {

// The parser reads URLs the way the transfer library does, so that what a
// caller checks here is what gets connected to: scheme lower-cased, host
// percent-decoded and numeric IPv4 forms written as a dotted quad, port
// without leading zeros, dot segments removed, an empty path as "/".

base::Error invalid(std::string_view why) {
  return base::Error("invalid URL: " + std::string(why));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Control bytes and spaces are refused anywhere.
bool has_bad_byte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
    // count as below 0x20.
    auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7F;
  });
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// One part of a numeric IPv4 host: decimal, octal with a leading 0, or hex
// with 0x.
std::optional<std::uint64_t> ipv4_part(std::string_view p) {
  if (p.empty()) return std::nullopt;
  int radix = 10;
  if (p.size() > 1 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    radix = 16;
    p.remove_prefix(2);
    if (p.empty()) return std::uint64_t{0};
  } else if (p.size() > 1 && p[0] == '0') {
    radix = 8;
    p.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : p) {
    int d = hex_value(c);
    // A digit outside the radix makes the host a name: 09 is octal by its leading 0, and 9 is
    // refused.
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * radix + static_cast<unsigned>(d);
    // Checked after each digit, so v fits 32 bits before the next multiplication and a long digit
    // string cannot overflow the 64-bit value.
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return v;
}

// "127.1", "0x7f.0.0.1" and "2130706433" as "127.0.0.1"; nullopt when the
// host is a name.
std::optional<std::string> normalize_ipv4(std::string_view host) {
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = host.find('.', start);
    auto part = ipv4_part(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (!part) return std::nullopt;
    parts.push_back(*part);
    if (parts.size() > 4) return std::nullopt;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The last part fills the bytes that the earlier ones leave. For 1.2.3 lead is 2, so the last
  // part must be below 65536 and 3 lands in the low byte, giving 1.2.0.3.
  std::uint64_t last = parts.back();
  std::size_t lead = parts.size() - 1;
  for (std::size_t i = 0; i < lead; ++i) {
    if (parts[i] > 255) return std::nullopt;
  }
  if (last >= (std::uint64_t{1} << (8 * (4 - lead)))) return std::nullopt;
  std::uint32_t addr = static_cast<std::uint32_t>(last);
  for (std::size_t i = 0; i < lead; ++i)
    addr |= static_cast<std::uint32_t>(parts[i]) << (24 - 8 * i);
  return std::to_string(addr >> 24) + "." + std::to_string((addr >> 16) & 255) + "." +
         std::to_string((addr >> 8) & 255) + "." + std::to_string(addr & 255);
}

// RFC 3986 remove_dot_segments.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // The input keeps the second slash of "/../", and out loses its last segment with that
      // segment's slash. An empty out has nothing to drop, so extra steps stop at the root:
      // /a/../../b gives /b.
      auto slash = out.rfind('/');
      out.resize(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      std::size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

// An absolute URL split into its parts, text not yet put together.
struct Parts {
  std::string scheme;
  // Keeping the "@" lets an empty user part still count: for the authority @h this is "@", and
  // to_url sets has_user_info.
  std::string userinfo;   // with its "@" when present
  std::string host_text;  // as it goes into the URL (brackets kept)
  std::string host;       // without brackets and zone
  std::string port;
  std::string path;
  std::string query;     // without "?"
  std::string fragment;  // without "#"
};

// An empty query or fragment loses its mark, so "/?" becomes "/".
std::string assemble(const Parts& p) {
  std::string out = p.scheme + "://" + p.userinfo + p.host_text;
  if (!p.port.empty()) out += ":" + p.port;
  out += p.path.empty() ? "/" : p.path;
  if (!p.query.empty()) out += "?" + p.query;
  if (!p.fragment.empty()) out += "#" + p.fragment;
  return out;
}

Url to_url(const Parts& p) {
  Url u;
  u.scheme = p.scheme;
  u.host = p.host;
  u.port = p.port;
  u.text = assemble(p);
  u.has_user_info = !p.userinfo.empty();
  return u;
}

// path?query#fragment into the parts.
void split_tail(std::string_view tail, Parts& p) {
  // The fragment is cut first, because a ? after # belongs to the fragment. Query and fragment are
  // written only when their mark is present, so a caller reusing a Parts must clear old ones; the
  // path is overwritten each time.
  if (auto hash = tail.find('#'); hash != std::string_view::npos) {
    p.fragment = std::string(tail.substr(hash + 1));
    tail = tail.substr(0, hash);
  }
  if (auto q = tail.find('?'); q != std::string_view::npos) {
    p.query = std::string(tail.substr(q + 1));
    tail = tail.substr(0, q);
  }
  p.path = remove_dot_segments(tail);
}

base::Result<void> parse_host(const base::AuthorityParts& parts, Parts& p) {
  const std::string_view port = parts.port;
  if (parts.host.starts_with("[")) {
    std::string_view inside = parts.host.substr(1, parts.host.size() - 2);
    // The zone after % is left out of the address check and of host, but host_text keeps it for
    // the final URL.
    std::string addr(inside.substr(0, inside.find('%')));
    unsigned char buf[16];
    if (addr.empty() || inet_pton(AF_INET6, addr.c_str(), buf) != 1) {
      return base::error(invalid("Bad IPv6 address"));
    }
    p.host = addr;
    p.host_text = std::string(parts.host);
  } else {
    // Decoding comes before the checks, so an escaped slash or space is refused like a written
    // one, and before normalize_ipv4, so escaped digits still give a dotted quad.
    std::string host = percent_decode(parts.host);
    if (host.empty()) return base::error(invalid("no host"));
    constexpr std::string_view kBad = " \r\n\t/:#?!@{}[]\\$'\"^`*<>=;,+&()%";
    if (host.find_first_of(kBad) != std::string::npos || has_bad_byte(host)) {
      return base::error(invalid("Bad hostname"));
    }
    if (auto v4 = normalize_ipv4(host)) host = *v4;
    p.host = host;
    p.host_text = host;
  }
  if (!port.empty()) {
    // The length and digit tests run first and keep std::stoi from throwing. The round trip
    // through int drops leading zeros: 08 becomes 8, while 000080 is refused for its length.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit) ||
        std::stoi(std::string(port)) > 65535) {
      return base::error(invalid("Port number was not a decimal number between 0 and 65535"));
    }
    p.port = std::to_string(std::stoi(std::string(port)));
  }
  return {};
}

base::Result<Parts> parse_parts(std::string_view text) {
  std::size_t slen = base::url_scheme_length(text);
  if (slen == 0) return base::error(invalid("Bad scheme"));
  if (has_bad_byte(text)) return base::error(invalid("Malformed input to a URL function"));
  Parts p;
  p.scheme = base::ascii_lower(text.substr(0, slen));
  std::string_view rest = text.substr(slen + 1);
  // Without "//" and a non-empty authority a URL names no host.
  if (!rest.starts_with("//") || rest.size() <= 2 || rest[2] == '/') {
    return base::error(invalid("no host"));
  }
  rest.remove_prefix(2);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  auto parts = base::split_authority(authority);
  if (!parts) return base::error(invalid("Bad IPv6 address"));
  if (parts->userinfo) p.userinfo = std::string(*parts->userinfo) + "@";
  if (auto ok = parse_host(*parts, p); !ok) return base::error(ok.error());
  split_tail(tail, p);
  return p;
}

}  // namespace

// parse_host lets through only digits up to 65535, so atoi gets a valid number from a parsed Url.
// Two URLs of an unknown scheme without ports both give 0 and so agree in same_origin.
int Url::effective_port() const {
  if (!port.empty()) return std::atoi(port.c_str());
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

std::string Url::origin() const {
  // A colon marks an IPv6 literal here, as parse_host refuses it in names.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return scheme + "://" + h + (port.empty() ? "" : ":" + port);
}

bool Url::same_origin(const Url& other) const {
  return scheme == other.scheme && base::equal_fold_ascii(host, other.host) &&
         effective_port() == other.effective_port();
}

base::Result<Url> parse_url(std::string_view text) {
  auto p = parse_parts(text);
  if (!p) return base::error(p.error());
  return to_url(*p);
}

base::Result<Url> resolve_url(const Url& base_url, std::string_view ref) {
  // Swaps the prefix that parse_url puts on its messages for the redirect one, so the reason
  // carries a single prefix.
  auto redirect_error = [](const base::Error& e) {
    std::string m = e.message();
    constexpr std::string_view kPrefix = "invalid URL: ";
    if (m.starts_with(kPrefix)) m = m.substr(kPrefix.size());
    return base::Error("invalid redirect URL: " + m);
  };
  if (base::url_scheme_length(ref) > 0) {
    auto u = parse_url(ref);
    if (!u) return base::error(redirect_error(u.error()));
    return u;
  }
  auto base_parts = parse_parts(base_url.text);
  if (!base_parts) return base::error(redirect_error(base_parts.error()));
  // References that change only path, query or fragment do not pass through parse_parts, so its
  // byte check is repeated here.
  if (has_bad_byte(ref)) {
    return base::error(redirect_error(invalid("Malformed input to a URL function")));
  }
  if (ref.starts_with("//")) {
    auto u = parse_url(base_parts->scheme + ":" + std::string(ref));
    if (!u) return base::error(redirect_error(u.error()));
    return u;
  }
  // From here scheme, user info, host and port stay those of the base; its fragment is not
  // inherited.
  Parts p = *base_parts;
  p.fragment.clear();
  if (ref.empty()) return to_url(p);
  if (ref[0] == '#') {
    p.fragment = std::string(ref.substr(1));
    return to_url(p);
  }
  if (ref[0] == '?') {
    p.query.clear();
    // split_tail overwrites the path, which is empty in a reference starting with ?, so the base's
    // path is saved and put back.
    std::string path = p.path;
    split_tail(ref, p);
    p.path = path;
    return to_url(p);
  }
  // split_tail leaves the query alone when the reference has no ?, so the base's query has to go
  // first.
  p.query.clear();
  std::string merged;
  if (ref[0] == '/') {
    merged = std::string(ref);
  } else {
    // Everything up to the last slash stays: base /a/b/c with ../d merges to /a/b/../d, which
    // split_tail reduces to /a/d.
    std::string dir = p.path.substr(0, p.path.rfind('/') + 1);
    merged = (dir.empty() ? "/" : dir) + std::string(ref);
  }
  split_tail(merged, p);
  return to_url(p);
}

}  // namespace tavrin::httpclient
