/*
 * Splits, normalises, masks and escapes URLs by scanning bytes, with no state kept between calls.
 * parse_web_url takes the scheme, cuts out the authority and gives it to split_authority;
 * set_host_port then checks the host and port, and encode_rest escapes what follows.
 * redact_url_credentials works on free text that may hold several addresses, so it does not parse
 * them but looks for "://" and a closing byte. The three escape functions at the end share one
 * loop and differ in the bytes they keep and in how they write a space.
 */
#include "internal/base/url.h"

#include <algorithm>
#include <cctype>

#include "internal/base/text.h"
#include "internal/base/url_escape.h"

namespace tavrin::base {
namespace {

// Escapes controls, spaces, bytes from 0x7f up and those in `also`. A "%" stays as it is unless
// listed, so "%20" in the input is not escaped a second time.
std::string percent_encode(std::string_view text, std::string_view also) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Unsigned, so that a byte such as 0xc3 gives the table indexes 12 and 3; a negative char
    // would index before the table.
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f || also.find(ch) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Checks and normalises the host and port of a web address.
Result<void> set_host_port(const AuthorityParts& parts, WebUrl& url) {
  const std::string_view host = parts.host;
  const std::string_view port = parts.port;
  if (host.empty()) return error("invalid URL: no host");
  // ":", "[" and "]" are not in the set because a bracketed IPv6 literal contains them. A "%" is
  // refused, so an escaped host is never decoded.
  if (host.find_first_of(" #%/<>?@\\^|") != std::string_view::npos)
    return error("invalid URL: bad host");
  url.host = ascii_lower(host);
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return error("invalid URL: bad port");
  }
  if (port.empty()) return {};
  std::string digits(port);
  // Leaves at least one digit: "0080" becomes "80", and for "000", where the search finds nothing,
  // two zeros go and "0" stays. The port must not be empty here, or size() - 1 would wrap.
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
  // The length is tested first, so std::stoul never sees a number too large for it, which would
  // make it throw.
  if (digits.size() > 5 || std::stoul(digits) > 65535) return error("invalid URL: bad port");
  if (digits != (url.scheme == "https" ? "443" : "80")) url.port = digits;
  return {};
}

// Path, query and fragment, with "\" read as "/" in the path.
std::string encode_rest(std::string_view tail) {
  std::string path(tail.substr(0, tail.find_first_of("?#")));
  std::string after(tail.substr(path.size()));
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.empty()) path.push_back('/');
  std::string fragment;
  // `after` is empty or starts with "?" or "#". The first "#" starts the fragment, and a "?"
  // behind it belongs to the fragment.
  const auto hash = after.find('#');
  if (hash != std::string::npos) {
    fragment = after.substr(hash + 1);
    after.resize(hash);
  }
  std::string rest = percent_encode(path, "\"<>`{}^|") + percent_encode(after, "\"<>'");
  // Tests for the "#" and not for fragment text, so an address ending in a bare "#" keeps it.
  if (hash != std::string::npos) {
    rest += '#';
    rest += percent_encode(fragment, "\"<>`");
  }
  return rest;
}

}  // namespace

std::string WebUrl::href() const {
  std::string out = scheme;
  out.append("://").append(host);
  if (!port.empty()) out.append(":").append(port);
  return out.append(rest);
}

std::size_t url_scheme_length(std::string_view text) {
  // The cast matters for bytes from 0x80 up: isalpha is undefined for negative values other than
  // EOF.
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ':') return i;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

std::string url_scheme(std::string_view text) {
  return ascii_lower(text.substr(0, url_scheme_length(text)));
}

std::expected<AuthorityParts, AuthorityError> split_authority(std::string_view authority) {
  AuthorityParts parts;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    parts.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  std::string_view after_host;
  // Brackets come first, because the colons inside "[::1]:80" would otherwise be taken for the
  // start of the port.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(AuthorityError::kUnclosedBracket);
    parts.host = authority.substr(0, close + 1);
    after_host = authority.substr(close + 1);
    if (!after_host.empty() && after_host.front() != ':') {
      return std::unexpected(AuthorityError::kAfterBracket);
    }
  } else {
    // The first colon ends the host, so "a:b:c" gives the port "b:c", which set_host_port refuses
    // as not all digits.
    auto colon = authority.find(':');
    parts.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) after_host = authority.substr(colon);
  }
  if (!after_host.empty()) parts.port = after_host.substr(1);
  return parts;
}

Result<WebUrl> parse_web_url(std::string_view text) {
  // The views in `rest` and `parts` point into this string, so it must stay unchanged from here
  // on; `url` gets copies.
  std::string input;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  WebUrl url;
  url.scheme = url_scheme(input);
  // An absent scheme is empty and fails here too, so the removal below can count on a scheme and
  // its ":" being there.
  if (url.scheme != "http" && url.scheme != "https") return error("invalid URL: not http or https");
  std::string_view rest(input);
  rest.remove_prefix(url.scheme.size() + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  auto authority_end = rest.find_first_of("/\\?#");
  auto parts = split_authority(rest.substr(0, authority_end));
  if (!parts) {
    return error(parts.error() == AuthorityError::kUnclosedBracket
                     ? "invalid URL: unclosed IPv6 literal"
                     : "invalid URL: bad port");
  }
  if (parts->userinfo) {
    const std::string_view userinfo = *parts->userinfo;
    auto colon = userinfo.find(':');
    url.username = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) url.password = std::string(userinfo.substr(colon + 1));
  }
  if (auto set = set_host_port(*parts, url); !set) return std::unexpected(set.error());
  // The test for npos is needed because substr with a start past the end throws. An empty tail
  // still becomes "/".
  url.rest = encode_rest(authority_end == std::string_view::npos ? "" : rest.substr(authority_end));
  return url;
}

}  // namespace tavrin::base

namespace tavrin::base {
namespace {

bool is_address_end(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '"' ||
         c == '\'' || c == ',' || c == '/' || c == '}';
}

}  // namespace

std::string redact_url_credentials(std::string_view line) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto scheme_end = line.find("://", pos);
    if (scheme_end == std::string_view::npos) break;
    std::size_t start = scheme_end + 3;
    std::size_t end = start;
    while (end < line.size() && !is_address_end(line[end])) ++end;
    std::string_view address = line.substr(start, end - start);
    out.append(line.substr(pos, start - pos));
    auto at = address.find('@');
    if (at != std::string_view::npos) {
      out += "***";
      out.append(address.substr(at));
    } else {
      out.append(address);
    }
    // The search goes on at the end of this address, which lies past its "://", so each round
    // moves forward and the loop ends.
    pos = end;
  }
  out.append(line.substr(pos));
  return out;
}

}  // namespace tavrin::base

namespace tavrin::base {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Unreserved bytes and those of `keep` as they are, a space as "+" with
// `plus_for_space`, every other byte as "%XX".
std::string escape_bytes(std::string_view s, std::string_view keep, bool plus_for_space) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && plus_for_space) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

// No "%" is kept by these three, so they expect unescaped text: "%20" would come out as "%2520".
std::string query_escape(std::string_view s) { return escape_bytes(s, "", true); }
std::string path_segment_escape(std::string_view s) { return escape_bytes(s, "$&+:=@", false); }
std::string path_escape(std::string_view path) { return escape_bytes(path, "$&+,/:;=@", false); }

}  // namespace tavrin::base
