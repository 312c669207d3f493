#include "desktop/agent_environment/api_config_transaction.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <cstdlib>
#include <set>
#include <system_error>
#include <vector>

#include "internal/base/files.h"
#include "internal/platform/dirs.h"
#include "internal/platform/proc.h"
#include "internal/configscript/prelude.h"
#include "internal/configscript/recovery.h"
#include "internal/configscript/transaction.h"
#include "internal/base/text.h"

namespace tavrin::agent_environment::api_config_transaction {

namespace fs = std::filesystem;

// The same bytes as the daemon runs its own configuration scripts with.
const std::string_view kConfigGeneratorPrelude = configscript::kPrelude;

namespace {

constexpr std::string_view kEndedName = "ended";
constexpr std::string_view kRoutingName = "routing";
constexpr std::string_view kReleasedName = "released";
constexpr std::string_view kReportedName = "reported";
constexpr std::string_view kSettledName = "settled";
constexpr std::string_view kSupersededName = "superseded";
constexpr std::string_view kUndoneName = "undone";
using configscript::kDoneSuffix;
constexpr std::string_view kNoticesName = "notices";
constexpr std::size_t kMaxRecord = 64u << 20;
// How long a dead run's script gets to end on the terminate signal (its
// traps run), and a running one's at the desktop's quit.
constexpr auto kScriptGrace = std::chrono::seconds(2);
constexpr auto kQuitGrace = std::chrono::milliseconds(500);

// The file the desktop runs a script from (prelude, then the script).
fs::path script_file(std::string_view id) {
  std::error_code ec;
  return fs::temp_directory_path(ec) / ("tavrin-api-config-" + std::string(id) + ".sh");
}

base::Result<fs::path> parent_dir() {
  auto data = platform::app_data_dir();
  if (!data) return base::error(std::string(kCannotPrepare));
  return fs::path(*data) / kParentName;
}

// The transactions this process holds open: each one's directory, held
// under an advisory lock for as long as it is open (the lock goes with the
// process, so a directory nobody holds was left by a process that died),
// the pid of its script once it started, which leads a session of its
// own, and whether a rollback of it failed (tried again before the next
// run).
struct Open {
  base::UniqueFd dir;
  pid_t script = 0;
  bool rollback_failed = false;
};
struct Held {
  std::mutex mu;
  std::map<std::string, Open> dirs;  // guarded by mu
  bool quitting = false;             // guarded by mu
};
Held& held() {
  static Held* h = new Held;
  return *h;
}

// `fd` locked without waiting; false when another holder has it.
bool try_lock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// The directory opened (no link followed) and locked without waiting;
// nullopt when another holder has it.
std::optional<base::UniqueFd> lock_directory(const fs::path& dir) {
  auto fd = base::open_file(dir.string(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd || !try_lock(fd->get())) return std::nullopt;
  return std::move(*fd);
}

void forget(std::string_view id) {
  std::lock_guard lock(held().mu);
  held().dirs.erase(std::string(id));
}

enum class Owned { kMissing, kYes, kNo };

// A real directory (not a link) owned by this user.
Owned own_directory(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT ? Owned::kMissing : Owned::kNo;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() ? Owned::kYes : Owned::kNo;
}

base::Result<void> protect(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return base::error(std::string(kCannotProtect));
  if ((st.st_mode & 07777) != 0700 && ::chmod(p.c_str(), 0700) != 0)
    return base::error(std::string(kCannotProtect));
  return {};
}

base::Result<fs::path> private_parent() {
  auto parent = parent_dir();
  if (!parent) return parent;
  if (own_directory(*parent) == Owned::kMissing) {
    (void)base::make_dirs(parent->parent_path().string(), 0700);
    if (::mkdir(parent->c_str(), 0700) != 0 && errno != EEXIST)
      return base::error(std::string(kCannotPrepare));
  }
  if (own_directory(*parent) != Owned::kYes) return base::error(std::string(kCannotPrepare));
  if (auto ok = protect(*parent); !ok) return std::unexpected(ok.error());
  return parent;
}

std::string fingerprint(const fs::path& p) { return configscript::Fingerprint(p.string()); }

void discard(const fs::path& dir) { configscript::Discard(dir.string()); }

// As discard, for a rolled-back run: marked so first, so that a removal cut
// in the middle still tells the next start to release the run's token.
void discard_undone(const fs::path& dir) {
  (void)base::write_file_atomic((dir / kUndoneName).string(), "");
  discard(dir);
}

using Line = configscript::JournalLine;

// The journal of `dir`, checked line by line as a rollback reads it.
base::Result<std::vector<Line>> read_journal(const fs::path& dir) {
  auto text = base::read_file_if_exists((dir / kJournalName).string(), kMaxRecord);
  if (!text || (*text && !base::is_valid_utf8(**text)))
    return base::error(std::string(kCannotReadJournal));
  const std::string journal = text->value_or("");
  std::vector<Line> lines;
  // LF ends a line, a CR before it is dropped, no empty line after a final LF.
  for (std::string_view line : base::split_lines(journal)) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return base::error(std::string(kInvalidJournal));
    auto path = base::base64_decode(line.substr(0, tab));
    if (!path || !base::is_valid_utf8(*path)) return base::error(std::string(kInvalidBackupPath));
    if (!path->starts_with('/')) return base::error(std::string(kBackupPathNotAbsolute));
    lines.push_back({std::move(*path), line.substr(tab + 1) == "1"});
  }
  return lines;
}

fs::path backup_of(const fs::path& dir, std::size_t number) {
  return dir / (std::to_string(number) + ".bak");
}

// Puts line `number` back (configscript::RestoreLine); a failure names the
// file and where its backup is kept.
base::Result<void> replay_line(const fs::path& dir, std::size_t number, const Line& line) {
  if (configscript::RestoreLine(dir.string(), number, line)) return {};
  return base::error(std::string(kRecoveryFailed) + line.path + "，备份保留在：" +
                     backup_of(dir, number).string());
}

// What the script left in each file, noted when it ended.
struct Ended {
  bool succeeded = false;
  std::map<std::string, std::string> left;  // path -> fingerprint
};
std::optional<Ended> read_ended(const fs::path& dir) {
  auto text = base::read_file_if_exists((dir / kEndedName).string(), kMaxRecord);
  if (!text || !*text) return std::nullopt;
  const auto lines = base::split_lines(**text);
  if (lines.empty()) return std::nullopt;
  Ended ended;
  ended.succeeded = lines[0] == "ok";
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t tab = lines[i].find('\t');
    if (tab == std::string_view::npos) continue;
    auto path = base::base64_decode(lines[i].substr(0, tab));
    if (path) ended.left[*path] = std::string(lines[i].substr(tab + 1));
  }
  return ended;
}

void write_ended(const fs::path& dir, bool succeeded) {
  std::string text = succeeded ? "ok\n" : "failed\n";
  auto lines = read_journal(dir);
  if (lines) {
    std::map<std::string, bool> seen;
    for (const auto& l : *lines) {
      if (seen[l.path]) continue;
      seen[l.path] = true;
      text += base::base64_encode(l.path) + "\t" + fingerprint(l.path) + "\n";
    }
  }
  (void)base::write_file_atomic((dir / kEndedName).string(), text);
}

// Replays the journal of `dir`, last line first, then removes `dir`; the
// first failure stops it and keeps the directory.
// REQUIRES: dir and its parent are this user's own real directories.
base::Result<void> roll_back(const fs::path& dir) {
  auto lines = read_journal(dir);
  if (!lines) return std::unexpected(lines.error());
  configscript::RemoveTemporaries(dir.string());
  for (std::size_t i = lines->size(); i-- > 0;) {
    if (auto ok = replay_line(dir, i, (*lines)[i]); !ok)
      return base::error(std::string(kRollbackFailed) + "\n" + ok.error().message());
  }
  configscript::RemoveTemporaries(dir.string());
  discard_undone(dir);
  return {};
}

// The paths of a record in `dir` (base64 of each, one a line).
std::set<std::string> read_paths(const fs::path& record) {
  std::set<std::string> paths;
  auto got = base::read_file_if_exists(record.string(), kMaxRecord);
  if (!got || !*got) return paths;
  for (std::string_view l : base::split_lines(**got)) {
    if (auto p = base::base64_decode(l)) paths.insert(std::move(*p));
  }
  return paths;
}

// When the run `id` began (the nanoseconds of its id).
std::uint64_t started_at(std::string_view id) {
  const std::size_t dash = id.find('-');
  if (dash == std::string_view::npos) return 0;
  return std::strtoull(std::string(id.substr(dash + 1)).c_str(), nullptr, 10);
}

// The run ids in `parent`, the latest first.
std::vector<std::string> runs_in(const fs::path& parent) {
  std::vector<std::string> ids;
  DIR* listing = ::opendir(parent.c_str());
  if (!listing) return ids;
  while (dirent* e = ::readdir(listing)) {
    if (valid_transaction_id(e->d_name)) ids.emplace_back(e->d_name);
  }
  ::closedir(listing);
  std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
    return std::pair(started_at(a), a) > std::pair(started_at(b), b);
  });
  return ids;
}

// The paths the journal of `dir` names.
std::set<std::string> journalled(const fs::path& dir) {
  std::set<std::string> paths;
  if (auto lines = read_journal(dir)) {
    for (auto& l : *lines) paths.insert(std::move(l.path));
  }
  return paths;
}

bool held_here(const std::string& id) {
  std::lock_guard guard(held().mu);
  return held().dirs.contains(id);
}

// The run `later` was committed with what it wrote to `paths`: every run
// that began before it and can no longer write (this process's own whose
// script ended, or a dead desktop's) notes those of its paths as
// superseded, so that no rollback or recovery of it puts them back over
// the committed write. A run of another live desktop is left alone.
void supersede(const fs::path& parent, const std::string& later,
               const std::set<std::string>& paths) {
  if (paths.empty()) return;
  for (const auto& id : runs_in(parent)) {
    if (id == later || started_at(id) >= started_at(later)) continue;
    const fs::path dir = parent / id;
    if (own_directory(dir) != Owned::kYes) continue;
    std::optional<base::UniqueFd> lock;
    if (held_here(id)) {
      std::error_code ec;
      if (!fs::exists(dir / kEndedName, ec)) continue;  // its script still runs
    } else if (lock = lock_directory(dir); !lock) {
      continue;
    }
    std::set<std::string> shared;
    for (const auto& p : journalled(dir)) {
      if (paths.contains(p)) shared.insert(p);
    }
    if (shared.empty()) continue;
    auto got = base::read_file_if_exists((dir / kSupersededName).string(), kMaxRecord);
    std::string text = got && *got ? **got : "";
    for (const auto& p : shared) text += base::base64_encode(p) + "\n";
    (void)base::write_file_atomic((dir / kSupersededName).string(), text);
  }
}

// The outcome of a careful rollback: what the user is told, and whether
// something could not be put back (the records then stay, set aside).
struct Careful {
  std::vector<std::string> notices;
  bool incomplete = false;
};

// Rolls back only what the transaction of `dir` did: a file is put back
// only while it holds what the run left there (`ended`, or what its write
// wrote, "<n>.new"), or still what was there before. A file changed since
// is left alone; what was there before it is copied beside it. A file the
// script changed in place that only what the script left, or when it last
// changed, shows to be the run's (its desktop died before it saw the
// script end) is put back, what it held copied beside it first: an edit
// the user made meanwhile looks the same. Both are told. The directory
// itself is left to the caller.
Careful careful_roll_back(const fs::path& dir, const std::vector<Line>& lines,
                          const std::optional<Ended>& ended) {
  Careful out;
  configscript::RemoveTemporaries(dir.string());
  // Paths an earlier, interrupted try of this rollback finished: a retry
  // never touches them again.
  const std::string settled_path = (dir / kSettledName).string();
  auto got = base::read_file_if_exists(settled_path, kMaxRecord);
  std::string settled_text = got && *got ? **got : "";
  std::set<std::string> settled;
  for (std::string_view l : base::split_lines(settled_text)) {
    if (auto p = base::base64_decode(l)) settled.insert(std::move(*p));
  }
  // Paths a later run's committed write holds: never put back.
  for (auto& p : read_paths(dir / kSupersededName)) settled.insert(std::move(p));
  std::map<std::string, std::size_t> first;
  for (std::size_t i = 0; i < lines.size(); ++i) first.try_emplace(lines[i].path, i);
  // Every state the run itself gave each path, and what the script left
  // when it ended (noted by the desktop that ran it).
  auto own = configscript::OwnStates(dir.string(), lines);
  if (ended) {
    for (const auto& [path, left] : ended->left) {
      if (own.contains(path)) own[path].insert(left);
    }
  }
  std::set<std::string> skip, failed;
  for (const auto& [path, states] : own) {
    if (settled.contains(path)) continue;
    const auto standing = configscript::StandingOf(dir.string(), lines, path, states);
    if (standing == configscript::Standing::kRuns) continue;
    if (standing == configscript::Standing::kRunsByWhatWasLeft) {
      if (auto copy = configscript::KeepWhatItHolds(dir.string(), lines, path)) {
        if (!copy->empty())
          out.notices.push_back(std::string(kPutBack) + path + std::string(kWhatItHeldKeptAt) +
                                *copy);
      } else {
        failed.insert(path);
        out.notices.push_back(std::string(kRecoveryFailed) + path + "，备份保留在：" +
                              backup_of(dir, first[path]).string());
      }
      continue;
    }
    skip.insert(path);
    std::string notice = std::string(kLeftAsEdited) + path;
    const std::size_t before = first[path];
    if (lines[before].existed &&
        !configscript::KeepBeside(dir.string(), path, backup_of(dir, before).string())) {
      failed.insert(path);
      notice += "，备份保留在：" + backup_of(dir, before).string();
    }
    out.notices.push_back(std::move(notice));
  }
  for (std::size_t i = lines.size(); i-- > 0;) {
    const std::string& path = lines[i].path;
    if (settled.contains(path) || skip.contains(path) || failed.contains(path)) continue;
    if (auto ok = replay_line(dir, i, lines[i]); !ok) {
      failed.insert(path);
      out.notices.push_back(ok.error().message());
    }
  }
  configscript::RemoveTemporaries(dir.string());
  out.incomplete = !failed.empty();
  if (out.incomplete) {
    for (const auto& [path, states] : own) {
      if (!settled.contains(path) && !failed.contains(path))
        settled_text += base::base64_encode(path) + "\n";
    }
    (void)base::write_file_atomic(settled_path, settled_text);
  }
  return out;
}

bool write_routing(const fs::path& dir, const RoutingRecord& routing) {
  for (const std::string* word : {&routing.token, &routing.agent_id, &routing.revision}) {
    if (word->find_first_of("\r\n") != std::string::npos) return false;
  }
  return base::write_file_atomic(
             (dir / kRoutingName).string(),
             routing.token + "\n" + routing.agent_id + "\n" + routing.revision + "\n")
      .has_value();
}

std::optional<RoutingRecord> read_routing(const fs::path& dir) {
  auto text = base::read_file_if_exists((dir / kRoutingName).string(), 64 * 1024);
  if (!text || !*text) return std::nullopt;
  const auto lines = base::split_lines(**text);
  if (lines.size() != 3) return std::nullopt;
  return RoutingRecord{std::string(lines[0]), std::string(lines[1]), std::string(lines[2])};
}

// Settles one transaction directory that nobody holds and nothing of its
// script runs in any more.
void settle(const fs::path& parent, const std::string& id, const AskRouting& ask,
            std::vector<std::string>& notices) {
  const fs::path dir = parent / id;
  std::error_code ec;
  // The script file of a run whose desktop died in the middle.
  fs::remove(script_file(id), ec);
  auto ended = read_ended(dir);
  const bool succeeded = ended && ended->succeeded;
  auto routing = read_routing(dir);
  if (routing && succeeded && !fs::exists(dir / kReleasedName, ec)) {
    const Settled settled = ask ? ask(*routing) : Settled::kUnknown;
    if (settled == Settled::kUnknown) return;  // asked again by a later start
    if (settled == Settled::kCommitted) {
      supersede(parent, id, journalled(dir));
      configscript::RemoveTemporaries(dir.string());
      discard(dir);
      return;
    }
    (void)base::write_file_atomic((dir / kReleasedName).string(), "");
  }
  // A run that never succeeded was never committed: its files are undone
  // and the daemon's token for it released, once.
  auto release = [&] {
    if (!routing || succeeded || !ask || fs::exists(dir / kReleasedName, ec)) return;
    RoutingRecord r = *routing;
    r.succeeded = false;
    (void)ask(r);
    (void)base::write_file_atomic((dir / kReleasedName).string(), "");
  };
  auto lines = read_journal(dir);
  Careful done;
  if (!lines) {
    done.incomplete = true;
    done.notices.push_back(std::string(kRecoveryFailed) + dir.string());
  } else {
    done = careful_roll_back(dir, *lines, ended);
  }
  release();
  if (!done.incomplete) {
    discard(dir);
    notices.insert(notices.end(), done.notices.begin(), done.notices.end());
    return;
  }
  // Kept in place and tried again at the next start (it restores only
  // what still holds the run's own states); each notice is told once.
  const std::string reported_path = (dir / kReportedName).string();
  auto got = base::read_file_if_exists(reported_path, kMaxRecord);
  std::string reported = got && *got ? **got : "";
  std::set<std::string> told;
  for (std::string_view l : base::split_lines(reported)) told.insert(std::string(l));
  for (auto& n : done.notices) {
    const std::string key = base::base64_encode(n);
    if (told.contains(key)) continue;
    reported += key + "\n";
    notices.push_back(std::move(n));
  }
  (void)base::write_file_atomic(reported_path, reported);
}

}  // namespace

bool valid_transaction_id(std::string_view id) {
  return !id.empty() && id.find_first_not_of("0123456789-") == std::string_view::npos;
}

base::Result<fs::path> parent_directory() { return parent_dir(); }

base::Result<fs::path> directory(std::string_view id) {
  if (!valid_transaction_id(id)) return base::error(std::string(kInvalidTransaction));
  auto parent = parent_dir();
  if (!parent) return parent;
  return *parent / std::string(id);
}

base::Result<fs::path> begin(std::string_view id, const RoutingRecord* routing) {
  auto dir = directory(id);
  if (!dir) return dir;
  {
    std::lock_guard guard(held().mu);
    if (held().quitting) return base::error(std::string(kCannotPrepare));
  }
  if (auto parent = private_parent(); !parent) return std::unexpected(parent.error());
  // Made under a name no recovery reads, locked, then put in place: a
  // recovery never sees it unlocked.
  const fs::path making = dir->parent_path() / ("." + std::string(id));
  std::error_code ec;
  if (fs::exists(*dir, ec) || ::mkdir(making.c_str(), 0700) != 0)
    return base::error(std::string(kCannotPrepare));
  auto fail = [&](std::string_view message) -> base::Result<fs::path> {
    fs::remove_all(making, ec);
    return base::error(std::string(message));
  };
  if (auto ok = protect(making); !ok) return fail(kCannotProtect);
  auto lock = lock_directory(making);
  if (!lock) return fail(kCannotPrepare);
  // The routing transaction is known before the run appears: a run that
  // dies from here on is settled with the daemon's token.
  if (routing && !write_routing(making, *routing)) return fail(kCannotPrepare);
  if (::rename(making.c_str(), dir->c_str()) != 0) return fail(kCannotPrepare);
  std::lock_guard guard(held().mu);
  held().dirs[std::string(id)] = Open{std::move(*lock), 0};
  return dir;
}

base::Result<base::Child> start_script(std::string_view id, const base::SpawnOptions& command,
                                       std::chrono::milliseconds limit) {
  auto dir = directory(id);
  if (!dir) return std::unexpected(dir.error());
  base::Result<base::Child> child = base::error(std::string(kCannotPrepare));
  {
    // Started and noted under one lock: a quit either refuses it or finds it.
    std::lock_guard guard(held().mu);
    auto it = held().dirs.find(std::string(id));
    if (held().quitting || it == held().dirs.end()) return child;
    configscript::RecordLimit(dir->string(), limit);
    child = base::spawn(command);
    if (!child) return child;
    it->second.script = child->pid();
  }
  configscript::RecordScript(dir->string(), child->pid());
  return child;
}

base::Result<void> record_routing(std::string_view id, const RoutingRecord& routing) {
  auto dir = directory(id);
  if (!dir) return std::unexpected(dir.error());
  if (!write_routing(*dir, routing)) return base::error(std::string(kCannotPrepare));
  return {};
}

void record_end(std::string_view id, bool succeeded) {
  auto dir = directory(id);
  if (!dir || own_directory(*dir) != Owned::kYes) return;
  write_ended(*dir, succeeded);
}

namespace {

// finish(), once.
base::Result<void> finish_once(std::string_view id, bool commit) {
  auto dir = directory(id);
  if (!dir) return std::unexpected(dir.error());
  struct stat st {};
  if (::lstat(dir->c_str(), &st) != 0) {
    forget(id);
    return {};
  }
  auto parent = parent_dir();
  const bool trusted =
      parent && own_directory(*parent) == Owned::kYes && own_directory(*dir) == Owned::kYes;
  std::error_code ec;
  if (commit) {
    if (trusted) {
      supersede(*parent, std::string(id), journalled(*dir));
      configscript::RemoveTemporaries(dir->string());
      discard(*dir);
    }
    forget(id);
    return {};
  }
  if (!trusted) return base::error(std::string(kCannotReadJournal));
  if (auto ended = read_ended(*dir)) {
    // What the script left is known: a file the user changed since stays.
    auto lines = read_journal(*dir);
    if (!lines) return std::unexpected(lines.error());
    Careful done = careful_roll_back(*dir, *lines, ended);
    if (done.incomplete) {
      std::string message(kRollbackFailed);
      for (const auto& n : done.notices) {
        if (n.starts_with(kRecoveryFailed)) message += "\n" + n;
      }
      return base::error(std::move(message));
    }
    keep_notices(done.notices);  // a file left as the user edited it
    discard_undone(*dir);
  } else if (auto ok = roll_back(*dir); !ok) {
    return ok;
  }
  forget(id);
  return {};
}

}  // namespace

base::Result<void> finish(std::string_view id, bool commit) {
  auto done = finish_once(id, commit);
  if (!done) {
    std::lock_guard guard(held().mu);
    if (auto it = held().dirs.find(std::string(id)); it != held().dirs.end())
      it->second.rollback_failed = true;
  }
  return done;
}

void retry_failed_rollbacks() {
  std::vector<std::string> failed;
  {
    std::lock_guard guard(held().mu);
    for (const auto& [id, o] : held().dirs) {
      if (o.rollback_failed) failed.push_back(id);
    }
  }
  for (const auto& id : failed) (void)finish(id, false);
}

std::vector<std::string> recover_abandoned(const AskRouting& ask) {
  std::vector<std::string> notices;
  auto parent = parent_dir();
  if (!parent || own_directory(*parent) != Owned::kYes) return notices;
  DIR* listing = ::opendir(parent->c_str());
  if (!listing) return notices;
  std::vector<std::string> leftovers;
  while (dirent* e = ::readdir(listing)) {
    const std::string_view name = e->d_name;
    if (name.ends_with(kDoneSuffix) &&
               valid_transaction_id(name.substr(0, name.size() - kDoneSuffix.size()))) {
      leftovers.emplace_back(name);  // a finished one whose removal was cut
    } else if (name.starts_with('.') && valid_transaction_id(name.substr(1))) {
      leftovers.emplace_back(name);  // one whose making was cut (unless it is being made)
    }
  }
  ::closedir(listing);
  for (const auto& name : leftovers) {
    const fs::path dir = *parent / name;
    if (own_directory(dir) != Owned::kYes) continue;
    const bool making = name.starts_with('.');
    // One being made is not locked yet: only a dead maker's goes.
    if (making) {
      const std::string id = name.substr(1);
      const auto pid = std::strtol(id.substr(0, id.find('-')).c_str(), nullptr, 10);
      if (pid <= 0 || platform::process_alive(static_cast<pid_t>(pid))) continue;
    }
    if (!lock_directory(dir)) continue;
    // A run that never started, or one rolled back, whose token the daemon
    // may still hold: released, as the interface would have.
    std::error_code ec;
    if (auto routing = read_routing(dir); routing && ask && !fs::exists(dir / kReleasedName, ec) &&
                                          (making || fs::exists(dir / kUndoneName, ec))) {
      routing->succeeded = false;
      (void)ask(*routing);
    }
    fs::remove_all(dir, ec);
  }
  // The latest run first, as its rollback comes before an earlier one's;
  // a run that began before one still open or left unsettled waits for it
  // when they share a file, so that it never puts the file back under the
  // later run's write.
  std::set<std::string> waiting;
  for (const auto& id : runs_in(*parent)) {
    const fs::path dir = *parent / id;
    if (own_directory(dir) != Owned::kYes) continue;
    const std::set<std::string> paths = journalled(dir);
    auto left = [&] { waiting.insert(paths.begin(), paths.end()); };
    std::optional<base::UniqueFd> lock;
    if (held_here(id) || !(lock = lock_directory(dir))) {  // its maker is alive
      left();
      continue;
    }
    if (std::any_of(paths.begin(), paths.end(), [&](const auto& p) { return waiting.contains(p); })) {
      left();
      continue;
    }
    // What still runs of the dead run's script ends first; a program it
    // started in a session of its own is not the run's.
    const pid_t session = configscript::ScriptSession(dir.string(), script_file(id).string());
    if (configscript::EndScript(dir.string(), session, kScriptGrace) ==
        configscript::ScriptEnd::kStillRuns) {
      left();
      continue;
    }
    settle(*parent, id, ask, notices);
    if (own_directory(dir) != Owned::kMissing) left();
  }
  return notices;
}

std::vector<std::string> end_scripts_at_exit() {
  struct Running {
    std::string id;
    fs::path dir;
    pid_t session;
  };
  std::vector<Running> running;
  {
    std::lock_guard guard(held().mu);
    held().quitting = true;
    auto parent = parent_dir();
    if (!parent) return {};
    for (const auto& [id, o] : held().dirs) {
      if (o.script > 0) running.push_back({id, *parent / id, o.script});
    }
  }
  std::vector<std::string> ended;
  for (const auto& r : running) {
    if (configscript::EndScript(r.dir.string(), r.session, kQuitGrace) == configscript::ScriptEnd::kEnded)
      ended.push_back(r.id);
  }
  return ended;
}

bool is_open(std::string_view id) {
  std::lock_guard guard(held().mu);
  return held().dirs.contains(std::string(id));
}

std::optional<RoutingRecord> routing_of(std::string_view id) {
  auto dir = directory(id);
  if (!dir || own_directory(*dir) != Owned::kYes) return std::nullopt;
  return read_routing(*dir);
}

void keep_notices(const std::vector<std::string>& notices) {
  if (notices.empty()) return;
  auto parent = private_parent();
  if (!parent) return;
  const std::string path = (*parent / kNoticesName).string();
  auto got = base::read_file_if_exists(path, kMaxRecord);
  std::string text = got && *got ? **got : "";
  for (const auto& n : notices) text += base::base64_encode(n) + "\n";
  (void)base::write_file_atomic(path, text);
}

std::vector<std::string> take_notices() {
  std::vector<std::string> out;
  auto parent = parent_dir();
  if (!parent || own_directory(*parent) != Owned::kYes) return out;
  const std::string path = (*parent / kNoticesName).string();
  auto text = base::read_file_if_exists(path, kMaxRecord);
  if (!text || !*text) return out;
  for (std::string_view line : base::split_lines(**text)) {
    if (auto n = base::base64_decode(line)) out.push_back(std::move(*n));
  }
  ::unlink(path.c_str());
  return out;
}

}  // namespace tavrin::agent_environment::api_config_transaction
