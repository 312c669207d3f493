#pragma once
// The requests a router has under way to upstreams on this machine, so that
// one that comes back without the router's hop mark is still known for a
// loop: a gateway that rebuilds each request from the fields it knows drops
// the mark, and the request would go round until the router ran out of
// descriptors.
//
// A request comes round from a forward under way when its method, path,
// query and body are that forward's, and it was sent by a process that
// listens where the forward went (its descriptors hold the request's
// connection) and did not send the forward's own request, whose sender is
// still connected and waiting. Identical requests of a client side by side
// are not taken for one: the client does not listen there, or (a program
// that is client and upstream at once) sent the first one too, or has
// closed it; where that cannot be read, nothing is refused.
//
// Threads: every method may be called from any thread. Looking up who
// listens where a forward went reads descriptor tables; it is done only for
// a request that matches one under way, and the listeners' processes are
// kept while the same sockets listen there.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::apiproxy {

class LoopGuard {
 public:
  // Who sent the request a forward carries: the inode of the client's end
  // of the connection (0: unknown), and this router's descriptor for that
  // connection, open while the request is served.
  struct Client {
    std::uint32_t socket = 0;
    int fd = -1;
  };

  // One forward to an upstream on this machine, from enter() until it is
  // dropped.
  class Flight {
   public:
    ~Flight();
    Flight(const Flight&) = delete;
    Flight& operator=(const Flight&) = delete;
    // The forward came back to this router and was refused there: whatever
    // its upstream answers is that refusal.
    bool came_round() const { return round_.load(); }
    // A redirect took the forward to another port on this machine.
    void moved_to(int port) { port_.store(port); }
    const std::string& provider_id() const { return provider_id_; }
    const std::string& provider_name() const { return provider_name_; }
    const std::string& base_url() const { return base_url_; }

   private:
    friend class LoopGuard;
    Flight(LoopGuard& guard, std::uint64_t print, int port, Client client,
           std::string provider_id, std::string provider_name, std::string base_url);
    LoopGuard& guard_;
    const std::uint64_t print_;
    std::atomic<int> port_;
    const Client client_;
    const std::string provider_id_, provider_name_, base_url_;
    std::atomic<bool> round_{false};
  };

  // What tells two requests apart: method, path and query, and body.
  static std::uint64_t print(std::string_view method, std::string_view path,
                             std::string_view query, std::string_view body);

  // A forward of the request `print` to the upstream at loopback `port`
  // (that of its URL) begins for `client`. The guard must outlive the
  // flight.
  std::unique_ptr<Flight> enter(std::uint64_t print, int port, Client client,
                                std::string provider_id, std::string provider_name,
                                std::string base_url);

  // Whether some forward is under way: the check that costs nothing.
  bool any() const { return flights_count_.load() > 0; }

  // The provider of a forward that a request came round from.
  struct Looped {
    std::string provider_id, provider_name, base_url;
  };
  // Whether an arriving request `print`, sent over a connection whose
  // client socket is `peer_socket` (0: unknown), came round from a forward
  // under way; that forward is marked. Nullopt, and nothing marked, when
  // it is no forward's.
  std::optional<Looped> came_round(std::uint64_t print, std::uint32_t peer_socket);

 private:
  void leave(Flight* f);
  // The processes of this user that listen on loopback `port`; none when
  // nothing listens there or the tables cannot be read. A table that cannot
  // be read (the router short of descriptors) says nothing, and nothing is
  // refused on it.
  std::vector<pid_t> upstream_pids(int port);

  std::mutex mu_;
  std::vector<Flight*> flights_;  // guarded by mu_, oldest first
  std::atomic<std::size_t> flights_count_{0};

  // Who listens on a port, as last looked up: the listening sockets seen
  // then and the processes holding them.
  struct Listeners {
    std::set<std::uint32_t> sockets;
    std::vector<pid_t> pids;
  };
  std::mutex listeners_mu_;             // taken alone, never with mu_
  std::map<int, Listeners> listeners_;  // guarded by listeners_mu_
};

}  // namespace tavrin::apiproxy
