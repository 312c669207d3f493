/*
 * Runs a TLS server on loopback that plays a worker service: an accept thread hands each
 * connection to its own thread, which does the TLS handshake, reads one request and either answers
 * it as plain HTTP or treats it as a tunnel handshake. A tunnel is recorded first, then withheld,
 * refused, relayed to a mapped address, or given to a script, in that order of precedence.
 * Settings and records sit in one shared state under a mutex; a connection copies what it needs
 * and does its network reads and writes unlocked. stop() shuts the sockets down to wake blocked
 * threads, then joins them.
 */
#include "testing/fake_worker.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "internal/base/netio.h"
#include "internal/base/text.h"

namespace tavrin::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
using Ws = websocket::stream<TlsStream>;

// Caps the recorded bytes per tunnel, not the traffic: relaying and script reads go on after the
// record is full.
constexpr std::size_t kRecordLimit = 64u << 10;

// Compares names without regard to ASCII case and returns the first match, so a repeated header
// yields its earliest value.
std::optional<std::string> WorkerTunnel::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::equal_fold_ascii(k, name)) return v;
  }
  return std::nullopt;
}

// Shared by the public methods, the accept thread and the connection threads. cv serves two kinds
// of waiter, those for a tunnel count and those for `stopping`, so each wait needs its own
// predicate.
struct FakeWorker::Impl {
  asio::ssl::context tls{asio::ssl::context::tls_server};
  base::UniqueFd listener;
  uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;                       // guarded by mu
  int reject_status = 0;                       // guarded by mu
  NoAnswer no_answer = NoAnswer::kNone;        // guarded by mu
  // Handshakes still to be withheld; SIZE_MAX means no limit and is not counted down.
  std::size_t withhold_left = 0;               // guarded by mu
  std::string reject_body;                     // guarded by mu
  std::map<std::string, std::string> targets;  // guarded by mu
  Script script;                               // guarded by mu
  ProbeReply probe;                            // guarded by mu
  // Only grows, so an index taken at the handshake stays valid, while a reference may not survive
  // the next push_back.
  std::vector<WorkerTunnel> tunnels;           // guarded by mu
  std::vector<std::string> names;              // guarded by mu
  int probes = 0;                              // guarded by mu
  std::set<int> open_fds;                      // guarded by mu
  // A finished thread stays listed until stop() joins it.
  std::list<std::thread> workers;              // guarded by mu
  std::thread acceptor;

  void accept_loop() {
    for (;;) {
      auto fd = base::netio::accept_socket(listener.get());
      // One lock covers the stopping check, the insert and the thread start. So stop() either
      // finds the new descriptor in open_fds or has set `stopping` before this check; no
      // connection slips between the two.
      std::lock_guard lock(mu);
      if (stopping) return;
      if (!fd) continue;
      // serve() owns the descriptor from here: a socket takes it over, or serve() closes it when
      // that fails. open_fds holds just the number.
      int raw = fd->release();
      open_fds.insert(raw);
      workers.emplace_back([this, raw] { serve(raw); });
    }
  }

  void forget(int fd) {
    std::lock_guard lock(mu);
    open_fds.erase(fd);
  }

  // A client that sends no server name adds an empty string, so there is one entry per completed
  // TLS handshake.
  void record_name(SSL* ssl) {
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::lock_guard lock(mu);
    names.emplace_back(name ? name : "");
  }

  // Thread body of one connection. A failed TLS handshake leaves neither a name nor a tunnel
  // record.
  void serve(int fd) {
    asio::io_context io;
    boost::system::error_code ec;
    tcp::socket socket(io);
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      forget(fd);
      return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    TlsStream stream(std::move(socket), tls);
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) {
      record_name(stream.native_handle());
      serve_tls(io, stream);
    }
    forget(fd);
    beast::get_lowest_layer(stream).close(ec);
  }

  void serve_tls(asio::io_context& io, TlsStream& stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(stream, buffer, req, ec);
    if (ec) return;
    if (!websocket::is_upgrade(req)) {
      serve_plain(stream, req);
      return;
    }
    WorkerTunnel t;
    t.path = std::string(req.target());
    for (const auto& f : req) t.headers.emplace_back(f.name_string(), f.value());
    t.target_host = t.header("X-Tavrin-Target-Host").value_or("");
    t.target_port = t.header("X-Tavrin-Target-Port").value_or("");
    int status;
    std::string body, relay_to;
    Script run;
    std::size_t index;
    NoAnswer withheld;
    {
      std::lock_guard lock(mu);
      // With kDrop and a count of 2, the first handshake lowers the count to 1, the second to 0,
      // and both are dropped; the third finds 0 and gets kNone, so it is answered.
      withheld = withhold_left > 0 ? no_answer : NoAnswer::kNone;
      if (withheld != NoAnswer::kNone && withhold_left != SIZE_MAX) --withhold_left;
      status = reject_status;
      body = reject_body;
      auto it = targets.find(t.target_host + ":" + t.target_port);
      if (it != targets.end()) relay_to = it->second;
      run = script;
      // Taken before the push, so it is this tunnel's own position: 0 for the first. The record is
      // made ahead of any answer, so withheld and refused handshakes show up in tunnels() too.
      index = tunnels.size();
      tunnels.push_back(t);
    }
    cv.notify_all();
    if (withheld == NoAnswer::kSilence) {
      // Keeps the connection open without a reply; only stop() ends this wait.
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return stopping; });
    }
    if (withheld != NoAnswer::kNone) return;
    // Answers with an ordinary HTTP response in place of the upgrade, so the client's WebSocket
    // handshake fails with this status.
    if (status != 0) {
      http::response<http::string_body> res{static_cast<http::status>(status), 11};
      res.body() = body;
      res.prepare_payload();
      http::write(stream, res, ec);
      return;
    }
    Ws ws(std::move(stream));
    // Must be set before accept(), which sends the upgrade response these headers go into.
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set("X-Tavrin-Egress", "fake-egress");
      res.set("CF-Ray", "fake-ray");
    }));
    ws.read_message_max(8u << 20);
    // The request was already read from the stream, so it is passed in rather than read again.
    ws.accept(req, ec);
    if (ec) return;
    // A mapped target wins over the script; with neither, the accepted tunnel is dropped at once.
    if (!relay_to.empty()) {
      relay(io, ws, relay_to, index);
    } else if (run) {
      Session s(*this, ws, index, t);
      run(s);
    }
    // Whatever the script left: drop the connection.
    beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ec);
  }

  void serve_plain(TlsStream& stream, const http::request<http::string_body>& req) {
    boost::system::error_code ec;
    // Compares the whole request target, query included: "/v1/temp_probe?x=1" gets the 404.
    if (req.target() != "/v1/temp_probe") {
      http::response<http::string_body> res{http::status::not_found, 11};
      res.body() = "no route";
      res.prepare_payload();
      http::write(stream, res, ec);
      return;
    }
    ProbeReply p;
    {
      std::lock_guard lock(mu);
      // Counted before the delay and the drop, so probes that never get an answer count as well.
      ++probes;
      p = probe;
    }
    if (p.delay.count() > 0) {
      std::unique_lock lock(mu);
      // Waits on cv instead of sleeping, so stop() cuts a long delay short; the probe then goes
      // unanswered.
      if (cv.wait_for(lock, p.delay, [&] { return stopping; })) return;
    }
    if (p.drop) return;
    http::response<http::string_body> res{static_cast<http::status>(p.status), 11};
    if (!p.probe_header.empty()) res.set("X-Tavrin-Probe", p.probe_header);
    res.set("CF-Ray", "fake-probe-ray");
    res.body().assign(p.bytes, 'p');
    res.prepare_payload();
    http::write(stream, res, ec);
  }

  void append_received(std::size_t index, std::string_view data) {
    std::lock_guard lock(mu);
    auto& r = tunnels[index].received;
    // Keeps only what still fits: with 65530 bytes recorded, a 10-byte message adds its first 6.
    if (r.size() < kRecordLimit) r.append(data.substr(0, kRecordLimit - r.size()));
  }

  // Both directions on this connection's own thread: the WebSocket stream
  // is never used from two threads at once.
  void relay(asio::io_context& io, Ws& ws, const std::string& address, std::size_t index) {
    auto hp_colon = address.rfind(':');
    tcp::socket target(io);
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::make_address(address.substr(0, hp_colon), ec),
                     static_cast<uint16_t>(std::stoi(address.substr(hp_colon + 1))));
    if (ec) return;
    target.connect(ep, ec);
    if (ec) return;
    {
      // Same handover as in accept_loop(): either stop() sees the target's descriptor and shuts it
      // down, or the relay does not start.
      std::lock_guard lock(mu);
      if (stopping) return;
      open_fds.insert(target.native_handle());
    }
    // Saved now because finish() closes the socket, after which it no longer reports this number.
    int target_fd = target.native_handle();
    ws.binary(true);
    // Sends each message as a single frame.
    ws.auto_fragment(false);
    beast::flat_buffer from_client;
    std::vector<char> from_target(256u << 10);
    bool done = false;
    // Closing both sockets fails whatever the other direction has pending. Its handler comes back
    // here, finds `done` set and starts nothing new, which lets io.run() return.
    auto finish = [&] {
      if (done) return;
      done = true;
      boost::system::error_code ignored;
      target.close(ignored);
      beast::get_lowest_layer(ws).close(ignored);
    };
    // The next read starts only after the write to the target ends, which keeps the bytes in order
    // and slows the client to the target's pace.
    std::function<void()> client_to_target = [&] {
      ws.async_read(from_client, [&](boost::system::error_code e, std::size_t) {
        if (e) return finish();
        bool text = ws.got_text();
        std::string data = beast::buffers_to_string(from_client.data());
        from_client.consume(from_client.size());
        // Text messages are neither recorded nor forwarded.
        if (text) return client_to_target();
        append_received(index, data);
        // The write outlives this handler, so the handler of the write holds the bytes until it
        // completes.
        auto shared = std::make_shared<std::string>(std::move(data));
        asio::async_write(target, asio::buffer(*shared),
                          [&, shared](boost::system::error_code e2, std::size_t) {
                            if (e2) return finish();
                            client_to_target();
                          });
      });
    };
    std::function<void()> target_to_client = [&] {
      target.async_read_some(
          asio::buffer(from_target), [&](boost::system::error_code e, std::size_t n) {
            if (e) {
              // After finish() the error is just the closed socket. Otherwise the target's stream
              // ended: the client is told, this direction stops, and client bytes still flow to
              // the target.
              if (done) return;
              ws.text(true);
              static const std::string kEof = R"({"type":"read-eof"})";
              ws.async_write(asio::buffer(kEof),
                             [&](boost::system::error_code, std::size_t) { ws.binary(true); });
              return;
            }
            ws.binary(true);
            // from_target is reused by the next read, so that read has to wait for this write to
            // complete.
            ws.async_write(asio::buffer(from_target.data(), n),
                           [&](boost::system::error_code e2, std::size_t) {
                             if (e2) return finish();
                             target_to_client();
                           });
          });
    };
    client_to_target();
    target_to_client();
    // Runs both directions here until neither has an operation pending. The handlers refer to
    // locals of relay(), so it must not return earlier.
    io.run();
    forget(target_fd);
  }

  // Lives only while the script runs and refers to that thread's stream. tunnel_ is a copy from
  // the handshake, so its `received` stays empty; FakeWorker::tunnels() has the recorded bytes.
  class Session : public WorkerSession {
   public:
    Session(Impl& impl, Ws& ws, std::size_t index, WorkerTunnel t)
        : impl_(impl), ws_(ws), index_(index), tunnel_(std::move(t)) {}
    bool send_binary(std::string_view data) override { return send(data, false); }
    bool send_text(std::string_view data) override { return send(data, true); }
    std::optional<Message> read() override {
      beast::flat_buffer buf;
      boost::system::error_code ec;
      ws_.read(buf, ec);
      // Any read error ends the session for the script, a message over the 8 MiB limit included.
      if (ec) return std::nullopt;
      Message m{ws_.got_text(), beast::buffers_to_string(buf.data())};
      if (!m.text) impl_.append_received(index_, m.data);
      return m;
    }
    void close(int code) override {
      boost::system::error_code ec;
      ws_.close(websocket::close_reason(static_cast<std::uint16_t>(code)), ec);
      // Read until the client's answer (or the drop) so the close completes.
      beast::flat_buffer buf;
      while (!ec) ws_.read(buf, ec);
    }
    void close_and_drop(int code) override {
      // A server's close frame: FIN and opcode 8, unmasked, the code.
      const char frame[] = {'\x88', 2, static_cast<char>(code >> 8),
                            static_cast<char>(code & 0xff)};
      boost::system::error_code ec;
      // Goes to the TLS layer directly, past the WebSocket stream, which would otherwise wait for
      // the client's answer. Code 1000 is 0x03E8, so the bytes are 88 02 03 E8.
      asio::write(ws_.next_layer(), asio::buffer(frame, sizeof frame), ec);
      beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    }
    void drop() override {
      boost::system::error_code ec;
      beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    }
    const WorkerTunnel& tunnel() const override { return tunnel_; }

   private:
    bool send(std::string_view data, bool text) {
      boost::system::error_code ec;
      ws_.text(text);
      ws_.write(asio::buffer(data.data(), data.size()), ec);
      return !ec;
    }
    Impl& impl_;
    Ws& ws_;
    std::size_t index_;
    WorkerTunnel tunnel_;
  };
};

FakeWorker::FakeWorker(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeWorker::~FakeWorker() { stop(); }

base::Result<std::unique_ptr<FakeWorker>> FakeWorker::start(Options options) {
  auto impl = std::make_shared<Impl>();
  try {
    impl->tls.use_certificate_chain_file(options.cert_file);
    impl->tls.use_private_key_file(options.key_file, asio::ssl::context::pem);
  } catch (const std::exception& e) {
    return base::error(std::string("start fake worker: ") + e.what());
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::error(base::errno_error("start fake worker: socket"));
  impl->listener = base::UniqueFd(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr was left 0, so the kernel picks one at bind and getsockname() reads it back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::error(base::errno_error("start fake worker: listen"));
  }
  impl->port = ntohs(addr.sin_port);
  // A raw pointer is enough: the destructor runs stop(), which joins the threads before impl_ is
  // released.
  Impl* raw = impl.get();
  impl->acceptor = std::thread([raw] { raw->accept_loop(); });
  return std::unique_ptr<FakeWorker>(new FakeWorker(std::move(impl)));
}

// Needs no lock: the port is set before the accept thread starts and does not change afterwards.
uint16_t FakeWorker::port() const { return impl_->port; }
std::string FakeWorker::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

// Affects handshakes that read the settings from now on; probes are answered as before.
void FakeWorker::reject_tunnels(int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->reject_status = status;
  impl_->reject_body = std::move(body);
}

void FakeWorker::withhold_answers(NoAnswer how, std::size_t count) {
  std::lock_guard lock(impl_->mu);
  impl_->no_answer = how;
  impl_->withhold_left = count;
}

void FakeWorker::map_target(std::string target, std::string address) {
  std::lock_guard lock(impl_->mu);
  // The key must equal the two target headers joined with a colon, case included, such as
  // "example.com:443". Mapping a target again replaces its address.
  impl_->targets[std::move(target)] = std::move(address);
}

// Each handshake copies the script, so a running session keeps the one it began with.
void FakeWorker::on_tunnel(Script script) {
  std::lock_guard lock(impl_->mu);
  impl_->script = std::move(script);
}

void FakeWorker::set_probe(ProbeReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->probe = reply;
}

std::vector<WorkerTunnel> FakeWorker::tunnels() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tunnels;
}

// Counts all tunnels recorded since the start, and returns at once when there are already enough.
bool FakeWorker::wait_for_tunnels(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->tunnels.size() >= count; });
}

int FakeWorker::probes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->probes;
}

std::vector<std::string> FakeWorker::server_names() const {
  std::lock_guard lock(impl_->mu);
  return impl_->names;
}

void FakeWorker::stop() {
  std::list<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    ::shutdown(impl_->listener.get(), SHUT_RDWR);
    // Shuts down rather than closes: blocked reads and writes fail, and the descriptors stay with
    // the threads that own them.
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->cv.notify_all();
  // Joined before the list is taken, since the accept thread could still add a worker until it
  // ends.
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  {
    std::lock_guard lock(impl_->mu);
    workers.swap(impl_->workers);
  }
  // Joins without the lock, because each worker takes mu in forget() on its way out and would
  // otherwise deadlock with this thread.
  for (auto& t : workers) t.join();
}

}  // namespace tavrin::testing
