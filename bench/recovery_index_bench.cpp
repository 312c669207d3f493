// The recovery index refresh over 10,000 Claude Code conversations (100
// project directories of 100 histories each) in a temp HOME, side by side
// with bare reads of the same files, in one run:
//   cold:        a refresh with an empty index, which reads every history,
//                against opening and reading every file whole;
//   incremental: a refresh with nothing changed, which takes every entry
//                over by its fingerprint, against one stat of every file
//                and against stat, open and close of every file (the
//                checked scan opens each source to prove it readable).
// Both refreshes include building the entries and updating the table; the
// cold one stores the whole index in state.db, an unchanged one must store
// nothing (the bench counts the refreshes that changed state.db). A third
// figure is the first unchanged refresh of a daemon that loaded the stored
// index (it has no scan of its own yet). Prints the medians, the references
// and the ratios.
//
// Then one Gemini CLI chat of 200 MB (JSON lines as Gemini CLI 0.72 writes
// them, 20,000 messages, in the temp HOME): the baseline a resume-capable start takes of
// its directory, the refresh that indexes the chat, and the refresh that
// finds it unchanged, each with its time and its peak resident memory above
// what the process held before it, beside a bare read of the file.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "internal/agentsession/recovery.h"
#include "internal/sessionadapter/adapter.h"
#include "internal/sessionadapter/readers.h"
#include "internal/taskdaemon/server.h"
#include "testing/native_stores.h"

namespace {

using tavrin::bench::Clock;
using tavrin::bench::median;
using tavrin::bench::ms_since;
namespace fs = std::filesystem;
namespace as = tavrin::agentsession;

constexpr int kProjects = 100;
constexpr int kPerProject = 100;
constexpr int kRounds = 5;

// Opens and reads every file whole, as a reader of the histories must.
double bare_reads(const std::vector<std::string>& files) {
  const auto t = Clock::now();
  std::size_t bytes = 0;
  char buf[65536];
  for (const auto& f : files) {
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) bytes += static_cast<std::size_t>(n);
    ::close(fd);
  }
  if (bytes == 0) std::fprintf(stderr, "warning: nothing read\n");
  return ms_since(t);
}

// One metadata lookup per file: the floor of a scan that reads nothing.
double bare_stats(const std::vector<std::string>& files) {
  const auto t = Clock::now();
  std::size_t seen = 0;
  struct stat st {};
  for (const auto& f : files) seen += ::stat(f.c_str(), &st) == 0;
  if (seen != files.size()) std::fprintf(stderr, "warning: %zu of %zu files\n", seen, files.size());
  return ms_since(t);
}

// A stat, an open and a close per file.
double bare_stat_opens(const std::vector<std::string>& files) {
  const auto t = Clock::now();
  struct stat st {};
  for (const auto& f : files) {
    if (::stat(f.c_str(), &st) != 0) continue;
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  return ms_since(t);
}

// A field of /proc/self/status in MiB ("VmRSS:", "VmHWM:").
double status_mib(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  double out = -1;
  const std::size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, field, n) == 0) out = std::strtod(line + n, nullptr) / 1024.0;
  }
  std::fclose(f);
  return out;
}

// Runs fn once: its time in ms and the peak resident memory it added, in MiB
// (the peak is reset first, so earlier work does not count).
template <class Fn>
std::pair<double, double> measured(Fn&& fn) {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
  const double idle = status_mib("VmRSS:");
  const auto t = Clock::now();
  fn();
  const double took = ms_since(t);
  return {took, status_mib("VmHWM:") - idle};
}

// One chat as Gemini CLI 0.72 keeps it: JSON lines in the project directory
// named after the folder, the session's record first, then each message as
// a record of its own followed by a "$set" of the chat's last update.
std::string put_gemini_chat(const std::string& home, const std::string& cwd, const std::string& id,
                            int messages, std::size_t message_bytes) {
  const std::string project = home + "/.gemini/tmp/" + fs::path(cwd).filename().string();
  fs::create_directories(project + "/chats");
  if (std::FILE* m = std::fopen((project + "/.project_root").c_str(), "w")) {
    std::fputs(cwd.c_str(), m);
    std::fclose(m);
  }
  const std::string path =
      project + "/chats/session-2026-12-17T09-26-" + id.substr(0, 8) + ".jsonl";
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return path;
  std::fprintf(f,
               "{\"sessionId\":\"%s\",\"projectHash\":\"c8f4b795c49f64c91732f304e0c3afbe520a6e8da8"
               "8d97eeed546aa81f087f34\",\"startTime\":\"2026-12-17T09:26:07.609Z\","
               "\"lastUpdated\":\"2026-12-17T09:26:07.609Z\",\"kind\":\"main\"}\n",
               id.c_str());
  std::string text;
  for (std::size_t i = 0; text.size() < message_bytes; ++i)
    text += i % 13 == 0  ? "\\n"
            : i % 7 == 0 ? " "
                         : std::string(1, static_cast<char>('a' + i % 26));
  for (int i = 0; i < messages; ++i) {
    if (i % 2 == 0) {
      std::fprintf(
          f,
          "{\"id\":\"7dbd1e9b-793f-4d3d-88d8-%012d\",\"timestamp\":"
          "\"2026-12-17T09:26:48.147Z\",\"type\":\"user\",\"content\":[{\"text\":\"%s\"}]}\n",
          i, text.c_str());
    } else {
      std::fprintf(f,
                   "{\"id\":\"fd3e883d-4301-4f88-b458-%012d\",\"timestamp\":"
                   "\"2026-12-17T09:26:48.170Z\",\"type\":\"gemini\",\"content\":\"%s\","
                   "\"thoughts\":[],\"tokens\":{\"input\":5,\"output\":3,\"cached\":0,"
                   "\"thoughts\":0,\"tool\":0,\"total\":8},\"model\":\"gemini-3.1-pro-preview\"}\n",
                   i, text.c_str());
    }
    std::fputs("{\"$set\":{\"lastUpdated\":\"2026-12-17T09:26:48.170Z\"}}\n", f);
  }
  std::fclose(f);
  return path;
}

// The state database's metadata: a refresh that wrote it changed them.
std::pair<std::int64_t, std::int64_t> db_mark(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {-1, -1};
  return {st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec, st.st_size};
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/tavrin-recovery-bench-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  const std::string home = root + "/home";
  ::setenv("HOME", home.c_str(), 1);

  std::vector<std::string> files;
  files.reserve(kProjects * kPerProject);
  for (int p = 0; p < kProjects; ++p) {
    const std::string cwd = "/work/project-" + std::to_string(p);
    const std::string slug = tavrin::sessionadapter::claudeProjectSlug(cwd);
    for (int i = 0; i < kPerProject; ++i) {
      const auto n = static_cast<std::uint64_t>(p * kPerProject + i + 1);
      files.push_back(tavrin::testing::put_claude_history(
          home, slug, tavrin::testing::native_id(n), cwd, "Conversation " + std::to_string(n)));
    }
  }

  tavrin::taskdaemon::Server::Options o;
  auto server = tavrin::taskdaemon::Server::New(root + "/daemon", o);
  if (!server) {
    std::fprintf(stderr, "daemon: %s\n", server.error().message().c_str());
    return 1;
  }

  const std::string db = root + "/daemon/state.db";
  std::vector<double> cold, incremental, restarted, reads, stats, opens;
  std::size_t indexed = 0;
  int writes = 0, unchanged_refreshes = 0;
  auto refresh = [&](as::Recovery& recovery, bool unchanged) {
    const auto mark = db_mark(db);
    const auto t = Clock::now();
    if (auto r = recovery.refresh("claude-code"); !r) {
      std::fprintf(stderr, "refresh: %s\n", r.error().message().c_str());
      std::exit(1);
    }
    const double took = ms_since(t);
    if (unchanged) {
      ++unchanged_refreshes;
      writes += db_mark(db) != mark;
    }
    return took;
  };
  for (int round = 0; round < kRounds; ++round) {
    reads.push_back(bare_reads(files));
    auto table = std::make_shared<as::Table>();
    as::Recovery recovery(as::Core{*server, table});
    cold.push_back(refresh(recovery, false));
    stats.push_back(bare_stats(files));
    opens.push_back(bare_stat_opens(files));
    incremental.push_back(refresh(recovery, true));
    {
      std::lock_guard lock((*server)->mu());
      indexed = table->recoveryIndex.size();
    }
    // A daemon started again: the stored index, and no scan of its own.
    auto loaded = std::make_shared<as::Table>();
    as::Recovery again(as::Core{*server, loaded});
    if (auto r = again.load(); !r) {
      std::fprintf(stderr, "load: %s\n", r.error().message().c_str());
      return 1;
    }
    restarted.push_back(refresh(again, true));
  }

  // One Gemini chat of 200 MB.
  const std::string gemini_cwd = "/work/gemini-app";
  const std::string chat =
      put_gemini_chat(home, gemini_cwd, tavrin::testing::native_id(999'999), 20'000, 10'000);
  const double chat_mib = static_cast<double>(fs::file_size(chat)) / (1 << 20);
  const auto& gemini = tavrin::sessionadapter::ForVariant("gemini");
  std::vector<std::string> baseline;
  auto gemini_table = std::make_shared<as::Table>();
  as::Recovery gemini_recovery(as::Core{*server, gemini_table});
  auto gemini_refresh = [&] {
    if (auto r = gemini_recovery.refresh("gemini"); !r) {
      std::fprintf(stderr, "gemini refresh: %s\n", r.error().message().c_str());
      std::exit(1);
    }
  };
  const auto read_chat = measured([&] { (void)bare_reads({chat}); });
  const auto start_baseline = measured([&] { baseline = gemini.CaptureBaseline(gemini_cwd); });
  const auto cold_gemini = measured(gemini_refresh);
  const auto unchanged_gemini = measured(gemini_refresh);
  const auto second_baseline = measured([&] { baseline = gemini.CaptureBaseline(gemini_cwd); });
  std::size_t gemini_indexed = 0;
  {
    std::lock_guard lock((*server)->mu());
    gemini_indexed = gemini_table->recoveryIndex.size();
  }

  (void)(*server)->Close();
  std::error_code ec;
  fs::remove_all(root, ec);

  const double c = median(cold), r = median(reads), i = median(incremental), s = median(stats),
               so = median(opens), a = median(restarted);
  std::printf("recovery index refresh, %zu conversations indexed, median of %d rounds:\n", indexed,
              kRounds);
  std::printf("  cold refresh (empty index):              %9.1f ms\n", c);
  std::printf("  bare open+read of the same files:        %9.1f ms\n", r);
  std::printf("  ratio cold/reads (goal at most 3):       %9.2f\n", c / r);
  std::printf("  unchanged refresh:                       %9.1f ms\n", i);
  std::printf("  bare stat of the same files:             %9.1f ms\n", s);
  std::printf("  ratio unchanged/stats (goal at most 2):  %9.2f\n", i / s);
  std::printf("  bare stat+open+close of the files:       %9.1f ms\n", so);
  std::printf("  ratio unchanged/stat+open+close:         %9.2f\n", i / so);
  std::printf("  unchanged refresh after a restart:       %9.1f ms\n", a);
  std::printf("  ratio after a restart/stats:             %9.2f\n", a / s);
  std::printf("  state.db writes by unchanged refreshes:  %6d of %d (goal 0)\n", writes,
              unchanged_refreshes);
  std::printf("Gemini CLI, one chat of %.0f MiB (%zu id in the baseline, %zu indexed):\n", chat_mib,
              baseline.size(), gemini_indexed);
  auto row = [](const char* what, std::pair<double, double> m) {
    std::printf("  %-40s %9.1f ms  peak +%6.1f MiB\n", what, m.first, m.second);
  };
  row("bare read of the file:", read_chat);
  row("start's baseline (goal < 100 ms):", start_baseline);
  row("baseline again, nothing changed:", second_baseline);
  row("refresh indexing it:", cold_gemini);
  row("refresh, nothing changed:", unchanged_gemini);
  std::printf("  goal: peak at most +64 MiB above idle\n");
  return 0;
}
