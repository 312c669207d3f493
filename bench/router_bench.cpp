// The local API router against a direct call to the same fake upstream,
// and against two public routers from npm when they are installed
// (scripts/bench installs them from bench/peers; without the registry the
// peers are reported as not measured and ours still is). Printed, each
// beside the direct figure and as a ratio:
//   added latency p50/p95/p99, non-streamed, pairs alternated on one
//   keep-alive connection per side;
//   added time to the first SSE event (new connection per request);
//   requests per second at 16 keep-alive connections;
//   CPU per request and resident memory of the router process.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/process.h"
#include "testing/fake_model_api.h"
#include "testing/files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tavrin::testing::FakeModelApi;

// Warm-up pairs run through the same loop as the measured ones and are then dropped: 200 + 2,000
// pairs mean 4,400 requests for one non-streamed comparison, of which 2,000 differences are kept.
constexpr int kWarmPairs = 200;
constexpr int kPairs = 2000;
constexpr int kStreamWarm = 5;
constexpr int kStreamPairs = 100;
constexpr int kConnections = 16;
// Every row runs the direct target and its own router for this long in each of the two rounds, so
// one row takes at least 12 seconds.
constexpr auto kThroughputRun = 3s;
constexpr int kThroughputRounds = 2;

// Binding with port 0 lets the kernel choose an unused loopback port, and getsockname reads the
// choice back. The socket is closed before returning so that the child can bind the number itself;
// nothing reserves it in between, so callers ask for it just before they start the child.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Returns a connected blocking socket that the caller must close, or -1 with nothing left open.
int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Without TCP_NODELAY the kernel may hold back a small segment until earlier data is
  // acknowledged, and that wait would show up in the latency figures.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Tries a connection every 50 ms until one is accepted or the limit passes. Success only shows
// that something listens on the port, not that it already answers HTTP.
bool wait_port(int port, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    int fd = dial(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// One HTTP/1.1 exchange at a time over a kept connection.
class Conn {
 public:
  // The constructor only stores the port. The first exchange dials, so the time a caller measures
  // around that exchange includes the connection setup.
  explicit Conn(int port) : port_(port) {}
  ~Conn() { close(); }
  // The buffer goes with the socket: bytes left from the old connection would otherwise be parsed
  // as the start of the next answer. A second call does nothing, since fd_ is already -1.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }

  // Sends `request` and reads the whole answer (or, with first_event, up to
  // the end of the first event). Returns the status, 0 on failure.
  int exchange(const std::string& request, bool first_event = false) {
    // A second attempt always starts on a fresh connection, because the loop closes the old one
    // first. The request may thus be sent twice, and the caller's timer covers both attempts. A
    // failed dial returns 0 at once, without another try.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0) fd_ = dial(port_);
      if (fd_ < 0) return 0;
      // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
      // SIGPIPE. A short send counts as a failure too, since the rest of the request is not sent
      // later.
      if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
        int status = read_answer(first_event);
        if (status > 0) return status;
      }
      close();  // a kept connection the server closed meanwhile: once more, fresh
    }
    return 0;
  }

 private:
  // Blocks until some bytes arrive and appends them to buf_. An orderly close and an error both
  // give false, so callers can't tell them apart.
  bool fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  // Consumes exactly one answer from buf_, which may already hold bytes past the header or past a
  // chunk. On a kept connection the next call must find a status line at offset 0, so every branch
  // erases its whole body or closes the connection.
  int read_answer(bool first_event) {
    std::size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return 0;
    }
    // The + 2 keeps the line end of the last header; the erase takes + 4 to drop the blank line as
    // well, leaving buf_ at the first body byte.
    std::string head = buf_.substr(0, head_end + 2);
    buf_.erase(0, head_end + 4);
    // "HTTP/1.1" is eight characters and a space follows, so the status code starts at offset 9.
    int status = std::atoi(head.c_str() + 9);
    std::string lower = head;
    // Header names are case-insensitive, so the searches below run on a lower-cased copy.
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    bool close_after = lower.find("connection: close") != std::string::npos;
    // Looks for the blank line that ends an event in the raw bytes, without decoding chunk
    // framing, so the event must end in two bare newlines. The rest of the stream is still unread
    // at that point; closing throws it away and makes the next exchange dial again, which is why
    // each streamed sample includes a new connection.
    if (first_event) {
      while (buf_.find("\n\n") == std::string::npos) {
        if (!fill()) return 0;
      }
      close();
      return status;
    }
    // The name with its colon is 15 characters long, and strtoul skips the space before the
    // number.
    if (auto cl = lower.find("content-length:"); cl != std::string::npos) {
      std::size_t len = std::strtoul(lower.c_str() + cl + 15, nullptr, 10);
      while (buf_.size() < len) {
        if (!fill()) return 0;
      }
      buf_.erase(0, len);
    } else if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      // Each turn removes one chunk: the size line, its line end, the data and the line end after
      // the data. For "5\r\nhello\r\n" line is 1 and size is 5, so 1 + 2 + 5 + 2 = 10 bytes go.
      // The final "0\r\n\r\n" takes 5 bytes and ends the loop, which expects no trailer fields
      // after it.
      for (;;) {
        std::size_t line;
        while ((line = buf_.find("\r\n")) == std::string::npos) {
          if (!fill()) return 0;
        }
        // The size is hexadecimal, and strtoul stops at the line end or at a chunk extension.
        std::size_t size = std::strtoul(buf_.c_str(), nullptr, 16);
        while (buf_.size() < line + 2 + size + 2) {
          if (!fill()) return 0;
        }
        buf_.erase(0, line + 2 + size + 2);
        if (size == 0) break;
      }
    } else {
      // With neither a length nor chunks, the body lasts until the server closes, so the
      // connection can't be used again.
      while (fill()) {
      }
      close_after = true;
    }
    if (close_after) close();
    return status;
  }

  int port_;
  int fd_ = -1;
  std::string buf_;
};

// Both requests are built in full, headers and body, before any timing starts, so a measured
// exchange contains no string building. They carry the port in their Host header and therefore
// belong to this one port.
struct Target {
  std::string name;
  int port = 0;
  std::string request;         // non-streamed
  std::string stream_request;  // streamed
  pid_t pid = 0;               // process to account CPU and memory to (0: none)
};

// Each header is passed without its line end. No Connection header is sent, so HTTP/1.1 keeps the
// connection open by default, which the non-streamed runs depend on.
std::string post(int port, const std::string& path, const std::vector<std::string>& headers,
                 const std::string& body) {
  std::string r = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
       "\r\n\r\n" + body;
  return r;
}

// The streamed and plain bodies differ only in the stream flag. The model names here and below
// must also stand in the provider lists of the router configurations in main, so change them
// together.
const std::string kChatBody =
    R"({"model":"gpt-4o","messages":[{"role":"user","content":"Hi"}],"max_tokens":16})";
const std::string kChatStream =
    R"({"model":"gpt-4o","messages":[{"role":"user","content":"Hi"}],"max_tokens":16,"stream":true})";
const std::string kMsgBody =
    R"({"model":"fake-claude","max_tokens":16,"messages":[{"role":"user","content":"Hi"}]})";
const std::string kMsgStream =
    R"({"model":"fake-claude","max_tokens":16,"messages":[{"role":"user","content":"Hi"}],"stream":true})";

// The direct target and the routers get the same body and key, and differ only in port, name and
// extra headers. pid stays 0 here; main fills it in for the router processes.
Target chat_target(std::string name, int port, std::vector<std::string> headers) {
  headers.push_back("Authorization: Bearer sk-fake");
  return {std::move(name), port, post(port, "/v1/chat/completions", headers, kChatBody),
          post(port, "/v1/chat/completions", headers, kChatStream)};
}

Target messages_target(std::string name, int port, std::vector<std::string> headers) {
  headers.push_back("x-api-key: sk-fake");
  headers.push_back("anthropic-version: 2023-06-01");
  return {std::move(name), port, post(port, "/v1/messages", headers, kMsgBody),
          post(port, "/v1/messages", headers, kMsgStream)};
}

// Takes the vector by value because it sorts it, and the caller's order must survive. The index is
// p times the size, rounded down: p99 of 2,000 samples is element 1980, p99 of 100 samples is
// element 99, the largest, and the median of 11 is element 5. The min keeps p = 1 inside the
// vector.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Added milliseconds per pair; direct and peer alternate who goes first.
std::optional<std::vector<double>> added_latency(const Target& direct, const Target& peer,
                                                 bool stream, int warm, int n) {
  // One connection per side lives through all pairs. Non-streamed exchanges reuse it, while
  // streamed ones close it after the first event.
  Conn d(direct.port), p(peer.port);
  std::vector<double> added;
  for (int i = 0; i < warm + n; ++i) {
    double td = 0, tp = 0;
    for (int k = 0; k < 2; ++k) {
      // On even pairs the direct call goes first, on odd pairs the peer does: for i = 1, k = 0
      // gives false and k = 1 gives true. Any advantage of going first or second is thus spread
      // over both sides.
      bool direct_turn = (i % 2 == 0) == (k == 0);
      auto t0 = Clock::now();
      int status = direct_turn ? d.exchange(stream ? direct.stream_request : direct.request, stream)
                               : p.exchange(stream ? peer.stream_request : peer.request, stream);
      // A single bad answer discards the whole series, so a percentile never rests on a mix of
      // good and failed requests.
      if (status != 200) return std::nullopt;
      (direct_turn ? td : tp) = ms_since(t0);
    }
    // The difference is taken within a pair, so a slow moment that hits both calls largely cancels
    // out. It can be negative when the direct call happened to be the slower one.
    if (i >= warm) added.push_back(tp - td);
  }
  return added;
}

// Each thread sends its next request as soon as the last one is answered, over a connection of its
// own because a Conn handles one exchange at a time. Returns requests per second, or 0 when too
// many failed.
double throughput(const Target& t) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kConnections; ++i) {
    threads.emplace_back([&] {
      Conn c(t.port);
      while (!stop.load(std::memory_order_relaxed)) {
        if (c.exchange(t.request) == 200)
          done.fetch_add(1, std::memory_order_relaxed);
        else
          failed.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  auto t0 = Clock::now();
  std::this_thread::sleep_for(kThroughputRun);
  stop = true;
  // A thread sees stop only between exchanges, so requests in flight still finish and are counted.
  // The clock is read after the joins to cover their time as well.
  for (auto& th : threads) th.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // More than one failure per hundred successes voids the run. The division is on integers: with
  // 1,000 done, 10 failures pass and 11 don't, while below 100 done a single failure is enough.
  if (failed.load() > done.load() / 100) return 0;
  return static_cast<double>(done.load()) / secs;
}

// Collects the root and its descendants, level by level: out grows while the outer loop walks it,
// and each process found gets its own pass over /proc for its children. The loop must use an
// index, since push_back can invalidate iterators.
std::vector<pid_t> tree(pid_t root) {
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      std::string s = tavrin::testing::slurp(e.path() / "stat");
      // The process name in the stat line stands in parentheses and may itself contain spaces or
      // parentheses, so parsing starts after the last one. From "42 (a (b)) S 7" the rest is "S
      // 7": the state, then the parent's pid.
      auto rp = s.rfind(')');
      if (rp == std::string::npos) continue;
      std::istringstream rest(s.substr(rp + 2));
      std::string state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == out[i]) out.push_back(std::stoi(name));
    }
  }
  return out;
}

// CPU seconds (user + system) of a process and its children.
double cpu_seconds(pid_t root) {
  double total = 0;
  // The kernel reports CPU time in clock ticks; at 100 ticks a second, 250 ticks are 2.5 seconds.
  long tick = ::sysconf(_SC_CLK_TCK);
  for (pid_t p : tree(root)) {
    std::string s = tavrin::testing::slurp("/proc/" + std::to_string(p) + "/stat");
    auto rp = s.rfind(')');
    if (rp == std::string::npos) continue;
    std::istringstream rest(s.substr(rp + 2));
    std::string field;
    // The state is field 3 of the stat line, so eleven reads consume fields 3 to 13 and leave
    // utime and stime, fields 14 and 15, next.
    for (int i = 0; i < 11; ++i) rest >> field;  // state .. cmajflt
    unsigned long utime = 0, stime = 0;
    rest >> utime >> stime;
    total += static_cast<double>(utime + stime) / static_cast<double>(tick);
  }
  return total;
}

// Resident memory in MiB of a process and its children (VmRSS, or VmHWM).
double rss_mib(pid_t root, const char* field = "VmRSS:") {
  // The kernel gives these values in kB, so a line with 20480 adds 20 MiB. Pages shared between
  // processes count once for each of them, and a sum of VmHWM adds peaks that may have come at
  // different moments.
  double kb = 0;
  for (pid_t p : tree(root)) {
    std::ifstream f("/proc/" + std::to_string(p) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.starts_with(field)) kb += std::atof(line.c_str() + std::strlen(field));
    }
  }
  return kb / 1024.0;
}

// child is set only for the npm routers; the rows for our own router leave it empty because main
// holds that process itself. direct is the upstream target with the same protocol as target, so
// the two can be compared.
struct Peer {
  std::optional<tavrin::base::Child> child;
  Target target;
  Target direct;
};

std::optional<tavrin::base::Child> spawn(std::vector<std::string> argv, const std::string& cwd,
                                         std::vector<std::pair<std::string, std::string>> env,
                                         const std::string& log) {
  tavrin::base::SpawnOptions o;
  o.argv = std::move(argv);
  o.cwd = cwd;
  o.set_env = std::move(env);
  // An inherited proxy setting could send the child's calls to the loopback upstream through
  // another host.
  o.unset_env = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                 "https_proxy", "ALL_PROXY",  "all_proxy"};
  o.group = tavrin::base::SpawnOptions::Group::kNewGroup;
  o.in = tavrin::base::Stdio::pipe();
  // Both output streams go to one log, which start_api_proxy polls for the address line.
  o.out = tavrin::base::Stdio::file(log);
  o.err = tavrin::base::Stdio::append(log);
  auto c = tavrin::base::spawn(o);
  if (!c) {
    // The message reads o.argv because argv itself was moved from above.
    std::printf("  cannot start %s: %s\n", o.argv[0].c_str(), c.error().message().c_str());
    return std::nullopt;
  }
  return std::move(*c);
}

void report(const std::string& label, const std::optional<std::vector<double>>& added,
            bool stream) {
  if (!added) {
    std::printf("  %-34s failed (a request did not answer 200)\n", label.c_str());
    return;
  }
  if (stream) {
    std::printf("  %-34s first SSE event added p50 %7.3f ms  p99 %7.3f ms\n", label.c_str(),
                percentile(*added, 0.5), percentile(*added, 0.99));
  } else {
    std::printf("  %-34s added p50 %7.3f ms  p95 %7.3f ms  p99 %7.3f ms\n", label.c_str(),
                percentile(*added, 0.5), percentile(*added, 0.95), percentile(*added, 0.99));
  }
}

// Starts `tavrin-agent api-proxy` with `config` on its standard input and
// waits for its address line; the port it listens on goes to `port`.
std::optional<tavrin::base::Child> start_api_proxy(const std::string& config,
                                                   const std::string& scratch,
                                                   const std::string& name, int& port) {
  // The name keeps the logs of two running routers apart. The log must start empty at each launch:
  // an address line left from an earlier round would be taken for the new router's port.
  const std::string log = scratch + "/" + name + ".log";
  auto child =
      spawn({std::string(TAVRIN_BIN_DIR) + "/tavrin-agent", "api-proxy"}, scratch, {}, log);
  if (!child) return std::nullopt;
  // The configuration goes over as a single line ended by a newline. The pipe isn't closed after
  // the write.
  std::string line = config + "\n";
  (void)!::write(child->stdin_pipe().get(), line.data(), line.size());
  std::string address;
  // Polls up to 200 times, 25 ms apart, so about five seconds. The log is opened anew each time
  // and only its first line is examined, so the address must be the first thing the router prints.
  for (int i = 0; i < 200 && address.empty(); ++i) {
    std::ifstream f(log);
    std::string l;
    if (std::getline(f, l) && l.find("\"address\"") != std::string::npos)
      address = l;
    else
      std::this_thread::sleep_for(25ms);
  }
  auto colon = address.rfind(':');
  port = colon == std::string::npos ? 0 : std::atoi(address.c_str() + colon + 1);
  if (port == 0) {
    std::printf("our router did not start: see %s\n", log.c_str());
    (void)child->terminate(3s);
    return std::nullopt;
  }
  return child;
}

// The first request through a freshly started router against its tenth:
// whatever a router sets up on its first request, the Agent pays for. Each
// round starts a new api-proxy and sends ten requests one after the other
// on one connection. That first request also opens a connection to the
// router and the router's first one to the upstream, which cost something
// anywhere; the references show how much. In the same round, before the
// router starts, one request warms the upstream on a connection of its
// own, then ten go straight to it on a new connection ("direct"). "Beyond
// the direct first" is our first minus the direct first of the same round:
// what the router itself adds to a first request. After its ten, the
// router gets one more request on a new connection after a pause, as an
// Agent's next request arrives: what a request costs once nothing is fresh
// but the connection and the caches are not hot. Medians over the rounds.
void first_request(const std::string& config, const Target& direct, const std::string& scratch,
                   int rounds) {
  std::vector<double> first, tenth, direct_first, direct_tenth, beyond, later;
  // Sends ten requests on the given connection and stores the times of the first and the tenth. It
  // may have stored a first time before it fails, so callers must give up on false, or the vectors
  // would no longer line up by round.
  auto ten = [](Conn& c, const std::string& request, std::vector<double>& at_first,
                std::vector<double>& at_tenth) {
    for (int i = 0; i < 10; ++i) {
      auto t0 = Clock::now();
      if (c.exchange(request) != 200) return false;
      if (i == 0) at_first.push_back(ms_since(t0));
      if (i == 9) at_tenth.push_back(ms_since(t0));
    }
    return true;
  };
  for (int r = 0; r < rounds; ++r) {
    // The temporary connection is closed at the end of this statement, so d below has to dial its
    // own, and its first time includes that.
    bool warmed = Conn(direct.port).exchange(direct.request) == 200;
    Conn d(direct.port);
    if (!warmed || !ten(d, direct.request, direct_first, direct_tenth)) {
      std::printf("  first request: a direct request did not answer 200\n");
      return;
    }
    d.close();
    int port = 0;
    auto child = start_api_proxy(config, scratch, "fresh", port);
    if (!child) return;
    // Built anew each round, because the fresh router listens on a different port and the Host
    // header names it.
    const std::string request = chat_target("fresh", port, {}).request;
    Conn c(port);
    bool ok = ten(c, request, first, tenth);
    if (ok) {
      c.close();
      std::this_thread::sleep_for(50ms);
      // A new Conn dials inside its first exchange, so the timer below includes the connection
      // setup.
      Conn next(port);
      auto t0 = Clock::now();
      ok = next.exchange(request) == 200;
      later.push_back(ms_since(t0));
    }
    (void)child->terminate(3s);
    // Checked only after the router has been stopped, so the early return leaves no child of this
    // round running.
    if (!ok) {
      std::printf("  first request: a request did not answer 200\n");
      return;
    }
    // Both back() values come from this round. Subtracting per round and taking the median
    // afterwards isn't the same as subtracting the two medians.
    beyond.push_back(first.back() - direct_first.back());
  }
  double f = percentile(first, 0.5), t = percentile(tenth, 0.5);
  double df = percentile(direct_first, 0.5), dt = percentile(direct_tenth, 0.5);
  double b = percentile(beyond, 0.5), l = percentile(later, 0.5);
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf(
      "first request through a fresh api-proxy (median of %d rounds):\n"
      "  ours     first %7.3f ms  tenth %7.3f ms  first/tenth %6.1f (target <= 2)\n"
      "  direct   first %7.3f ms  tenth %7.3f ms  first/tenth %6.1f (reference: the warmed "
      "upstream, new connection)\n"
      "  ours beyond the direct first       %7.3f ms = %5.1f x our tenth\n"
      "  ours later, new connection after a pause %7.3f ms = %5.1f x our tenth (reference)\n",
      rounds, f, t, ratio(f, t), df, dt, ratio(df, dt), b, ratio(b, t), l, ratio(l, t));
}

}  // namespace

// With --first-request only the first-request rounds run.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  bool first_only = argc > 1 && std::string_view(argv[1]) == "--first-request";
  tavrin::testing::HttpServerOptions quiet;
  quiet.record = false;
  auto upstream = FakeModelApi::start(quiet);
  if (!upstream) {
    std::printf("cannot start the fake upstream: %s\n", upstream.error().message().c_str());
    return 1;
  }
  (*upstream)->set_stream(5, 50ms);
  int up = (*upstream)->port();
  // The process id in the name keeps runs at the same time out of each other's logs and
  // configuration.
  std::string scratch =
      fs::temp_directory_path() / ("tavrin-router-bench-" + std::to_string(::getpid()));
  fs::create_directories(scratch);

  // Ours: the api-proxy subcommand, one provider per protocol.
  const std::string config =
      R"({"listenAddress":"127.0.0.1:0","providers":[)"
      R"({"id":"chat","name":"chat","protocol":"openai-chat","baseUrl":"http://127.0.0.1:)" +
      std::to_string(up) +
      R"(/v1","apiKey":"sk-fake","enabled":true,"models":["gpt-4o"]},)"
      R"({"id":"anth","name":"anth","protocol":"anthropic-messages","baseUrl":"http://127.0.0.1:)" +
      std::to_string(up) + R"(","apiKey":"sk-fake","enabled":true,"models":["fake-claude"]}]})";
  // The configuration asks for port 0, so the system picks one and start_api_proxy reports it
  // here.
  int ours_port = 0;
  auto ours = start_api_proxy(config, scratch, "ours", ours_port);
  if (!ours) return 1;

  Target direct_chat = chat_target("direct", up, {});
  Target direct_msg = messages_target("direct", up, {});
  // Eleven rounds, an odd number, make the median a real middle sample. The router started above
  // stays up meanwhile but gets no requests from these rounds.
  first_request(config, direct_chat, scratch, 11);
  if (first_only) {
    (void)ours->terminate(3s);
    std::error_code ec;
    fs::remove_all(scratch, ec);
    return 0;
  }
  std::vector<Peer> peers;
  // The order of these two rows matters: the report below takes index 0 as our chat row and index
  // 1 as our messages row, both served by one process, and everything from index 2 on as an npm
  // router.
  Peer mine;
  mine.target = chat_target("tavrin api-proxy (chat)", ours_port, {});
  mine.target.pid = ours->pid();
  mine.direct = direct_chat;
  peers.push_back(std::move(mine));
  Peer mine_msg;
  mine_msg.target = messages_target("tavrin api-proxy (messages)", ours_port, {});
  mine_msg.target.pid = ours->pid();
  mine_msg.direct = direct_msg;
  peers.push_back(std::move(mine_msg));

  const char* peers_dir = std::getenv("TAVRIN_BENCH_PEERS");
  if (peers_dir == nullptr || !fs::exists(fs::path(peers_dir) / "node_modules")) {
    const char* why = std::getenv("TAVRIN_BENCH_PEERS_UNAVAILABLE");
    std::printf(
        "peers not measured: %s\n",
        why ? why
            : "the npm peers are not installed (bench/peers; is the npm registry reachable?)");
  } else {
    std::string dir = peers_dir;
    int pk = free_port();
    Peer portkey;
    portkey.child =
        spawn({"node", "--require", "./force-loopback.cjs", "--require", "./sse-fix.cjs",
               "node_modules/@portkey-ai/gateway/build/start-server.js",
               "--port=" + std::to_string(pk), "--headless"},
              dir, {{"NODE_ENV", "production"}}, scratch + "/portkey.log");
    if (portkey.child && wait_port(pk, 30s)) {
      // These headers tell the gateway on each request which provider format to use and where to
      // forward, so it needs no configuration for the fake upstream.
      portkey.target =
          chat_target("@portkey-ai/gateway", pk,
                      {"x-portkey-provider: openai",
                       "x-portkey-custom-host: http://127.0.0.1:" + std::to_string(up) + "/v1"});
      portkey.target.pid = portkey.child->pid();
      portkey.direct = direct_chat;
      peers.push_back(std::move(portkey));
    } else {
      std::printf("  @portkey-ai/gateway did not start: see %s/portkey.log\n", scratch.c_str());
    }

    int cp = free_port();
    // The router gets this directory as its HOME, so it reads the configuration written here
    // instead of the user's own.
    std::string home = scratch + "/ccrhome";
    fs::create_directories(home + "/.claude-code-router");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the router starts.
    std::ofstream(home + "/.claude-code-router/config.json")
        << R"({"LOG":false,"HOST":"127.0.0.1","PORT":)" << cp
        << R"(,"API_TIMEOUT_MS":600000,"NON_INTERACTIVE_MODE":true,"Providers":[{"name":"fakeanth","api_base_url":"http://127.0.0.1:)"
        << up
        << R"(/v1/messages","api_key":"sk-fake","models":["fake-claude"],"transformer":{"use":["Anthropic"]}}],"Router":{"default":"fakeanth,fake-claude"}})";
    Peer ccr;
    ccr.child = spawn({"node", "node_modules/@musistudio/claude-code-router/dist/cli.js", "start"},
                      dir, {{"HOME", home}}, scratch + "/ccr.log");
    if (ccr.child && wait_port(cp, 30s)) {
      ccr.target = messages_target("@musistudio/claude-code-router", cp, {});
      ccr.target.pid = ccr.child->pid();
      ccr.direct = direct_msg;
      peers.push_back(std::move(ccr));
    } else {
      std::printf("  @musistudio/claude-code-router did not start: see %s/ccr.log\n",
                  scratch.c_str());
    }
  }

  std::printf("router overhead against a direct call to one fake upstream on loopback\n");
  std::printf("latency, non-streamed (%d pairs after %d warm-up, alternated):\n", kPairs,
              kWarmPairs);
  // The entries start at 0, and a row whose measurement failed keeps that 0 in the ratios at the
  // end.
  std::vector<double> p50(peers.size()), p99(peers.size()), first(peers.size());
  for (std::size_t i = 0; i < peers.size(); ++i) {
    auto added = added_latency(peers[i].direct, peers[i].target, false, kWarmPairs, kPairs);
    report(peers[i].target.name, added, false);
    if (added) {
      p50[i] = percentile(*added, 0.5);
      p99[i] = percentile(*added, 0.99);
    }
  }
  std::printf("time to the first SSE event (%d pairs after %d warm-up, new connection each):\n",
              kStreamPairs, kStreamWarm);
  for (std::size_t i = 0; i < peers.size(); ++i) {
    auto added = added_latency(peers[i].direct, peers[i].target, true, kStreamWarm, kStreamPairs);
    report(peers[i].target.name, added, true);
    if (added) first[i] = percentile(*added, 0.5);
  }

  std::printf("throughput at %d connections (%d rounds of %lds, alternated with direct):\n",
              kConnections, kThroughputRounds, static_cast<long>(kThroughputRun.count()));
  std::vector<double> rps(peers.size()), cpu_ms(peers.size());
  for (std::size_t i = 0; i < peers.size(); ++i) {
    // The request rate reported is the best of the rounds, while CPU time and request count are
    // summed over all of them.
    double best = 0, best_direct = 0, cpu = 0, requests = 0;
    for (int r = 0; r < kThroughputRounds; ++r) {
      best_direct = std::max(best_direct, throughput(peers[i].direct));
      // Read after the direct run and again after the router's run, so only CPU time spent during
      // the router's own load is counted.
      double c0 = cpu_seconds(peers[i].target.pid);
      auto t0 = Clock::now();
      double got = throughput(peers[i].target);
      cpu += cpu_seconds(peers[i].target.pid) - c0;
      // throughput returns a rate, so multiplying by the elapsed time gets back the approximate
      // number of requests: 5,000 a second over 3 seconds is 15,000, and 1.5 CPU seconds over
      // those make 0.1 ms each.
      requests += got * std::chrono::duration<double>(Clock::now() - t0).count();
      best = std::max(best, got);
    }
    rps[i] = best;
    // A run voided for its failures returns 0, so if every round was voided there is nothing to
    // divide by.
    cpu_ms[i] = requests > 0 ? cpu * 1000.0 / requests : 0;
    std::printf("  %-34s %9.0f req/s (direct %9.0f, %.2f of direct)  CPU %.3f ms/request\n",
                peers[i].target.name.c_str(), best, best_direct,
                best_direct > 0 ? best / best_direct : 0, cpu_ms[i]);
  }
  std::printf("resident memory after the runs:\n");
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (i == 1) continue;  // the same process as row 0
    std::printf("  %-34s RSS %7.1f MiB (peak %7.1f MiB)\n", peers[i].target.name.c_str(),
                rss_mib(peers[i].target.pid), rss_mib(peers[i].target.pid, "VmHWM:"));
  }

  if (peers.size() > 2) {
    std::printf("ratios, peer / ours (higher is better for us; req/s: ours / peer):\n");
    for (std::size_t i = 2; i < peers.size(); ++i) {
      // Picks our row with the same protocol as the peer. Each direct target is a copy of one of
      // two, so comparing the request text is enough: a match with row 0 means chat, otherwise
      // messages.
      std::size_t o = peers[i].direct.request == peers[0].direct.request ? 0 : 1;
      auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
      // Our added time can be zero or negative, so it is raised to at least 0.001 ms before
      // dividing: a peer at 0.5 ms against ours at -0.002 ms prints 500x.
      std::printf(
          "  %-34s added p50 %.0fx  p99 %.0fx  first event %.0fx  req/s %.1fx  CPU/request %.0fx  "
          "RSS %.1fx\n",
          peers[i].target.name.c_str(), ratio(p50[i], std::max(p50[o], 0.001)),
          ratio(p99[i], std::max(p99[o], 0.001)), ratio(first[i], std::max(first[o], 0.001)),
          ratio(rps[o], rps[i]), ratio(cpu_ms[i], cpu_ms[o]),
          ratio(rss_mib(peers[i].target.pid), rss_mib(peers[0].target.pid)));
    }
  }
  std::printf(
      "targets: added p50 <= 0.1 ms, p99 <= 1 ms, first event <= 1 ms added, >= 10x the peers' "
      "req/s, RSS <= 20 MB\n");

  // Stops the npm routers only, since our two rows hold no child; our own router is stopped after
  // the loop.
  for (auto& p : peers) {
    if (p.child) (void)p.child->terminate(3s);
  }
  (void)ours->terminate(3s);
  // With an error code remove_all reports a failure instead of throwing, so a failed cleanup
  // doesn't change the exit status.
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return 0;
}
