// Session relays through the daemon against the session host alone, side
// by side in one run:
//   1. keystroke round trip: one byte typed into `terminal-attach` (in a
//      pty, daemon mode) until its echo comes back, against the same byte
//      on a live attach straight to a session host;
//   2. output throughput: `cat` of a 100 MiB file, host -> daemon ->
//      `terminal-attach` on pipes, against host -> STREAM client.
// The daemon is the test daemon, which trusts a shell script as its program.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "bench/fd_reads.h"
#include "bench/test_daemon.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/taskdaemon/client.h"
#include "testing/session_host_client/session_host_client.h"

namespace {

using tavrin::bench::drain;
using tavrin::bench::read_for;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace base = tavrin::base;
namespace json = base::json;

const std::string kBin = TAVRIN_BIN_DIR;
const std::string kHost = kBin + "/tavrin-session-host";
// 100 x 2^20 = 104,857,600 bytes, which the 100-byte lines of make_file fill exactly with
// 1,048,576 lines.
constexpr std::size_t kFileBytes = 100u << 20;
constexpr int kKeys = 200;

// The fixed seed gives the same bytes on each run, so runs stay comparable. Each character lies
// between '!' (33) and 'z' (33 + 89 = 122), so no line holds a space or a control byte that the
// terminal could act on.
void make_file(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937 rng(1);
  std::string line(100, ' ');
  for (std::size_t done = 0; done < kFileBytes; done += line.size()) {
    for (std::size_t i = 0; i < 99; ++i) line[i] = static_cast<char>('!' + rng() % 90);
    line[99] = '\n';
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
  }
}

void write_file(const std::string& path, const std::string& text, bool exec = false) {
  // The temporary stream is closed at the end of this statement, so the text is on file before
  // chmod and before another process opens it.
  std::ofstream(path) << text;
  if (exec) chmod(path.c_str(), 0700);
}

// Median microseconds of typing one byte into `in` until it shows on `out`.
double round_trip_us(int in, int out) {
  // Holds one time per key, kKeys in all. Neighbouring keys differ because the letters cycle from
  // a to z, so a late echo of the previous key can't pass for the current one.
  std::vector<double> us;
  for (int i = 0; i < kKeys; ++i) {
    const char c = static_cast<char>('a' + i % 26);
    const auto t0 = Clock::now();
    // The clock covers the write and the wait for the echo. A failed write or a missing echo
    // aborts the run, since a median over fewer keys would mean something else.
    if (write(in, &c, 1) != 1 || !read_for(out, c)) std::abort();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    // True after keys 50, 100, 150 and 200. The time of the key is already stored by then, so the
    // carriage return and the drain don't count in any sample.
    if (i % 50 == 49) {
      // Keep the line short: the terminal's line buffer is bounded.
      (void)!write(in, "\r", 1);
      drain(out, 50ms);
    }
  }
  std::sort(us.begin(), us.end());
  // With 200 samples this is index 100, the upper of the two middle values.
  return us[us.size() / 2];
}

// Counts bytes until read returns 0 at end of stream or a negative value on error; both end the
// loop alike, so callers print the count beside the rate.
std::size_t read_to_end(int fd) {
  std::size_t total = 0;
  std::vector<char> buf(1 << 16);
  for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) total += static_cast<std::size_t>(n);
  return total;
}

// Paths of one daemon plus its process. The script at mode decides what the next session runs, so
// it is rewritten before each start.
struct Daemon {
  std::string dir, endpoint, mode, cache;
  std::optional<base::Child> child;
};

Daemon start_daemon(const std::string& dir) {
  // The child stays empty here because the cache file and the program must exist before the daemon
  // is started with them.
  Daemon d{dir, dir + "/daemon/tasks.sock", dir + "/mode.sh", dir + "/cache.json", std::nullopt};
  write_file(d.cache, "{}");
  // The program is a fixed wrapper that runs whatever mode.sh holds at that moment, so one daemon
  // can serve different session scripts without its program changing. Its exec leaves no extra
  // shell in between.
  write_file(dir + "/program", "#!/bin/sh\nexec /bin/sh '" + d.mode + "'\n", true);
  d.child.emplace(
      tavrin::bench::start_test_daemon(kBin, d.endpoint, dir + "/daemon", dir + "/program"));
  return d;
}

void start_session(Daemon& d, const std::string& id, const std::string& script) {
  // This must come before the request, since the wrapper reads the script when the session starts.
  // Sessions share this one file, so they are started one after another.
  write_file(d.mode, script);
  // The wrapper doesn't pass its arguments on, so the args in this spec never reach the session
  // script.
  json::Value spec{
      {"sessionId", id},
      {"agentId", "bench"},
      {"name", id},
      {"workingDirectory", d.dir},
      {"workerPath", kHost},
      {"program", d.dir + "/program"},
      {"args", {"profile", "--agent", "bench", "--operation", "start", "--cache-file", d.cache}}};
  tavrin::taskdaemon::Request r;
  r.action = "session_start";
  r.session = json::marshal(spec);
  auto got = tavrin::taskdaemon::Call(nullptr, d.endpoint, r);
  if (!got) {
    std::fprintf(stderr, "session_start: %s\n", got.error().message().c_str());
    std::abort();
  }
}

// Sessions outlive the daemon by design, so each one is stopped explicitly.
void stop_session(Daemon& d, const std::string& id) {
  tavrin::taskdaemon::Request r;
  r.action = "session_stop";
  r.sessionId = id;
  auto got = tavrin::taskdaemon::Call(nullptr, d.endpoint, r);
  // A failure is only reported, so the remaining measurements and the cleanup still run.
  if (!got)
    std::fprintf(stderr, "session_stop %s: %s\n", id.c_str(), got.error().message().c_str());
}

// Leaves the standard streams unset: the round trip puts them on a pty, the throughput run on
// pipes.
base::SpawnOptions attach_command(const Daemon& d, const std::string& id) {
  base::SpawnOptions o;
  o.argv = {kBin + "/tavrin-agent", "terminal-attach",
            "--daemon-endpoint",    d.endpoint,
            "--session-id",         id};
  return o;
}

double ours_round_trip(Daemon& d) {
  start_session(d, "keys", "exec cat\n");
  // O_NOCTTY keeps the pty from becoming the controlling terminal of the benchmark itself.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) || unlockpt(master)) std::abort();
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  base::SpawnOptions o = attach_command(d, "keys");
  // All three streams share the slave end, so the attach sees a terminal as it would for a user,
  // and the benchmark types and reads on the master.
  o.in = o.out = o.err = base::Stdio::from_fd(slave);
  o.group = base::SpawnOptions::Group::kNewSession;
  auto c = base::spawn(o);
  if (!c) std::abort();
  drain(master, 500ms);  // the repaint
  double us = round_trip_us(master, master);
  (void)c->terminate(2s);
  // The slave stays open here until the attach has ended; while a slave is open, reads on the
  // master don't fail with a hang-up.
  close(slave);
  close(master);
  stop_session(d, "keys");
  return us;
}

double host_round_trip() {
  auto h = tavrin::testing::start_session_host(
      kHost, {"--program", "/bin/cat", "--args", "[]", "--token", "B"}, false);
  if (!h || h->port == 0) std::abort();
  auto conn = tavrin::testing::connect_loopback(h->port);
  (void)!write(conn.get(), "TAVRIN B\n", 9);
  // Whatever the host sends on attaching is read off first, so that it can't be mistaken for the
  // echo of the first key.
  drain(conn.get(), 300ms);
  double us = round_trip_us(conn.get(), conn.get());
  // The attach connection is closed first, then STOP goes out by port, and the wait that follows
  // lasts until the host has exited.
  conn.reset();
  tavrin::testing::send_only(h->port, "TAVRIN B STOP\n");
  (void)h->child.wait();
  return us;
}

double ours_throughput(Daemon& d, const std::string& file, std::size_t* bytes) {
  // The shell blocks in `read x` until a line arrives, so no output flows before the clock starts.
  start_session(d, "flow", "read x; cat '" + file + "'\n");
  base::SpawnOptions o = attach_command(d, "flow");
  o.in = base::Stdio::pipe();
  o.out = base::Stdio::pipe();
  o.err = base::Stdio::null();
  auto c = base::spawn(o);
  if (!c) std::abort();
  // Gives the attach time to connect, so its start-up isn't counted as transfer time.
  std::this_thread::sleep_for(300ms);
  const auto t0 = Clock::now();
  (void)!write(c->stdin_pipe().get(), "go\n", 3);
  *bytes = read_to_end(c->stdout_pipe().get());
  // Stops at end of output but before the wait for the child, so the exit of the process is left
  // out.
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  (void)c->wait();
  // Bytes per second divided by 2^20: 104,857,600 bytes in 2 s give 50 MiB/s.
  return static_cast<double>(*bytes) / secs / (1 << 20);
}

double host_throughput(const std::string& file, std::size_t* bytes) {
  auto h = tavrin::testing::start_session_host(
      kHost,
      {"--program", "/bin/sh", "--args",
       json::marshal(json::Value::array({"-c", "read x; cat '" + file + "'"})), "--token", "B"},
      false);
  if (!h || h->port == 0) std::abort();
  auto stream = tavrin::testing::connect_loopback(h->port);
  (void)!write(stream.get(), "TAVRIN B STREAM 0\n", 18);
  std::this_thread::sleep_for(300ms);
  const auto t0 = Clock::now();
  // The input is sent by port and not on the stream's socket, which serves only to read output
  // here. The line "go" releases the `read x` of the script.
  tavrin::testing::send_only(h->port, "TAVRIN B INPUT\ngo\n");
  *bytes = read_to_end(stream.get());
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  (void)h->child.wait();
  return static_cast<double>(*bytes) / secs / (1 << 20);
}

}  // namespace

int main() {
  // Without this, a write to a peer that has closed would kill the benchmark by signal instead of
  // returning an error.
  base::ignore_sigpipe();
  char tmpl[] = "/tmp/tavrin-relay-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  const std::string file = dir + "/big.txt";
  // Both throughput runs read this same file, so it is written before either of them.
  make_file(file);
  Daemon d = start_daemon(dir);

  const double host_us = host_round_trip();
  const double ours_us = ours_round_trip(d);
  std::printf("keystroke round trip, median of %d bytes:\n", kKeys);
  std::printf("  terminal-attach -> daemon -> host: %8.1f us\n", ours_us);
  std::printf("  live attach straight to the host: %8.1f us\n", host_us);
  // Times are compared here, so a value above 1 means the path through the daemon is slower.
  std::printf("  ratio ours/host:                  %8.2f\n", ours_us / host_us);

  std::size_t host_bytes = 0, ours_bytes = 0;
  const double host_mb = host_throughput(file, &host_bytes);
  const double ours_mb = ours_throughput(d, file, &ours_bytes);
  std::printf("throughput, cat of a 100 MiB file (120x40):\n");
  std::printf("  host -> daemon -> terminal-attach: %8.1f MiB/s (%zu bytes)\n", ours_mb,
              ours_bytes);
  std::printf("  host -> STREAM client:             %8.1f MiB/s (%zu bytes)\n", host_mb,
              host_bytes);
  // Rates are compared here, so the sense is reversed: a value below 1 means the path through the
  // daemon is slower.
  std::printf("  ratio ours/host:                   %8.2f\n", ours_mb / host_mb);

  (void)d.child->terminate(5s);
  std::remove(file.c_str());
  // The daemon's socket directory, its scripts and its cache all lie under dir, so this comes
  // after the daemon has been terminated.
  std::string cleanup = "rm -rf '" + dir + "'";
  return std::system(cleanup.c_str()) == 0 ? 0 : 0;
}
