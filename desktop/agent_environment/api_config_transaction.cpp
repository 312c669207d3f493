#include "desktop/agent_environment/api_config_transaction.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "internal/base/files.h"
#include "internal/configscript/prelude.h"
#include "internal/configscript/transaction.h"
#include "internal/base/text.h"

namespace tavrin::agent_environment::api_config_transaction {

namespace fs = std::filesystem;

// The same bytes as the daemon runs its own configuration scripts with.
const std::string_view kConfigGeneratorPrelude = configscript::kPrelude;

namespace {

fs::path parent_dir() { return fs::temp_directory_path() / kParentName; }

// The transactions this process holds open: each one's directory, held
// under an advisory lock for as long as it is open. The lock goes with the
// process, so a directory nobody holds was left by a process that died.
struct Held {
  std::mutex mu;
  std::map<std::string, base::UniqueFd> dirs;  // guarded by mu
};
Held& held() {
  static Held* h = new Held;
  return *h;
}

// The directory opened (no link followed) and locked without waiting;
// nullopt when another holder has it.
std::optional<base::UniqueFd> lock_directory(const fs::path& dir) {
  auto fd = base::open_file(dir.string(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return std::nullopt;
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return std::nullopt;
  }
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
  std::error_code ec;
  const fs::path parent = parent_dir();
  if (own_directory(parent) == Owned::kMissing) {
    fs::create_directories(parent.parent_path(), ec);
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST)
      return base::error(std::string(kCannotPrepare));
  }
  if (own_directory(parent) != Owned::kYes) return base::error(std::string(kCannotPrepare));
  if (auto ok = protect(parent); !ok) return std::unexpected(ok.error());
  return parent;
}

base::Result<void> replay_line(const fs::path& dir, std::size_t number, std::string_view line) {
  const std::size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return base::error(std::string(kInvalidJournal));
  auto path = base::base64_decode(line.substr(0, tab));
  if (!path || !base::is_valid_utf8(*path)) return base::error(std::string(kInvalidBackupPath));
  if (!path->starts_with('/')) return base::error(std::string(kBackupPathNotAbsolute));
  std::error_code ec;
  if (line.substr(tab + 1) == "1") {
    const fs::path backup = dir / (std::to_string(number) + ".bak");
    auto linked = configscript::RestoreLinkBackup(backup.string(), *path);
    if (!linked) return base::error(std::string(kRollbackFailed));
    if (*linked) return {};
    fs::copy_file(backup, *path, fs::copy_options::overwrite_existing, ec);
    if (ec) return base::error(std::string(kRollbackFailed));
    return {};
  }
  if (::unlink(path->c_str()) != 0 && errno != ENOENT)
    return base::error(std::string(kRollbackFailed));
  return {};
}

// Replays the journal of `dir`, last line first, then removes `dir`.
// REQUIRES: dir and its parent are this user's own real directories.
base::Result<void> roll_back(const fs::path& dir) {
  auto text = base::read_file_if_exists((dir / kJournalName).string(), 64u << 20);
  if (!text || (*text && !base::is_valid_utf8(**text)))
    return base::error(std::string(kCannotReadJournal));
  const std::string journal = text->value_or("");
  // LF ends a line, a CR before it is dropped, no empty line after a final LF.
  const auto lines = base::split_lines(journal);
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (auto ok = replay_line(dir, i, lines[i]); !ok) return ok;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return {};
}

}  // namespace

bool valid_transaction_id(std::string_view id) {
  return !id.empty() && id.find_first_not_of("0123456789-") == std::string_view::npos;
}

base::Result<fs::path> directory(std::string_view id) {
  if (!valid_transaction_id(id)) return base::error(std::string(kInvalidTransaction));
  return parent_dir() / std::string(id);
}

base::Result<fs::path> begin(std::string_view id) {
  auto dir = directory(id);
  if (!dir) return dir;
  if (auto parent = private_parent(); !parent) return std::unexpected(parent.error());
  if (::mkdir(dir->c_str(), 0700) != 0) return base::error(std::string(kCannotPrepare));
  if (auto ok = protect(*dir); !ok) return std::unexpected(ok.error());
  auto lock = lock_directory(*dir);
  if (!lock) return base::error(std::string(kCannotPrepare));
  std::lock_guard guard(held().mu);
  held().dirs[std::string(id)] = std::move(*lock);
  return dir;
}

base::Result<void> finish(std::string_view id, bool commit) {
  auto dir = directory(id);
  if (!dir) return std::unexpected(dir.error());
  struct stat st {};
  if (::lstat(dir->c_str(), &st) != 0) {
    forget(id);
    return {};
  }
  const bool trusted =
      own_directory(parent_dir()) == Owned::kYes && own_directory(*dir) == Owned::kYes;
  std::error_code ec;
  if (commit) {
    if (trusted) fs::remove_all(*dir, ec);
    forget(id);
    return {};
  }
  if (!trusted) return base::error(std::string(kCannotReadJournal));
  if (auto ok = roll_back(*dir); !ok) return ok;
  forget(id);
  return {};
}

void recover_abandoned() {
  const fs::path parent = parent_dir();
  if (own_directory(parent) != Owned::kYes) return;
  DIR* listing = ::opendir(parent.c_str());
  if (!listing) return;
  std::vector<std::string> ids;
  while (dirent* e = ::readdir(listing)) {
    if (valid_transaction_id(e->d_name)) ids.emplace_back(e->d_name);
  }
  ::closedir(listing);
  for (const auto& id : ids) {
    {
      std::lock_guard guard(held().mu);
      if (held().dirs.contains(id)) continue;
    }
    const fs::path dir = parent / id;
    // Only a journal has anything to put back; a directory without one may
    // also be one that its maker has not locked yet.
    struct stat st {};
    if (own_directory(dir) != Owned::kYes || ::lstat((dir / kJournalName).c_str(), &st) != 0)
      continue;
    auto lock = lock_directory(dir);
    if (!lock) continue;  // its holder is alive
    // A failure keeps the directory for the next try.
    (void)roll_back(dir);
  }
}

}  // namespace tavrin::agent_environment::api_config_transaction
