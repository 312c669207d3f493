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
      if (f->print_ == print) matches.push_back({f, f->port_.load(), f->client_});
    }
  }
  for (const Match& m : matches) {
    if (m.client.socket == 0 || !sent_by_upstream(m.port, peer_socket, m.client.socket)) {
      continue;
    }
    // Read after the sender's table: the forward's client, still there then,
    // was there while it was read, so the sender did not hold it. A client
    // that has closed its end leaves nothing to tell apart.
    auto still = platform::tcp_peer(m.client.fd);
    if (!still || still->inode != m.client.socket) continue;
    std::lock_guard lock(mu_);
    // The forward may have ended meanwhile; then nothing is under way to
    // come round from.
    auto it = std::find(flights_.begin(), flights_.end(), m.flight);
    if (it == flights_.end()) continue;
    (*it)->round_.store(true);
    return Looped{(*it)->provider_id_, (*it)->provider_name_, (*it)->base_url_};
  }
  return std::nullopt;
}

bool LoopGuard::sent_by_upstream(int port, std::uint32_t sender, std::uint32_t client) {
  const std::set<std::uint32_t> listening = platform::tcp_loopback_listeners(port).own;
  if (listening.empty()) return false;
  std::vector<pid_t> pids;
  {
    std::lock_guard lock(listeners_mu_);
    Listeners& known = listeners_[port];
    if (known.sockets != listening) {
      // Not kept when the tables could not be read: the next request asks
      // again.
      auto found = platform::tcp_listener_pids(port);
      if (!found || found->empty()) return false;
      known.sockets = listening;
      known.pids = *found;
    }
    pids = known.pids;
  }
  // One read of each table for both sockets: a table that cannot be read
  // (the router short of descriptors) says nothing, and nothing is refused
  // on it.
  return std::any_of(pids.begin(), pids.end(), [&](pid_t pid) {
    auto held = platform::sockets_held(pid, {sender, client});
    return held && held->contains(sender) && !held->contains(client);
  });
}

}  // namespace tavrin::apiproxy
