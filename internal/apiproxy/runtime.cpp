#include "internal/apiproxy/runtime.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "internal/apiproxy/loop_guard.h"
#include "internal/apiproxy/probe.h"
#include "internal/apiproxy/request_body.h"
#include "internal/apiproxy/routing.h"
#include "internal/apiproxy/server.h"
#include "internal/apiproxy/upstream_place.h"
#include "internal/apiproxy/url_parts.h"
#include "internal/base/crypto.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/httpclient/client.h"
#include "internal/httpclient/proxy.h"

namespace tavrin::apiproxy {

namespace {

using Clock = std::chrono::steady_clock;

// A retryable reply is kept in memory in case every later candidate fails
// too; past this much its body is cut.
constexpr std::size_t kKeptReplyLimit = 16u << 20;

constexpr std::string_view kOutOfDescriptors = "local API router is out of file descriptors";
constexpr std::string_view kNoHttpLayer = "local API router cannot forward requests: ";
constexpr std::string_view kRouterLoop =
    "the API provider's address leads back to this local API router; the request was not "
    "forwarded";
// The status of that refusal: one the Agents' API clients do not retry
// (they retry 408, 409, 429 and every 5xx, each retry a new pass of the
// loop), so that the user reads why at once.
constexpr int kLoopStatus = 421;
// Added with the router's own value to every request forwarded to an
// upstream on this machine, the only way one can come back; the refusal
// of one that did carries the value back, so that the pass that sent it
// knows the refusal for its own.
constexpr std::string_view kHopHeader = "X-Tavrin-Router-Hop";

// The router as a forwarded request must not reach it again.
struct SelfAddress {
  std::optional<IpAddress> ip;  // the address it listens on
  int port = 0;
  std::string_view hop;
  UpstreamPlaces* places = nullptr;
  LoopGuard* guard = nullptr;
};

// Where one attempt goes.
struct Route {
  bool back = false;   // to the router's own socket
  bool local = false;  // to this machine: the hop goes along
  std::string pin;     // connect-to entry that keeps it here, when needed
};

Route route_of(const httpclient::Url& u, const SelfAddress& self) {
  Route r;
  // Through a proxy the request leaves the machine, whatever the host.
  if (!httpclient::proxy_for(httpclient::proxy_config_from_environment(), u).empty()) return r;
  const auto place = self.places->lookup(u.host);
  const int port = u.effective_port();
  r.local = place.local;
  if (self.ip && port == self.port) {
    r.back = std::any_of(place.addresses.begin(), place.addresses.end(),
                         [&](const IpAddress& a) { return reaches(a, *self.ip); });
  }
  if (!place.pin.empty()) {
    const std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
    r.pin = host + ":" + std::to_string(port) + ":" + place.pin + ":" + std::to_string(port);
  }
  return r;
}

Route route_of(const UpstreamTarget& target, const SelfAddress& self) {
  auto u = httpclient::parse_url(target.prefix);
  if (!u) return Route{};
  return route_of(*u, self);
}

bool is_hop(std::string_view name) { return base::equal_fold_ascii(name, kHopHeader); }

// Whether a header list carries `hop` in a hop header.
bool carries_hop(const HeaderList& headers, std::string_view hop) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
    return is_hop(h.first) && h.second.find(hop) != std::string::npos;
  });
}

// Whether a refusal's hop header carries one of the marks of `hops` (those of
// the routers the request passed before this one, ", "-separated; a mark
// shorter than any router's is no mark).
bool refused_by_earlier(const HeaderList& headers, std::string_view hops) {
  while (!hops.empty()) {
    const auto comma = hops.find(',');
    const std::string_view mark = base::trim_space(hops.substr(0, comma));
    hops = comma == std::string_view::npos ? std::string_view() : hops.substr(comma + 1);
    if (mark.size() >= 16 && carries_hop(headers, mark)) return true;
  }
  return false;
}


void write_text(ReplyWriter& w, int status, std::string_view text, HeaderList headers = {}) {
  headers.emplace(headers.begin(), "Content-Type", "text/plain; charset=utf-8");
  w.head(status, headers, text.size(), false);
  w.body(text);
  w.end();
}

bool records_failure(int status) {
  return status == 401 || status == 403 || status == 408 || status == 429 || status >= 500;
}

bool retryable(int status) { return records_failure(status) || status == 409 || status == 425; }

bool is_event_stream(const HeaderList& headers) {
  for (const auto& [k, v] : headers) {
    if (base::equal_fold_ascii(k, "content-type") &&
        v.find("text/event-stream") != std::string::npos)
      return true;
  }
  return false;
}

std::optional<std::size_t> content_length(const HeaderList& headers) {
  std::optional<std::size_t> len;
  for (const auto& [k, v] : headers) {
    if (base::equal_fold_ascii(k, "transfer-encoding")) return std::nullopt;
    if (base::equal_fold_ascii(k, "content-length")) {
      std::size_t n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
      len = n;
    }
  }
  return len;
}

bool token_presented(const IncomingRequest& req, const std::string& token) {
  auto check = [&](std::string_view name, std::string_view prefix) {
    for (const auto& [k, v] : req.headers) {
      if (!base::equal_fold_ascii(k, name)) continue;
      std::string_view value = v;
      if (!prefix.empty()) {
        if (!value.starts_with(prefix)) continue;
        value.remove_prefix(prefix.size());
      }
      if (base::constant_time_equal(value, token)) return true;
    }
    return false;
  };
  return check("x-tavrin-proxy-token", "") || check("authorization", "Bearer ") ||
         check("x-api-key", "") || check("x-goog-api-key", "");
}

// The outcome of one forwarded attempt.
struct Attempt {
  int status = 0;           // 0: no reply
  bool relayed = false;     // the reply went to the Agent (whole or in part)
  bool agent_gone = false;  // writing to the Agent failed
  bool local = false;       // failed here (out of descriptors), not upstream
  bool no_http = false;     // failed here: the HTTP layer did not load
  bool loop = false;        // not sent: the provider is the router itself
  bool came_back = false;   // a loop refusal of a router of the chain, relayed
  bool own_loop = false;    // ... of this one
  bool came_round = false;  // it came back here unmarked and was refused
  HeaderList headers;       // of a kept reply
  std::string body;         // of a kept reply
  std::chrono::milliseconds duration{0};
};

}  // namespace

Runtime::Runtime(const base::Logger* logger, Config config, Options options)
    : logger_(logger ? *logger : base::default_logger()),
      client_limit_(attempt_limit(config.requestTimeoutMs)),
      config_(std::make_shared<const Config>(std::move(config))),
      health_(std::move(options.clock)),
      hop_(base::random_hex(16).value_or("unmarked")) {}

Runtime::~Runtime() {
  stop_health_loop();
  if (server_)
    (void)server_->shutdown(
        base::Context::with_timeout(base::Context::background(), std::chrono::seconds(0)));
  if (watch_stop_) watch_stop_->cancel();
  if (serve_thread_.joinable()) serve_thread_.join();
  if (watch_thread_.joinable()) watch_thread_.join();
  if (health_thread_.joinable()) health_thread_.join();
}

base::Result<std::shared_ptr<Runtime>> Runtime::New(const base::Logger* logger, Config config,
                                                    Options options) {
  if (config.listenAddress.empty()) config.listenAddress = std::string(kDefaultListenAddress);
  if (auto ok = validate(config); !ok) return base::error(ok.error());
  return std::shared_ptr<Runtime>(new Runtime(logger, std::move(config), std::move(options)));
}

base::Result<std::string> Runtime::Start(const base::ContextPtr& ctx) {
  auto cfg = config();
  std::weak_ptr<Runtime> weak = weak_from_this();
  auto server = Server::listen(cfg->listenAddress, [weak](IncomingRequest& req, ReplyWriter& w) {
    if (auto self = weak.lock()) self->ServeHTTP(req, w);
  }, &logger_);
  if (!server) return base::error(base::wrap(server.error(), "listen local API proxy"));
  if (auto bound = split_host_port((*server)->address())) {
    if (auto ip = literal_addresses(bound->first); ip && ip->size() == 1) self_ip_ = ip->front();
    std::from_chars(bound->second.data(), bound->second.data() + bound->second.size(),
                    self_port_);
  }
  // The HTTP layer is loaded now rather than by the first forwarded request.
  // One that cannot load fails every request the same way: said once, here.
  if (auto ready = httpclient::prepare(); !ready) {
    logger_.error("local API router cannot forward requests", {{"error", ready.error().message()}});
  }
  {
    std::lock_guard lock(mu_);
    started_ = true;
    server_ = *server;
  }
  serve_thread_ = std::thread([this, s = *server] {
    auto r = s->serve();
    std::lock_guard lock(mu_);
    serving_done_ = true;
    serve_result_ = r;
    cv_.notify_all();
  });
  watch_stop_ = base::Context::with_cancel(base::Context::background());
  watch_thread_ = std::thread([s = *server, ctx, stop = watch_stop_] {
    base::ContextPtr either = base::Context::with_cancel(ctx ? ctx : base::Context::background());
    auto id = stop->on_done([either] { either->cancel(); });
    either->wait();
    stop->remove_callback(id);
    if (!stop->done()) {
      (void)s->shutdown(
          base::Context::with_timeout(base::Context::background(), std::chrono::seconds(3)));
    }
  });
  auto period = cfg->probeIntervalMs < 5000 ? std::chrono::milliseconds(60'000)
                                            : std::chrono::milliseconds(cfg->probeIntervalMs);
  health_thread_ = std::thread([this, period] { healthLoop(period); });
  std::string address = "http://" + (*server)->address();
  logger_.debug("local API proxy listening", {{"address", (*server)->address()}});
  return address;
}

base::Result<void> Runtime::Reload(Config next) {
  std::lock_guard reload(reload_mu_);
  auto current = config();
  if (next.listenAddress.empty()) next.listenAddress = current->listenAddress;
  if (auto ok = validate(next); !ok) return base::error(ok.error());
  std::map<std::string, const Provider*, std::less<>> fresh;
  for (const auto& p : next.providers) fresh.emplace(p.id, &p);
  std::map<std::string, const Provider*, std::less<>> old;
  for (const auto& p : current->providers) old.emplace(p.id, &p);
  health_.remove_providers([&](std::string_view id) {
    auto n = fresh.find(id);
    if (n == fresh.end()) return true;
    auto o = old.find(id);
    if (o == old.end()) return true;
    return n->second->baseUrl != o->second->baseUrl || n->second->apiKey != o->second->apiKey ||
           n->second->protocol != o->second->protocol;
  });
  config_.store(std::make_shared<const Config>(std::move(next)));
  return {};
}

void Runtime::stop_health_loop() {
  {
    std::lock_guard lock(mu_);
    stop_health_ = true;
  }
  cv_.notify_all();
}

base::Result<void> Runtime::Close(const base::ContextPtr& ctx) {
  std::shared_ptr<Server> server;
  {
    std::lock_guard lock(mu_);
    if (!started_) return {};
    server = server_;
  }
  stop_health_loop();
  return server->shutdown(ctx ? ctx : base::Context::background());
}

base::Result<void> Runtime::Wait() {
  std::unique_lock lock(mu_);
  if (!started_) return {};
  cv_.wait(lock, [&] { return serving_done_; });
  return serve_result_;
}

void Runtime::healthLoop(std::chrono::milliseconds period) {
  auto next = Clock::now() + period;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (cv_.wait_until(lock, next, [&] { return stop_health_; })) return;
    }
    recoverProviders();
    // A pass longer than a period is followed at once; missed periods are
    // not made up.
    next = std::max(next + period, Clock::now());
  }
}

void Runtime::recoverProviders() {
  auto cfg = config();
  for (const Provider* p : enabledProviders(*cfg)) {
    for (const auto& key : health_.keys_of(p->id)) {
      if (!health_.providerNeedsProbe(key)) continue;
      auto first = key.find('\0');
      auto second = key.find('\0', first + 1);
      if (second == std::string::npos || key.find('\0', second + 1) != std::string::npos) continue;
      Provider probe_provider = *p;
      probe_provider.model = key.substr(first + 1, second - first - 1);
      probe_provider.protocol = key.substr(second + 1);
      auto probe = buildProbeRequest(probe_provider);
      if (!probe) {
        health_.providerProbeFailure(key);
        continue;
      }
      httpclient::Request req;
      req.method = probe->method;
      req.url = probe->url;
      req.body = probe->body;
      req.headers = probe->headers;
      req.timeout = std::min(probe->limit, client_limit_);
      req.max_redirects = 10;
      if (!p->authName.empty()) req.credential_headers.push_back(p->authName);
      req.max_body = 1u << 20;
      req.truncate_body = true;
      auto resp = httpclient::perform(req);
      // Out of descriptors here: no verdict; the next pass probes again.
      if (!resp && resp.error().is(base::ErrorKind::kTemporary)) continue;
      if (resp && probe_succeeded(*p, resp->status)) {
        health_.providerProbeSuccess(key);
      } else {
        health_.providerProbeFailure(key);
      }
    }
  }
}

namespace {

// One request as the route sees it.
struct Routed {
  std::string body;
  std::string path;        // without the Agent prefix
  std::string wire_path;   // the path as sent upstream, once the model in it was mapped
  std::string_view query;  // into the request's target
  bool is_agent = false;
  std::string agent_id;
  std::string model, source_model, rule;
  std::string hops;  // the hop marks the request came with, in order
  // What tells it from other requests (LoopGuard::print), once asked.
  std::optional<std::uint64_t> print;
  std::uint64_t print_of(std::string_view method) {
    if (!print) print = LoopGuard::print(method, path, query, body);
    return *print;
  }
};

// Reads the request's body, path and model; false when it was answered
// here (a preflight, a refused token, a body or path that cannot be read).
bool read_request(IncomingRequest& req, ReplyWriter& w, const Config& cfg, Routed& r) {
  if (req.method == "OPTIONS") {
    w.head(204, {}, std::nullopt, false);
    w.end();
    return false;
  }
  if (!cfg.authToken.empty() && !token_presented(req, cfg.authToken)) {
    write_text(w, 401, "missing or invalid local API proxy token");
    return false;
  }
  BodyRead read = req.read_body(kMaxRequestBody);
  if (read.status == BodyRead::Status::kTooLarge) {
    write_text(w, 413, "request body is too large");
    return false;
  }
  if (read.status == BodyRead::Status::kError) {
    write_text(w, 400, "request body could not be read");
    return false;
  }
  r.body = std::move(read.body);

  std::string_view target = req.target;
  std::string_view raw_path = target.substr(0, target.find('?'));
  r.query =
      raw_path.size() < target.size() ? target.substr(raw_path.size() + 1) : std::string_view();
  auto decoded = percent_decode(raw_path);
  if (!decoded) {
    write_text(w, 400, "malformed request path");
    return false;
  }
  AgentPath ap = split_agent_path(*decoded);
  if (ap.is_agent && ap.agent_id.empty()) {
    write_text(w, 400, "agent id is required");
    return false;
  }
  if (!ap.is_agent && cfg.requireAgentPath) {
    write_text(w, 400, "Agent-specific API address required; apply the Agent configuration again");
    return false;
  }
  r.is_agent = ap.is_agent;
  r.agent_id = std::move(ap.agent_id);
  r.path = std::move(ap.path);

  if (auto m = body_model(r.body); m && !m->empty()) {
    r.model = std::move(*m);
  } else if (auto pm = requestModelFromPath(r.path)) {
    r.model = std::move(*pm);
  }
  r.source_model = r.model;
  return true;
}

// The providers that may serve the request: every enabled one, or for an
// Agent its own, with the model mapped into its applied category. False
// when it was answered here, the Agent's model list included.
bool route_providers(const IncomingRequest& req, ReplyWriter& w, const Config& cfg, Routed& r,
                     std::vector<const Provider*>& base) {
  auto enabled = enabledProviders(cfg);
  if (!r.is_agent) {
    base = enabled;
    return true;
  }
  for (const Provider* p : enabled) {
    if (p->agentId == r.agent_id) base.push_back(p);
  }
  if (base.empty()) {
    write_text(w, 503, "no applied API route is configured for this Agent");
    return false;
  }
  if (req.method == "GET" &&
      (r.path == "/v1/models" || r.path == "/models" || r.path == "/v1beta/models")) {
    std::string list = local_model_list(base, r.path);
    w.head(200, {{"Content-Type", "application/json"}}, list.size(), false);
    w.body(list);
    w.end();
    return false;
  }
  AgentModel mapped = mapAgentModel(base, r.model);
  if (!mapped.available) {
    write_text(w, 422, "requested model is not available in this Agent's applied model category");
    return false;
  }
  r.rule = mapped.rule;
  if (mapped.target != r.model) {
    auto replaced = replace_body_model(r.body, mapped.target);
    if (!replaced) {
      write_text(w, 400, "request model could not be mapped");
      return false;
    }
    r.body = std::move(*replaced);
    r.wire_path = replaceRequestModelPath(r.path, mapped.target);
    r.path = percent_decode(r.wire_path).value_or(r.path);
    r.model = mapped.target;
  }
  return true;
}

// Sends the request to one provider. A success or a reply that is not
// worth retrying goes straight on to the Agent (a.relayed, the reply
// ended or aborted); any other reply is kept in `a`. True when the
// provider could not be reached or its kept reply was too large.
bool try_provider(HealthTable& health, IncomingRequest& req, ReplyWriter& w, Routed& r,
                  const Provider& p, const std::string& key, std::chrono::milliseconds limit,
                  const SelfAddress& self, Attempt& a) {
  const bool head_request = req.method == "HEAD";
  const auto started = Clock::now();
  auto finish = [&](bool transport_failed) {
    a.duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    return transport_failed;
  };
  auto target_url = r.wire_path.empty() ? upstream_target(p, r.path, r.query)
                                        : upstream_target(p, r.wire_path, r.query, true);
  if (!target_url) return finish(true);
  const Route route = route_of(*target_url, self);
  if (route.back) {
    a.loop = true;
    return finish(false);
  }

  httpclient::Request up;
  up.method = req.method;
  up.headers = upstream_headers(p, req.headers, *target_url, r.path);
  // The hop goes only where the request stays on this machine, with the
  // marks of routers before this one, so that each knows its own loop; a
  // redirect drops it like a credential unless it stays on this machine
  // too, and one back to the router is its loop, not sent.
  std::erase_if(up.headers, [](const auto& h) { return is_hop(h.first); });
  const std::string hop_value =
      r.hops.empty() ? std::string(self.hop) : r.hops + ", " + std::string(self.hop);
  std::unique_ptr<LoopGuard::Flight> flight;
  if (route.local) {
    up.headers.emplace_back(kHopHeader, hop_value);
    up.credential_headers.emplace_back(kHopHeader);
    if (!route.pin.empty()) up.connect_to.push_back(route.pin);
    auto u = httpclient::parse_url(target_url->prefix);
    flight = self.guard->enter(r.print_of(req.method), u ? u->effective_port() : 0,
                               {req.peer_socket, req.peer_fd}, p.id, p.name, p.baseUrl);
  }
  up.on_redirect = [&](const httpclient::Url& next, int) -> base::Result<void> {
    if (route_of(next, self).back) {
      a.loop = true;
      return base::error("redirected back to this router");
    }
    return {};
  };
  up.redirect_headers = [&](const httpclient::Url& next, HeaderList& headers) {
    std::erase_if(headers, [](const auto& h) { return is_hop(h.first); });
    if (!route_of(next, self).local) return;
    headers.emplace_back(kHopHeader, hop_value);
    if (flight) {
      flight->moved_to(next.effective_port());
    } else {
      flight = self.guard->enter(r.print_of(req.method), next.effective_port(),
                                 {req.peer_socket, req.peer_fd}, p.id, p.name, p.baseUrl);
    }
  };
  up.url = target_url->url();
  up.body = r.body;
  up.max_redirects = 10;
  if (!base::is_blank(p.authName)) up.credential_headers.emplace_back(base::trim_space(p.authName));
  up.header_timeout = limit;
  up.idle_timeout = limit;
  up.max_body = SIZE_MAX;
  up.context = req.context;
  bool relay = false;
  bool buffered_cut = false;
  up.on_headers = [&](int status, const HeaderList& headers) -> base::Result<void> {
    a.status = status;
    if (flight && flight->came_round()) {
      // It came back here without the mark and was refused: whatever the
      // upstream made of that refusal, it is this router's own.
      a.came_round = true;
      return base::error("came round");
    }
    const bool own = status == kLoopStatus && carries_hop(headers, self.hop);
    if (own || (status == kLoopStatus && refused_by_earlier(headers, r.hops))) {
      // This router, or one the request passed before, refused it when it
      // came round: no provider's fault, and no other provider would
      // change that the Agent must hear it. The earlier router's mark
      // stays for it to know its own refusal.
      a.came_back = true;
      a.own_loop = own;
      relay = true;
    } else if (status >= 200 && status <= 299) {
      health.providerSuccess(key);
      relay = true;
    } else if (!retryable(status)) {
      relay = true;
    }
    if (!relay) {
      a.headers = headers;
      return {};
    }
    if (req.context->done()) return base::error("agent went away");
    a.relayed = true;
    bool stream = is_event_stream(headers);
    auto length = head_request ? std::optional<std::size_t>(0) : content_length(headers);
    HeaderList out = relayed_headers(headers);
    if (a.own_loop) std::erase_if(out, [](const auto& h) { return is_hop(h.first); });
    if (!w.head(status, out, head_request ? std::nullopt : length, stream)) {
      a.agent_gone = true;
      return base::error("agent went away");
    }
    return {};
  };
  up.on_body = [&](std::string_view data) -> base::Result<void> {
    if (relay) {
      if (!w.body(data)) {
        a.agent_gone = true;
        return base::error("agent went away");
      }
      return {};
    }
    if (a.body.size() + data.size() > kKeptReplyLimit) {
      buffered_cut = true;
      return base::error("kept reply too large");
    }
    a.body.append(data);
    return {};
  };
  auto resp = httpclient::perform(up);
  if (a.loop || a.came_round) return finish(false);
  if (a.relayed) {
    // The head went out: the attempt's outcome is decided. A body cut
    // short must not look complete to the Agent.
    if (!resp || a.agent_gone) {
      w.abort();
    } else {
      w.end();
    }
    return finish(false);
  }
  if (!resp || buffered_cut) {
    a.status = 0;
    a.local = !resp && resp.error().is(base::ErrorKind::kTemporary);
    a.no_http = !resp && !httpclient::ensure_loaded();
    return finish(true);
  }
  return finish(false);
}

void log_attempt(const base::Logger& log, const Routed& r, const Provider& p, const Attempt& a,
                 bool transport_failed) {
  if (!log.enabled(base::Level::kDebug)) return;
  log.debug("Agent API route", {{"agentId", r.agent_id},
                                {"modelType", p.modelType},
                                {"sourceModel", r.source_model},
                                {"targetModel", r.model},
                                {"mappingRule", r.rule},
                                {"group", p.name},
                                {"providerId", p.id},
                                {"status", a.status},
                                {"durationMs", a.duration.count()},
                                {"transportFailed", transport_failed}});
}

// The last retryable reply, when no provider did better.
void reply_kept(ReplyWriter& w, const Attempt& kept, bool head_request) {
  auto headers = relayed_headers(kept.headers);
  if (w.head(kept.status, headers,
             head_request ? std::nullopt : std::optional<std::size_t>(kept.body.size()), false)) {
    if (!head_request) w.body(kept.body);
    w.end();
  }
}

}  // namespace

void Runtime::note_loop(const std::string& provider_id, const std::string& base_url,
                        const std::string& group) {
  {
    std::lock_guard lock(loops_mu_);
    if (!loops_noted_.insert(provider_id + '\0' + base_url).second) return;
  }
  logger_.warn("an API provider's address leads back to this local API router; its requests are "
               "refused with the loop's reason",
               {{"providerId", provider_id}, {"group", group}});
}

void Runtime::ServeHTTP(IncomingRequest& req, ReplyWriter& w) {
  std::string hops;
  for (const auto& [name, value] : req.headers) {
    if (!is_hop(name)) continue;
    if (value.find(hop_) != std::string::npos) {
      return write_text(w, kLoopStatus, kRouterLoop, {{std::string(kHopHeader), hop_}});
    }
    hops += hops.empty() ? value : ", " + value;
  }
  auto cfg = config();
  Routed r;
  r.hops = std::move(hops);
  if (!read_request(req, w, *cfg, r)) return;
  // Back without the mark, from where one of this router's requests went.
  if (guard_.any()) {
    if (auto looped = guard_.came_round(r.print_of(req.method), req.peer_socket)) {
      note_loop(looped->provider_id, looped->base_url, looped->provider_name);
      return write_text(w, kLoopStatus, kRouterLoop, {{std::string(kHopHeader), hop_}});
    }
  }
  std::vector<const Provider*> base;
  if (!route_providers(req, w, *cfg, r, base)) return;

  auto candidates = matchingProviders(base, r.model);
  if (candidates.empty()) return write_text(w, 503, "no enabled API provider is configured");
  std::string_view protocol = requestProtocol(r.path);
  if (!protocol.empty()) {
    std::erase_if(candidates, [&](const Provider* p) {
      return !p->modelType.empty() && !p->protocol.empty() && p->protocol != protocol;
    });
  }
  std::vector<std::string> keys;
  keys.reserve(candidates.size());
  for (const Provider* p : candidates) {
    keys.push_back(health_key(p->id, r.model, protocol));
    health_.providerUsed(keys.back());
  }

  auto limit = attempt_limit(cfg->requestTimeoutMs);
  const SelfAddress self{self_ip_, self_port_, hop_, &places_, &guard_};
  bool looped = false;
  std::optional<Attempt> kept;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Provider& p = *candidates[i];
    const std::string& key = keys[i];
    if (!health_.providerEligible(key)) continue;
    if (req.context->done()) return;

    Attempt a;
    const bool transport_failed = try_provider(health_, req, w, r, p, key, limit, self, a);
    log_attempt(logger_, r, p, a, transport_failed);
    if (a.loop || a.came_back || a.came_round) note_loop(p.id, p.baseUrl, p.name);
    if (a.came_round) return write_text(w, kLoopStatus, kRouterLoop);
    if (a.loop) {
      looped = true;
      continue;
    }
    if (a.relayed) return;
    if (req.context->done()) return;  // the Agent left: no verdict on the provider
    // The router itself ran out of descriptors or memory, or has no HTTP
    // layer: the provider is not to blame, and the next one would fare no
    // better now.
    if (a.local) return write_text(w, 503, kOutOfDescriptors);
    if (a.no_http) {
      auto loaded = httpclient::ensure_loaded();
      return write_text(w, 503, std::string(kNoHttpLayer) + (loaded ? "" : loaded.error().message()));
    }
    if (transport_failed || records_failure(a.status)) health_.providerFailure(key);
    if (transport_failed) continue;
    kept = std::move(a);  // retryable: keep it, try the next candidate
  }
  if (kept) return reply_kept(w, *kept, req.method == "HEAD");
  if (looped) return write_text(w, kLoopStatus, kRouterLoop);
  write_text(w, 502, "all configured API providers are unavailable");
}

}  // namespace tavrin::apiproxy
