#pragma once
// The byte relay of one session stream between a client's connection and
// the session host: the repaint and then the host's output go to the
// client, the client's bytes go to the host's input, and a watchdog cuts
// all three connections once the stream's control lease is gone.
//
// Thread rule: runs on the caller's thread with three helper threads of its
// own (host reader, input copier, watchdog), all joined before it returns;
// holds no lock of the caller's; `owned` is called from the watchdog thread.

#include <chrono>
#include <functional>
#include <string>

#include "internal/agentsession/host_exchange.h"
#include "internal/base/files.h"

namespace tavrin::agentsession {

inline constexpr auto kWatchdogPeriod = std::chrono::milliseconds(250);
inline constexpr std::size_t kRelayPiece = 16384;
// Host output held for a client slower than the host (Output, relay.cpp).
inline constexpr std::size_t kRelayBacklog = 32u << 20;

struct RelayEnds {
  int client_fd = -1;         // the client's connection (the caller closes it)
  HostStream stream;          // the host's output, header read
  base::UniqueFd input;       // the host's INPUT connection
  std::string repaint;        // written to the client before any output
  std::string client_prefix;  // client bytes already read, sent first
  // Sees the repaint and every piece of output before the client does.
  std::function<void(std::string_view)> on_output;
  std::size_t backlog_limit = kRelayBacklog;
};

// Relays until the host's output ends, the client stops sending, a write to
// the client fails, or (when `owned` is set) `owned` turns false. Both host
// connections are closed on return.
void relay_session(RelayEnds ends, const std::function<bool()>& owned);

}  // namespace tavrin::agentsession
