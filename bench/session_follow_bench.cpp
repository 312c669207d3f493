// Following sessions into their Agents' conversations, on the test daemon
// with a stand-in of Claude Code (testing/fake_claude.h) over a store of
// 5,000 conversations in the sessions' own folder:
//   1. idle cost: the daemon's CPU over 2 minutes with 40 idle sessions
//      (30 with a conversation, 10 with none yet, each of those with one
//      slash command typed), against the same daemon with none;
//   2. binding: a typed prompt in a new conversation, from the store's
//      write (seen by the benchmark's own watch of the folder) to the
//      record naming it; median and worst of 20, against the follower's
//      own wait for the Enter notice (kStoredGrace).

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/test_daemon.h"
#include "internal/agentsession/identity_follow.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/sessionadapter/readers.h"
#include "internal/taskdaemon/client.h"
#include "testing/fake_claude.h"
#include "testing/session_host_client/session_host_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace base = tavrin::base;
namespace json = base::json;
namespace fs = std::filesystem;

const std::string kBin = TAVRIN_BIN_DIR;
const std::string kHost = kBin + "/tavrin-session-host";
constexpr int kConversations = 5000;
constexpr int kWithConversation = 30;
constexpr int kWithout = 10;
constexpr auto kIdle = 120s;
constexpr int kBindings = 20;

void write_file(const std::string& path, const std::string& text, bool exec = false) {
  std::ofstream(path) << text;
  if (exec) chmod(path.c_str(), 0700);
}

std::string uuid(std::mt19937_64& rng) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += hex[rng() % 16];
  }
  out[14] = '4';
  return out;
}

// 5,000 conversations of the folder, written days ago.
void make_store(const std::string& project) {
  fs::create_directories(project);
  std::mt19937_64 rng(7);
  for (int i = 0; i < kConversations; ++i) {
    const std::string path = project + "/" + uuid(rng) + ".jsonl";
    std::ofstream out(path);
    for (int turn = 0; turn < 3; ++turn) {
      out << R"({"type":"user","message":{"role":"user","content":"an old question )" << i
          << " turn " << turn << R"("},"timestamp":"2026-01-02T10:00:00.000Z"})" << "\n"
          << R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"an old answer"}]},"timestamp":"2026-01-02T10:00:01.000Z"})"
          << "\n";
    }
    out.close();
    const std::int64_t when = 1'767'348'000 - i;  // early January
    struct timespec times[2] = {{when, 0}, {when, 0}};
    (void)utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
}

struct Daemon {
  std::string dir, endpoint, cache, work;
  std::optional<base::Child> child;
};

void stop_session(Daemon& d, const std::string& id);

// What a failed run leaves is ended: the sessions outlive the daemon by
// design, so each is stopped, then the daemon, and the folder goes.
Daemon* g_daemon = nullptr;
std::vector<std::string> g_sessions;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  if (g_daemon != nullptr) {
    for (const auto& id : g_sessions) stop_session(*g_daemon, id);
    if (g_daemon->child) (void)g_daemon->child->terminate(5s);
    fs::remove_all(g_daemon->dir);
  }
  std::exit(1);
}

Daemon start_daemon(const std::string& dir) {
  Daemon d{dir, dir + "/daemon/tasks.sock", dir + "/cache.json", dir + "/home/work/app",
           std::nullopt};
  fs::create_directories(d.work);
  write_file(d.cache, "{}");
  write_file(dir + "/fake-claude.sh", tavrin::testing::fake_claude_script(), true);
  write_file(dir + "/program", "#!/bin/sh\nexec /bin/sh '" + dir + "/fake-claude.sh'\n", true);
  d.child.emplace(tavrin::bench::start_test_daemon(kBin, dir + "/daemon/tasks.sock", dir + "/daemon",
                                                  dir + "/program", {{"HOME", dir + "/home"}}));
  return d;
}

void start_session(Daemon& d, const std::string& id, const std::string& native) {
  json::Value spec{
      {"sessionId", id},
      {"agentId", "claude-code"},
      {"name", id},
      {"workingDirectory", d.work},
      {"workerPath", kHost},
      {"program", d.dir + "/program"},
      {"args",
       {"profile", "--agent", "claude-code", "--operation", "start", "--cache-file", d.cache}},
      {"resumeSupported", true},
      {"candidateNativeSessionId", native},
      {"env", {{"TAVRIN_NATIVE_SESSION_ID", native}}}};
  tavrin::taskdaemon::Request r;
  r.action = "session_start";
  r.session = json::marshal(spec);
  auto got = tavrin::taskdaemon::Call(nullptr, d.endpoint, r);
  if (!got || !got->ok) fail("session_start: " + (got ? got->error : got.error().message()));
  g_sessions.push_back(id);
}

void stop_session(Daemon& d, const std::string& id) {
  tavrin::taskdaemon::Request r;
  r.action = "session_stop";
  r.sessionId = id;
  (void)tavrin::taskdaemon::Call(nullptr, d.endpoint, r);
}

json::Value record(Daemon& d, const std::string& id) {
  tavrin::taskdaemon::Request r;
  r.action = "session_status";
  r.sessionId = id;
  auto got = tavrin::taskdaemon::Call(nullptr, d.endpoint, r);
  if (!got || !got->ok || !got->session) return nullptr;
  auto v = json::decode_all(*got->session);
  return v ? *v : json::Value(nullptr);
}

std::string text_of(const json::Value& v, const char* key) {
  return v.is_object() && v.contains(key) && v[key].is_string() ? v[key].get<std::string>() : "";
}

// Types into the session's terminal through its host.
void type(Daemon& d, const std::string& id, const std::string& bytes) {
  const json::Value r = record(d, id);
  const std::string ep = text_of(r, "endpoint"), token = text_of(r, "token");
  const auto colon = ep.rfind(':');
  if (colon == std::string::npos) fail("no host for " + id);
  auto fd = tavrin::testing::connect_loopback(std::atoi(ep.c_str() + colon + 1));
  const std::string line = "TAVRIN " + token + " INPUT\n" + bytes;
  if (!fd || write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    fail("cannot type into " + id);
}

template <class Pred>
void wait_until(const char* what, Pred&& pred, std::chrono::seconds limit = 30s,
                std::function<std::string()> detail = {}) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) {
      fail(std::string("timed out waiting for ") + what + " " + (detail ? detail() : ""));
    }
    std::this_thread::sleep_for(20ms);
  }
}

// The daemon's CPU time so far (all its threads), in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = stat.rfind(')');
  if (at == std::string::npos) fail("no stat of the daemon");
  std::vector<std::string> fields;
  std::string f;
  for (char c : stat.substr(at + 2)) {
    if (c == ' ') {
      fields.push_back(f);
      f.clear();
    } else {
      f += c;
    }
  }
  // utime and stime are fields 14 and 15; the list starts at field 3.
  const double ticks = std::stod(fields.at(11)) + std::stod(fields.at(12));
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Waits (up to 3 minutes) until the daemon has done what its last
// requests queued (a session's start refreshes the recovery index over the
// whole store): two 5-second stretches in a row whose use differs by under
// half a percent of a core.
void settle(pid_t pid) {
  auto rate = [&] {
    const double before = cpu_seconds(pid);
    std::this_thread::sleep_for(5s);
    return (cpu_seconds(pid) - before) * 100.0 / 5.0;
  };
  double last = rate();
  for (int i = 0; i < 36; ++i) {
    const double now = rate();
    if (std::abs(now - last) < 0.5) return;
    last = now;
  }
  std::fprintf(stderr, "the daemon did not settle\n");
}

// Percent of one core the daemon used over kIdle, once it has settled.
double idle_percent(pid_t pid) {
  settle(pid);
  const double before = cpu_seconds(pid);
  std::this_thread::sleep_for(kIdle);
  return (cpu_seconds(pid) - before) * 100.0 / std::chrono::duration<double>(kIdle).count();
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  char tmpl[] = "/tmp/tavrin-follow-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  Daemon d = start_daemon(dir);
  g_daemon = &d;
  const pid_t pid = d.child->pid();
  const std::string project =
      dir + "/home/.claude/projects/" + tavrin::sessionadapter::claudeProjectSlug(d.work);
  make_store(project);

  // 1. Idle: none, then 40 sessions.
  const double none = idle_percent(pid);
  std::mt19937_64 rng(11);
  std::vector<std::string> ids;
  for (int i = 0; i < kWithConversation + kWithout; ++i) {
    std::string id = "s";
    id += std::to_string(i);
    start_session(d, id, uuid(rng));
    ids.push_back(id);
  }
  for (const auto& id : ids)
    wait_until("a session to run", [&] { return text_of(record(d, id), "status") == "running"; });
  std::this_thread::sleep_for(2s);  // the stand-ins read their terminals
  for (int i = 0; i < kWithConversation + kWithout; ++i) {
    const std::string& id = ids[static_cast<std::size_t>(i)];
    type(d, id, i < kWithConversation ? "a first question of " + id + "\r" : "/model\r");
  }
  for (int i = 0; i < kWithConversation; ++i) {
    const std::string& id = ids[static_cast<std::size_t>(i)];
    wait_until("a session's conversation to be stored", [&] {
      return text_of(record(d, id), "resumabilityState") == "resumable";
    }, 30s, [&] { return json::marshal(record(d, id)); });
  }
  const double forty = idle_percent(pid);
  const double step = 100.0 / static_cast<double>(sysconf(_SC_CLK_TCK)) /
                      std::chrono::duration<double>(kIdle).count();
  std::printf("daemon CPU, 2 min idle, %d sessions (%d without a conversation yet) over %d "
              "conversations: %.3f %% of a core; the same daemon with none: %.3f %%; "
              "difference %.3f %% (goal at most 0.5 %%; the clock counts in %.3f %% steps); "
              "ratio %s\n",
              kWithConversation + kWithout, kWithout, kConversations, forty, none, forty - none,
              step, none > 0 ? std::to_string(forty / none).c_str() : "none (both under a step)");

  // 2. Binding: in session s0, a new conversation and a prompt, 20 times.
  const int ifd = inotify_init1(IN_CLOEXEC);
  if (ifd < 0 || inotify_add_watch(ifd, project.c_str(), IN_CREATE) < 0) fail("no watch");
  std::vector<double> ms;
  for (int i = 0; i < kBindings; ++i) {
    const std::string before = text_of(record(d, "s0"), "nativeSessionId");
    // One piece: the host takes each connection's keys as they come.
    type(d, "s0", "/clear\rbinding question " + std::to_string(i) + "\r");
    char buf[4096];
    std::string created;
    while (created.empty()) {
      pollfd p{ifd, POLLIN, 0};
      if (poll(&p, 1, 30'000) != 1) {
        fail("no new conversation file after prompt " + std::to_string(i));
      }
      const ssize_t n = read(ifd, buf, sizeof buf);
      if (n <= 0) fail("the watch ended");
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        if (ev->len > 0) created = ev->name;
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    const auto written = Clock::now();
    const std::string native = created.substr(0, created.find('.'));
    std::string now;
    do {
      now = text_of(record(d, "s0"), "nativeSessionId");
      if (now != native) std::this_thread::sleep_for(1ms);
      if (Clock::now() - written > 30s) {
        fail("the record did not move (still " + now + ")");
      }
    } while (now != native);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - written).count());
    if (now == before) fail("the record did not move");
  }
  close(ifd);
  std::sort(ms.begin(), ms.end());
  const double grace = std::chrono::duration<double, std::milli>(
                           tavrin::agentsession::kStoredGrace)
                           .count();
  std::printf("binding of a typed prompt, store write to record: median %.1f ms, worst %.1f ms "
              "of %d; the follower's wait for the Enter notice: %.0f ms; ratio %.2f (median), "
              "%.2f (worst)\n",
              ms[ms.size() / 2], ms.back(), kBindings, grace, ms[ms.size() / 2] / grace,
              ms.back() / grace);

  for (const auto& id : ids) stop_session(d, id);
  (void)d.child->terminate(5s);
  fs::remove_all(dir);
  return 0;
}
