/*
 * Prepares the daemon's state, serves its Unix socket and winds everything down again. New opens
 * the store and loads saved state, Serve accepts connections on the caller's thread, and Close
 * ends the workers and the store. An accepted connection becomes a job that reads one JSON request
 * and writes one answer, while a current-version session_stream hands its descriptor to the
 * session part. Serving ends through two signals, the serving context and shutdownCh_; either
 * wakes a watcher that closes the socket and so stops the accept loop.
 */
#include "internal/taskdaemon/server.h"

#include <fmt/format.h>

#include <poll.h>
#include <unistd.h>

#include <functional>
#include <system_error>
#include <thread>

#include "internal/base/capped_log.h"
#include "internal/base/files.h"
#include "internal/base/netio.h"

namespace tavrin::taskdaemon {

using base::Error;
namespace netio = base::netio;

namespace {

// One deadline covers reading the whole request, so a client that sends a few bytes now and then
// gains no extra time.
constexpr auto kRequestTimeout = std::chrono::seconds(15);

// Answers have no deadline: the request was read, the peer reads on.
Result<void> write_answer(int fd, const Response& resp) {
  netio::Conn c{.fd = fd, .peer = "unix task daemon connection"};
  // An empty encoded means the handler left a structured answer; otherwise its ready text is sent
  // unchanged, and the separate newline write spares a copy of a possibly large text.
  if (resp.encoded.empty()) return netio::write_all(c, encode_response(resp) + "\n");
  if (auto w = netio::write_all(c, resp.encoded); !w) return w;
  return netio::write_all(c, "\n");
}

}  // namespace

Server::Server(std::string state_dir, Options options)
    : state_dir_(std::move(state_dir)),
      version_(options.version.empty() ? std::string(kDefaultVersion) : options.version),
      runner_(options.runner ? std::move(options.runner) : default_runner()),
      clock_(options.clock != nullptr ? options.clock : &base::system_clock()),
      log_(options.log != nullptr ? options.log : &base::default_logger()),
      start_thread_(std::move(options.start_thread)) {
  // Set in the body because startedAt_ is declared before clock_: an initializer would run while
  // clock_ is still unset.
  startedAt_ = base::format_rfc3339_utc(clock_->now());
}

// Does not call Close; Serve does so on each of its ways out. Members go in reverse order of
// declaration, so the hooks are destroyed before the store and mu_.
Server::~Server() = default;

Result<std::shared_ptr<Server>> Server::NewWithVersion(const std::string& state_dir, Runner runner,
                                                       std::string version) {
  Options o;
  o.runner = std::move(runner);
  o.version = std::move(version);
  return New(state_dir, std::move(o));
}

Result<std::shared_ptr<Server>> Server::New(const std::string& state_dir, Options options) {
  if (state_dir.empty()) return base::error("task daemon state directory is required");
  if (auto r = base::make_dirs(state_dir, 0700); !r) {
    return base::error(base::wrap(r.error(), "create task daemon state"));
  }
  // Chosen here as well as in the constructor, because the old logs are removed before a Server
  // exists.
  const base::Clock& clock = options.clock != nullptr ? *options.clock : base::system_clock();
  base::remove_old_logs(state_dir + "/logs", clock.now());
  base::remove_old_logs(state_dir + "/runtimes", clock.now());

  auto store = localstore::Store::Open(state_dir + "/state.db");
  if (!store) return base::error(base::wrap(store.error(), "open daemon state database"));

  // The factories are picked before options is moved into the constructor; after that its members
  // can no longer be relied on.
  RoutingFactory routing = options.routing ? options.routing : RoutingFactory(default_routing);
  SessionFactory sessions = options.sessions ? options.sessions : SessionFactory(default_sessions);
  RuntimeFactory runtimes = options.runtimes ? options.runtimes : RuntimeFactory(default_runtimes);
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<Server> s(new Server(state_dir, std::move(options)));
  s->store_ = *store;
  // The order matters to factories that look at the half-built server: the store is already set,
  // and routing() and sessions() dereference null until their own line has run.
  s->routing_ = routing(*s);
  s->sessions_ = sessions(*s);
  s->runtimes_ = runtimes(*s);

  // Nothing runs yet, so closing the store is enough. Its own error is dropped in favour of the
  // load error that caused this.
  auto fail = [&](const Error& err) -> Result<std::shared_ptr<Server>> {
    (void)s->store_->Close();
    return base::error(err);
  };
  if (auto r = s->load_tasks(); !r) return fail(r.error());
  if (auto r = s->sessions_->load(); !r) return fail(r.error());
  if (auto r = s->runtimes_->load(); !r) return fail(r.error());
  return s;
}

Result<void> Server::Serve(const base::ContextPtr& ctx, UnixListener& listener) {
  // Ends the watcher when serving stops for any reason.
  base::ContextPtr serving = base::Context::with_cancel(ctx);

  // Cancelling first lets the loops finish, or Close would wait for them forever. The listener is
  // closed last because that frees the endpoint lock: the next daemon must not open state.db while
  // this one still uses it.
  auto end = [&](Result<void> result) -> Result<void> {
    serving->cancel();
    listener.close_socket();
    (void)Close();
    (void)listener.Close();
    return result;
  };

  if (auto r = routing_->start_managed_api_proxy(serving); !r) {
    return end(base::error(base::wrap(r.error(), "start shared API router")));
  }
  {
    std::lock_guard lock(mu_);
    // Kept as members so that Close, which may run on another thread, can cancel the loops too.
    catalogCancel_ = base::Context::with_cancel(serving);
    recoveryCancel_ = base::Context::with_cancel(serving);
  }
  base::ContextPtr catalog_ctx, recovery_ctx;
  {
    std::lock_guard lock(mu_);
    catalog_ctx = catalogCancel_;
    recovery_ctx = recoveryCancel_;
  }
  // When the second loop cannot start, end cancels the first and waits for it.
  for (auto& loop :
       {std::function<void()>([this, catalog_ctx] { routing_->run_catalog_refresh(catalog_ctx); }),
        std::function<void()>(
            [this, recovery_ctx] { sessions_->run_recovery_refresh(recovery_ctx); })}) {
    if (auto r = workers_.go(loop, "task daemon worker", log_, start_thread_); !r) {
      return end(base::error(base::wrap(r.error(), "start task daemon worker")));
    }
  }

  // The watcher: the end of the serving context or an accepted shutdown
  // closes the socket, which ends accepting; the lock stays held.
  auto watch = [&] {
    // Waits without a timeout on both signals; a poll interrupted by a system signal is simply
    // repeated.
    pollfd fds[2] = {{serving->fd(), POLLIN, 0}, {shutdownCh_->fd(), POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    listener.close_socket();
  };
  std::thread watcher;
  try {
    watcher = std::thread(watch);
  } catch (const std::system_error& e) {
    return end(base::error("start task daemon watcher: " + base::go_errno_text(e.code().value())));
  }

  // Each connection job holds this reference, so a connection still open after Serve returns keeps
  // the Server alive.
  auto self = shared_from_this();
  base::LogLimit refusals(std::chrono::minutes(1));
  auto accept = [&]() -> Result<std::optional<netio::Job>> {
    auto conn = listener.accept();
    if (!conn) return base::error(conn.error());
    // Only our own user may talk to the daemon, whatever the socket's mode.
    auto uid = peer_uid(conn->get());
    // A peer whose uid cannot be read is refused like a foreign one.
    if (!uid || *uid != ::geteuid()) {
      const std::string reason =
          uid ? fmt::format("connection from uid {} refused: this task daemon serves only its own "
                            "user (uid {})",
                            *uid, ::geteuid())
              : fmt::format("connection refused: this task daemon serves only its own user (uid "
                            "{}) and could not tell whose this one is ({})",
                            ::geteuid(), uid.error().message());
      // Peers without a known uid share the key -1, which no real uid can take because uids are
      // unsigned.
      const std::int64_t key = uid ? static_cast<std::int64_t>(*uid) : -1;
      if (refusals.allow(key)) {
        log_->warn("task daemon refused a connection from another user",
                   {{"uid", key}, {"reason", reason}});
      }
      // One short answer, never waited for: the accept loop must go on.
      netio::Conn c{.fd = conn->get(),
                    .peer = "refused task daemon connection",
                    .deadline = netio::deadline_after(std::chrono::milliseconds(200))};
      (void)netio::write_all(c, encode_response(Response::failure(reason)) + "\n");
      // No job for this connection; conn closes it on leaving the lambda.
      return std::nullopt;
    }
    // The job owns the descriptor, so dropping a job whose thread never started also closes the
    // connection.
    return netio::Job(
        [self, fd = std::move(*conn)]() mutable { self->serve_connection(std::move(fd)); });
  };
  netio::AcceptLoopOptions loop;
  loop.name = "task daemon";
  loop.log = log_;
  loop.start = start_thread_;
  Error stopped = netio::accept_loop(accept, loop);
  Result<void> result;
  // Closing the socket on purpose also makes accept fail, so the error counts only when neither
  // signal was given.
  if (!ctx->done() && !shutdownCh_->done()) {
    result = base::error(base::wrap(stopped, "accept task daemon connection"));
  }
  // If accepting stopped by itself the watcher is still in poll; without this cancel the join
  // would never return.
  serving->cancel();
  watcher.join();
  return end(std::move(result));
}

void Server::serve_connection(base::UniqueFd conn) {
  netio::Conn c{.fd = conn.get(),
                .peer = "unix task daemon connection",
                .deadline = netio::deadline_after(kRequestTimeout)};
  std::string buf;
  Result<Request> req = [&]() -> Result<Request> {
    // Reading stops at the end of the first JSON value, so the client need not send a newline or
    // close its side.
    auto r = netio::read_json_value(c, buf, kMaxRequestBytes);
    if (!r) return base::error(r.error());
    return decode_request(buf);
  }();
  if (!req) {
    log_->error("task daemon request decode failed", {{"error", req.error()}});
    Response resp = Response::failure("invalid request: " + req.error().message());
    if (auto w = write_answer(conn.get(), resp); !w) {
      log_->error("task daemon error response failed", {{"error", w.error()}});
    }
    return;
  }

  // Handled before answer because a stream needs the descriptor itself. The version is therefore
  // checked here.
  if (req->action == "session_stream") {
    if (req->version == kProtocolVersion) {
      sessions_->stream(std::move(conn), *req);
      return;
    }
    Response resp = Response::failure(kErrUnsupportedProtocol);
    if (auto w = write_answer(conn.get(), resp); !w) {
      log_->error("task daemon protocol response failed",
                  {{"action", req->action}, {"error", w.error()}});
    }
    return;
  }

  Response resp = answer(*req);
  if (auto w = write_answer(conn.get(), resp); !w) {
    log_->error("task daemon response write failed", {{"action", req->action},
                                                      {"taskId", req->taskId},
                                                      {"sessionId", req->sessionId},
                                                      {"error", w.error()}});
  }
  // Comes after the write so that the client gets its answer before the socket closes; a failed
  // write does not stop the shutdown.
  if (req->version == kProtocolVersion && req->action == "shutdown" && resp.ok) {
    {
      // Set before the cancel below, since Close reads it to decide whether sessions and runtimes
      // stop too.
      std::lock_guard lock(mu_);
      osShutdown_ = true;
    }
    shutdownCh_->cancel();
  }
}

Result<void> Server::Close() {
  // A second caller waits for the first to finish and answers no error.
  std::lock_guard close_lock(closeMu_);
  if (closed_) return {};
  closed_ = true;
  bool os_shutdown;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock as the cancels, so a task is either already in cancels_ or is
    // entered after closing_ is set.
    closing_ = true;
    if (catalogCancel_) catalogCancel_->cancel();
    if (recoveryCancel_) recoveryCancel_->cancel();
    for (auto& [id, cancel] : cancels_) cancel->cancel();
  }
  // Waits without mu_, as a worker may need that lock to finish.
  workers_.wait();
  {
    std::lock_guard lock(mu_);
    os_shutdown = osShutdown_;
  }
  // When serving ended for another reason, such as a cancelled context, sessions and runtimes are
  // not told to stop.
  if (os_shutdown) {
    sessions_->stop_for_shutdown();
    runtimes_->stop_all();
  }
  routing_->stop_managed_proxies();
  // The store goes last, after the parts that may still use it have been stopped.
  return store_ ? store_->Close() : Result<void>();
}

}  // namespace tavrin::taskdaemon
