// The session list of a long-time user: 1,000, 10,000 and 20,000 ended
// sessions in state.db, served by this build's `tavrin-agent daemon`.
// For each size, side by side:
//   start to ping      spawn of the daemon until it first answers `ping`
//                      (loading every record included);
//   session_list       `tavrin-agent task --action session_list`, the
//                      desktop's request child, output read whole;
//   bare SQLite read   SELECT of the same rows' payloads from the same file
//                      through the SQLite C API, the floor for reading them.
// Prints the medians and the ratio session_list / bare read (goal: within
// 4x, and growing linearly with the count).

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/timing.h"
#include "internal/base/process.h"
#include "testing/ended_sessions.h"

namespace {

namespace fs = std::filesystem;
using tavrin::bench::Clock;
using tavrin::bench::median;
using tavrin::bench::ms_since;

constexpr int kRounds = 5;

bool pings(const std::string& endpoint) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, endpoint.c_str(), sizeof(addr.sun_path) - 1);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string line = "{\"version\":17,\"action\":\"ping\"}\n";
    if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
      char buf[64];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      ok = n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).starts_with("{\"ok\":true");
    }
  }
  ::close(fd);
  return ok;
}

// Milliseconds of `tavrin-agent task --action session_list`, its output
// read whole; the output's size in out_bytes. -1 when it failed.
double list_once(const std::string& agent, const std::string& endpoint, std::size_t& out_bytes) {
  tavrin::base::SpawnOptions o;
  o.argv = {agent, "task", "--endpoint", endpoint, "--action", "session_list"};
  o.in = tavrin::base::Stdio::null();
  const auto start = Clock::now();
  auto r = tavrin::base::run(o, tavrin::base::Context::background(), std::size_t{1} << 30);
  const double ms = ms_since(start);
  if (!r || !r->status.success()) {
    std::fprintf(stderr, "session_list failed: %s\n",
                 r ? r->err.c_str() : r.error().message().c_str());
    return -1;
  }
  out_bytes = r->out.size();
  return ms;
}

double bare_read(const std::string& db_path, int& rows) {
  const auto start = Clock::now();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return -1;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT payload FROM sessions", -1, &stmt, nullptr);
  std::vector<std::string> payloads;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    payloads.emplace_back(static_cast<const char*>(sqlite3_column_blob(stmt, 0)),
                          static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  rows = static_cast<int>(payloads.size());
  return ms_since(start);
}

}  // namespace

int main() {
  const std::string bin = TAVRIN_BIN_DIR;
  const std::string agent = bin + "/tavrin-agent";
  char tmpl[] = "/tmp/tavrin-list-bench-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  fs::create_directories(root + "/home");

  std::printf("%-8s %12s %14s %14s %10s %12s\n", "records", "start->ping", "session_list",
              "bare SQLite", "ratio", "answer");
  bool all_ok = true;
  for (int count : {1000, 10000, 20000}) {
    const std::string dir = root + "/d" + std::to_string(count);
    fs::create_directories(dir);
    std::size_t payload_bytes = 0;
    if (!tavrin::testing::fill_ended_sessions(dir + "/state.db", count, payload_bytes)) return 1;

    tavrin::base::SpawnOptions o;
    const std::string endpoint = dir + "/tasks.sock";
    o.argv = {agent, "daemon", "--endpoint", endpoint, "--state-dir", dir};
    o.set_env = {{"HOME", root + "/home"}};
    o.in = tavrin::base::Stdio::null();
    o.out = tavrin::base::Stdio::append(dir + "/daemon.log");
    o.err = tavrin::base::Stdio::append(dir + "/daemon.log");
    const auto start = Clock::now();
    auto daemon = tavrin::base::spawn(o);
    if (!daemon) return 1;
    while (!pings(endpoint) && ms_since(start) < 60000) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const double to_ping = ms_since(start);

    std::vector<double> listed, bare;
    std::size_t out_bytes = 0;
    int rows = 0;
    (void)list_once(agent, endpoint, out_bytes);  // warm
    for (int i = 0; i < kRounds; ++i) {
      const double l = list_once(agent, endpoint, out_bytes);
      if (l < 0) all_ok = false;
      listed.push_back(l);
      bare.push_back(bare_read(dir + "/state.db", rows));
    }
    (void)daemon->terminate(std::chrono::seconds(5));
    const double l = median(listed), b = median(bare);
    std::printf("%-8d %9.1f ms %11.1f ms %11.1f ms %9.2fx %9.1f MB%s\n", count, to_ping, l, b,
                b > 0 ? l / b : 0.0, static_cast<double>(out_bytes) / 1e6,
                rows == count ? "" : "  (row count differs)");
  }
  std::printf(
      "goals: session_list within 4x of the bare read, linear in the count; "
      "start->ping under 1000 ms at 20,000\n");
  fs::remove_all(root);
  return all_ok ? 0 : 1;
}
