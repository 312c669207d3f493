/*
 * Turns a JSON document into a checked Config and, as a separate step, reads the two credentials
 * it names from the environment. LoadConfig reads a file and passes the bytes to ParseConfig,
 * which decodes them into an empty record, fills defaults and then checks member after member,
 * stopping at the first failure. Decoding runs on tables of Field: decode_record matches each JSON
 * key to an entry, whose setter writes by reference into the record being built. The Config holds
 * the names of environment variables, not the credentials themselves.
 */
#include "internal/installproxy/config.h"

#include <cstdlib>
#include <functional>

#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/base/netaddr.h"
#include "internal/base/text.h"

namespace tavrin::installproxy {

namespace {

using base::json::Value;

// One member of a record: its JSON name and how a value sets it.
struct Field {
  // A view, so the text must outlive the Field; the tables here pass string literals.
  std::string_view name;
  // The setters built here hold references to their destination, so a Field must not be used after
  // the record it fills is gone.
  std::function<base::Result<void>(const Value&)> set;
};

// Go's decoding of one struct with unknown fields refused: an exact key
// match first, else one without regard to letter case; null leaves the
// record as it is.
base::Result<void> decode_record(const Value& v, std::string_view path, std::string_view go_type,
                                 const std::vector<Field>& fields) {
  // A document that is just `null` therefore decodes without error and is refused later, when the
  // empty WebSocket URL is checked.
  if (v.is_null()) return {};
  if (!v.is_object()) {
    // The outermost value has no field path, so its message names the Go type alone.
    if (path.empty())
      return base::error(base::json::unmarshal_error(base::json::kind_name(v), go_type));
    return base::error(base::json::unmarshal_error(base::json::kind_name(v), path, go_type));
  }
  for (auto it = v.begin(); it != v.end(); ++it) {
    const Field* match = nullptr;
    for (const auto& f : fields) {
      if (f.name == it.key()) match = &f;
    }
    // Runs for effect only when no exact match was found, and the first name that matches wins:
    // "WORKER" reaches `worker`. Keys that differ only in letter case reach the same setter, which
    // then runs once for each.
    for (const auto& f : fields) {
      if (!match && base::equal_fold_ascii(f.name, it.key())) match = &f;
    }
    if (!match) return base::error("json: unknown field " + base::json::quote(it.key()));
    if (auto r = match->set(it.value()); !r) return r;
  }
  return {};
}

Field string_field(std::string_view name, std::string_view path, std::string& out) {
  return {name, [name, path, &out](const Value& v) -> base::Result<void> {
            // Null keeps the current text. On a fresh record that is the empty string, which
            // ParseConfig later replaces by a default or refuses.
            if (v.is_null()) return {};
            if (!v.is_string()) {
              return base::error(base::json::unmarshal_error(
                  base::json::kind_name(v), std::string(path) + "." + std::string(name), "string"));
            }
            out = v.get<std::string>();
            return {};
          }};
}

Field list_field(std::string_view name, std::string_view path, std::vector<std::string>& out) {
  return {name, [name, path, &out](const Value& v) -> base::Result<void> {
            std::string field = std::string(path) + "." + std::string(name);
            if (v.is_null()) {
              // Unlike a string member, a list is emptied by null.
              out.clear();
              return {};
            }
            if (!v.is_array()) {
              return base::error(
                  base::json::unmarshal_error(base::json::kind_name(v), field, "[]string"));
            }
            // Emptied first so that a second key for the same list replaces the entries instead of
            // adding to them.
            out.clear();
            for (const auto& e : v) {
              if (e.is_null()) {
                // A null element keeps its place as an empty string and faces the same address
                // checks as the other entries.
                out.emplace_back();
                continue;
              }
              if (!e.is_string()) {
                return base::error(
                    base::json::unmarshal_error(base::json::kind_name(e), field, "string"));
              }
              out.push_back(e.get<std::string>());
            }
            return {};
          }};
}

base::Result<void> decode_policy(const Value& v, installedge::Policy& p) {
  const char* path = "Config.worker.edgePolicy";
  return decode_record(
      v, path, "installedge.Policy",
      {list_field("addresses", path, p.addresses), list_field("prefixes", path, p.prefixes),
       list_field("excluded", path, p.excluded)});
}

// The setters for the nested objects refer to the local tables below by reference. That holds
// because decode_record has run them all before this function returns.
base::Result<void> decode_config(const Value& v, Config& c) {
  const char* worker_path = "Config.worker";
  const char* auth_path = "Config.localAuth";
  const char* timeouts_path = "Config.timeouts";
  std::vector<Field> worker = {
      {"edgePolicy",
       [&c](const Value& p) -> base::Result<void> {
         if (p.is_null()) {
           c.worker.edgePolicy.reset();
           return {};
         }
         // Even `{}` creates a policy, so a present but empty one stays distinct from an absent
         // one. An existing policy is kept and its members are overwritten one by one.
         if (!c.worker.edgePolicy) c.worker.edgePolicy.emplace();
         return decode_policy(p, *c.worker.edgePolicy);
       }},
      list_field("edgeAddresses", worker_path, c.worker.edgeAddresses),
      string_field("webSocketUrl", worker_path, c.worker.webSocketUrl),
      string_field("tokenEnv", worker_path, c.worker.tokenEnv),
  };
  std::vector<Field> auth = {string_field("username", auth_path, c.localAuth.username),
                             string_field("secretEnv", auth_path, c.localAuth.secretEnv)};
  std::vector<Field> timeouts = {string_field("heartbeat", timeouts_path, c.timeouts.heartbeat),
                                 string_field("dial", timeouts_path, c.timeouts.dial),
                                 string_field("shutdown", timeouts_path, c.timeouts.shutdown)};
  return decode_record(
      v, "", "installproxy.Config",
      {
          string_field("listenAddress", "Config", c.listenAddress),
          {"worker",
           [&](const Value& w) {
             return decode_record(w, worker_path, "installproxy.WorkerConfig", worker);
           }},
          {"localAuth",
           [&](const Value& a) {
             return decode_record(a, auth_path, "installproxy.LocalAuthConfig", auth);
           }},
          {"timeouts",
           [&](const Value& t) {
             return decode_record(t, timeouts_path, "installproxy.ProxyTimeoutConfig", timeouts);
           }},
          {"workspace",
           [&c](const Value& w) -> base::Result<void> {
             // Only the outer type is checked; members inside the workspace have no Field table,
             // so unknown keys are accepted there.
             if (!w.is_null() && !w.is_object()) {
               return base::error(base::json::unmarshal_error(
                   base::json::kind_name(w), "Config.workspace", "map[string]interface {}"));
             }
             c.workspace = nlohmann::json::parse(w.dump());
             return {};
           }},
      });
}

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// `label` "." kWorkerDomain with an 18-character label of [a-z0-9].
bool is_worker_host(std::string_view host) {
  std::string suffix = "." + std::string(kWorkerDomain);
  // The length test makes the label exactly the first 18 characters. With a 12-character suffix,
  // dot included, a host must have 30. A further dot in the label fails the character test below.
  if (host.size() != 18 + suffix.size() || !host.ends_with(suffix)) return false;
  for (char c : host.substr(0, 18)) {
    if (!is_lower_alnum(c)) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a plain char may hold for bytes above
  // 127; hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Works in three stages, each with its own message: the URL's shape, then the host name without
// regard to case or one trailing dot, then the stricter rule that allows neither a port nor that
// dot.
base::Result<void> check_worker_url(std::string_view url) {
  auto bad = [] { return base::error(kBadWorkerUrl); };
  auto colon = url.find("://");
  if (colon == std::string_view::npos || lower(url.substr(0, colon)) != "wss") return bad();
  std::string_view rest = url.substr(colon + 3);
  // Looked for before the authority is cut off, so a `?` or `#` in either part is refused.
  if (rest.find_first_of("?#") != std::string_view::npos) return bad();
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // Without a slash the path is empty and fails the comparison below. That comparison is exact, so
  // `/v1/tunnel/` fails as well.
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) return bad();
  if (path != "/v1/temp_tunnel" && path != "/v1/tunnel") return bad();

  // Host name and port as a URL parser reads the authority.
  std::string_view host = authority, port;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return bad();
    // The port keeps its leading colon here and in the branch below. A host followed by a bare `:`
    // thus has a non-empty port text and is refused later.
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && port[0] != ':') return bad();
  } else if (auto c = host.rfind(':'); c != std::string_view::npos) {
    port = host.substr(c);
    host = host.substr(0, c);
  }
  if (host.empty()) return bad();

  std::string suffix = "<18 lowercase alphanumeric characters>." + std::string(kWorkerDomain);
  std::string name = lower(host);
  // Dropping the dot here only chooses the message: a name ending in a dot passes this check and
  // fails the strict one, which tests the name as given.
  std::string stripped = name.ends_with('.') ? name.substr(0, name.size() - 1) : name;
  if (!is_worker_host(stripped)) return base::error("worker.webSocketUrl host must be " + suffix);
  std::string strict = "worker.webSocketUrl host must be <18 lowercase letters or digits>." +
                       std::string(kWorkerDomain);
  if (!port.empty()) return base::error(strict);
  if (!is_worker_host(name)) return base::error(strict);
  return {};
}

base::Result<base::Duration> duration(const std::string& text) {
  return base::parse_duration(text);
}

}  // namespace

// For "[::1]:0" the result is "::1" and "0". An empty host or port is still a successful split
// (":80" gives "" and "80"), so callers must test the parts themselves.
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view text) {
  std::string_view host, port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    // The order matters: the position is known to exist, and a character to follow the bracket,
    // before that character is read.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto c = text.rfind(':');
    if (c == std::string_view::npos) return std::nullopt;
    host = text.substr(0, c);
    port = text.substr(c + 1);
    // "::1:80" is cut at its last colon, leaving "::1" as host. The remaining colons make the text
    // ambiguous without brackets, so it is refused.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (host.find_first_of("[]") != std::string_view::npos ||
      port.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::make_pair(std::string(host), std::string(port));
}

base::Result<Config> ParseConfig(std::string_view bytes) {
  Config c;
  auto decoded = base::json::decode(bytes);
  if (!decoded) return base::error(base::wrap(decoded.error(), "decode JSON"));
  if (auto r = decode_config(decoded->value, c); !r)
    return base::error(base::wrap(r.error(), "decode JSON"));

  // Filled in before the checks, so the default passes through the same ones as a given address.
  if (c.listenAddress.empty()) c.listenAddress = kDefaultListenAddress;
  auto hp = split_host_port(c.listenAddress);
  // Only the presence of a port is required here; its digits and range are tested by listen_tcp in
  // proxy.cpp.
  if (!hp || hp->second.empty()) return base::error(kListenNoPort);
  if (!base::is_loopback_ip(hp->first)) return base::error(kListenNotLoopback);

  if (auto r = check_worker_url(c.worker.webSocketUrl); !r) return base::error(r.error());

  auto addresses = installedge::Addresses(c.worker.edgeAddresses);
  if (!addresses) return base::error(addresses.error());
  // The canonical list replaces the text as written, so later users never see duplicates or odd
  // spellings.
  c.worker.edgeAddresses = std::move(*addresses);
  if (c.worker.edgePolicy) {
    auto policy = installedge::Normalize(*c.worker.edgePolicy);
    if (!policy) return base::error(policy.error());
    c.worker.edgePolicy = std::move(*policy);
  }

  // Only the names are looked at; whether the variables are set comes out in
  // SecretsFromEnvironment.
  if (c.worker.tokenEnv.empty() || c.localAuth.secretEnv.empty()) {
    return base::error(kMissingEnvNames);
  }
  if (c.localAuth.username.empty()) c.localAuth.username = "job";
  // The proxy compares credentials as one "user:secret" text, where a colon in the name would be
  // ambiguous: "a:b" with "c" reads the same as "a" with "b:c".
  if (c.localAuth.username.find_first_of(":\r\n") != std::string::npos) {
    return base::error(kBadUsername);
  }

  if (c.timeouts.heartbeat.empty()) c.timeouts.heartbeat = "10s";
  if (c.timeouts.dial.empty()) c.timeouts.dial = "20s";
  if (c.timeouts.shutdown.empty()) c.timeouts.shutdown = "5s";
  auto heartbeat = duration(c.timeouts.heartbeat);
  // The result is tested before its value is read. The upper bound is exclusive: 29.999999999s
  // passes and 30s does not.
  if (!heartbeat || heartbeat->count() <= 0 || *heartbeat >= std::chrono::seconds(30)) {
    return base::error(kBadHeartbeat);
  }
  auto dial = duration(c.timeouts.dial);
  if (!dial || dial->count() <= 0) return base::error(kBadDial);
  auto shutdown = duration(c.timeouts.shutdown);
  if (!shutdown || shutdown->count() <= 0) return base::error(kBadShutdown);
  c.heartbeat_interval = *heartbeat;
  c.dial_timeout = *dial;
  c.shutdown_timeout = *shutdown;
  return c;
}

// The cap of 16u << 20 is 16,777,216 bytes, or 16 MiB.
base::Result<Config> LoadConfig(const std::string& path) {
  // A configuration is small; the cap only keeps a wrong path (a device, a
  // huge file) from filling memory.
  auto bytes = base::read_file(path, 16u << 20);
  if (!bytes) return base::error(bytes.error());
  return ParseConfig(*bytes);
}

base::Result<std::pair<std::string, std::string>> SecretsFromEnvironment(const Config& config) {
  const char* token = std::getenv(config.worker.tokenEnv.c_str());
  // The null test must come first, as a string_view cannot be made from a null pointer. The token
  // is checked before the secret, so with both bad the token's variable is named; the message
  // never contains the value.
  if (!token || std::string_view(token).size() < 32) {
    return base::error("environment variable " + config.worker.tokenEnv +
                       " must contain the install token");
  }
  const char* secret = std::getenv(config.localAuth.secretEnv.c_str());
  if (!secret || std::string_view(secret).size() < 16) {
    return base::error("environment variable " + config.localAuth.secretEnv +
                       " must contain a local secret of at least 16 characters");
  }
  // Copied into strings because a later change to the environment may invalidate what getenv
  // returned.
  return std::make_pair(std::string(token), std::string(secret));
}

}  // namespace tavrin::installproxy
