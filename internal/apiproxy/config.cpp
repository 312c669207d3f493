/*
 * Reads, writes and checks the router's configuration and derives values from it. Text becomes a
 * Config through the record decoder, and validate then walks its listen address and providers,
 * stopping at the first broken rule. split_host_port and url_port take addresses apart;
 * points_at_listener combines them so that validate can refuse a provider that would send requests
 * back to the router. The functions share no state and change no Config they are given.
 */
#include "internal/apiproxy/config.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "internal/apiproxy/upstream_place.h"
#include "internal/apiproxy/url_parts.h"
#include "internal/base/netaddr.h"
#include "internal/base/text.h"

namespace tavrin::apiproxy {

namespace {

using base::json::Value;

constexpr std::size_t kConfigLimit = 4u << 20;

}  // namespace

// Splits at the last colon, then makes sure that no other colon is ambiguous. "[::1]:80" gives
// "::1" and "80"; "::1:80" fails, because without brackets the host would still hold colons. The
// port is returned as text and may be empty.
base::Result<std::pair<std::string, std::string>> split_host_port(std::string_view a) {
  auto fail = [&](std::string_view why) {
    return base::error("address " + std::string(a) + ": " + std::string(why));
  };
  auto colon = a.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host, port = a.substr(colon + 1);
  if (a.starts_with('[')) {
    auto end = a.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    // Needed before the next test, which reads the character after the bracket. In "[::1]" the
    // last colon lies inside the brackets, so there is no port.
    if (end + 1 == a.size()) return fail("missing port in address");
    if (end + 1 != colon)
      return fail(a[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = a.substr(1, end - 1);
  } else {
    host = a.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  // Catches brackets in odd places, such as "a]:1" or "h:1]", which the splitting above lets
  // through.
  if (host.find_first_of("[]") != std::string_view::npos ||
      a.substr(colon + 1).find(']') != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  return std::pair<std::string, std::string>(std::string(host), std::string(port));
}

base::Result<Config> ConfigFromJSON(std::string_view text) {
  auto c = base::json::decode_record<Config>(text.substr(0, std::min(text.size(), kConfigLimit)));
  if (!c) return base::error(c.error());
  return std::move(*c);
}

Value to_json(const Provider& p) { return base::json::to_value(p); }

Value to_json(const Config& c) { return base::json::to_value(c); }

std::string url_port(const UrlParts& u) {
  // host is "name", "name:port", "[v6]" or "[v6]:port".
  const std::string& h = u.host;
  // The search for a colon starts behind the closing bracket, so the colons of an IPv6 address are
  // not taken for a port: in "[::1]:8080" it starts at index 5. An empty port, as in "name:",
  // falls back to the scheme's default.
  std::size_t after = 0;
  if (!h.empty() && h[0] == '[') {
    const auto close = h.find(']');
    after = close == std::string::npos ? h.size() : close + 1;
  }
  const auto colon = h.find(':', after);
  if (colon != std::string::npos && colon + 1 < h.size()) return h.substr(colon + 1);
  return u.scheme == "https" ? "443" : "80";
}

namespace {

// A port as a number; -1 when it is none.
int port_number(std::string_view text) {
  // The whole text has to be consumed: "060011" gives 60011, while "80x", an empty text or an
  // overflowing number gives -1.
  int n = -1;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && p == text.data() + text.size() ? n : -1;
}

}  // namespace

bool points_at_listener(std::string_view base_url, std::string_view listen_address) {
  auto listen = split_host_port(listen_address);
  if (!listen) return false;
  const int port = port_number(listen->second);
  if (port <= 0) return false;
  auto u = parse_url_parts(base::trim_space(base_url));
  // Ports are compared as numbers, so a leading zero does not hide a match.
  if (!u || u->host.empty() || port_number(url_port(*u)) != port) return false;
  // The router listens on 127.0.0.1 when told "localhost".
  auto own = literal_addresses(listen->first == "localhost" ? "127.0.0.1" : listen->first);
  auto to = literal_addresses(u->hostname());
  if (!own || own->size() != 1 || !to) return false;
  return std::any_of(to->begin(), to->end(),
                     [&](const IpAddress& a) { return reaches(a, own->front()); });
}

base::Result<void> validate(const Config& c) {
  std::string address =
      c.listenAddress.empty() ? std::string(kDefaultListenAddress) : c.listenAddress;
  auto hp = split_host_port(address);
  if (!hp) return base::error(base::wrap(hp.error(), "invalid listen address"));
  if (!base::is_localhost_or_loopback_ip(hp->first)) {
    return base::error("local API proxy must bind to loopback");
  }
  std::map<std::string, std::string> agent_category;
  std::set<std::string> ids;
  for (const auto& p : c.providers) {
    if (!p.agentId.empty() && !p.modelType.empty()) {
      // emplace keeps the first category seen for an agent; a later provider of that agent is
      // compared with it.
      auto [it, fresh] = agent_category.emplace(p.agentId, p.modelType);
      if (!fresh && it->second != p.modelType) {
        return base::error("Agent " + base::go_quote(p.agentId) +
                           " cannot have multiple applied categories");
      }
      // This runs before the skip for a blank id or URL, so it holds for those providers too. An
      // empty model list passes.
      bool exact = p.modelPatterns.empty() &&
                   std::none_of(p.models.begin(), p.models.end(), [](const std::string& m) {
                     return m.empty() || m.find('*') != std::string::npos;
                   });
      if (!exact) return base::error("catalog providers require exact model IDs");
    }
    auto id = base::trim_space(p.id);
    auto base_url = base::trim_space(p.baseUrl);
    // Skipped before the id is recorded, so an entry without a URL does not reserve its id.
    if (id.empty() || base_url.empty()) continue;
    if (!ids.insert(p.id).second)
      return base::error("duplicate provider id " + base::go_quote(p.id));
    auto u = parse_url_parts(base_url);
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->has_user) {
      return base::error("provider " + base::go_quote(p.id) + " has an invalid base URL");
    }
    if (points_at_listener(base_url, address)) {
      return base::error("provider " + base::go_quote(p.id) +
                         " points at the local API router itself");
    }
  }
  return {};
}

std::chrono::milliseconds attempt_limit(std::int64_t ms) {
  if (ms < 250) return std::chrono::seconds(90);
  if (ms > 600000) return std::chrono::seconds(600);
  return std::chrono::milliseconds(ms);
}

// The pointers lead into c.providers and hold only while that Config lives and its vector is
// unchanged.
std::vector<const Provider*> enabledProviders(const Config& c) {
  std::vector<const Provider*> out;
  for (const auto& p : c.providers) {
    if (p.enabled && !base::is_blank(p.apiKey) && !base::is_blank(p.baseUrl)) out.push_back(&p);
  }
  std::stable_sort(out.begin(), out.end(), [](const Provider* a, const Provider* b) {
    if (a->priority != b->priority) return a->priority < b->priority;
    return a->id < b->id;
  });
  return out;
}

}  // namespace tavrin::apiproxy
