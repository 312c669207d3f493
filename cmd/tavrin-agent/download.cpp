// `tavrin-agent download`: lifecycle scripts fetch their files through it
// (they find this program in TAVRIN_DOWNLOADER). It takes HTTPS URLs only,
// goes through the job's install proxy (TAVRIN_PROXY_URL, loopback only)
// unless --direct, follows at most four HTTPS redirects, and leaves the
// transfer (resume, limits, digest) to the downloader. The downloader's log
// goes to standard output as JSON lines; every failure is one line on
// standard error and exit status 1.

#include <chrono>
#include <string>

#include "cmd/tavrin-agent/subcommands.h"
#include "internal/base/context.h"
#include "internal/base/flags.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/download/download.h"
#include "internal/httpclient/client.h"
#include "internal/httpclient/url.h"

namespace tavrin::agent {

namespace {

namespace http = httpclient;

constexpr const char* kErrOptions = "invalid download options";
constexpr const char* kErrUsage = "download requires --url <HTTPS URL> --output <file>";
constexpr const char* kErrLimits = "download timeout and size limit must be positive";
constexpr const char* kErrProxy = "invalid installation proxy";
constexpr const char* kErrHeader = "invalid download header";
constexpr const char* kErrRedirect = "invalid download redirect";

// A redirect is followed while fewer than this many requests were made.
constexpr int kMaxRequests = 5;

constexpr std::chrono::seconds kHandshakeLimit{10};
// The install proxy answers a CONNECT once its worker tunnel is open, which
// may take the whole dial budget the install job gives it.
constexpr std::chrono::seconds kProxyDialBudget{30};

// The TLS handshake limit. TAVRIN_DOWNLOAD_HANDSHAKE_TIMEOUT may shorten it
// (tests); a longer or unreadable value leaves it as it is.
std::chrono::milliseconds handshake_limit() {
  const char* value = std::getenv("TAVRIN_DOWNLOAD_HANDSHAKE_TIMEOUT");
  if (!value || !*value) return kHandshakeLimit;
  auto d = base::parse_duration(value);
  if (!d || *d <= base::Duration::zero() || *d > kHandshakeLimit) return kHandshakeLimit;
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(*d),
                  std::chrono::milliseconds(1));
}

base::Result<http::HeaderList> parse_headers(const std::vector<std::string>& given) {
  http::HeaderList out;
  for (const auto& text : given) {
    auto colon = text.find(':');
    if (colon == std::string::npos || text.find_first_of("\r\n") != std::string::npos) {
      return base::error(kErrHeader);
    }
    std::string_view name = base::trim_space(std::string_view(text).substr(0, colon));
    if (name.empty() || base::equal_fold_ascii(name, "Range") ||
        base::equal_fold_ascii(name, "If-Range")) {
      return base::error(kErrHeader);
    }
    out.emplace_back(http::canonical_header_key(name),
                     std::string(base::trim_space(std::string_view(text).substr(colon + 1))));
  }
  return out;
}

// The install proxy named by the environment, "" for none.
base::Result<std::string> install_proxy() {
  const char* value = std::getenv("TAVRIN_PROXY_URL");
  if (!value || !*value) return std::string();
  auto url = http::parse_url(value);
  if (!url || url->scheme != "http" ||
      (url->host != "127.0.0.1" && url->host != "localhost" && url->host != "::1")) {
    return base::error(kErrProxy);
  }
  return url->text;
}

base::Result<void> download(const Args& args) {
  base::FlagSet flags("download");
  flags.set_output([](std::string_view) {});
  auto& url = flags.add_string("url", "", "HTTPS file URL");
  auto& output = flags.add_string("output", "", "destination file");
  auto& direct = flags.add_bool("direct", false, "bypass the job installation proxy");
  auto& timeout = flags.add_duration("timeout", std::chrono::minutes(15),
                                     "total download budget including retries");
  auto& max_bytes = flags.add_int64("max-bytes", download::kDefaultMaxBytes, "maximum file size");
  auto& sha256 = flags.add_string("sha256", "", "optional expected SHA256");
  auto& headers = flags.add_string_list("header", "request header (repeatable)");
  if (flags.parse(args) != base::FlagSet::Outcome::kOk) return base::error(kErrOptions);

  auto parsed = http::parse_url(url);
  if (!parsed || parsed->scheme != "https" || parsed->host.empty() || parsed->has_user_info ||
      output.empty() || !flags.positional().empty()) {
    return base::error(kErrUsage);
  }
  if (timeout.count() < 1 || max_bytes < 1) return base::error(kErrLimits);

  http::Request client;
  client.proxy = http::ProxyMode::kNone;
  client.fresh_connection = true;
  client.header_timeout = std::chrono::seconds(20);
  // curl's connect phase runs to the end of the TLS handshake, so this
  // bounds the handshake: a server that accepts and never speaks TLS costs
  // one attempt 10 s. Through the install proxy the phase also waits for
  // the CONNECT answer, which gets the proxy's dial budget on top.
  client.connect_timeout = handshake_limit();
  if (!direct) {
    auto proxy = install_proxy();
    if (!proxy) return base::error(proxy.error());
    if (!proxy->empty()) {
      client.proxy = http::ProxyMode::kExplicit;
      client.proxy_url = *proxy;
      client.connect_timeout += kProxyDialBudget;
    }
  }
  client.max_redirects = kMaxRequests;  // the policy below refuses first
  client.on_redirect = [](const http::Url& next, int followed) -> base::Result<void> {
    if (followed + 1 >= kMaxRequests || next.scheme != "https" || next.has_user_info) {
      return base::error(kErrRedirect);
    }
    return {};
  };

  auto request_headers = parse_headers(headers);
  if (!request_headers) return base::error(request_headers.error());

  download::Options o;
  o.URL = url;
  o.Destination = output;
  o.SHA256 = sha256;
  o.Client = std::move(client);
  o.Headers = std::move(*request_headers);
  o.MaxBytes = max_bytes;
  o.Timeout = timeout;
  o.Logger =
      base::Logger(std::make_shared<base::JsonHandler>(base::fd_sink(1), base::Level::kInfo));

  // An interrupt or terminate signal ends the download in order.
  auto ctx = base::signal_context(base::Context::background());
  return download::Fetch(ctx, std::move(o));
}

}  // namespace

base::Result<void> run_download(const Args& args) {
  auto done = download(args);
  if (!done) return failure("file download failed: {}", done.error().message());
  return {};
}

}  // namespace tavrin::agent
