#include "internal/configscript/transaction.h"

#include <signal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/configscript/prelude.h"
#include "internal/configscript/recovery.h"

namespace tavrin::configscript {

namespace {

constexpr std::size_t kMaxJournal = 64u << 20;

std::string temp_root() {
  const char* t = ::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

void remove_tree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

constexpr std::string_view kPrefix = "tavrin-route-config-";
constexpr std::string_view kEndedName = "ended";
constexpr std::string_view kScriptFile = "apply.sh";
// How long a dead daemon's script gets to end on the terminate signal.
constexpr auto kScriptGrace = std::chrono::seconds(2);

// The lines of the journal of `dir`, in file order (blank ones kept, so
// that numbers match the backups).
Result<std::vector<std::string>> journal_lines(const std::string& dir) {
  auto journal = base::read_file_if_exists(dir + "/journal", kMaxJournal);
  if (!journal) return base::error(journal.error());
  const std::string text = journal->value_or("");
  const std::string_view trimmed = base::trim_space(text);
  std::vector<std::string> lines;
  for (std::size_t start = 0; !trimmed.empty();) {
    const auto nl = trimmed.find('\n', start);
    lines.emplace_back(trimmed.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// One journal line; nullopt for a blank one.
Result<std::optional<JournalLine>> parse_line(std::string_view line) {
  if (base::is_blank(line)) return std::nullopt;
  const auto tab = line.find('\t');
  if (tab == std::string_view::npos || line.find('\t', tab + 1) != std::string_view::npos)
    return base::error(std::string(kInvalidJournal));
  auto path = base::base64_decode(line.substr(0, tab));
  if (!path || path->empty() || (*path)[0] != '/') return base::error(std::string(kInvalidPath));
  return JournalLine{std::move(*path), line.substr(tab + 1) == "1"};
}

bool try_lock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Rolls back the dead run of `dir`, each file only while it holds one of
// the run's own states (what it holds kept beside it first where only
// what the script left, or when it changed, says so); true when every
// file is settled.
bool careful_roll_back(const std::string& dir) {
  RemoveTemporaries(dir);
  auto raw = journal_lines(dir);
  if (!raw) return false;
  std::vector<JournalLine> lines;
  for (const auto& l : *raw) {
    auto parsed = parse_line(l);
    if (!parsed) return false;
    lines.push_back(parsed->value_or(JournalLine{}));
  }
  auto own = OwnStates(dir, lines);
  std::set<std::string> skip, failed;
  std::map<std::string, std::size_t> first;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].path.empty()) first.try_emplace(lines[i].path, i);
  }
  for (const auto& [path, states] : own) {
    if (path.empty()) continue;
    const Standing standing = StandingOf(dir, lines, path, states);
    if (standing == Standing::kRunsByWhatWasLeft && !KeepWhatItHolds(dir, lines, path))
      failed.insert(path);
    if (standing != Standing::kUsers) continue;
    skip.insert(path);  // changed since: the user's
    const std::size_t before = first[path];
    if (lines[before].existed &&
        !KeepBeside(dir, path, dir + "/" + std::to_string(before) + ".bak"))
      failed.insert(path);
  }
  for (std::size_t i = lines.size(); i-- > 0;) {
    const std::string& path = lines[i].path;
    if (path.empty() || skip.contains(path) || failed.contains(path)) continue;
    if (!RestoreLine(dir, i, lines[i])) failed.insert(path);
  }
  RemoveTemporaries(dir);
  return failed.empty();
}

}  // namespace

Result<bool> RestoreLinkBackup(const std::string& backup, const std::string& target,
                               const std::string& note_dir) {
  struct stat st {};
  if (::lstat(backup.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  const ssize_t n = ::readlink(backup.c_str(), text.data(), text.size());
  if (n < 0) return base::error(base::errno_error("readlink " + backup));
  if (static_cast<std::size_t>(n) >= text.size())
    return base::error("readlink " + backup + ": link changed while read");
  text.resize(static_cast<std::size_t>(n));
  auto suffix = base::random_hex(8);
  if (!suffix) return base::error(suffix.error());
  const std::string temporary = target + ".tavrin-link-" + *suffix;
  // Named in the transaction's list first: a stop before the rename never
  // leaves the link beside the file.
  if (!note_dir.empty()) {
    auto fd = base::open_file(note_dir + "/temporary",
                              O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!fd || !base::write_all(fd->get(), base::base64_encode(temporary) + "\n"))
      return base::error("note " + temporary);
  }
  if (::symlink(text.c_str(), temporary.c_str()) != 0)
    return base::error(base::errno_error("symlink " + temporary));
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    auto failed = base::errno_error("rename " + target);
    ::unlink(temporary.c_str());
    return base::error(std::move(failed));
  }
  return true;
}

void RemoveTemporaries(const std::string& dir) {
  auto text = base::read_file_if_exists(dir + "/temporary", kMaxJournal);
  if (!text || !*text) return;
  for (std::string_view line : base::split_lines(**text)) {
    auto path = base::base64_decode(line);
    struct stat st {};
    if (path && path->starts_with('/') && ::lstat(path->c_str(), &st) == 0 &&
        (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
      ::unlink(path->c_str());
  }
}

Result<void> Transaction::Finish(bool commit) const {
  RemoveTemporaries(Directory);
  if (!commit) {
    auto lines = journal_lines(Directory);
    if (!lines) return base::error(lines.error());
    for (std::size_t i = lines->size(); i-- > 0;) {
      auto line = parse_line((*lines)[i]);
      if (!line) return base::error(line.error());
      if (!*line) continue;
      // An existing file keeps its mode, one made again gets 0600.
      if (auto r = RestoreLine(Directory, i, **line, true); !r) return r;
    }
    RemoveTemporaries(Directory);
  }
  Discard(Directory);
  return {};
}

void RecoverAbandoned() {
  const std::string root = temp_root();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(root, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    const std::string dir = root + "/" + name;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    if (name.ends_with(kDoneSuffix)) {  // a finished one whose removal was cut
      remove_tree(dir);
      continue;
    }
    auto fd = base::open_file(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!fd || !try_lock(fd->get())) continue;  // open in a live daemon
    // Its script's mark has the directory as Execute named it.
    if (EndScript(dir, ScriptSession(dir, dir + "/" + std::string(kScriptFile)), kScriptGrace) ==
        ScriptEnd::kStillRuns)
      continue;
    auto ended = base::read_file_if_exists(dir + "/" + std::string(kEndedName), 64);
    const bool succeeded = ended && *ended && **ended == "ok\n";
    if (succeeded || careful_roll_back(dir)) Discard(dir);
  }
}

Result<Transaction> Execute(std::string_view script, std::string_view interpreter,
                            const base::json::Value& parameters, Options options) {
  RecoverAbandoned();
  // Made under a name no recovery reads and locked before it gets its
  // name: a recovery beside it (another daemon's start) never takes a run
  // just made for a dead one.
  std::string staging = temp_root() + "/." + std::string(kPrefix) + "XXXXXX";
  if (::mkdtemp(staging.data()) == nullptr) {
    return base::error(base::errno_error("mkdirtemp " + staging));
  }
  const std::string templ =
      temp_root() + "/" + std::string(kPrefix) + staging.substr(staging.size() - 6);
  auto fd = base::open_file(staging, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!fd || !try_lock(fd->get()) ||
      ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, templ.c_str(), RENAME_NOREPLACE) != 0) {
    auto failed = base::errno_error("make " + templ);
    ::rmdir(staging.c_str());
    return base::error(std::move(failed));
  }
  Transaction tx{templ, std::make_shared<base::UniqueFd>(std::move(*fd))};
  // Every failure from here on leaves the files as they were.
  auto fail = [&](base::Error cause) -> Result<Transaction> {
    if (auto r = tx.Finish(false); !r) {
      return base::error(base::wrap(r.error(), "configuration failed and rollback failed"));
    }
    return base::error(std::move(cause));
  };

  const std::string params_path = tx.Directory + "/parameters.json";
  if (auto r = base::write_file(params_path, base::json::marshal(parameters), 0600); !r) {
    return fail(r.error());
  }
  if (interpreter != "shell") return fail(base::Error(std::string(kInvalidInterpreter)));
  const std::string apply_path = tx.Directory + "/" + std::string(kScriptFile);
  std::string text;
  text.reserve(kPrelude.size() + 1 + script.size());
  text.append(kPrelude).append("\n").append(script);
  if (auto r = base::write_file(apply_path, text, 0600); !r) return fail(r.error());

  base::SpawnOptions spawn;
  spawn.argv = {"/bin/sh", apply_path};
  spawn.set_env = {{"TAVRIN_CONFIG_PARAMETERS", params_path},
                   {std::string(kTransactionVariable), tx.Directory}};
  // A session of its own: its children go with it at the time limit, and
  // what still runs of it after a crash is found as a session's end finds
  // it, never a server it started in a session of its own.
  spawn.group = base::SpawnOptions::Group::kNewSession;
  spawn.in = spawn.out = spawn.err = base::Stdio::null();
  RecordLimit(tx.Directory, options.limit);
  auto child = base::spawn(spawn);
  if (!child) return fail(base::Error(std::string(kGeneratorFailed)));
  RecordScript(tx.Directory, child->pid());

  bool timed_out = false;
  auto status = child->wait_for(options.limit);
  if (status && !*status) {
    timed_out = true;
    (void)child->signal_group(SIGKILL);
    auto ended = child->wait();
    if (ended) status = std::optional<base::ExitStatus>(*ended);
  }
  if (!timed_out && status && *status && (*status)->success()) {
    (void)base::write_file_atomic(tx.Directory + "/" + std::string(kEndedName), "ok\n");
    return tx;
  }
  return fail(base::Error(std::string(timed_out ? kGeneratorTimedOut : kGeneratorFailed)));
}

}  // namespace tavrin::configscript
