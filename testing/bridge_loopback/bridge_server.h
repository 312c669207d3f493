#pragma once
// The test-only loopback bridge: serves the built interface and the desktop's
// command table over HTTP on 127.0.0.1 (a port the kernel picks), so a
// browser driven by tests can run the interface without the desktop window.
// Never installed.
//
// Peer checks, on every request: the Host header must name this server
// (127.0.0.1:PORT or localhost:PORT) and an Origin header, when sent, must be
// this server's origin; otherwise 403. Commands and channel polls also need
// the random token of this run in X-Tavrin-Token (403 without it). The
// interface files themselves are served without the token: they are the
// same bytes every copy of the program carries.
//
//   POST /ipc/<command>   body: the JSON arguments; X-Tavrin-Load: the
//                         page load id. Answer {"ok":true,"value":V} or
//                         {"ok":false,"error":"text"}.
//   GET /channel?load=L&after=N
//                         channel messages of page load L after sequence N,
//                         waiting up to 20 s for the first, at most about
//                         1 MiB of them per answer:
//                         {"messages":[{"seq":..,"channel":..,"message":V}]}
//                         Asking after N acknowledges every message up to N:
//                         they are forgotten. A sender waits while its
//                         channel holds more than kChannelHold bytes not yet
//                         acknowledged, so a page that stops asking (its
//                         consumer is behind) paces the sender.
//   POST /channel?load=L&close=C
//                         the page closed channel C: what it holds is
//                         forgotten, and a later message for it is refused
//                         (its sender learns nobody listens).
//   GET /calls            the commands called so far, in arrival order:
//                         [{"command":..,"action":..?,"commit":..?}] (the
//                         `action` and `commit` arguments when given;
//                         nothing else of the arguments is kept)
//   GET anything else     an interface file, by the asset table's rules.
//
// Thread-mode commands run one at a time in arrival order; others run
// concurrently on their connection's thread. There is no window: the window
// queries answer nothing, the folder picker answers "cancelled".
//
// Threads: every member may be used from any thread.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "desktop/desktop_shell/app.h"
#include "desktop/asset_table/assets.h"
#include "internal/base/errors.h"

namespace tavrin::testing {
class HttpServer;
struct RecordedRequest;
struct Reply;
}  // namespace tavrin::testing

namespace tavrin::bridge_loopback {

inline constexpr std::size_t kChannelHold = 4u << 20;
// The most one channel answer carries (unless one message is larger).
inline constexpr std::size_t kAnswerBytes = 2u << 20;

class LoopbackBridge : public desktop_shell::WindowlessHost {
 public:
  // Starts serving. REQUIRES: app and assets outlive the bridge. Sets itself
  // as the app's window host.
  static base::Result<std::unique_ptr<LoopbackBridge>> start(desktop_shell::App& app,
                                                             const asset_table::AssetTable& assets,
                                                             std::string content_security_policy);
  ~LoopbackBridge() override;

  std::uint16_t port() const;
  const std::string& token() const { return token_; }
  // The address to open: the entry page with the token in the fragment,
  // which never reaches a server log.
  std::string page_url() const;

  // Blocks until a command asks for the exit; answers its code.
  int wait_for_exit();

  // WindowHost: no window here; channels and the exit request.
  bool send_channel(const desktop_shell::ChannelRef& channel, std::string json_text) override;
  void request_exit(int code) override;

 private:
  LoopbackBridge(desktop_shell::App& app, const asset_table::AssetTable& assets, std::string csp,
                 std::string token);
  testing::Reply handle(const testing::RecordedRequest& req);
  testing::Reply handle_ipc(const testing::RecordedRequest& req);
  testing::Reply handle_channel(const testing::RecordedRequest& req);
  testing::Reply close_channel(std::uint64_t load, std::uint64_t channel);
  testing::Reply handle_calls();
  testing::Reply handle_asset(const testing::RecordedRequest& req);
  bool peer_allowed(const testing::RecordedRequest& req) const;

  // The text is shared so that an answer is put together outside mu_: a
  // large answer built under it would hold up every sender (a terminal
  // stream's reader thread among them) for as long.
  struct Message {
    std::uint64_t seq;
    std::uint64_t channel;
    std::shared_ptr<const std::string> json;
  };

  // Forgets the oldest message of `queue` (of page load `load`). REQUIRES:
  // mu_ held.
  void forget_front(std::uint64_t load, std::deque<Message>& queue);

  desktop_shell::App& app_;
  const asset_table::AssetTable& assets_;
  const std::string csp_;
  const std::string token_;
  std::unique_ptr<testing::HttpServer> server_;

  std::mutex delivery_mu_;  // held while a thread-mode command runs

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, std::deque<Message>> messages_;  // by page load; guarded by mu_
  // Bytes held per (page load, channel), and the channels the page closed;
  // guarded by mu_.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> held_;
  std::set<std::pair<std::uint64_t, std::uint64_t>> closed_;
  std::uint64_t next_seq_ = 1;                             // guarded by mu_
  std::optional<int> exit_code_;                           // guarded by mu_
  std::vector<std::string> calls_;                         // JSON records; guarded by mu_
};

}  // namespace tavrin::bridge_loopback
