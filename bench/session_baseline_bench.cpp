// What a heavy user's history costs the session list: 100 Claude Code
// sessions, each started with its conversation's id (as the desktop starts
// them) in a folder whose project holds 5,000 earlier conversations, then
// stopped, against the same 100 sessions over an empty store. Side by side:
//   session_list     `tavrin-agent task --action session_list`, the
//                    desktop's request child, output read whole (median);
//   answer           the list's size;
//   session rows     the records' payloads in state.db, together;
//   state.db         the database file (the recovery index's cache of the
//                    store's conversations is in it too);
//   daemon RSS       the daemon's resident memory after the list;
//   first list       the first session_list after a restart of the daemon
//                    (median of kRestarts restarts).
// The daemon is the test daemon, which trusts a shell script as its
// program. Goal: the list within 1.5x of the empty store's.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/test_daemon.h"
#include "bench/timing.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/localstore/store.h"
#include "internal/sessionadapter/readers.h"
#include "internal/taskdaemon/client.h"
#include "testing/files.h"
#include "testing/native_stores.h"

namespace {

namespace fs = std::filesystem;
namespace base = tavrin::base;
namespace json = base::json;
using namespace std::chrono_literals;
using tavrin::bench::Clock;
using tavrin::bench::median;
using tavrin::bench::ms_since;

const std::string kBin = TAVRIN_BIN_DIR;
constexpr int kSessions = 100;
constexpr int kConversations = 5000;
constexpr int kRounds = 21;
constexpr int kRestarts = 5;

struct Daemon {
  std::string dir, endpoint;
  std::optional<base::Child> child;
};

Daemon start_daemon(const std::string& root) {
  Daemon d{root + "/daemon", root + "/daemon/tasks.sock", std::nullopt};
  d.child.emplace(tavrin::bench::start_test_daemon(kBin, d.endpoint, d.dir, root + "/program",
                                                   {{"HOME", root + "/home"}}));
  return d;
}

bool call_ok(const Daemon& d, tavrin::taskdaemon::Request r) {
  auto got = tavrin::taskdaemon::Call(nullptr, d.endpoint, r);
  if (!got || !got->ok) {
    std::fprintf(stderr, "%s: %s\n", r.action.c_str(),
                 got ? got->error.c_str() : got.error().message().c_str());
    return false;
  }
  return true;
}

// Milliseconds of one session_list through the task child; its size in bytes.
double list_once(const Daemon& d, std::size_t& bytes) {
  base::SpawnOptions o;
  o.argv = {kBin + "/tavrin-agent", "task", "--endpoint", d.endpoint, "--action", "session_list"};
  o.in = base::Stdio::null();
  const auto start = Clock::now();
  auto r = base::run(o, base::Context::background(), std::size_t{1} << 30);
  const double ms = ms_since(start);
  if (!r || !r->status.success()) return -1;
  bytes = r->out.size();
  return ms;
}

double rss_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

struct Figures {
  double list_ms = 0, first_ms = 0, rss = 0;
  std::size_t answer = 0, rows = 0, db = 0;
};

// The 100 sessions made and stopped in a fresh HOME whose project folder
// holds `conversations` earlier ones, then the list measured.
std::optional<Figures> measure(const std::string& root, int conversations) {
  fs::create_directories(root + "/home");
  const std::string work = root + "/work";
  fs::create_directories(work);
  const std::string slug = tavrin::sessionadapter::claudeProjectSlug(work);
  for (int i = 0; i < conversations; ++i) {
    tavrin::testing::put_claude_history(
        root + "/home", slug, tavrin::testing::native_id(0xc0000000 + i), work, "earlier");
  }
  tavrin::testing::put_file(root + "/program", "#!/bin/sh\nexec sleep 3600\n");
  ::chmod((root + "/program").c_str(), 0700);
  tavrin::testing::put_file(root + "/cache.json", "{}");
  Daemon d = start_daemon(root);
  for (int i = 0; i < kSessions; ++i) {
    const std::string id = "s" + std::to_string(i);
    json::Value spec{{"sessionId", id},
                     {"agentId", "claude-code"},
                     {"name", id},
                     {"workingDirectory", work},
                     {"workerPath", kBin + "/tavrin-session-host"},
                     {"program", root + "/program"},
                     {"args",
                      {"profile", "--agent", "claude-code", "--operation", "start", "--cache-file",
                       root + "/cache.json"}},
                     {"resumeSupported", true},
                     {"candidateNativeSessionId", tavrin::testing::native_id(0xd0000000 + i)}};
    tavrin::taskdaemon::Request start;
    start.action = "session_start";
    start.session = json::marshal(spec);
    tavrin::taskdaemon::Request stop;
    stop.action = "session_stop";
    stop.sessionId = id;
    if (!call_ok(d, start) || !call_ok(d, stop)) return std::nullopt;
  }
  // The recovery index reads the store after each start; measured once it
  // holds still, so that its scans do not run beside the list.
  std::size_t last = 0;
  for (int still = 0, i = 0; still < 3 && i < 600; ++i) {
    tavrin::taskdaemon::Request index;
    index.action = "session_recovery_index";
    index.recoveryAgentId = "claude-code";
    auto got = tavrin::taskdaemon::Call(nullptr, d.endpoint, index);
    const std::size_t now = got ? got->recovery.size() : 0;
    still = now == last ? still + 1 : 0;
    last = now;
    std::this_thread::sleep_for(500ms);
  }
  Figures f;
  std::vector<double> lists;
  (void)list_once(d, f.answer);  // warm
  for (int i = 0; i < kRounds; ++i) {
    lists.push_back(list_once(d, f.answer));
    if (lists.back() < 0) return std::nullopt;
  }
  f.list_ms = median(lists);
  f.rss = rss_mb(d.child->pid());
  (void)d.child->terminate(5s);
  std::error_code ec;
  f.db = static_cast<std::size_t>(fs::file_size(d.dir + "/state.db", ec));
  {
    auto store = tavrin::localstore::Store::Open(d.dir + "/state.db");
    if (!store) return std::nullopt;
    auto rows = (*store)->ListSessions();
    if (!rows) return std::nullopt;
    for (const auto& row : *rows) f.rows += row.Payload.size();
  }
  std::vector<double> firsts;
  for (int i = 0; i < kRestarts; ++i) {
    Daemon again = start_daemon(root);
    std::size_t bytes = 0;
    firsts.push_back(list_once(again, bytes));
    (void)again.child->terminate(5s);
    if (firsts.back() < 0) return std::nullopt;
  }
  f.first_ms = median(firsts);
  return f;
}

}  // namespace

int main() {
  base::ignore_sigpipe();
  char tmpl[] = "/tmp/tavrin-baseline-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  auto full = measure(dir + "/full", kConversations);
  auto empty = measure(dir + "/empty", 0);
  fs::remove_all(dir);
  if (!full || !empty) {
    std::fprintf(stderr, "the sessions could not be made\n");
    return 1;
  }
  std::printf("%d Claude Code records (started with their ids, then stopped):\n", kSessions);
  std::printf("%-34s %12s %12s %8s\n", "", "5,000 convs", "empty store", "ratio");
  std::printf("%-34s %9.1f ms %9.1f ms %7.2fx\n", "session_list (median)", full->list_ms,
              empty->list_ms, full->list_ms / empty->list_ms);
  std::printf("%-34s %9.1f ms %9.1f ms %7.2fx\n", "first session_list after a restart",
              full->first_ms, empty->first_ms, full->first_ms / empty->first_ms);
  std::printf("%-34s %9.3f MB %9.3f MB %7.2fx\n", "session_list answer", full->answer / 1e6,
              empty->answer / 1e6, static_cast<double>(full->answer) / empty->answer);
  std::printf("%-34s %9.3f MB %9.3f MB %7.2fx\n", "session rows in state.db", full->rows / 1e6,
              empty->rows / 1e6, static_cast<double>(full->rows) / empty->rows);
  std::printf("%-34s %9.3f MB %9.3f MB %7.2fx\n", "state.db", full->db / 1e6, empty->db / 1e6,
              static_cast<double>(full->db) / empty->db);
  std::printf("%-34s %9.1f MB %9.1f MB %7.2fx\n", "daemon RSS", full->rss, empty->rss,
              full->rss / empty->rss);
  std::printf("goal: session_list within 1.5x of the empty store's\n");
  return 0;
}
