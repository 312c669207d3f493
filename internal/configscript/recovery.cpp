#include "internal/configscript/recovery.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/configscript/transaction.h"
#include "internal/platform/proc.h"

namespace tavrin::configscript {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxFile = 256u << 20;
constexpr std::string_view kScriptName = "script";
constexpr std::string_view kLimitName = "limit";
constexpr std::string_view kStoppingName = "stopping";
constexpr std::string_view kStoppedName = "stopped";

// An empty record in `dir` whose change time says when it was made.
void note(const std::string& dir, std::string_view name) {
  (void)base::write_file_atomic(dir + "/" + std::string(name), "");
}

std::int64_t ctime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

std::string nanoseconds_now() {
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

fs::path numbered(const std::string& dir, std::size_t index, const char* suffix) {
  return fs::path(dir) / (std::to_string(index) + suffix);
}

bool note_temporary(const std::string& dir, const std::string& temporary) {
  auto fd = base::open_file(dir + "/temporary",
                            O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  return fd && base::write_all(fd->get(), base::base64_encode(temporary) + "\n");
}

// `bytes` over `target` through a temporary file beside it with `mode`.
bool replace_file(const std::string& dir, const std::string& target, std::string_view bytes,
                  mode_t mode) {
  const std::string temporary =
      target + ".tavrin-restore-" + fs::path(dir).filename().string() + "-" + nanoseconds_now();
  if (!note_temporary(dir, temporary)) return false;
  auto fd = base::open_file(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!fd) return false;
  const bool written = base::write_all(fd->get(), bytes) && ::fchmod(fd->get(), mode) == 0 &&
                       ::fsync(fd->get()) == 0;
  fd->reset();
  if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// Where a write to `path` lands: the path, or the file a link there (made
// again by a later line of the rollback) leads to.
std::string write_target(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::error_code ec;
  const fs::path text = fs::read_symlink(path, ec);
  if (ec) return path;
  return (text.is_absolute() ? text : fs::path(path).parent_path() / text).string();
}

}  // namespace

std::string Fingerprint(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? "-" : "o";
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::path text = fs::read_symlink(path, ec);
    return ec ? "o" : "l" + base::sha256_hex(text.string());
  }
  if (!S_ISREG(st.st_mode)) return "o";
  auto bytes = base::read_file(path, kMaxFile);
  return bytes ? "f" + base::sha256_hex(*bytes) : "o";
}

std::map<std::string, std::set<std::string>> OwnStates(const std::string& dir,
                                                       const std::vector<JournalLine>& lines) {
  std::map<std::string, std::set<std::string>> own;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto& states = own[lines[i].path];
    states.insert(lines[i].existed ? Fingerprint(numbered(dir, i, ".bak")) : "-");
    if (const std::string f = Fingerprint(numbered(dir, i, ".new").string()); f != "-")
      states.insert(f);
  }
  return own;
}

namespace {

// Whether some line of `path` has no "<n>.new": the script changed it in
// place (after backing it up) rather than through a write.
bool changed_in_place(const std::string& dir, const std::vector<JournalLine>& lines,
                      const std::string& path) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    struct stat written {};
    if (lines[i].path == path && ::lstat(numbered(dir, i, ".new").c_str(), &written) != 0)
      return true;
  }
  return false;
}

// What the script left in `path` when it ended, as the prelude noted it.
std::set<std::string> left_states(const std::string& dir, const std::vector<JournalLine>& lines,
                                  const std::string& path) {
  std::set<std::string> left;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].path != path) continue;
    if (const std::string f = Fingerprint(numbered(dir, i, ".left").string()); f != "-")
      left.insert(f);
    if (Fingerprint(numbered(dir, i, ".gone").string()) != "-") left.insert("-");
  }
  return left;
}

// The end of the script's time limit, counted from its start, and the
// moment a stop takes to settle; nullopt when its start or limit is not
// known.
std::optional<std::int64_t> limit_ends(const std::string& dir) {
  const std::string record = dir + "/" + std::string(kLimitName);
  struct stat st {};
  auto text = base::read_file_if_exists(record, 64);
  if (!text || !*text || ::lstat(record.c_str(), &st) != 0) return std::nullopt;
  std::int64_t ms = 0;
  const std::string_view digits = base::trim_space(**text);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  if (ec != std::errc() || end != digits.data() + digits.size() || ms < 0) return std::nullopt;
  return ctime_ns(st) + ms * 1'000'000 +
         std::chrono::duration_cast<std::chrono::nanoseconds>(kStopSettles).count();
}

// When a recovery or a quit that ended the script noted it ended, and the
// moment a kill takes to settle; nullopt when nothing ended it.
std::optional<std::int64_t> stop_noted(const std::string& dir) {
  struct stat noted {};
  if (::lstat((fs::path(dir) / kStoppedName).c_str(), &noted) == 0) return ctime_ns(noted);
  // Nothing of the script runs a moment after the kill signal.
  if (::lstat((fs::path(dir) / kStoppingName).c_str(), &noted) == 0)
    return ctime_ns(noted) +
           std::chrono::duration_cast<std::chrono::nanoseconds>(kStopSettles).count();
  return std::nullopt;
}

}  // namespace

Standing StandingOf(const std::string& dir, const std::vector<JournalLine>& lines,
                    const std::string& path, const std::set<std::string>& own) {
  const std::string now = Fingerprint(path);
  if (own.contains(now)) return Standing::kRuns;
  if (!changed_in_place(dir, lines, path)) return Standing::kUsers;
  struct stat st {};
  const bool there = ::lstat(path.c_str(), &st) == 0;
  const auto limit = limit_ends(dir);
  // A file that is gone tells nothing of when it went.
  const bool in_time = there && (!limit || ctime_ns(st) <= *limit);
  if (left_states(dir, lines, path).contains(now))
    return !there || in_time ? Standing::kRunsByWhatWasLeft : Standing::kUsers;
  const auto stopped = stop_noted(dir);
  return stopped && in_time && ctime_ns(st) <= *stopped ? Standing::kRunsByWhatWasLeft
                                                        : Standing::kUsers;
}

base::Result<void> RestoreLine(const std::string& dir, std::size_t index, const JournalLine& line,
                               bool mode_of_current) {
  auto failed = [&] { return base::error("restore " + line.path); };
  if (!line.existed) {
    if (::unlink(line.path.c_str()) != 0 && errno != ENOENT) return failed();
    return {};
  }
  const std::string backup = numbered(dir, index, ".bak").string();
  auto linked = RestoreLinkBackup(backup, line.path, dir);
  if (!linked) return failed();
  if (*linked) return {};
  struct stat st {};
  if (::lstat(backup.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return failed();
  const std::string target = write_target(line.path);
  mode_t mode = st.st_mode & 07777;
  if (mode_of_current) {
    struct stat now {};
    mode = ::stat(target.c_str(), &now) == 0 ? (now.st_mode & 07777) : 0600;
  }
  auto bytes = base::read_file(backup, kMaxFile);
  if (!bytes || !replace_file(dir, target, *bytes, mode)) return failed();
  return {};
}

std::optional<std::string> KeepBeside(const std::string& dir, const std::string& path,
                                      const std::string& source) {
  const std::string want = Fingerprint(source);
  const std::string prefix = fs::path(path).filename().string() + ".backup-";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(path).parent_path(), ec)) {
    if (e.path().filename().string().starts_with(prefix) && Fingerprint(e.path().string()) == want)
      return e.path().string();
  }
  const std::string copy = path + ".backup-" + nanoseconds_now();
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto bytes = base::read_file(source, kMaxFile);
  if (!bytes || !replace_file(dir, copy, *bytes, st.st_mode & 07777)) return std::nullopt;
  return copy;
}

std::optional<std::string> KeepWhatItHolds(const std::string& dir,
                                           const std::vector<JournalLine>& lines,
                                           const std::string& path) {
  std::size_t first = 0;
  while (first < lines.size() && lines[first].path != path) ++first;
  if (first == lines.size()) return "";
  const std::string backup = numbered(dir, first, ".bak").string();
  struct stat st {};
  const bool content_back = lines[first].existed && ::lstat(backup.c_str(), &st) == 0 &&
                            S_ISREG(st.st_mode);
  // Put back content goes through a link there into the file it leads to;
  // anything else replaces or removes the path itself.
  const std::string held = content_back ? write_target(path) : path;
  if (::lstat(held.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return "";  // no bytes there
  if (content_back && Fingerprint(held) == Fingerprint(backup)) return "";  // nothing changes
  return KeepBeside(dir, path, held);
}

void RecordLimit(const std::string& dir, std::chrono::milliseconds limit) {
  (void)base::write_file_atomic(dir + "/" + std::string(kLimitName),
                                std::to_string(limit.count()) + "\n");
}

void RecordScript(const std::string& dir, pid_t pid) {
  (void)base::write_file_atomic(dir + "/" + std::string(kScriptName), std::to_string(pid) + "\n");
}

pid_t ScriptSession(const std::string& dir, const std::string& script_file) {
  auto text = base::read_file_if_exists(dir + "/" + std::string(kScriptName), 64);
  if (text && *text) {
    pid_t pid = 0;
    const std::string_view digits = base::trim_space(**text);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec == std::errc() && end == digits.data() + digits.size() && pid > 0) return pid;
  }
  // Cut between the start and the note: the run's own script, as started.
  const std::vector<std::string> argv = {"/bin/sh", script_file};
  for (const auto& [pid, value] : platform::pids_marked(kTransactionVariable)) {
    if (value != dir) continue;
    auto session = platform::process_session(pid);
    auto cmdline = platform::process_cmdline(pid);
    if (session && *session == pid && cmdline && *cmdline == argv) return pid;
  }
  return 0;
}

ScriptEnd EndScript(const std::string& dir, pid_t session, std::chrono::milliseconds grace) {
  if (session <= 0) return ScriptEnd::kNothingRan;
  using clock = std::chrono::steady_clock;
  auto running = [&] { return platform::pids_in_terminal(kTransactionVariable, dir, session, 0); };
  auto signal_all = [&](int sig) {
    for (pid_t pid : running()) ::kill(pid, sig);
  };
  // Until one of `pids` ends or `until` passes: held through pidfds, the
  // kernel tells, and the process table is read again only then.
  auto until_one_ends = [&](const std::vector<pid_t>& pids, clock::time_point until) {
    std::vector<base::ProcessHandle> held;
    for (pid_t pid : pids) {
      auto h = base::ProcessHandle::open(pid);
      if (!h) {
        // Gone since: look again. Alive, the kernel has no pidfds: a pause.
        if (platform::process_alive(pid))
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return;
      }
      // Held, its number can go to no other process; the script's still?
      auto sid = platform::process_session(pid);
      if (!sid || *sid != session) return;
      held.push_back(std::move(*h));
    }
    base::wait_for_an_exit(held, until);
  };
  auto gone_within = [&](std::chrono::milliseconds limit, int again) {
    const auto end = clock::now() + limit;
    for (;;) {
      const std::vector<pid_t> now = running();
      if (now.empty()) return true;
      if (clock::now() >= end) return false;
      // What the script starts meanwhile gets the signal too.
      if (again != 0) {
        for (pid_t pid : now) ::kill(pid, again);
      }
      until_one_ends(now, end);
    }
  };
  if (running().empty()) return ScriptEnd::kNothingRan;
  signal_all(SIGTERM);
  if (!gone_within(grace, 0)) {
    note(dir, kStoppingName);
    signal_all(SIGKILL);
    if (!gone_within(std::chrono::seconds(3), SIGKILL)) return ScriptEnd::kStillRuns;
  }
  note(dir, kStoppedName);
  return ScriptEnd::kEnded;
}

void Discard(const std::string& dir) {
  std::error_code ec;
  const std::string done = dir + std::string(kDoneSuffix);
  if (::rename(dir.c_str(), done.c_str()) != 0) {
    fs::remove_all(done, ec);
    if (::rename(dir.c_str(), done.c_str()) != 0) return;
  }
  fs::remove_all(done, ec);
}

}  // namespace tavrin::configscript
