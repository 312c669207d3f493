#include "internal/taskdaemon/client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/netio.h"

namespace tavrin::taskdaemon {

using base::Error;
using base::go_errno_text;
namespace netio = base::netio;

namespace {

constexpr std::string_view kClosedConn = netio::kClosedConn;

// The end of the context, when it ended the call, else the call's own error.
Error call_error(const base::ContextPtr& ctx, const Error& err) {
  if (ctx->done() && !ctx->err().is(base::ErrorKind::kDeadline)) return ctx->err();
  return err;
}

struct Opened {
  base::UniqueFd fd;
  std::string header_rest;  // bytes read behind the header line
};

// A connection with the request sent on it.
struct Sent {
  base::UniqueFd fd;
  netio::Conn conn;  // on fd, bound by the context
};

// Connects and sends the request as the current protocol version.
Result<Sent> send_request(const base::ContextPtr& ctx, const std::string& endpoint,
                          Request request) {
  auto fd = netio::dial_unix(endpoint, ctx);
  if (!fd) return base::error(fd.error());
  netio::Conn c{.fd = fd->get(), .peer = "unix " + endpoint, .ctx = ctx};
  request.version = kProtocolVersion;
  if (auto w = netio::write_all(c, encode_request(request) + "\n"); !w) {
    return base::error(call_error(ctx, w.error()));
  }
  return Sent{std::move(*fd), std::move(c)};
}

// Connects, sends the request and reads the header line of a streaming
// answer. Fails with the header's error text when it says ok false.
Result<Opened> open_stream(const base::ContextPtr& ctx, const std::string& endpoint,
                           Request request) {
  auto sent = send_request(ctx, endpoint, std::move(request));
  if (!sent) return base::error(sent.error());
  std::string buf;
  auto line = netio::read_line(sent->conn, buf);
  if (!line) {
    if (ctx->done()) return base::error(ctx->err());
    return base::error(line.error());
  }
  line->pop_back();
  auto header = decode_response(*line);
  if (!header) return base::error(header.error());
  if (!header->ok) return base::error(header->error);
  return Opened{std::move(sent->fd), std::move(buf)};
}

// Copies from a non-blocking socket or any descriptor `from` to `to` until
// the end of input, an error, or `stop_fd` becoming readable.
Result<void> copy_fd(int from, int to, int stop_fd, bool from_socket) {
  char buf[32 * 1024];
  for (;;) {
    pollfd fds[2] = {{from, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::error("poll: " + go_errno_text(errno));
    }
    if (fds[1].revents & POLLIN) return base::error(std::string(kClosedConn));
    if (fds[0].revents == 0) continue;
    ssize_t got =
        from_socket ? ::recv(from, buf, sizeof(buf), MSG_DONTWAIT) : ::read(from, buf, sizeof(buf));
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return base::error("read: " + go_errno_text(errno));
    }
    if (got == 0) return {};
    std::string_view chunk(buf, static_cast<std::size_t>(got));
    if (from_socket) {
      if (auto w = base::write_all(to, chunk); !w) return w;
    } else {
      if (auto w = netio::write_all({.fd = to, .peer = "unix daemon"}, chunk); !w) return w;
    }
  }
}

// The answer behind what buf already holds, as Call reads it.
Result<Response> read_answer(const base::ContextPtr& ctx, const Sent& sent, std::string& buf,
                             Response* answer, std::size_t max_answer) {
  if (auto r = netio::read_json_value(sent.conn, buf, max_answer); !r) {
    if (buf.size() >= max_answer) {
      return base::error(fmt::format("answer larger than {} bytes", max_answer));
    }
    return base::error(call_error(ctx, r.error()));
  }
  auto resp = decode_response(buf);
  if (!resp) return base::error(resp.error());
  if (answer != nullptr) *answer = *resp;
  if (!resp->ok) return base::error(resp->error);
  return std::move(*resp);
}

}  // namespace

Result<Response> Call(const base::ContextPtr& ctx_in, const std::string& endpoint, Request request,
                      Response* answer, std::size_t max_answer) {
  base::ContextPtr ctx = ctx_in ? ctx_in : base::Context::background();
  auto sent = send_request(ctx, endpoint, std::move(request));
  if (!sent) return base::error(sent.error());
  std::string buf;
  return read_answer(ctx, *sent, buf, answer, max_answer);
}

Result<std::string> CallEncoded(const base::ContextPtr& ctx_in, const std::string& endpoint,
                                Request request, std::size_t max_answer) {
  base::ContextPtr ctx = ctx_in ? ctx_in : base::Context::background();
  auto sent = send_request(ctx, endpoint, std::move(request));
  if (!sent) return base::error(sent.error());
  std::string buf;
  // The daemon ends its answer with a line feed; what does not come as one
  // line in the passed-on form takes Call's way, from the bytes read so far.
  if (auto line = netio::read_line(sent->conn, buf, max_answer); line) {
    std::string_view text(*line);
    text.remove_suffix(1);
    if (is_reencoded_session_list(text)) return std::move(*line);
    buf.insert(0, *line);
  }
  auto resp = read_answer(ctx, *sent, buf, nullptr, max_answer);
  if (!resp) return base::error(resp.error());
  return encode_response(*resp) + "\n";
}

Result<void> Stream(const base::ContextPtr& ctx_in, const std::string& endpoint, int out_fd,
                    Request request) {
  base::ContextPtr ctx = ctx_in ? ctx_in : base::Context::background();
  auto opened = open_stream(ctx, endpoint, std::move(request));
  if (!opened) return base::error(opened.error());
  if (!opened->header_rest.empty()) {
    if (auto w = base::write_all(out_fd, opened->header_rest); !w) return w;
  }
  auto copied = copy_fd(opened->fd.get(), out_fd, ctx->fd(), true);
  if (ctx->done()) return base::error(ctx->err());
  return copied;
}

Result<void> Bridge(const base::ContextPtr& ctx_in, const std::string& endpoint, int in_fd,
                    int out_fd, Request request, bool* input_first) {
  base::ContextPtr ctx = ctx_in ? ctx_in : base::Context::background();
  if (input_first != nullptr) *input_first = false;
  auto opened = open_stream(ctx, endpoint, std::move(request));
  if (!opened) return base::error(opened.error());
  const int conn = opened->fd.get();

  base::UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop) return base::error("eventfd: " + go_errno_text(errno));

  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::pair<bool, Result<void>>> first;  // guarded by mu
  auto report = [&](bool input, Result<void> r) {
    std::lock_guard lock(mu);
    if (!first) first.emplace(input, std::move(r));
    cv.notify_all();
  };

  std::thread from_daemon([&] {
    Result<void> r;
    if (!opened->header_rest.empty()) r = base::write_all(out_fd, opened->header_rest);
    if (r) r = copy_fd(conn, out_fd, stop.get(), true);
    report(false, std::move(r));
  });
  std::thread to_daemon([&] { report(true, copy_fd(in_fd, conn, stop.get(), false)); });

  // Wait for the first report or the end of the context.
  auto ctx_cb = ctx->on_done([&] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  bool cancelled = false;
  std::pair<bool, Result<void>> outcome{false, {}};
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return first.has_value() || ctx->done(); });
    if (first) {
      outcome = std::move(*first);
    } else {
      cancelled = true;
    }
  }
  ctx->remove_callback(ctx_cb);

  // Closing the connection ends the other copy; the stop signal frees a
  // copy still waiting on the local reader.
  ::shutdown(conn, SHUT_RDWR);
  std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(stop.get(), &one, sizeof(one));
  from_daemon.join();
  to_daemon.join();

  if (cancelled) return base::error(ctx->err());
  if (input_first != nullptr) *input_first = outcome.first;
  if (!outcome.second && outcome.second.error().message() == kClosedConn) return {};
  return outcome.second;
}

}  // namespace tavrin::taskdaemon
