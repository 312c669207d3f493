#pragma once
// The one outgoing HTTP(S) layer of the project, on libcurl. Every request
// any program makes goes through perform(). The transfers and libcurl live
// in a module loaded on the first request (client.cpp), so programs that
// make none never load them.
//
// Rules it keeps for every caller:
//  - TLS is always verified (peer and host name). The CA bundle is the
//    system's, or Request::ca_file, or the file/directory that the standard
//    SSL_CERT_FILE / SSL_CERT_DIR variables name. There is no way to skip
//    verification.
//  - Proxies come from the environment as Go reads them (HTTPS_PROXY,
//    HTTP_PROXY, NO_PROXY, each upper or lower case; see proxy.h), unless
//    the request names its own proxy or none. Loopback hosts never use a
//    proxy. libcurl's own environment handling is never used.
//  - Redirects are followed only when Request::max_redirects > 0 (else the
//    3xx answer is returned as it is); one more than that many fails with
//    "stopped after N redirects". Following is done here, not by curl, so
//    that a redirect to another origin (scheme, host or port) drops every
//    credential header (Authorization, Cookie, API key headers and any the
//    request marks) and only http and https targets are followed. 301, 302
//    and 303 turn a request other than GET/HEAD into a bodiless GET, as
//    browsers and Go do; 307 and 308 repeat it as it was.
//  - A request whose method is not GET, HEAD, OPTIONS or TRACE goes out at
//    most once: when a kept connection turns out to be dead after the
//    request was written to it, the request fails ("kept connection closed
//    without an answer; not sent again") instead of being sent again on a
//    new connection, as curl would do on its own. Repeatable methods are
//    sent again.
//  - Time limits: `timeout` covers the whole exchange including redirects
//    and the body; `header_timeout` the wait for each answer's headers
//    after the request started; `idle_timeout` a stall of the body. The
//    Context cancels at any point. Expiry gives ErrorKind::kDeadline,
//    cancellation the context's own error.
//  - Bodies are collected up to `max_body` bytes; more fails (or, with
//    `truncate_body`, stops reading there and succeeds). A body sink takes
//    the bytes instead of collecting them.
//
// Nothing here logs: no URL query, header or body ever reaches a log.
//
// Threads: perform() is reentrant; each call uses its own curl handle and
// blocks the calling thread. Callbacks run on that thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/httpclient/url.h"

namespace tavrin::httpclient {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Where a request's proxy comes from.
enum class ProxyMode {
  kEnvironment,  // Go's rules over the environment (the default)
  kNone,         // always direct
  kExplicit,     // Request::proxy_url for every host, loopback included
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in order, names as given. A header whose value is empty is sent
  // empty. Content-Length and Transfer-Encoding are set by the layer.
  HeaderList headers;
  std::string body;  // sent when non-empty, or always for POST/PUT/PATCH

  ProxyMode proxy = ProxyMode::kEnvironment;
  std::string proxy_url;  // with kExplicit

  int max_redirects = 0;
  // Asked before each redirect is followed, with the target and how many
  // redirects were followed before it; an error fails the request with
  // that error, unchanged.
  std::function<base::Result<void>(const Url& next, int followed)> on_redirect;
  // Extra header names (any case) that carry credentials for this request.
  std::vector<std::string> credential_headers;
  // Called as a redirect is followed, once the credential headers are gone
  // (for a target of another origin), with the headers the next request
  // is to carry; it may change them.
  std::function<void(const Url& next, HeaderList& headers)> redirect_headers;

  std::chrono::milliseconds timeout{0};          // 0: none
  std::chrono::milliseconds connect_timeout{0};  // 0: curl's default (300 s)
  std::chrono::milliseconds header_timeout{0};   // 0: none
  std::chrono::milliseconds idle_timeout{0};     // 0: none

  // A new connection for this request, closed after it: no cached
  // connection is used and none is left behind.
  bool fresh_connection = false;

  // Bytes curl reads at a time (and hands to on_body at most); 0 for its
  // default of 16 KiB. Large bodies stream faster with more.
  std::size_t receive_buffer = 0;

  std::size_t max_body = 16u << 20;
  bool truncate_body = false;

  // curl's connect-to entries, "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT":
  // the connection for HOST:PORT goes to the other address while the URL,
  // the Host header and TLS (SNI and the certificate check) keep the URL's
  // host. An IPv6 connect-to host is written in brackets.
  std::vector<std::string> connect_to;

  // Replaces the CA bundle for this request (tests' own CA).
  std::string ca_file;

  // Called once with the final answer's status and headers, before any of
  // its body. Returning an error aborts the transfer with that error.
  std::function<base::Result<void>(int status, const HeaderList& headers)> on_headers;
  // Takes the final answer's body in pieces instead of Response::body;
  // max_body still applies to the total. Returning an error aborts.
  std::function<base::Result<void>(std::string_view data)> on_body;

  base::ContextPtr context;  // null: background
};

struct Response {
  int status = 0;
  HeaderList headers;  // of the final answer, names as received
  std::string body;    // empty when a body sink was given
  bool body_truncated = false;
  std::string url;        // the URL that gave the final answer
  int redirects = 0;      // how many were followed
  std::string remote_ip;  // connected address of the final answer
  int remote_port = 0;
  // From the start of perform() to the final answer's headers, and to the
  // end of its body.
  std::chrono::microseconds headers_after{0};
  std::chrono::microseconds total{0};

  // First value of a header, name compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// First value of a header in a list, name compared without regard to case.
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name);

// Makes the request. Success means an answer arrived: any status counts.
// Errors:
//   "invalid URL"-style texts for a URL curl refuses or without http(s);
//   "invalid method ..." and "invalid header field ..." (a name that is not
//   a token, a value holding CR, LF or NUL) before anything is sent;
//   kDeadline for each time limit ("timeout: ..." texts);
//   the context's error when it is cancelled;
//   "response body exceeds N bytes" past max_body;
//   connection, TLS and protocol failures as "<method> <scheme://host>: <curl text>";
//   a socket this process could not make (out of descriptors or memory)
//   as "<method> <scheme://host>: <cause>", marked kTemporary: the fault is
//   ours, not the server's.
// Messages name the scheme and host only, never the path, query or headers.
base::Result<Response> perform(const Request& request);

// Loads the module that holds the transfers (see client.cpp) unless it is
// loaded already; perform() does this on its own. A caller whose output
// has no room for an error text asks first, so that a program installed
// without a usable module fails with "HTTP layer not available: ..."
// rather than reporting a network failure.
base::Result<void> ensure_loaded();

// ensure_loaded(), then readies what every first request would set up:
// libcurl's process-wide initialisation, the shared caches and a transfer
// handle. A server calls it when it starts listening, so that the first
// request it forwards costs what the later ones do; one-shot programs
// leave it to their first request.
base::Result<void> prepare();

// Go's http.CanonicalHeaderKey: "content-type" -> "Content-Type". Names
// holding a space or other non-token byte are returned unchanged.
std::string canonical_header_key(std::string_view name);

// True for a valid RFC 7230 token (method names, header names).
bool is_token(std::string_view s);

}  // namespace tavrin::httpclient
