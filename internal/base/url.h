#pragma once
// Web addresses of the two special schemes http and https, split and
// normalised the way the URL standard does for them: tabs and line breaks
// dropped, any run of "/" or "\" after the scheme, user information before
// the last "@" of the authority, a lower-cased host, the scheme's default
// port dropped, "/" for an empty path, "\" in the path read as "/", and the
// characters the standard escapes in path, query and fragment
// percent-encoded. Pure functions, thread-safe; no network, no libcurl.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace tavrin::base {

// The lexical core the URL readers share: the grammar of a scheme and the
// split of an authority into user information, host and port. Three readers
// stay apart because each must agree with a different party, and what each
// accepts and how it normalises the pieces stays with it: parse_web_url
// below follows the URL standard, as the browser and the platform read the
// addresses they hand us; the HTTP layer (internal/httpclient/url.h) reads
// any scheme the way its transfer library connects, so that what a caller
// checks is what gets connected to; the router (internal/apiproxy/
// url_parts.h) reads Go's net/url way, whose error texts and port split
// (the last ":") its configuration checks keep.

// The length of the scheme when `text` starts with one followed by ":" (an
// ASCII letter, then letters, digits, "+", "-" or "."); 0 otherwise.
std::size_t url_scheme_length(std::string_view text);

// "[userinfo@]host[:port]", split. Views into the authority text.
struct AuthorityParts {
  std::optional<std::string_view> userinfo;  // before the last "@", when there is one
  std::string_view host;                     // a bracketed IPv6 literal keeps its brackets
  std::string_view port;                     // after the host's ":"; empty when none
};
enum class AuthorityError {
  kUnclosedBracket,  // "[" without "]"
  kAfterBracket,     // something other than ":port" after "]"
};
std::expected<AuthorityParts, AuthorityError> split_authority(std::string_view authority);

struct WebUrl {
  std::string scheme;  // "http" or "https"
  std::string username;
  std::string password;
  std::string host;  // lower case; an IPv6 literal keeps its brackets
  std::string port;  // digits without leading zeros; empty for the default
  std::string rest;  // path, query and fragment, encoded

  // "scheme://host[:port]rest", without user information.
  std::string href() const;
};

// The scheme of an absolute URL (an ASCII letter, then letters, digits, "+",
// "-" or ".", then ":"), lower-cased; empty when the text has none.
std::string url_scheme(std::string_view text);

// Parses an http or https URL. Fails with "invalid URL: <why>" for another
// scheme, an empty or malformed host, or a port that is not a number up to
// 65535.
Result<WebUrl> parse_web_url(std::string_view text);

}  // namespace tavrin::base

namespace tavrin::base {

// `text` with the user information of every URL masked: after each "://",
// the part of the address (which ends at white space, a quote, ",", "/" or
// "}") up to its first "@" becomes "***". Everything else is unchanged.
std::string redact_url_credentials(std::string_view text);

}  // namespace tavrin::base
