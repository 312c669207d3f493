// The HTTP module: every transfer, on libcurl. Loaded by client.cpp on the
// first request; exports only tavrin_http_module().

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "internal/base/text.h"
#include "internal/httpclient/client.h"
#include "internal/httpclient/module_table.h"
#include "internal/httpclient/proxy.h"
#include "internal/httpclient/url.h"

namespace tavrin::httpclient {

namespace {

using Clock = std::chrono::steady_clock;
using base::Error;
using base::ErrorKind;

// Redirect bodies are thrown away; past this much the answer is abandoned
// and the redirect followed anyway.
constexpr std::size_t kRedirectBodyLimit = 1u << 20;

// Header names that carry credentials and never follow a redirect to
// another origin.
constexpr std::array<std::string_view, 8> kCredentialHeaders = {
    "authorization",    "proxy-authorization", "cookie",         "cookie2",
    "www-authenticate", "x-api-key",           "x-goog-api-key", "api-key",
};

// A process-wide cache of connections, DNS answers and TLS sessions, so
// that repeated calls to one host reuse what they can. curl matches a
// cached connection against the request's proxy and TLS settings.
class Share {
 public:
  Share() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  CURLSH* get() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->mu_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->mu_[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data data) {
    auto i = static_cast<std::size_t>(data);
    return i < kLocks ? i : 0;
  }
  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_;
  std::array<std::mutex, kLocks> mu_;
};

CURLSH* shared() {
  // Never destroyed: transfers on other threads may outlive static teardown.
  static Share* share = new Share();
  return share->get();
}

// Transfer handles kept between requests. A new easy and multi handle per
// request cost more than a whole loopback exchange (the multi handle alone
// opens a socket pair for its wake-ups). Handles are not tied to a thread,
// so one pool serves every thread, including the short-lived connection
// threads of the router. A handle is reset before it goes back, which
// drops every option of the request it served (headers, URL, callbacks);
// curl keeps only its caches, which are the shared ones anyway.
struct Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

class HandlePool {
 public:
  // Null handles when curl is out of memory.
  Handles acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Handles h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    Handles h{curl_easy_init(), curl_multi_init()};
    if (!h.easy || !h.multi) {
      destroy(h);
      return {};
    }
    // A finished transfer hands its connection back to the shared cache,
    // which keeps at most this many per multi handle (curl's default is
    // four per easy handle): enough that concurrent callers to one host
    // keep their connections.
    curl_multi_setopt(h.multi, CURLMOPT_MAXCONNECTS, 256L);
    return h;
  }

  void release(Handles h) {
    curl_easy_reset(h.easy);
    std::lock_guard lock(mu_);
    if (idle_.size() < kKept) {
      idle_.push_back(h);
      return;
    }
    destroy(h);
  }

 private:
  static void destroy(Handles h) {
    if (h.easy) curl_easy_cleanup(h.easy);
    if (h.multi) curl_multi_cleanup(h.multi);
  }
  // More than this many idle at once only after a burst; the rest go.
  static constexpr std::size_t kKept = 64;
  std::mutex mu_;
  std::vector<Handles> idle_;  // guarded by mu_
};

HandlePool& handle_pool() {
  // Never destroyed, like the share it points into.
  static HandlePool* pool = new HandlePool();
  return *pool;
}

// Takes handles from the pool for one transfer and returns them after.
class PooledHandles {
 public:
  PooledHandles() : h_(handle_pool().acquire()) {}
  ~PooledHandles() {
    if (h_.easy) handle_pool().release(h_);
  }
  PooledHandles(const PooledHandles&) = delete;
  PooledHandles& operator=(const PooledHandles&) = delete;
  CURL* easy() const { return h_.easy; }
  CURLM* multi() const { return h_.multi; }

 private:
  Handles h_;
};

struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Out of descriptors or memory in this process: says nothing about the server.
bool local_resource_errno(int err) {
  return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS;
}

// curl opens its sockets without close-on-exec, and kept connections
// outlive the call; every child started later would inherit them.
curl_socket_t open_socket(void* failed_errno, curlsocktype, curl_sockaddr* addr) {
  curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) *static_cast<int*>(failed_errno) = errno;
  return fd;
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Methods that may go out twice: a second copy changes nothing the first
// did not (Go's rule for retrying on a new connection).
bool is_repeatable(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

bool is_credential(std::string_view name, const std::vector<std::string>& extra) {
  for (auto c : kCredentialHeaders) {
    if (base::equal_fold_ascii(name, c)) return true;
  }
  for (const auto& c : extra) {
    if (base::equal_fold_ascii(name, c)) return true;
  }
  return false;
}

// State of one transfer (one hop of a redirect chain), reached from curl's
// callbacks.
struct Transfer {
  const Request* req = nullptr;
  Clock::time_point started;
  bool follow = false;  // redirects are followed for this request

  int status = 0;
  HeaderList headers;
  bool headers_done = false;
  Clock::time_point headers_at;
  bool following = false;  // this answer is a redirect we will follow
  std::string location;

  std::string body;
  std::size_t received = 0;
  bool truncated = false;
  bool abandoned = false;             // stopped on purpose, not a failure
  std::optional<Error> abort_reason;  // stopped by us with this error
  Clock::time_point last_data;
  std::string origin;       // scheme://host[:port], for errors
  bool repeatable = false;  // this hop's method may go out twice
  int socket_errno = 0;     // why opening a socket failed, when it did
  int sends = 0;            // times curl was about to send the request

  // Called each time curl is about to send the request: once, unless a kept
  // connection died under it and curl would send it again on a new one.
  static int on_prereq(void* self, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(self);
    if (++t->sends == 1 || t->repeatable) return CURL_PREREQFUNC_OK;
    t->abort_reason = Error(t->req->method + " " + t->origin +
                            ": kept connection closed without an answer; not sent again");
    return CURL_PREREQFUNC_ABORT;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    return t->header_line(line) ? size * n : 0;
  }

  bool header_line(std::string_view line) {
    if (headers_done) return true;  // trailers
    if (line.starts_with("HTTP/")) {
      status = 0;
      headers.clear();
      auto sp = line.find(' ');
      if (sp != std::string_view::npos)
        status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      return true;
    }
    if (line == "\r\n" || line == "\n") {
      if (status < 200) return true;  // an interim answer; the real one follows
      headers_done = true;
      headers_at = Clock::now();
      last_data = headers_at;
      auto loc = find_header(headers, "Location");
      if (is_redirect_status(status) && loc && !loc->empty() && follow) {
        following = true;
        location = *loc;
        return true;
      }
      if (req->on_headers) {
        auto ok = req->on_headers(status, headers);
        if (!ok) {
          abort_reason = ok.error();
          return false;
        }
      }
      return true;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string name(base::trim_space(line.substr(0, colon)));
    std::string value(base::trim_space(line.substr(colon + 1)));
    headers.emplace_back(std::move(name), std::move(value));
    return true;
  }

  static size_t on_write(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view chunk(data, size * n);
    return t->body_data(chunk) ? size * n : 0;
  }

  bool body_data(std::string_view chunk) {
    last_data = Clock::now();
    if (following) {
      received += chunk.size();
      if (received > kRedirectBodyLimit) {
        abandoned = true;
        return false;
      }
      return true;
    }
    std::size_t room = req->max_body - std::min(req->max_body, received);
    if (chunk.size() > room) {
      if (!req->truncate_body) {
        abort_reason = Error("response body exceeds " + std::to_string(req->max_body) + " bytes");
        return false;
      }
      chunk = chunk.substr(0, room);
      truncated = true;
    }
    received += chunk.size();
    if (req->on_body) {
      if (!chunk.empty()) {
        auto ok = req->on_body(chunk);
        if (!ok) {
          abort_reason = ok.error();
          return false;
        }
      }
    } else {
      body.append(chunk);
    }
    if (truncated) {
      abandoned = true;
      return false;
    }
    return true;
  }
};

Error curl_error(const Request& req, const Url& url, CURLcode code, const char* detail) {
  std::string cause = (detail && *detail) ? detail : curl_easy_strerror(code);
  std::string text = req.method + " " + url.origin() + ": " + cause;
  ErrorKind kind = code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kDeadline : ErrorKind::kNone;
  return Error(std::move(text), kind);
}

Error timeout_error(const Request& req, const Url& url, std::string_view what) {
  return Error(req.method + " " + url.origin() + ": timeout " + std::string(what),
               ErrorKind::kDeadline);
}

// `at` plus `limit`; nullopt for no limit, including one so far away that
// the clock cannot hold it.
std::optional<Clock::time_point> deadline_after(Clock::time_point at,
                                                std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return std::nullopt;
  auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - at);
  if (limit >= room) return std::nullopt;
  return at + limit;
}

long ms(Clock::duration d) {
  return std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

struct HopResult {
  Transfer t;
  std::string remote_ip;
  int remote_port = 0;
};

using CurlList = std::unique_ptr<curl_slist, ListDeleter>;

void append(CurlList& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next) {
    (void)list.release();
    list.reset(next);
  }
}

// What every hop sets: its address, TLS checks, no redirects of curl's own,
// and the transfer's callbacks.
void set_transfer(CURL* e, const Request& req, const Url& url, const std::string& method,
                  Transfer& t, char* errbuf) {
  t.req = &req;
  t.started = Clock::now();
  t.follow = req.max_redirects > 0;

  curl_easy_setopt(e, CURLOPT_URL, url.text.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, shared());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t.socket_errno);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  t.origin = url.origin();
  t.repeatable = is_repeatable(method);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  if (req.receive_buffer > 0) {
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(req.receive_buffer));
  }
  if (req.fresh_connection) {
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
}

// Where the hop connects: the caller's connect-to entries, the trusted
// certificates, the proxy and the connect limit. The list returned must
// outlive the transfer.
CurlList set_route(CURL* e, const Request& req, const Url& url) {
  CurlList connect_to;
  for (const auto& entry : req.connect_to) append(connect_to, entry);
  if (connect_to) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to.get());

  std::string ca_file = req.ca_file;
  std::string ca_dir;
  if (ca_file.empty()) {
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) ca_file = f;
    if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) ca_dir = d;
  }
  if (!ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, ca_file.c_str());
  }
  if (!ca_dir.empty()) {
    curl_easy_setopt(e, CURLOPT_CAPATH, ca_dir.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, ca_dir.c_str());
  }

  // Always set both, so curl never consults the environment itself.
  std::string proxy;
  switch (req.proxy) {
    case ProxyMode::kEnvironment:
      proxy = proxy_for(proxy_config_from_environment(), url);
      break;
    case ProxyMode::kNone:
      break;
    case ProxyMode::kExplicit:
      proxy = req.proxy_url;
      break;
  }
  if (proxy.starts_with("socks5://")) proxy = "socks5h://" + proxy.substr(9);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");

  if (req.connect_timeout.count() > 0) {
    long limit = static_cast<long>(std::min<std::int64_t>(req.connect_timeout.count(), INT_MAX));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, limit);
  }
  return connect_to;
}

// The method, the body (not copied: it must outlive the transfer) and the
// header list, which must too.
CurlList set_message(CURL* e, const std::string& method, const HeaderList& headers,
                     const std::string& body) {
  bool has_body = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CurlList list;
  bool caller_accept = false;
  bool caller_content_type = false;
  for (const auto& [name, value] : headers) {
    if (base::equal_fold_ascii(name, "Content-Length") ||
        base::equal_fold_ascii(name, "Transfer-Encoding")) {
      continue;
    }
    if (base::equal_fold_ascii(name, "Accept")) caller_accept = true;
    if (base::equal_fold_ascii(name, "Content-Type")) caller_content_type = true;
    // "Name;" is curl's way to send a header with an empty value.
    append(list, value.empty() ? name + ";" : name + ": " + value);
  }
  // Send only what the caller asked for: no default Accept, no Expect
  // round trip, no form content type.
  if (!caller_accept) append(list, "Accept:");
  append(list, "Expect:");
  if (has_body && !caller_content_type) append(list, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
  return list;
}

// Drives the added transfer until curl is done with it, or the context, the
// overall deadline, the header limit or the idle limit ends it first.
// Answers curl's result for the transfer.
base::Result<CURLcode> drive(CURLM* multi, const Request& req, const Url& url, const Transfer& t,
                             std::optional<Clock::time_point> deadline,
                             const base::ContextPtr& ctx) {
  std::optional<Clock::time_point> header_deadline = deadline_after(t.started, req.header_timeout);
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return base::error(std::string("http client: ") + curl_multi_strerror(mc));
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;

    auto now = Clock::now();
    if (ctx->done()) return base::error(ctx->err());
    if (deadline && now >= *deadline)
      return base::error(
          timeout_error(req, url, "after " + std::to_string(req.timeout.count()) + "ms"));
    if (header_deadline && !t.headers_done && now >= *header_deadline) {
      return base::error(timeout_error(req, url, "awaiting response headers"));
    }
    std::optional<Clock::time_point> idle_deadline;
    if (t.headers_done) idle_deadline = deadline_after(t.last_data, req.idle_timeout);
    if (idle_deadline && now >= *idle_deadline) {
      return base::error(timeout_error(req, url, "waiting for response body"));
    }

    Clock::duration wait = std::chrono::seconds(1);
    auto shorten = [&](Clock::time_point at) { wait = std::min<Clock::duration>(wait, at - now); };
    if (deadline) shorten(*deadline);
    if (header_deadline && !t.headers_done) shorten(*header_deadline);
    if (idle_deadline) shorten(*idle_deadline);
    int wait_ms = static_cast<int>(ms(wait));
    wait_ms = ctx->poll_timeout_ms(wait_ms);
    if (wait_ms < 0) wait_ms = 1000;
    curl_waitfd extra{ctx->fd(), CURL_WAIT_POLLIN, 0};
    mc = curl_multi_poll(multi, &extra, 1, wait_ms, nullptr);
    if (mc != CURLM_OK) return base::error(std::string("http client: ") + curl_multi_strerror(mc));
  }
  return result;
}

// One request/answer exchange. `deadline` is the overall limit.
base::Result<void> run_hop(const Request& req, const Url& url, const std::string& method,
                           const HeaderList& headers, const std::string& body,
                           std::optional<Clock::time_point> deadline, const base::ContextPtr& ctx,
                           HopResult& out) {
  PooledHandles handles;
  if (!handles.easy()) return base::error("http client: out of memory", ErrorKind::kTemporary);
  CURL* e = handles.easy();
  CURLM* multi = handles.multi();
  char errbuf[CURL_ERROR_SIZE] = {};

  Transfer& t = out.t;
  set_transfer(e, req, url, method, t, errbuf);
  CurlList connect_to = set_route(e, req, url);
  CurlList list = set_message(e, method, headers, body);

  curl_multi_add_handle(multi, e);
  // Declared after `handles` and the lists, so the transfer ends before
  // the lists are freed and the handles go back to the pool.
  struct Remove {
    CURLM* m;
    CURL* e;
    ~Remove() { curl_multi_remove_handle(m, e); }
  } remove{multi, e};

  auto result = drive(multi, req, url, t, deadline, ctx);
  if (!result) return base::error(result.error());
  if (t.abort_reason) return base::error(*t.abort_reason);
  if (*result != CURLE_OK && !(t.abandoned && *result == CURLE_WRITE_ERROR)) {
    if (ctx->done()) return base::error(ctx->err());
    long os_errno = 0;
    if (t.socket_errno == 0 && curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK)
      t.socket_errno = static_cast<int>(os_errno);
    if (local_resource_errno(t.socket_errno)) {
      return base::error(req.method + " " + url.origin() + ": " +
                             base::go_errno_text(t.socket_errno),
                         ErrorKind::kTemporary);
    }
    return base::error(curl_error(req, url, *result, errbuf));
  }
  if (!t.headers_done) return base::error(req.method + " " + url.origin() + ": no response");

  char* ip = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) out.remote_ip = ip;
  long port = 0;
  if (curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK) {
    out.remote_port = static_cast<int>(port);
  }
  return {};
}

}  // namespace

base::Result<Response> module_perform(const Request& request) {
  auto start = Clock::now();
  base::ContextPtr ctx = request.context ? request.context : base::Context::background();
  if (ctx->done()) return base::error(ctx->err());
  if (!is_token(request.method)) {
    return base::error("invalid method " + base::go_quote(request.method));
  }
  auto url = parse_url(request.url);
  if (!url) return base::error(url.error());
  if (url->scheme != "http" && url->scheme != "https") {
    return base::error("unsupported protocol scheme " + base::go_quote(url->scheme));
  }
  for (const auto& [name, value] : request.headers) {
    // CR or LF would let a value smuggle in headers of its own.
    if (!is_token(name) ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return base::error("invalid header field " + base::go_quote(name));
    }
  }
  (void)shared();

  std::optional<Clock::time_point> deadline = deadline_after(start, request.timeout);

  std::string method = request.method;
  HeaderList headers = request.headers;
  std::string body = request.body;
  Url current = *url;
  int redirects = 0;
  for (;;) {
    HopResult hop;
    auto ok = run_hop(request, current, method, headers, body, deadline, ctx, hop);
    if (!ok) return base::error(ok.error());
    if (hop.t.following) {
      if (redirects >= request.max_redirects) {
        return base::error(request.method + " " + url->origin() + ": stopped after " +
                           std::to_string(request.max_redirects) + " redirects");
      }
      auto next = resolve_url(current, hop.t.location);
      if (!next) return base::error(next.error());
      if (next->scheme != "http" && next->scheme != "https") {
        return base::error("redirect to unsupported protocol scheme " +
                           base::go_quote(next->scheme));
      }
      if (request.on_redirect) {
        if (auto allowed = request.on_redirect(*next, redirects); !allowed) {
          return base::error(allowed.error());
        }
      }
      if (!next->same_origin(current)) {
        std::erase_if(headers, [&](const auto& h) {
          return is_credential(h.first, request.credential_headers);
        });
      }
      if (request.redirect_headers) request.redirect_headers(*next, headers);
      int st = hop.t.status;
      if ((st == 301 || st == 302 || st == 303) && method != "GET" && method != "HEAD") {
        method = "GET";
        body.clear();
        std::erase_if(
            headers, [](const auto& h) { return base::equal_fold_ascii(h.first, "Content-Type"); });
      }
      current = *next;
      ++redirects;
      continue;
    }
    Response out;
    out.status = hop.t.status;
    out.headers = std::move(hop.t.headers);
    out.body = std::move(hop.t.body);
    out.body_truncated = hop.t.truncated;
    out.url = current.text;
    out.redirects = redirects;
    out.remote_ip = std::move(hop.remote_ip);
    out.remote_port = hop.remote_port;
    out.headers_after =
        std::chrono::duration_cast<std::chrono::microseconds>(hop.t.headers_at - start);
    out.total = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    return out;
  }
}

void module_prepare() {
  (void)shared();
  handle_pool().release(handle_pool().acquire());  // one pair ready for the first request
}

}  // namespace tavrin::httpclient

extern "C" __attribute__((visibility("default"))) const tavrin::base::ModuleHeader*
tavrin_http_module() {
  using namespace tavrin::httpclient;
  static const detail::ModuleTable table = {
      {sizeof(detail::ModuleTable), detail::kModuleBuild},
      &module_perform,
      &module_prepare,
  };
  return &table.header;
}
