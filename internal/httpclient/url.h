#pragma once
// URLs as the HTTP layer and its callers see them, read the way the transfer
// library reads them (any scheme is accepted here; callers check what they
// allow). Pure functions, thread-safe; usable without the HTTP module.

#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace tavrin::httpclient {

struct Url {
  std::string scheme;          // lower case
  std::string host;            // as written; an IPv6 literal without brackets
  std::string port;            // as written; empty when absent
  std::string text;            // the whole URL, normalised (see url.cpp)
  bool has_user_info = false;  // a user name or password was written

  // The port, or the scheme's default (80 for http, 443 for https, else 0).
  int effective_port() const;
  // "scheme://host" plus ":port" when one was written; for messages, never
  // carrying the path or query.
  std::string origin() const;
  // Same scheme, host (any case) and effective port.
  bool same_origin(const Url& other) const;
};

// Fails with "invalid URL: <reason>" when the text does not parse or has no
// host. Spaces and control bytes are refused anywhere.
base::Result<Url> parse_url(std::string_view text);

// A redirect target: `ref` (absolute, or relative to `base`) resolved.
base::Result<Url> resolve_url(const Url& base, std::string_view ref);

}  // namespace tavrin::httpclient
