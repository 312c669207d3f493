#include "internal/base/url.h"

#include <algorithm>
#include <cctype>

#include "internal/base/text.h"

namespace tavrin::base {
namespace {

std::string percent_encode(std::string_view text, std::string_view also) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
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

// Splits "host[:port]" (a bracketed IPv6 literal included) into its parts.
Result<void> split_host_port(std::string_view authority, WebUrl& url) {
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return error("invalid URL: unclosed IPv6 literal");
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && port.front() != ':') return error("invalid URL: bad port");
    if (!port.empty()) port.remove_prefix(1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return error("invalid URL: no host");
  if (host.find_first_of(" #%/<>?@\\^|") != std::string_view::npos) return error("invalid URL: bad host");
  url.host = ascii_lower(host);
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return error("invalid URL: bad port");
  }
  if (port.empty()) return {};
  std::string digits(port);
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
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
  const auto hash = after.find('#');
  if (hash != std::string::npos) {
    fragment = after.substr(hash + 1);
    after.resize(hash);
  }
  std::string rest = percent_encode(path, "\"<>`{}^|") + percent_encode(after, "\"<>'");
  if (hash != std::string::npos) rest += "#" + percent_encode(fragment, "\"<>`");
  return rest;
}

}  // namespace

std::string WebUrl::href() const { return scheme + "://" + host + (port.empty() ? "" : ":" + port) + rest; }

std::string url_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return {};
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ':') return ascii_lower(text.substr(0, i));
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

Result<WebUrl> parse_web_url(std::string_view text) {
  std::string input;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  WebUrl url;
  url.scheme = url_scheme(input);
  if (url.scheme != "http" && url.scheme != "https") return error("invalid URL: not http or https");
  std::string_view rest(input);
  rest.remove_prefix(url.scheme.size() + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  auto authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    auto colon = userinfo.find(':');
    url.username = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) url.password = std::string(userinfo.substr(colon + 1));
    authority.remove_prefix(at + 1);
  }
  if (auto split = split_host_port(authority, url); !split) return std::unexpected(split.error());
  url.rest = encode_rest(authority_end == std::string_view::npos ? "" : rest.substr(authority_end));
  return url;
}

}  // namespace tavrin::base
