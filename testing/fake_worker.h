#pragma once
// A fake of the platform's worker service for install proxy tests: HTTPS
// and WebSocket over TLS on 127.0.0.1 and a port the kernel picks, with a
// certificate from the test CA (give it the worker's host name as an extra
// host). It serves:
//   GET /v1/temp_probe       the edge probe: 200, X-Tavrin-Probe "v1" and
//                            262144 bytes, or what set_probe() scripts;
//   the tunnel handshake     any other path with a WebSocket upgrade: each
//                            tunnel is recorded (path, headers, target and
//                            the first bytes its client sent), then relayed
//                            to the loopback address mapped to its target,
//                            or handed to the tunnel script, or closed.
// A relayed tunnel carries binary messages both ways; when the target ends
// its stream, the worker sends {"type":"read-eof"}.
//
// Threads: one accept thread and one thread per connection; every method
// may be called from any thread. stop() (also run by the destructor) closes
// the listener and every connection and joins all threads; scripts must end
// once their session's calls fail.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors.h"

namespace tavrin::testing {

struct WorkerTunnel {
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // handshake request
  std::string target_host;
  std::string target_port;
  std::string received;  // client bytes, the first 64 KiB

  std::optional<std::string> header(std::string_view name) const;
};

// One accepted tunnel, seen from a script. Calls block; each answers false
// (or nullopt) once the tunnel is gone.
class WorkerSession {
 public:
  struct Message {
    bool text = false;
    std::string data;
  };
  virtual ~WorkerSession() = default;
  virtual bool send_binary(std::string_view data) = 0;
  virtual bool send_text(std::string_view data) = 0;
  // The next message from the client; nullopt when the tunnel ends.
  virtual std::optional<Message> read() = 0;
  // A closing handshake with `code` (1000: normal closure).
  virtual void close(int code) = 0;
  // Sends a close message with `code`, then closes the TCP connection at
  // once: no answer awaited, no TLS close-notify.
  virtual void close_and_drop(int code) = 0;
  // Drops the connection without a closing handshake.
  virtual void drop() = 0;
  // The tunnel's handshake record.
  virtual const WorkerTunnel& tunnel() const = 0;
};

struct ProbeReply {
  int status = 200;
  std::string probe_header = "v1";  // X-Tavrin-Probe; empty: none
  std::size_t bytes = 262144;
  std::chrono::milliseconds delay{0};  // before the answer
  bool drop = false;                   // close without answering
};

class FakeWorker {
 public:
  struct Options {
    std::string cert_file;
    std::string key_file;
  };
  static base::Result<std::unique_ptr<FakeWorker>> start(Options options);
  ~FakeWorker();
  FakeWorker(const FakeWorker&) = delete;
  FakeWorker& operator=(const FakeWorker&) = delete;

  uint16_t port() const;
  // "127.0.0.1:PORT".
  std::string address() const;

  // Tunnel handshakes are refused with `status` and `body` (0: accepted).
  void reject_tunnels(int status, std::string body = "");
  // What a tunnel handshake gets instead of any answer: the connection
  // closed once the request is read, or silence until stop(). With a
  // count, only that many of the next handshakes; the later ones are
  // answered.
  enum class NoAnswer { kNone, kDrop, kSilence };
  void withhold_answers(NoAnswer how, std::size_t count = SIZE_MAX);
  // Tunnels to `target` ("host:port") are relayed to `address` (a loopback
  // "ip:port").
  void map_target(std::string target, std::string address);
  // Tunnels to unmapped targets run `script` on their connection's thread.
  using Script = std::function<void(WorkerSession&)>;
  void on_tunnel(Script script);
  void set_probe(ProbeReply reply);

  std::vector<WorkerTunnel> tunnels() const;
  // Waits until `count` tunnels were accepted; false on timeout.
  bool wait_for_tunnels(std::size_t count, std::chrono::milliseconds timeout) const;
  int probes() const;
  // The TLS server names (SNI) the clients asked for, in order.
  std::vector<std::string> server_names() const;

  void stop();

 private:
  struct Impl;
  explicit FakeWorker(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrin::testing
