#include "internal/httpclient/url.h"

#include <arpa/inet.h>

#include <memory>

#include <curl/curl.h>

#include "internal/base/text.h"

namespace tavrin::httpclient {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::string part(CURLU* u, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(u, which, &value, 0) != CURLUE_OK || !value) return "";
  std::string out(value);
  curl_free(value);
  return out;
}

// Told apart from an empty part: "https://@host" has an empty user name.
bool present(CURLU* u, CURLUPart which) {
  char* value = nullptr;
  CURLUcode rc = curl_url_get(u, which, &value, 0);
  if (value) curl_free(value);
  return rc == CURLUE_OK;
}

base::Result<Url> from_handle(CURLU* u) {
  Url out;
  out.scheme = base::ascii_lower(part(u, CURLUPART_SCHEME));
  out.host = part(u, CURLUPART_HOST);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  out.port = part(u, CURLUPART_PORT);
  out.text = part(u, CURLUPART_URL);
  out.has_user_info = present(u, CURLUPART_USER) || present(u, CURLUPART_PASSWORD);
  if (out.host.empty()) return base::error("invalid URL: no host");
  return out;
}

constexpr unsigned kFlags = CURLU_NON_SUPPORT_SCHEME;

// curl reads "http:/h" and "http:///h" as "http://h"; without "//" and a
// non-empty authority after the scheme a URL names no host.
bool has_authority(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view rest = text.substr(colon + 1);
  return rest.starts_with("//") && rest.size() > 2 && rest[2] != '/';
}

}  // namespace

int Url::effective_port() const {
  if (!port.empty()) return std::atoi(port.c_str());
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

std::string Url::origin() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return scheme + "://" + h + (port.empty() ? "" : ":" + port);
}

bool Url::same_origin(const Url& other) const {
  return scheme == other.scheme && base::equal_fold_ascii(host, other.host) &&
         effective_port() == other.effective_port();
}

base::Result<Url> parse_url(std::string_view text) {
  UrlHandle u(curl_url());
  if (!u) return base::error("invalid URL: out of memory");
  std::string s(text);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), kFlags);
  if (rc != CURLUE_OK) return base::error(std::string("invalid URL: ") + curl_url_strerror(rc));
  if (!has_authority(s)) return base::error("invalid URL: no host");
  return from_handle(u.get());
}

base::Result<Url> resolve_url(const Url& base_url, std::string_view ref) {
  UrlHandle u(curl_url());
  if (!u) return base::error("invalid URL: out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base_url.text.c_str(), kFlags);
  if (rc == CURLUE_OK) {
    std::string s(ref);
    rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), kFlags);
  }
  if (rc != CURLUE_OK) {
    return base::error(std::string("invalid redirect URL: ") + curl_url_strerror(rc));
  }
  return from_handle(u.get());
}

bool is_loopback_host(std::string_view host) {
  std::string h = base::ascii_lower(host);
  if (h == "localhost") return true;
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(buf, buf + 16, kLoop)) return true;
    // IPv4-mapped loopback, ::ffff:127.x.y.z
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(buf, buf + 12, kMapped) && buf[12] == 127;
  }
  return false;
}

}  // namespace tavrin::httpclient
