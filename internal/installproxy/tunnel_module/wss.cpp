// The worker tunnel module: the TLS WebSocket under each install tunnel,
// on Boost.Beast and OpenSSL. Loaded by tunnel.cpp when a dialer is made;
// exports only tavrin_tunnel_module().

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "internal/base/json.h"
#include "internal/base/netio.h"
#include "internal/installproxy/tunnel_module_table.h"

namespace tavrin::installproxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Ws = websocket::stream<asio::ssl::stream<tcp::socket>>;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace detail {

// The dialer's I/O threads and TLS settings, shared by its tunnels.
struct TlsEngine {
  // Declared first, so destroyed last: the work guard, the TLS context and the threads are gone
  // before the io_context is.
  asio::io_context io;
  // Keeps io.run() from returning while no step is pending; without it both threads could end
  // before the first tunnel is made.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::vector<std::thread> threads;

  TlsEngine() {
    tls.set_default_verify_paths();
    // Makes a handshake fail when the certificate chain does not verify. The host name to match is
    // set for each connection in handshake().
    tls.set_verify_mode(asio::ssl::verify_peer);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  // Dropping the guard lets run() return once the outstanding work is done, and join waits for
  // that. So the destructor blocks until the last pending step has completed, and it must not run
  // on one of these two threads, which cannot join itself.
  ~TlsEngine() {
    work.reset();
    for (auto& t : threads) t.join();
  }
};

}  // namespace detail

namespace {

using Engine = detail::TlsEngine;

// 4 MiB (4194304 bytes). A larger incoming message makes the read fail, which ends the tunnel's
// reading for good.
constexpr std::size_t kMaxMessage = 4u << 20;
constexpr std::size_t kReadAhead = 2;  // messages held before reading pauses
// Least time between first and last data before a running tunnel is judged, and least time between
// two throughput reports.
constexpr auto kQualityWindow = 10s;
// Least time from first data to Close for the closing judgement, which has no minimum of bytes.
constexpr auto kCloseWindow = 15s;
// 256 KiB: with less data than this a running tunnel is not judged, so a nearly idle connection
// does not count as slow.
constexpr std::uint64_t kQualityBytes = 262144;
// Bytes per second, 128 KiB/s. Over exactly 10 s the limit is 1310720 bytes; less counts as slow.
constexpr double kQualityRate = 131072;
constexpr const char* kPingMessage = R"({"type":"ping"})";

// Completion of one asynchronous step, awaited by a calling thread.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  boost::system::error_code ec;

  // The result is stored under mu, so a thread in await either sees done before it sleeps or is
  // already waiting when the notification comes.
  void finish(boost::system::error_code e) {
    {
      std::lock_guard lock(mu);
      done = true;
      ec = e;
    }
    cv.notify_all();
  }
};

// Waits until `w` finishes, `ctx` ends or `deadline` passes; true when w
// finished.
bool await(const std::shared_ptr<Waiter>& w, const base::ContextPtr& ctx,
           std::optional<base::SteadyTime> deadline) {
  base::Context::CallbackId id = 0;
  if (ctx) {
    // Registered before mu is taken, because the callback locks mu itself. That lock matters: a
    // bare notify could fall between the loop's test of ctx->done() and its wait, and be lost. The
    // callback holds w by value, so it does not depend on the caller's copy.
    id = ctx->on_done([w] {
      std::lock_guard lock(w->mu);
      w->cv.notify_all();
    });
  }
  std::unique_lock lock(w->mu);
  while (!w->done && !(ctx && ctx->done())) {
    if (!deadline) {
      w->cv.wait(lock);
    } else if (w->cv.wait_until(lock, *deadline) == std::cv_status::timeout) {
      break;
    }
  }
  // Read again after the loop, so a step that finishes just as the deadline passes or the context
  // ends still counts as finished.
  bool done = w->done;
  // Released before remove_callback, so that a callback already running and waiting for mu can go
  // on.
  lock.unlock();
  if (ctx) ctx->remove_callback(id);
  return done;
}

// For op "read" the text is "read tavrin-loopback-proxy: " followed by kIoTimeout. The kDeadline
// kind lets callers tell a timeout from other failures without parsing the text.
base::Error timeout_error(std::string_view op) {
  return base::Error(std::string(op) + " tavrin-loopback-proxy: " + base::netio::kIoTimeout,
                     base::ErrorKind::kDeadline);
}

std::string describe(const boost::system::error_code& ec) {
  // The raw stream and Beast's HTTP parser report a peer that hung up with different codes; both
  // get the same text.
  if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) return "unexpected EOF";
  return ec.message();
}

struct Message {
  // Text messages carry control JSON, binary ones the relayed bytes.
  bool text = false;
  std::string data;
};

// One open WebSocket with its reader, writer and heartbeat. Socket work
// happens on `strand`; the calling threads of Read and Write wait for it.
class Tunnel : public ByteConn, public std::enable_shared_from_this<Tunnel> {
 public:
  // The engine must outlive the tunnel: TunnelConn holds both.
  Tunnel(Engine& engine, tcp::socket socket, const base::Clock& clock)
      : strand_(asio::make_strand(engine.io)),
        ws_(std::move(socket), engine.tls),
        heartbeat_(strand_),
        clock_(clock) {}

  ~Tunnel() override = default;

  Ws& ws() { return ws_; }
  Strand& strand() { return strand_; }
  websocket::response_type& response() { return response_; }

  // Runs `start(done)` on the strand and waits for done, the context or
  // the deadline. On a timeout or the context's end the socket is closed
  // and the step awaited, so nothing it refers to outlives the call.
  // `code`, when given, receives the step's own error code.
  template <class Start>
  base::Result<void> step(const base::ContextPtr& ctx, std::optional<base::SteadyTime> deadline,
                          Start start, boost::system::error_code* code = nullptr) {
    // The waiter is shared between this thread and the completion handler. The call blocks, so it
    // must not be made from the strand: the posted start could then never run.
    auto w = std::make_shared<Waiter>();
    asio::post(strand_, [w, start]() mutable {
      // The handler swallows extra arguments, so the same waiter fits operations that pass more
      // than an error code.
      start([w](boost::system::error_code ec, auto&&...) { w->finish(ec); });
    });
    if (!await(w, ctx, deadline)) {
      drop_socket();
      // Waits without context or deadline: closing the socket is what makes the pending step
      // complete. If the step succeeded in the meantime, the call still fails, since the socket is
      // closed by then.
      await(w, nullptr, std::nullopt);
      if (code) *code = w->ec;
      // The context's own error comes before the timeout, also when both apply.
      if (ctx && ctx->done()) return base::error(ctx->err());
      return base::error(timeout_error("dial"));
    }
    if (code) *code = w->ec;
    if (w->ec) return base::error(describe(w->ec));
    return {};
  }

  // Called once, after the handshake and before any Read or Write, which use ctx_ without testing
  // it. The tunnel must already be held by a shared_ptr, as shared_from_this needs one.
  void start(const base::ContextPtr& parent, std::chrono::nanoseconds heartbeat, std::string remote,
             std::function<void()> on_quality_failure,
             std::function<void(std::uint64_t, std::chrono::nanoseconds)> on_throughput) {
    remote_ = std::move(remote);
    on_quality_failure_ = std::move(on_quality_failure);
    on_throughput_ = std::move(on_throughput);
    // A child context: Close can end this tunnel alone, while the end of the parent ends it too.
    ctx_ = base::Context::with_cancel(parent);
    heartbeat_interval_ = heartbeat;
    ws_.read_message_max(kMaxMessage);
    // Each Write goes out as one frame instead of being split at the size of the write buffer.
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(64u << 10);
    // Weak, because the tunnel owns ctx_ and ctx_ owns the callback; a strong pointer would make a
    // cycle that keeps the tunnel alive.
    std::weak_ptr<Tunnel> weak = shared_from_this();
    ctx_id_ = ctx_->on_done([weak] {
      if (auto t = weak.lock()) t->drop_socket();
    });
    asio::post(strand_, [self = shared_from_this()] {
      self->start_read();
      self->arm_heartbeat();
    });
  }

  // Serves what is left of the last data message before taking a new one. A 10-byte message read
  // with n = 4 comes out as 4, 4 and 2 bytes. Buffered bytes are returned even after the deadline
  // or Close, since both are looked at only in next_message.
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::lock_guard read_lock(read_mu_);
    for (;;) {
      if (!read_buffer_.empty()) {
        std::size_t k = std::min(n, read_buffer_.size() - read_offset_);
        std::memcpy(buf, read_buffer_.data() + read_offset_, k);
        read_offset_ += k;
        if (read_offset_ == read_buffer_.size()) {
          read_buffer_.clear();
          read_offset_ = 0;
        }
        return k;
      }
      auto msg = next_message();
      if (!msg) return base::error(msg.error());
      if (!msg->has_value()) return 0;  // read-eof
      Message& m = **msg;
      if (m.text) continue;  // pong
      // An empty data message leaves the buffer empty and the loop goes on, so it is not mistaken
      // for the end of the stream, which is the result 0.
      if (!m.data.empty()) count_data(m.data.size());
      read_buffer_ = std::move(m.data);
      read_offset_ = 0;
    }
  }

  // Sends data as one binary message and returns only when the socket has taken it all or failed.
  // The bytes are copied into the queue, and the deadline is read once, before the wait.
  base::Result<std::size_t> Write(std::string_view data) override {
    std::lock_guard write_lock(write_mu_);
    auto w = std::make_shared<Waiter>();
    enqueue(std::string(data), false, w);
    if (!await(w, ctx_, write_deadline())) {
      // A message half sent cannot be taken back: the tunnel ends.
      Close();
      await(w, nullptr, std::nullopt);
      if (ctx_->done() && !w->ec) return 0;
      return base::error(timeout_error("write"));
    }
    if (w->ec) return base::error("write tavrin-loopback-proxy: " + describe(w->ec));
    return data.size();
  }

  // The first call does the work; later calls, and a call before start() has set ctx_, return at
  // once. The order matters: a blocked Read holds read_mu_, so the context is cancelled and the
  // reader woken before read_mu_ is taken for the counters.
  void Close() override {
    if (closed_.exchange(true) || !ctx_) return;
    ctx_->cancel();
    drop_socket();
    {
      // Taking q_mu_ first keeps the wakeup from falling between the reader's test of the context
      // and its wait.
      std::lock_guard lock(q_mu_);
      q_cv_.notify_all();
    }
    std::lock_guard read_lock(read_mu_);
    // A tunnel that received no data reports nothing.
    if (first_data_) {
      auto span = clock_.steady() - *first_data_;
      if (on_throughput_) on_throughput_(received_bytes_, span);
      // Here the span runs up to Close, so idle time after the last data counts. 1500000 bytes in
      // 15 s are 100000 bytes/s and count as bad; 3000000 bytes in 15 s are 200000 and do not.
      if (!quality_failed_ && span >= kCloseWindow &&
          static_cast<double>(received_bytes_) / std::chrono::duration<double>(span).count() <
              kQualityRate) {
        report_bad();
      }
    }
  }

  std::string LocalAddr() const override { return "tavrin-loopback-proxy"; }
  std::string RemoteAddr() const override { return remote_; }
  void SetDeadline(std::optional<base::SteadyTime> t) override {
    std::unique_lock lock(deadline_mu_);
    read_deadline_ = write_deadline_ = t;
  }
  void SetReadDeadline(std::optional<base::SteadyTime> t) override {
    std::unique_lock lock(deadline_mu_);
    read_deadline_ = t;
  }
  void SetWriteDeadline(std::optional<base::SteadyTime> t) override {
    std::unique_lock lock(deadline_mu_);
    write_deadline_ = t;
  }

  // Closes the socket without a closing handshake; pending steps end.
  void drop_socket() {
    // Posted, so it can be called from any thread, and self keeps the tunnel alive until the close
    // has run. Repeating it is harmless: the close error goes into ec and is ignored.
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ec;
      // The cancelled wait completes with an error, so the heartbeat does not arm itself again and
      // gives up its reference to the tunnel.
      self->heartbeat_.cancel();
      beast::get_lowest_layer(self->ws_).close(ec);
    });
  }

  void detach_context() {
    if (ctx_) ctx_->remove_callback(ctx_id_);
  }

 private:
  std::optional<base::SteadyTime> read_deadline() {
    std::shared_lock lock(deadline_mu_);
    return read_deadline_;
  }
  std::optional<base::SteadyTime> write_deadline() {
    std::shared_lock lock(deadline_mu_);
    return write_deadline_;
  }

  // ---- on the strand ----

  void start_read() {
    reading_ = true;
    // Completes once per whole message, not per frame. At most one read may be pending on the
    // stream, which is what reading_ keeps track of.
    ws_.async_read(rbuf_, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      self->on_read(ec);
    });
  }

  void on_read(boost::system::error_code ec) {
    std::unique_lock lock(q_mu_);
    if (ec) {
      // Final: no read is started after an error. Messages already queued stay there and are
      // delivered before the error.
      read_error_ = ec;
      // The worker's close message with 1000 makes a normal closure, also
      // when what follows it (our answer, the TLS close-notify) fails.
      normal_close_ = ws_.reason().code == websocket::close_code::normal;
      reading_ = false;
    } else {
      queue_.push_back({ws_.got_text(), beast::buffers_to_string(rbuf_.data())});
      // Empties the buffer, else the next message would be appended to this one.
      rbuf_.consume(rbuf_.size());
      // With kReadAhead at 2, reading goes on after the first queued message and pauses after the
      // second, until next_message takes one. A slow reader thus holds the worker back through TCP
      // instead of filling memory.
      reading_ = queue_.size() < kReadAhead;
    }
    bool more = reading_;
    lock.unlock();
    q_cv_.notify_all();
    if (more) start_read();
  }

  void enqueue(std::string data, bool text, std::shared_ptr<Waiter> w) {
    asio::post(strand_, [self = shared_from_this(), d = std::move(data), text, w]() mutable {
      self->writes_.push_back({std::move(d), text, std::move(w)});
      // Beast allows one write at a time. Only an item that finds the queue empty starts writing;
      // the others are started by the completion of the one before.
      if (self->writes_.size() == 1) self->write_front();
    });
  }

  struct PendingWrite {
    std::string data;
    bool text = false;
    // Null for a heartbeat, for which nobody waits.
    std::shared_ptr<Waiter> waiter;
  };

  void write_front() {
    auto& item = writes_.front();
    ws_.text(item.text);
    // The buffer points into the front item, so that item stays queued until the write completes.
    // Adding items at the back of a deque does not move it.
    ws_.async_write(asio::buffer(item.data),
                    [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                      auto item = std::move(self->writes_.front());
                      self->writes_.pop_front();
                      if (item.waiter) item.waiter->finish(ec);
                      if (ec) {
                        // No further write is started after an error, so the queued writers get
                        // the same error here; otherwise they would wait for a completion that
                        // never comes.
                        for (auto& rest : self->writes_) {
                          if (rest.waiter) rest.waiter->finish(ec);
                        }
                        self->writes_.clear();
                        // A failed heartbeat ends the tunnel; its owner's
                        // Close still reports on it.
                        if (!item.waiter) self->ctx_->cancel();
                        return;
                      }
                      if (!self->writes_.empty()) self->write_front();
                    });
  }

  void arm_heartbeat() {
    heartbeat_.expires_after(heartbeat_interval_);
    heartbeat_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      // ec is set when drop_socket cancels the timer. Returning without arming again ends the
      // chain.
      if (ec || self->closed_) return;
      // An ordinary text message through the same queue as data, not a WebSocket ping frame. The
      // worker's pong comes back as text and is skipped in Read.
      self->writes_.push_back({kPingMessage, true, nullptr});
      if (self->writes_.size() == 1) self->write_front();
      self->arm_heartbeat();
    });
  }

  // ---- on the reading thread, under read_mu_ ----

  // The next message; nullopt inside for the end of the stream.
  base::Result<std::optional<Message>> next_message() {
    auto deadline = read_deadline();
    // Added and removed without q_mu_ held, because the callback takes that mutex.
    base::Context::CallbackId id = ctx_->on_done([this] {
      std::lock_guard lock(q_mu_);
      q_cv_.notify_all();
    });
    std::unique_lock lock(q_mu_);
    bool timed_out = false;
    while (queue_.empty() && !read_error_ && !ctx_->done()) {
      if (!deadline) {
        q_cv_.wait(lock);
      } else if (q_cv_.wait_until(lock, *deadline) == std::cv_status::timeout) {
        // A message or an error that arrived just as the deadline passed wins over the timeout.
        timed_out = queue_.empty() && !read_error_;
        break;
      }
    }
    lock.unlock();
    ctx_->remove_callback(id);
    lock.lock();
    // Tested before timeout, context and error, so data received before the tunnel ended is still
    // delivered.
    if (!queue_.empty()) {
      Message m = std::move(queue_.front());
      queue_.pop_front();
      bool resume = !reading_ && !read_error_;
      // Set under the lock before the read is posted, so a paused reader is resumed once only.
      if (resume) reading_ = true;
      lock.unlock();
      if (resume) asio::post(strand_, [self = shared_from_this()] { self->start_read(); });
      if (!m.text) return std::optional<Message>(std::move(m));
      auto doc = base::json::decode_all(m.data);
      // Text that is not JSON, is no object or has no string "type" leaves t empty and ends as
      // kInvalidControl. {"type":"read-eof"} gives the empty inner value, which Read turns into 0.
      const base::json::Value* type =
          doc && doc->is_object() ? base::json::find_member(*doc, "type") : nullptr;
      std::string t = type && type->is_string() ? type->get<std::string>() : "";
      if (t == "read-eof") return std::optional<Message>();
      if (t == "pong") return std::optional<Message>(Message{true, {}});
      return base::error(kInvalidControl);
    }
    if (timed_out) return base::error(timeout_error("read"));
    if (ctx_->done() && !read_error_) return base::error(base::netio::kClosedConn);
    auto ec = read_error_;
    bool normal = normal_close_;
    lock.unlock();
    // Counts against the connection only when the stream broke by itself: not after Close or the
    // context's end, not after a normal closure, and not twice.
    if (!ctx_->done() && !normal && !quality_failed_) report_bad();
    if (normal) return base::error("websocket closed: status 1000");
    return base::error("read tavrin-loopback-proxy: " + describe(ec));
  }

  // Measures from the first data message to the latest, so waiting before the first or after the
  // last does not lower the rate. The first message has a span of 0 and triggers nothing.
  void count_data(std::size_t n) {
    auto now = clock_.steady();
    if (!first_data_) first_data_ = now;
    last_data_ = now;
    received_bytes_ += n;
    auto span = *last_data_ - *first_data_;
    // With data at 0, 4, 10, 15 and 20 s, reports go out at 10 and 20 s; at 15 s only 5 s have
    // passed since the last one.
    if (on_throughput_ && (!last_report_ || now - *last_report_ >= kQualityWindow) &&
        span >= kQualityWindow) {
      on_throughput_(received_bytes_, span);
      last_report_ = last_data_;
    }
    // 1000000 bytes over 10 s are 100000 bytes/s and count as bad. 200000 bytes over 10 s are
    // slower still, but below kQualityBytes and not judged.
    if (!quality_failed_ && span >= kQualityWindow && received_bytes_ >= kQualityBytes &&
        static_cast<double>(received_bytes_) / std::chrono::duration<double>(span).count() <
            kQualityRate) {
      report_bad();
    }
  }

  // Runs under read_mu_, so the hook must not call Read or Close on this tunnel. Callers test
  // quality_failed_ first, which limits it to one report per tunnel.
  void report_bad() {
    quality_failed_ = true;
    if (on_quality_failure_) on_quality_failure_();
  }

  // Must stay ahead of heartbeat_, which is constructed from it.
  Strand strand_;
  Ws ws_;                              // on the strand
  websocket::response_type response_;  // the handshake's answer
  beast::flat_buffer rbuf_;            // on the strand
  std::deque<PendingWrite> writes_;    // on the strand
  asio::steady_timer heartbeat_;       // on the strand
  std::chrono::nanoseconds heartbeat_interval_{0};
  // Held by reference: the clock must outlive the tunnel.
  const base::Clock& clock_;

  // Null until start(); Close and detach_context test for that.
  base::ContextPtr ctx_;
  base::Context::CallbackId ctx_id_ = 0;
  std::atomic<bool> closed_{false};
  std::string remote_;
  std::function<void()> on_quality_failure_;
  std::function<void(std::uint64_t, std::chrono::nanoseconds)> on_throughput_;

  std::mutex q_mu_;
  std::condition_variable q_cv_;
  std::deque<Message> queue_;             // guarded by q_mu_
  bool reading_ = false;                  // guarded by q_mu_
  boost::system::error_code read_error_;  // guarded by q_mu_
  bool normal_close_ = false;             // guarded by q_mu_

  std::mutex read_mu_;  // readMu: one reader; guards the counters below
  std::string read_buffer_;
  // Below read_buffer_.size() whenever the buffer is not empty; both are reset together.
  std::size_t read_offset_ = 0;
  // Steady time: a throughput span never stretches or shrinks when the
  // wall clock is set.
  std::optional<base::SteadyPoint> first_data_, last_data_, last_report_;
  std::uint64_t received_bytes_ = 0;
  bool quality_failed_ = false;

  std::mutex write_mu_;  // writeMu: one writer

  std::shared_mutex deadline_mu_;
  std::optional<base::SteadyTime> read_deadline_, write_deadline_;
};

// What the caller owns: closes the tunnel when dropped.
class TunnelConn : public ByteConn {
 public:
  TunnelConn(std::shared_ptr<Engine> engine, std::shared_ptr<Tunnel> t)
      : engine_(std::move(engine)), t_(std::move(t)) {}
  // The engine goes last: its threads finish the tunnel's closing steps.
  ~TunnelConn() override {
    // Needed even though t_ is dropped next: the pending read and the heartbeat hold references to
    // the tunnel, and only closing makes them end.
    t_->Close();
    t_->detach_context();
    t_.reset();
  }
  base::Result<std::size_t> Read(char* buf, std::size_t n) override { return t_->Read(buf, n); }
  base::Result<std::size_t> Write(std::string_view d) override { return t_->Write(d); }
  void Close() override { t_->Close(); }
  std::string LocalAddr() const override { return t_->LocalAddr(); }
  std::string RemoteAddr() const override { return t_->RemoteAddr(); }
  void SetDeadline(std::optional<base::SteadyTime> t) override { t_->SetDeadline(t); }
  void SetReadDeadline(std::optional<base::SteadyTime> t) override { t_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<base::SteadyTime> t) override { t_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<Tunnel> t_;
};

std::shared_ptr<Engine> new_engine() { return std::make_shared<Engine>(); }

}  // namespace

namespace detail {

// Carries a tunnel between handshake() and start(), connected but not yet reading or sending
// heartbeats.
struct TlsSocket {
  std::shared_ptr<Tunnel> tunnel;
};

}  // namespace detail

namespace {

// Runs the TLS and then the WebSocket handshake on an already connected TCP socket, blocking the
// caller. On failure out.error is set and out.socket stays unset; status, body and headers are
// filled in whenever the worker answered, also for a refusal.
detail::Handshake handshake(const std::shared_ptr<Engine>& engine, detail::HandshakeRequest request,
                            const base::ContextPtr& ctx, const base::Clock& clock) {
  detail::Handshake out;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(request.fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  tcp::socket socket(engine->io);
  boost::system::error_code ec;
  // assign needs the protocol, hence the address family from getsockname. If it fails, the
  // descriptor still belongs to request.fd; once it succeeds the socket owns it, and request.fd
  // must let go or it would be closed twice.
  socket.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), request.fd.get(), ec);
  if (ec) {
    out.error = base::Error(ec.message());
    return out;
  }
  (void)request.fd.release();
  // Small relayed writes go out at once instead of being held back to be merged. A failure here is
  // ignored.
  socket.set_option(tcp::no_delay(true), ec);
  auto t = std::make_shared<Tunnel>(*engine, std::move(socket), clock);
  const std::string& host = request.host;
  SSL* ssl = t->ws().next_layer().native_handle();
  // The first call names the host to the server, the second makes verification match the
  // certificate against it. Both must come before the TLS handshake, and both use request.host,
  // whatever address the socket is connected to.
  SSL_set_tlsext_host_name(ssl, host.c_str());
  SSL_set1_host(ssl, host.c_str());
  // One point in time for both steps: what TLS uses up is missing from the WebSocket handshake.
  auto deadline = ctx->deadline();
  auto tls = t->step(ctx, deadline, [t](auto done) {
    t->ws().next_layer().async_handshake(asio::ssl::stream_base::client, std::move(done));
  });
  if (!tls) {
    out.error = base::Error("tls handshake: " + tls.error().message(), tls.error().kind());
    return out;
  }
  t->ws().set_option(
      websocket::stream_base::decorator([headers = request.headers](websocket::request_type& req) {
        req.set(beast::http::field::user_agent, "tavrin-agent");
        // Set after the user agent, so a User-Agent among the request's headers replaces the
        // default.
        for (const auto& [k, v] : headers) req.set(k, v);
      }));
  boost::system::error_code ws_ec;
  auto ws = t->step(
      ctx, deadline,
      [t, &request](auto done) {
        t->ws().async_handshake(t->response(), request.host, request.path, std::move(done));
      },
      &ws_ec);
  // The response holds an answer only when one was read: Beast fills in a
  // 500 beforehand, and its own refusals of an answer are websocket errors.
  const auto& res = t->response();
  // A 403 from the worker fails with a code of the websocket category and counts as answered; a
  // reset connection or a TLS error has another category and does not.
  const bool answered =
      ws.has_value() || ws_ec.category() == websocket::make_error_code(websocket::error::closed).category();
  if (!answered) {
    out.error = base::Error(ws.error().message(), ws.error().kind());
    t->drop_socket();
    return out;
  }
  out.status = static_cast<int>(res.result_int());
  // Keeps at most the first 8192 bytes.
  out.body = res.body().substr(0, 8192);
  out.egress = std::string(res["X-Tavrin-Egress"]);
  out.ray = std::string(res["CF-Ray"]);
  if (!ws) {
    std::string cause = ws.error().message();
    // A 403 gives "expected handshake response status code 101 but got 403". A 101 that Beast
    // still rejects keeps Beast's own message.
    if (out.status != 0 && out.status != 101) {
      cause = "expected handshake response status code 101 but got " + std::to_string(out.status);
    }
    out.error = base::Error(cause, ws.error().kind());
    t->drop_socket();
    return out;
  }
  out.socket = std::make_shared<detail::TlsSocket>(detail::TlsSocket{std::move(t)});
  return out;
}

std::unique_ptr<ByteConn> start(const std::shared_ptr<Engine>& engine,
                                std::shared_ptr<detail::TlsSocket> socket,
                                const base::ContextPtr& parent, std::chrono::nanoseconds heartbeat,
                                std::string remote, detail::TunnelHooks hooks) {
  // Moves the tunnel out and leaves the TlsSocket empty, so each one can be started only once.
  auto t = std::move(socket->tunnel);
  t->start(parent, heartbeat, std::move(remote), std::move(hooks.on_quality_failure),
           std::move(hooks.on_throughput));
  // The connection shares the engine, so the I/O threads last at least as long as the tunnel the
  // caller holds.
  return std::make_unique<TunnelConn>(engine, std::move(t));
}

}  // namespace

}  // namespace tavrin::installproxy

// C linkage keeps the symbol name unmangled, so the module can be looked up by this name.
extern "C" __attribute__((visibility("default"))) const tavrin::base::ModuleHeader*
tavrin_tunnel_module() {
  using namespace tavrin::installproxy;
  // Static, so the returned header stays valid as long as the module is loaded.
  static const detail::TunnelModuleTable table = {
      {sizeof(detail::TunnelModuleTable), detail::kTunnelModuleBuild},
      &new_engine,
      &handshake,
      &start,
  };
  return &table.header;
}
