#pragma once
// The daemon's side of the session host's line protocol: one loopback TCP
// connection per exchange, one request line ("TAVRIN <token> COMMAND ..."),
// and for SNAPSHOT, POLL and the STREAM header one JSON answer. Connections
// that an exchange hands on (stream, input) are the caller's to close.
//
// Thread-safe: the functions share nothing and hold no lock; call them with
// the daemon's main lock released.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentsession/record.h"
#include "internal/base/errors.h"
#include "internal/base/files.h"

namespace tavrin::agentsession {

// Where a session host listens, the token it wants, and the host's pid.
// Before the token goes, every exchange checks that what listens on the
// port is this user's and is held by that pid (by nobody else's with no
// pid), so a port that outlived its host gives nothing to whoever took it.
struct HostAddress {
  std::string endpoint;  // "127.0.0.1:port"
  std::string token;
  std::int64_t pid = 0;
};
// The host address a session record names.
HostAddress host_address(const Session& s);

struct HostSnapshot {
  std::string repaint;  // decoded from `bootstrap`
  std::uint64_t cursor = 0;
  bool exited = false;
};

struct HostPoll {
  std::uint64_t cursor = 0;
  bool exited = false;
  std::string output;  // the host's base64 text, unchanged
};

// The host's notices of the Enters pressed in the session (ENTERS): what
// came behind the header stays in `buffered`; the connection has no
// deadline after the header.
struct HostEnters {
  base::UniqueFd fd;
  std::string buffered;
  std::uint64_t count = 0;  // Enters pressed before the connection
};
// One notice: {"at":ms,"followed":bool,"n":N,"text":"..."}.
struct HostEnter {
  std::uint64_t n = 0;
  std::int64_t at = 0;
  std::string text;
  bool followed = true;
};

struct HostStream {
  base::UniqueFd fd;
  std::string buffered;  // output bytes that came in behind the header
  bool gap = false;
};

// SNAPSHOT, connect and read each within `limit` (2 s when not positive).
// Any failure (connect, write, read, JSON, base64) is the error.
base::Result<HostSnapshot> host_snapshot(const HostAddress& host, std::chrono::milliseconds limit);

// POLL from `cursor`: connect within 500 ms, read within 700 ms.
base::Result<HostPoll> host_poll(const HostAddress& host, std::uint64_t cursor);

// ENTERS after number `since`: connect and header within 2 s.
base::Result<HostEnters> host_enters(const HostAddress& host, std::uint64_t since);
// The next notice (blocking until it comes, the connection ends, or
// `wake` becomes readable: then an error "woken"); what is read past it
// stays in `buffered`.
base::Result<HostEnter> next_enter(HostEnters& stream, int wake = -1);

// STREAM from `cursor`: connect and header within 2 s; the connection then
// has no deadline. gap = the header's gap or not its ok.
base::Result<HostStream> host_stream(const HostAddress& host, std::uint64_t cursor);

// INPUT: connect within 2 s and send the line.
base::Result<base::UniqueFd> host_input(const HostAddress& host);

// INPUT: connect within 500 ms, send the line with `keys` behind it in one
// write (so the program reads them together), close.
base::Result<void> host_type(const HostAddress& host, std::string_view keys);

// A live attach (connect within 500 ms) that writes `bytes` and closes.
base::Result<void> host_write(const HostAddress& host, std::string_view base64_data);

// RESIZE: connect within 500 ms, send the line, close; nothing is read.
base::Result<void> host_resize(const HostAddress& host, std::uint16_t cols, std::uint16_t rows);

// STOP: connect within 500 ms, send the line, close; failures are dropped.
void host_stop(const HostAddress& host);

// Whether the failure of an exchange says the host is gone: never a
// time-out; otherwise a refused or reset connection, a broken pipe, a
// missing file, an unassignable address, an end of input, or a port whose
// listener the host does not hold.
bool definitive_host_failure(const base::Error& err);

}  // namespace tavrin::agentsession
