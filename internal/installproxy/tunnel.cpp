/*
 * Dials a worker over a TLS WebSocket and hands the connected socket to a loaded module, which
 * runs it as a byte tunnel to the target host and port. Dial() either opens one connection through
 * the worker host's name resolution or, when there is an edge selector, walks its ranked edges
 * until one succeeds. Dials and probes share one loop over IP addresses, so exclusions and time
 * shares apply to both. Failures during the walk and reports from live tunnels flow back into the
 * selector and shape later rankings. The module must have loaded before a handshake can be made.
 */
#include "internal/installproxy/tunnel.h"

#include <netdb.h>
#include <arpa/inet.h>

#include <algorithm>

#include "internal/base/log.h"
#include "internal/base/netio.h"
#include "internal/base/text.h"
#include "internal/httpclient/client.h"
#include "internal/installproxy/selector.h"
#include "internal/installproxy/tunnel_module_table.h"

namespace tavrin::installproxy {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kEdgeAttemptMax = 8s;
// Held back from the earlier candidates' time so that the final one still gets a chance.
constexpr auto kLastCandidateReserve = 5s;
constexpr auto kDnsAttemptMax = 3s;
// The exact body length a probe must return. The selector turns probe times into rates with the
// same 262144 bytes, so the two have to change together.
constexpr std::size_t kEdgeProbeBytes = 262144;

// The TLS WebSocket and libssl live in a module, loaded when the first
// dialer is made, so that the program's other words start without them.
const base::Result<const detail::TunnelModuleTable*>& tunnel_module() {
  return base::module_table<detail::TunnelModuleTable>(
      detail::kTunnelModuleFile, detail::kTunnelModuleEntry, detail::kTunnelModuleBuild,
      "worker tunnel layer");
}

}  // namespace

// ---- Network ----

base::Result<std::vector<std::string>> Network::resolve(const base::ContextPtr&,
                                                        const std::string& host) const {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type keeps getaddrinfo from listing an address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // This call blocks until the resolver answers; the context plays no part in it. On failure there
  // is no list to free, so the early return below is enough.
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string cause = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : gai_strerror(rc);
    return base::error("lookup " + host + ": " + cause);
  }
  std::vector<std::string> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    // Drops repeated addresses but keeps the resolver's order, which is the order in which they
    // will be tried.
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  freeaddrinfo(res);
  return out;
}

std::string Network::route(const std::string& ip, std::uint16_t port) const {
  return join_host_port(ip, port);
}

const Network& Network::system() {
  // Allocated once and left undestroyed, so the reference stays valid even for threads still
  // dialing while the process exits.
  static const Network* n = new Network();
  return *n;
}

std::string join_host_port(std::string_view host, std::uint16_t port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

// ---- the dialer ----

struct WebSocketDialer::Impl {
  std::string url;
  std::string host;  // of the worker URL, lower case, no port
  std::string path;
  std::string token;
  std::chrono::nanoseconds dial_timeout;
  std::chrono::nanoseconds heartbeat;
  // Borrowed, like network and clock below, so all three must outlive their use here. Without a
  // logger, messages are dropped.
  const base::Logger* logger = nullptr;
  const Network* network;
  const base::Clock* clock;
  // Null when the configuration yields no edge policy; dials then go straight to the worker host's
  // resolution. Tunnel hooks hold further references.
  std::shared_ptr<EdgeSelector> edges;
  const detail::TunnelModuleTable* wss = nullptr;  // null when the module did not load
  // Set together with wss, so it is usable just when that is not null.
  std::shared_ptr<detail::TlsEngine> engine;

  // What one handshake attempt gave; `socket` is set on success.
  struct Attempt : detail::Handshake {
    std::string remote;  // ip:port connected to
  };

  void log(base::Level level, std::string_view msg, std::initializer_list<base::Attr> attrs) const {
    if (logger) logger->log(level, msg, attrs);
  }

  bool has_exclusions() const { return edges && !edges->policy().excluded.empty(); }

  // The addresses to try for `edge` ("" : the worker host's resolution,
  // leaving out excluded ones when the policy has exclusions).
  base::Result<std::vector<std::string>> addresses_for(const base::ContextPtr& ctx,
                                                       const std::string& edge) const {
    // A named edge stands for itself and needs no lookup, but the exclusions are still applied to
    // it here, for dials and probes alike.
    if (!edge.empty()) {
      if (has_exclusions() && edges->policy().Excludes(edge)) {
        return base::error("installation ingress is excluded");
      }
      return std::vector<std::string>{edge};
    }
    auto resolved = network->resolve(ctx, host);
    if (!resolved) return base::error(resolved.error());
    if (!has_exclusions()) return resolved;
    std::vector<std::string> allowed;
    for (const auto& a : *resolved) {
      if (!edges->policy().Excludes(a)) allowed.push_back(a);
    }
    if (allowed.empty()) return base::error("DNS returned no non-excluded installation ingress");
    return allowed;
  }

  // Each address in turn until one connects; with exclusions each try gets
  // at most 3 s, and never more than its share of the time left.
  template <class Try>
  base::Result<void> each_address(const base::ContextPtr& ctx, const std::string& edge,
                                  Try attempt) {
    auto list = addresses_for(ctx, edge);
    if (!list) return base::error(list.error());
    base::Error last("");
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (ctx->done()) return base::error(ctx->err());
      std::optional<std::chrono::milliseconds> limit;
      if (edge.empty() && has_exclusions()) limit = kDnsAttemptMax;
      // The share is worked out afresh for each address, so time left by a quick failure passes to
      // the rest. With 9 s and three addresses the first gets 3 s; if it fails after 1 s, the
      // second's share is 8 / 2 = 4 s, cut to 3 s when exclusions apply. A single address needs no
      // share, as ctx already bounds it.
      if (auto d = ctx->deadline(); d && list->size() > 1) {
        auto share = std::chrono::duration_cast<std::chrono::milliseconds>(
            (*d - SteadyClock::now()) / static_cast<long>(list->size() - i));
        limit = limit ? std::min(*limit, share) : share;
      }
      auto r = attempt((*list)[i], limit);
      if (r) return {};
      last = r.error();
    }
    return base::error(last);
  }

  // TCP to `edge` (through the network seam), TLS naming the worker host,
  // then the WebSocket handshake with `headers`.
  Attempt open(const base::ContextPtr& ctx, const std::string& edge,
               const std::vector<std::pair<std::string, std::string>>& headers) {
    Attempt out;
    base::UniqueFd fd;
    auto connected =
        each_address(ctx, edge,
                     [&](const std::string& ip,
                         std::optional<std::chrono::milliseconds> limit) -> base::Result<void> {
                       // The connection goes where the network's route() sends it, while the
                       // recorded remote stays the plain IP address and port.
                       auto c = base::netio::dial_tcp(network->route(ip, 443), ctx, limit);
                       if (!c) return base::error(c.error());
                       fd = std::move(*c);
                       out.remote = join_host_port(ip, 443);
                       return {};
                     });
    if (!connected) {
      out.error = connected.error();
      return out;
    }
    // Taken out first because the assignment below replaces the whole of out with the handshake's
    // result. The handshake uses wss without a check, so callers must have made sure the module
    // loaded; Dial() does.
    std::string remote = std::move(out.remote);
    out = {wss->handshake(engine, {std::move(fd), host, path, headers}, ctx, *clock),
           std::move(remote)};
    return out;
  }

  // The candidate walk over the selector's edges, the worker host's own
  // resolution last.
  Attempt walk(const base::ContextPtr& ctx,
               const std::vector<std::pair<std::string, std::string>>& headers,
               std::string& edge_used) {
    // This may run or wait for a probe round, which spends part of ctx's time before the first
    // edge is tried. The limits below therefore work from the time still left.
    auto candidates = edges->candidates(
        ctx, [this](const base::ContextPtr& c, const std::string& a) { return probe(c, a); });
    // An empty address that the selector has ranked keeps its place; it goes to the end only when
    // the ranking lacks it.
    if (std::find(candidates.begin(), candidates.end(), "") == candidates.end()) {
      candidates.push_back("");
    }
    Attempt last;
    bool tried = false;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (ctx->done()) {
        last = Attempt{};
        last.error = ctx->err();
        return last;
      }
      // With a 30 s dial timeout and 10 s left on ctx, the first of three candidates gets min(30,
      // 8, 10 - 5) = 5 s. The final candidate has no reserve taken off and may use what remains,
      // up to 8 s.
      auto limit = std::min<std::chrono::nanoseconds>(dial_timeout, kEdgeAttemptMax);
      if (auto d = ctx->deadline()) {
        auto left = *d - SteadyClock::now();
        if (i + 1 < candidates.size()) left -= kLastCandidateReserve;
        // Skips instead of stopping: with 3 s left, the earlier candidates have nothing after the
        // reserve, but the final one can still be tried for those 3 s.
        if (left <= 0s) continue;
        limit = std::min<std::chrono::nanoseconds>(limit, left);
      }
      const std::string& edge = candidates[i];
      // One timeout covers both the TCP connection and the handshake, so an edge that accepts and
      // then stalls cannot use up the walk.
      auto actx = base::Context::with_timeout(ctx, limit);
      Attempt a = open(actx, edge, headers);
      tried = true;
      if (a.socket) {
        edge_used = edge;
        return a;
      }
      // The refusal concerns the token, which is the same through each edge, so trying others
      // would not help and the edge earns no penalty.
      if (a.status == 401 || a.status == 403) return a;
      // A dial that its caller gave up tells nothing about the edge.
      if (ctx->done() && ctx->err().is(base::ErrorKind::kCancelled)) return a;
      // An attempt that ran out of its own limit comes here too, since only actx has ended then.
      // The block affects other dials that share the selector.
      edges->penalize(edge);
      log(base::Level::kWarn, "install edge connection failed",
          {{"edgeAddress", edge}, {"dnsFallback", edge.empty()}, {"error", a.error.message()}});
      last = std::move(a);
    }
    // Reached when no candidate had time for an attempt, so there is no edge failure to report and
    // the cause must be ctx or the budget.
    if (!tried) {
      last = Attempt{};
      last.error = ctx->done() ? ctx->err()
                               : base::Error("installation ingress connection budget exhausted");
    }
    return last;
  }

  // One probe: a 256 KiB download from the worker through `address`.
  base::Result<std::chrono::nanoseconds> probe(const base::ContextPtr& ctx,
                                               const std::string& address) {
    // The clock starts before name resolution, so the result covers lookup, failed addresses,
    // connecting, TLS and the download. An edge that is slow to connect therefore ranks lower even
    // if its transfer is fast.
    auto start = SteadyClock::now();
    std::optional<httpclient::Response> answer;
    auto r = each_address(
        ctx, address,
        [&](const std::string& ip,
            std::optional<std::chrono::milliseconds> limit) -> base::Result<void> {
          httpclient::Request req;
          req.url = "https://" + host + "/v1/temp_probe";
          req.headers = {{"Authorization", "Bearer " + token}, {"Accept-Encoding", "identity"}};
          req.proxy = httpclient::ProxyMode::kNone;
          // A reused connection would leave out the connection cost and might lead to a different
          // edge from the one being measured.
          req.fresh_connection = true;
          // Without a limit from the address loop this is 6 s; a 3 s limit stays 3 s and a 20 s
          // share is cut to 6 s.
          req.connect_timeout = std::min<std::chrono::milliseconds>(limit.value_or(6s), 6s);
          req.header_timeout = 10s;
          // One byte of room beyond the expected size lets an overlong body fail the exact length
          // check below instead of passing as complete.
          req.max_body = kEdgeProbeBytes + 1;
          req.truncate_body = true;
          // Redirects only the TCP connection, in the form host:port:address:port. The URL keeps
          // the worker host, so TLS and HTTP still name it.
          req.connect_to = {host + ":443:" + network->route(ip, 443)};
          req.context = ctx;
          auto res = httpclient::perform(req);
          if (!res) return base::error(res.error());
          answer = std::move(*res);
          return {};
        });
    if (!r) {
      log(base::Level::kDebug, "install edge probe failed",
          {{"edgeAddress", address}, {"error", r.error().message()}});
      return base::error(r.error());
    }
    // Status 200 alone is not enough: the marker header shows that the worker's probe handler
    // answered and not some other page, whose timing would mean nothing.
    if (answer->status != 200 || answer->header("X-Tavrin-Probe").value_or("") != "v1") {
      return base::error("edge probe HTTP " + std::to_string(answer->status) +
                         " or invalid response");
    }
    if (answer->body.size() != kEdgeProbeBytes) return base::error("incomplete edge probe");
    auto elapsed = SteadyClock::now() - start;
    log(base::Level::kInfo, "install edge measured",
        {{"edgeAddress", address},
         {"cloudflareRay", answer->header("CF-Ray").value_or("")},
         {"durationMs", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()},
         {"bytes", static_cast<std::int64_t>(kEdgeProbeBytes)}});
    return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
  }
};

WebSocketDialer::WebSocketDialer(std::string token, const Config& config, DialerOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->url = config.worker.webSocketUrl;
  // The configuration has checked the URL: wss://<host>/<path>, no port.
  std::string_view rest = impl_->url;
  rest.remove_prefix(rest.find("://") + 3);
  auto slash = rest.find('/');
  impl_->host = std::string(rest.substr(0, slash));
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : impl_->host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  impl_->path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  impl_->token = std::move(token);
  impl_->dial_timeout = config.dial_timeout;
  impl_->heartbeat = config.heartbeat_interval;
  impl_->network = options.network ? options.network : &Network::system();
  impl_->clock = options.clock ? options.clock : &base::system_clock();
  // Comes after the host and clock are set, as it uses both. The selector keeps a reference to the
  // clock, which must therefore outlive it.
  impl_->edges = EdgeSelector::create(config.worker.edgePolicy, config.worker.edgeAddresses,
                                      impl_->host, *impl_->clock, options.history_dir);
  // A module that failed to load does not fail construction; wss stays null and Dial() returns the
  // load error.
  if (const auto& m = tunnel_module()) {
    impl_->wss = *m;
    impl_->engine = impl_->wss->new_engine();
  }
}

base::Result<void> ensure_tunnel_layer() {
  // Lets a caller load the module ahead of a dial and learn of a failure early.
  const auto& m = tunnel_module();
  if (!m) return base::error(m.error());
  return {};
}

WebSocketDialer::~WebSocketDialer() = default;

void WebSocketDialer::set_logger(const base::Logger* logger) { impl_->logger = logger; }

EdgeSelector* WebSocketDialer::edges() const { return impl_->edges.get(); }

base::Result<std::unique_ptr<ByteConn>> WebSocketDialer::Dial(const base::ContextPtr& ctx,
                                                              const std::string& host,
                                                              std::uint16_t port) {
  Impl& d = *impl_;
  if (!d.wss) return base::error(tunnel_module().error());
  auto parent = ctx ? ctx : base::Context::background();
  // The dial timeout bounds only the setup. The tunnel itself is started on parent, so cancelling
  // dctx below does not end it.
  auto dctx = base::Context::with_timeout(parent, d.dial_timeout);
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Authorization", "Bearer " + d.token},
      {"X-Tavrin-Target-Host", host},
      {"X-Tavrin-Target-Port", std::to_string(port)},
  };
  d.log(base::Level::kInfo, "worker tunnel dialing",
        {{"workerHost", d.host}, {"targetHost", host}, {"targetPort", static_cast<int>(port)}});
  // Stays empty when there is no selector, and also when the walk succeeded through the worker
  // host's own resolution.
  std::string edge;
  Impl::Attempt a = d.edges ? d.walk(dctx, headers, edge) : d.open(dctx, "", headers);
  dctx->cancel();
  if (!a.socket) {
    std::string body(base::trim_space(a.body));
    if (body.empty()) {
      d.log(base::Level::kWarn, "worker tunnel dial failed",
            {{"workerHost", d.host},
             {"targetHost", host},
             {"targetPort", static_cast<int>(port)},
             {"error", a.error.message()}});
    } else {
      d.log(base::Level::kWarn, "worker tunnel dial failed",
            {{"workerHost", d.host},
             {"targetHost", host},
             {"targetPort", static_cast<int>(port)},
             {"error", a.error.message()},
             {"responseBody", body}});
    }
    // A nonzero status means that an HTTP answer arrived, so it goes into the message; the error
    // kind is carried over so that callers can still tell failures apart.
    if (a.status != 0) {
      return base::error(base::Error(
          "worker websocket handshake: HTTP " + std::to_string(a.status) + ": " + a.error.message(),
          a.error.kind()));
    }
    return base::error(base::wrap(a.error, "worker websocket handshake"));
  }
  d.log(base::Level::kInfo, "worker tunnel connected",
        {{"workerHost", d.host},
         {"targetHost", host},
         {"targetPort", static_cast<int>(port)},
         {"egress", a.egress.empty() ? "unknown" : a.egress},
         {"edgeAddress", a.remote},
         {"cloudflareRay", a.ray}});
  detail::TunnelHooks hooks;
  if (d.edges) {
    // The hooks own a share of the selector and a copy of the edge, so a tunnel that outlives its
    // dialer can still report. An empty edge is reported as well, which ranks name resolution
    // alongside the addresses.
    hooks.on_quality_failure = [sel = d.edges, edge] { sel->penalize(edge); };
    hooks.on_throughput = [sel = d.edges, edge](std::uint64_t bytes,
                                                std::chrono::nanoseconds span) {
      sel->observe(edge, bytes, span);
    };
  }
  return d.wss->start(d.engine, std::move(a.socket), parent, d.heartbeat,
                      join_host_port(host, port), std::move(hooks));
}

}  // namespace tavrin::installproxy
