#include "internal/apiproxy/loop_guard.h"

#include <algorithm>
#include <functional>

#include "internal/platform/peer.h"
#include "internal/platform/proc.h"

namespace tavrin::apiproxy {

LoopGuard::Flight::Flight(LoopGuard& guard, std::uint64_t print, int port, Client client,
                          std::string provider_id, std::string provider_name,
                          std::string base_url)
    : guard_(guard),
      print_(print),
      port_(port),
      client_(client),
      provider_id_(std::move(provider_id)),
      provider_name_(std::move(provider_name)),
      base_url_(std::move(base_url)) {}

LoopGuard::Flight::~Flight() { guard_.leave(this); }

std::uint64_t LoopGuard::print(std::string_view method, std::string_view path,
                               std::string_view query, std::string_view body) {
  const std::hash<std::string_view> h;
  std::uint64_t out = h(body);
  for (std::string_view part : {method, path, query}) {
    out ^= h(part) + 0x9e3779b97f4a7c15ull + (out << 6) + (out >> 2);
  }
  return out;
}

std::unique_ptr<LoopGuard::Flight> LoopGuard::enter(std::uint64_t print, int port,
                                                    Client client,
                                                    std::string provider_id,
                                                    std::string provider_name,
                                                    std::string base_url) {
  std::unique_ptr<Flight> f(new Flight(*this, print, port, client, std::move(provider_id),
                                       std::move(provider_name), std::move(base_url)));
  std::lock_guard lock(mu_);
  flights_.push_back(f.get());
  flights_count_.store(flights_.size());
  return f;
}

void LoopGuard::leave(Flight* f) {
  std::lock_guard lock(mu_);
  std::erase(flights_, f);
  flights_count_.store(flights_.size());
}

std::optional<LoopGuard::Looped> LoopGuard::came_round(std::uint64_t print,
                                                       std::uint32_t peer_socket) {
  if (peer_socket == 0) return std::nullopt;
  struct Match {
    const Flight* flight;
    int port;
    Client client;
  };
  std::vector<Match> matches;
  {
    std::lock_guard lock(mu_);
    for (const Flight* f : flights_) {
      if (f->print_ == print && f->client_.socket != 0)
        matches.push_back({f, f->port_.load(), f->client_});
    }
  }
  if (matches.empty()) return std::nullopt;
  // Each table is read once for the request, whatever number of identical
  // forwards it matches: a client's many requests side by side would
  // otherwise read them once a match each.
  std::set<std::uint32_t> wanted{peer_socket};
  for (const Match& m : matches) wanted.insert(m.client.socket);
  std::map<int, std::vector<pid_t>> upstreams;
  std::map<pid_t, std::optional<std::set<std::uint32_t>>> held;
  for (const Match& m : matches) {
    auto up = upstreams.find(m.port);
    if (up == upstreams.end()) up = upstreams.emplace(m.port, upstream_pids(m.port)).first;
    // Sent by a process that listens where the forward went and does not
    // hold the forward's own client.
    const bool sent = std::any_of(up->second.begin(), up->second.end(), [&](pid_t pid) {
      auto h = held.find(pid);
      if (h == held.end()) h = held.emplace(pid, platform::sockets_held(pid, wanted)).first;
      return h->second && h->second->contains(peer_socket) &&
             !h->second->contains(m.client.socket);
    });
    if (!sent) continue;
    // Read after the sender's table: the forward's client, still there then,
    // was there while it was read, so the sender did not hold it. A client
    // that has closed its end leaves nothing to tell apart.
    auto still = platform::tcp_peer(m.client.fd);
    if (!still || still->inode != m.client.socket) continue;
    std::lock_guard lock(mu_);
    // The forward may have ended meanwhile; then nothing is under way to
    // come round from, and a flight since made at its address is another
    // forward unless it carries the same request for the same client.
    auto it = std::find(flights_.begin(), flights_.end(), m.flight);
    if (it == flights_.end() || (*it)->print_ != print ||
        (*it)->client_.socket != m.client.socket)
      continue;
    (*it)->round_.store(true);
    return Looped{(*it)->provider_id_, (*it)->provider_name_, (*it)->base_url_};
  }
  return std::nullopt;
}

std::vector<pid_t> LoopGuard::upstream_pids(int port) {
  const std::set<std::uint32_t> listening = platform::tcp_loopback_listeners(port).own;
  if (listening.empty()) return {};
  std::lock_guard lock(listeners_mu_);
  Listeners& known = listeners_[port];
  if (known.sockets != listening) {
    // Not kept when the tables could not be read: the next request asks
    // again.
    auto found = platform::tcp_listener_pids(port);
    if (!found || found->empty()) return {};
    known.sockets = listening;
    known.pids = *found;
  }
  return known.pids;
}

}  // namespace tavrin::apiproxy
