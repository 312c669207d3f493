// Session host against tmux, side by side in one run:
//   1. output throughput: `cat` of a 100 MiB file through the host to a
//      STREAM client, and through a one-pane tmux session to pipe-pane;
//   2. resident memory of the host with one idle session, and of the tmux
//      server with one idle pane.
// Prints each figure and the ratio (host / tmux). Run from a Release build
// (make bench); it starts its own tmux server on a private socket.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "testing/session_host_client/session_host_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace base = tavrin::base;

const std::string kHost = std::string(TAVRIN_BIN_DIR) + "/tavrin-session-host";
constexpr std::size_t kFileBytes = 100u << 20;

std::string temp_dir() {
  // An array and not a pointer to a literal, because mkdtemp overwrites the X characters in place.
  char d[] = "/tmp/tavrin-bench-XXXXXX";
  if (!mkdtemp(d)) std::abort();
  return d;
}

// Printable lines of 99 characters and a newline, like a big log.
void make_file(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  // A fixed seed, so that the host and tmux get the same text in each run.
  std::mt19937 rng(1);
  std::string line(100, ' ');
  for (std::size_t done = 0; done < kFileBytes; done += line.size()) {
    for (std::size_t i = 0; i < 99; ++i) line[i] = static_cast<char>('!' + rng() % 90);
    line[99] = '\n';
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
  }
}

// Returns the resident size in KiB from /proc, or -1 if the process is gone or its status has no
// such line. A line "VmRSS:  3120 kB" gives 3120.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long v;
      in >> v;
      return v;
    }
    // Drops the rest of a line that isn't wanted, so the next token read is again the name of a
    // field.
    std::getline(in, key);
  }
  return -1;
}

using Host = tavrin::testing::SessionHost;

// Runs the script under /bin/sh in a new host. The caller owns the result and has to wait for its
// child; a host that fails to start or reports port 0 aborts the run.
Host start_host(const std::string& script) {
  auto h = tavrin::testing::start_session_host(
      kHost,
      {"--program", "/bin/sh", "--args",
       base::json::marshal(base::json::Value::array({"-c", script})), "--token", "B"},
      false);
  if (!h || h->port == 0) std::abort();
  return std::move(*h);
}

double host_throughput(const std::string& file, std::size_t* bytes_out) {
  // `read x` holds the output back until the input "go" arrives, after the stream is connected and
  // the clock is running.
  Host h = start_host("read x; cat '" + file + "'");
  auto stream = tavrin::testing::connect_loopback(h.port);
  if (!stream) std::abort();
  const int fd = stream.get();
  std::string req = "TAVRIN B STREAM 0\n";
  (void)!write(fd, req.data(), req.size());
  std::this_thread::sleep_for(200ms);
  auto start = Clock::now();
  tavrin::testing::send_only(h.port, "TAVRIN B INPUT\ngo\n");
  std::size_t total = 0;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    // End of stream and a read error both finish the count.
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  // Taken before the stream is closed and the host waited for, so neither counts as transfer time.
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  stream.reset();
  (void)h.child.wait();
  *bytes_out = total;
  return static_cast<double>(total) / secs / (1 << 20);
}

// The named socket keeps this server apart from one the user may be running, and /dev/null as
// configuration keeps personal settings out of the figures.
int tmux(const std::string& sock, const std::string& args) {
  return std::system(("tmux -L " + sock + " -f /dev/null " + args + " >/dev/null 2>&1").c_str());
}

// Like tmux(), but returns what the command prints; the result is empty if popen fails.
std::string tmux_out(const std::string& sock, const std::string& args) {
  std::string cmd = "tmux -L " + sock + " -f /dev/null " + args;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  return out;
}

double tmux_throughput(const std::string& dir, const std::string& file, std::size_t* bytes_out) {
  // The process id in the name gives each run its own server, so kill-server can't end that of
  // another run.
  std::string sock = "tavrin-bench-" + std::to_string(getpid());
  std::string out = dir + "/tmux.out";
  // The pane waits for a line, prints the file and signals catdone. The final sleep keeps the pane
  // alive, as the session would otherwise close while pipe-pane may still be copying.
  tmux(sock, "new-session -d -x 120 -y 40 \"sh -c 'read x; cat " + file + "; tmux -L " + sock +
                 " wait-for -S catdone; sleep 1000'\"");
  // Set up before "go" is sent, so the copy starts with the first line of the file.
  tmux(sock, "pipe-pane -o 'cat > " + out + "'");
  std::this_thread::sleep_for(200ms);
  auto start = Clock::now();
  tmux(sock, "send-keys go Enter");
  tmux(sock, "wait-for catdone");
  // pipe-pane copies behind the pane; wait until its file stops growing.
  std::size_t last = 0;
  auto last_change = Clock::now();
  auto end = Clock::now();
  for (;;) {
    // Zeroed, so that a stat that fails because the output file doesn't exist yet reads as size 0.
    struct stat st {};
    stat(out.c_str(), &st);
    std::size_t now = static_cast<std::size_t>(st.st_size);
    if (now != last) {
      last = now;
      // The end moves only when the file has grown, so the quiet time that ends the loop isn't
      // counted: with the last growth at 2.0 s the loop leaves after about 2.5 s, but 2.0 s is
      // used.
      last_change = end = Clock::now();
    } else if (Clock::now() - last_change > 500ms) {
      break;
    }
    // The polling step also limits how exactly the end is known, to roughly 5 ms.
    std::this_thread::sleep_for(5ms);
  }
  tmux(sock, "kill-server");
  *bytes_out = last;
  double secs = std::chrono::duration<double>(end - start).count();
  return static_cast<double>(last) / secs / (1 << 20);
}

long host_idle_rss() {
  Host h = start_host("sleep 1000");
  // Lets start-up finish, so the figure is that of an idle process; tmux gets the same second.
  std::this_thread::sleep_for(1s);
  // This is the process id of the host, so the shell and its sleep aren't included.
  long kib = rss_kib(h.child.pid());
  tavrin::testing::send_only(h.port, "TAVRIN B STOP\n");
  (void)h.child.wait();
  return kib;
}

long tmux_idle_rss() {
  std::string sock = "tavrin-bench-rss-" + std::to_string(getpid());
  tmux(sock, "new-session -d -x 120 -y 40 'sleep 1000'");
  std::this_thread::sleep_for(1s);
  // In tmux, `#{pid}` is the server's process id, not the pane's. The newline after the number
  // doesn't matter, as stol stops at the first character that isn't a digit.
  pid_t pid = static_cast<pid_t>(std::stol(tmux_out(sock, "display -p '#{pid}'")));
  long kib = rss_kib(pid);
  tmux(sock, "kill-server");
  return kib;
}

}  // namespace

int main() {
  base::ignore_sigpipe();
  std::string dir = temp_dir();
  std::string file = dir + "/big.txt";
  make_file(file);

  std::size_t host_bytes = 0, tmux_bytes = 0;
  double host_mb = host_throughput(file, &host_bytes);
  double tmux_mb = tmux_throughput(dir, file, &tmux_bytes);
  std::printf("throughput, cat of a 100 MiB file (120x40):\n");
  std::printf("  session host -> STREAM client: %8.1f MiB/s (%zu bytes)\n", host_mb, host_bytes);
  std::printf("  tmux -> pipe-pane:             %8.1f MiB/s (%zu bytes)\n", tmux_mb, tmux_bytes);
  // Above 1 the host moves more bytes per second than tmux; for the memory ratio below, a value
  // under 1 favours the host.
  std::printf("  ratio host/tmux:               %8.2f\n", host_mb / tmux_mb);

  long host_kib = host_idle_rss();
  long tmux_kib = tmux_idle_rss();
  std::printf("resident memory, one idle session:\n");
  std::printf("  session host: %6ld KiB\n", host_kib);
  std::printf("  tmux server:  %6ld KiB\n", tmux_kib);
  std::printf("  ratio host/tmux: %.2f\n",
              static_cast<double>(host_kib) / static_cast<double>(tmux_kib));

  std::remove(file.c_str());
  std::remove((dir + "/tmux.out").c_str());
  // rmdir removes only an empty directory, so both files have to go first.
  rmdir(dir.c_str());
  return 0;
}
