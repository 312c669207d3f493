#pragma once
// Web addresses of the two special schemes http and https, split and
// normalised the way the URL standard does for them: tabs and line breaks
// dropped, any run of "/" or "\" after the scheme, user information before
// the last "@" of the authority, a lower-cased host, the scheme's default
// port dropped, "/" for an empty path, "\" in the path read as "/", and the
// characters the standard escapes in path, query and fragment
// percent-encoded. Pure functions, thread-safe; no network, no libcurl.

#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace tavrin::base {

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
