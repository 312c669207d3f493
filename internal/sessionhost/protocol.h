#pragma once
// The session host's line protocol on 127.0.0.1: one request per
// connection, a first line "TAVRIN <token> [COMMAND [args]]", then a JSON
// reply, a raw output stream, an input stream, or both (live attach).
//
// Thread rule: the acceptor runs on its own thread and starts one detached
// thread per connection; every connection thread shares State through
// SharedState. Limits of our own: a request line longer than
// kMaxRequestLine bytes, or not complete within kRequestLineTimeout, closes
// the connection; the initial bytes of a new subscriber (STREAM backlog or
// live attach repaint) must be taken within kRegisterWriteLimit, else it is
// not registered.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/netio.h"
#include "internal/sessionhost/terminal_state.h"

namespace tavrin::sessionhost {

inline constexpr std::size_t kMaxRequestLine = 4096;
inline constexpr std::chrono::milliseconds kRequestLineTimeout{5000};
inline constexpr std::chrono::milliseconds kRegisterWriteLimit{1000};

// The words of a request line: trailing white space removed, split at runs
// of Unicode white space. nullopt when the line is not valid UTF-8.
std::optional<std::vector<std::string>> split_request_words(std::string_view line);

// Serves the one request of a connection, then returns (closing it unless it
// became a subscriber).
void handle_client(std::shared_ptr<SharedState> shared, base::UniqueFd conn);

// Accepts connections until accept fails; each gets its own thread, started
// through `start` (base::netio::start_detached when empty). A shortage of
// descriptors or memory, and a thread that cannot start, are logged and
// waited out (100 ms) instead: giving up would leave the session unreachable.
void run_acceptor(std::shared_ptr<SharedState> shared, base::UniqueFd listener,
                  const base::netio::ThreadStarter& start = {});

// Binds a TCP listener on 127.0.0.1 with a port chosen by the system.
// Errors: "bind attach listener: <cause>" and "read listener address:
// <cause>". Returns the socket and "127.0.0.1:<port>".
struct Listener {
  base::UniqueFd fd;
  std::string address;
};
base::Result<Listener> bind_loopback_listener();

}  // namespace tavrin::sessionhost
