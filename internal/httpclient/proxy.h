#pragma once
// Proxy choice from the environment, by Go's rules (net/http's
// ProxyFromEnvironment):
//  - HTTPS_PROXY for https targets, HTTP_PROXY for http targets, NO_PROXY
//    for exclusions; for each, the upper-case name wins when set and
//    non-empty, else the lower-case one;
//  - a proxy value without a scheme (or with one other than http, https and
//    socks5) is read as "http://" + value; a value that does not parse even
//    then is ignored (direct);
//  - HTTP_PROXY is not used when REQUEST_METHOD is set (a CGI environment);
//  - "localhost" and loopback IP targets never go through a proxy;
//  - NO_PROXY is a comma list: "*" (everything), IP, CIDR, host name (the
//    host and its subdomains), ".domain" or "*.domain" (subdomains only),
//    each optionally with ":port"; entries are trimmed and lower-cased.
// Pure functions over a ProxyConfig; reading the environment is explicit.

#include <string>

#include "internal/httpclient/url.h"

namespace tavrin::httpclient {

struct ProxyConfig {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
  bool cgi = false;
};

// Reads the variables named above from this process's environment.
ProxyConfig proxy_config_from_environment();

// The proxy URL for `target`, or "" for a direct connection.
std::string proxy_for(const ProxyConfig& config, const Url& target);

}  // namespace tavrin::httpclient
