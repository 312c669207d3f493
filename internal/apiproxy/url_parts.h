#pragma once
// A URL split the way Go's net/url reads one, for checking configured base
// addresses and for building upstream addresses from them. Pure functions.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/url_escape.h"

namespace tavrin::apiproxy {

struct UrlParts {
  std::string scheme;     // lower case
  bool has_user = false;  // user information before "@"
  std::string host;       // with port, as written ("[::1]:8080")
  std::string path;       // raw (still percent-encoded) path
  std::string query;      // after "?", without it
  bool has_query = false;
  std::string fragment;
  bool has_fragment = false;

  // host without the port and without IPv6 brackets.
  std::string hostname() const;
};

// Fails with "invalid URL" texts on control characters, a bad scheme or a
// bad percent escape in the host.
base::Result<UrlParts> parse_url_parts(std::string_view text);

// Query text parsed as Go's url.ParseQuery does: "&"-separated name=value
// pairs, "+" as space, percent-decoded. Fails (with the pairs read so far
// kept in `out`) on a bad escape or a ";".
base::Result<void> parse_query(std::string_view query,
                               std::vector<std::pair<std::string, std::string>>& out);

// Percent-decoding; fails on a bad escape. With `plus_space`, "+" is a space.
base::Result<std::string> percent_decode(std::string_view s, bool plus_space = false);

// Go's url.QueryEscape, url.PathEscape and URL.EscapedPath, from base.
using base::path_escape;
using base::path_segment_escape;
using base::query_escape;

}  // namespace tavrin::apiproxy
