/*
 * Splits URLs and query strings into parts and undoes percent-encoding. parse_url_parts cuts
 * pieces off a shrinking view in a fixed order: fragment, scheme, query, authority, and what is
 * left is the path. The parts stay encoded; parse_query decodes names and values through
 * percent_decode after splitting them.
 */
#include "internal/apiproxy/url_parts.h"

#include <optional>

#include "internal/base/text.h"
#include "internal/base/url.h"

namespace tavrin::apiproxy {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// "[::1]:8080" gives "::1" and "localhost:80" gives "localhost". With an unclosed bracket, all the
// text after "[" is returned.
std::string UrlParts::hostname() const {
  std::string_view h = host;
  if (h.starts_with('[')) {
    auto end = h.find(']');
    return std::string(h.substr(1, end == std::string_view::npos ? h.npos : end - 1));
  }
  auto colon = h.rfind(':');
  if (colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

base::Result<UrlParts> parse_url_parts(std::string_view text) {
  // Read as unsigned char, so that bytes from 0x80 up pass; as negative chars they would compare
  // below 0x20 and be refused.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f)
      return base::error("invalid URL: net/url: invalid control character in URL");
  }
  UrlParts u;
  std::string_view rest = text;
  // The fragment goes first, so a "?" or "/" inside it is not taken for a query or path.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (rest.starts_with(':')) return base::error("invalid URL: missing protocol scheme");
  if (std::size_t n = base::url_scheme_length(rest); n > 0) {
    u.scheme = base::ascii_lower(rest.substr(0, n));
    rest = rest.substr(n + 1);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" ends the user information, so "a@b@h" has host "h". Only its presence is
    // recorded, not its text.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.has_user = true;
      authority = authority.substr(at + 1);
    }
    for (std::size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] == '%' && (i + 2 >= authority.size() || hex_value(authority[i + 1]) < 0 ||
                                  hex_value(authority[i + 2]) < 0)) {
        return base::error("invalid URL: invalid URL escape");
      }
    }
    u.host = std::string(authority);
  }
  u.path = std::string(rest);
  return u;
}

// Decodes in one pass: "%41" becomes 4 * 16 + 1 = 65, "A", while "%2541" becomes "%41" and is not
// decoded again. "%00" yields a zero byte, so the result may contain one.
base::Result<std::string> percent_decode(std::string_view s, bool plus_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size())
        return base::error("invalid URL escape " + base::go_quote(s.substr(i)));
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) {
        return base::error("invalid URL escape " + base::go_quote(s.substr(i, 3)));
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

base::Result<void> parse_query(std::string_view query,
                               std::vector<std::pair<std::string, std::string>>& out) {
  // Holds the first error while the loop goes on, so good pairs after a bad one are still added.
  // "a=1;b&c=%zz&d=2" reports the semicolon and leaves only d=2 in `out`.
  std::optional<base::Error> first;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = base::Error("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    // Splits at the first "=": "a=b=c" has value "b=c", and "a" alone gets an empty value. Because
    // decoding comes later, "%3D" and "%26" stay inside their name or value.
    auto eq = pair.find('=');
    auto name = percent_decode(pair.substr(0, eq), true);
    if (!name) {
      if (!first) first = name.error();
      continue;
    }
    std::string value;
    if (eq != std::string_view::npos) {
      auto v = percent_decode(pair.substr(eq + 1), true);
      if (!v) {
        if (!first) first = v.error();
        continue;
      }
      value = std::move(*v);
    }
    out.emplace_back(std::move(*name), std::move(value));
  }
  if (first) return base::error(*first);
  return {};
}

}  // namespace tavrin::apiproxy
