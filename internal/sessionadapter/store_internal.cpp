/*
 * Finds session files on disk and tells whether they changed since the last scan. Directory
 * listings yield names with optional metadata, and that metadata becomes a fingerprint string made
 * of modification time and size, without reading the content. A hash index over the earlier
 * candidates then returns the one with the same path and fingerprint, so its source need not be
 * parsed again, while a second table merges candidates by id and keeps the most recently modified.
 * The remaining helpers open, read and tail files, treating a missing or non-regular one as an
 * empty result instead of an error, and compare folders or build glob patterns.
 */
#include "internal/sessionadapter/store_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <tuple>

#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace tavrin::sessionadapter::internal {
namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_word(char c) {
  return is_hex(c) || (c >= 'g' && c <= 'z') || (c >= 'G' && c <= 'Z') || c == '_';
}

// 32 digits plus 4 dashes.
constexpr std::size_t kIdLength = 36;

// An id of 8-4-4-4-12 hexadecimal digits at i, followed by no word
// character. REQUIRES: i + kIdLength <= s.size().
bool id_at(std::string_view s, std::size_t i) {
  for (std::size_t k = 0; k < kIdLength; ++k) {
    const char c = s[i + k];
    // Each dash sits right after a group: 8, then 8+1+4 = 13, then 18 and 23.
    const bool dash = k == 8 || k == 13 || k == 18 || k == 23;
    if (dash ? c != '-' : !is_hex(c)) return false;
  }
  return i + kIdLength == s.size() || !is_word(s[i + kIdLength]);
}

}  // namespace

// Returns the first id that stands alone: "run-" before it is accepted because a dash is no word
// character, while "run_" or an extra digit rules it out. The loop bound keeps id_at's
// precondition and makes any input under 36 characters yield nullopt. The result is a view into s
// and lives no longer than its storage.
std::optional<std::string_view> find_native_id(std::string_view s) {
  for (std::size_t i = 0; i + kIdLength <= s.size(); ++i) {
    if (i > 0 && is_word(s[i - 1])) continue;
    if (id_at(s, i)) return s.substr(i, kIdLength);
  }
  return std::nullopt;
}

// An unset or blank HOME gives an empty string, not a path relative to the current directory, so
// callers must check for it.
std::string provider_home(std::string_view sub) {
  const char* home = std::getenv("HOME");
  if (!home || base::is_blank(home)) return "";
  return base::join_path(home, sub);
}

bool regular_file(const std::string& path) {
  auto info = stat_path(path);
  return info && info->is_regular;
}

// A blank filter accepts every folder. Only the cleaned text is compared; links are not resolved
// here, as SameFolder does.
bool same_directory(std::string_view recorded, std::string_view filter) {
  if (base::is_blank(filter)) return true;
  return base::clean_path(recorded) == base::clean_path(filter);
}

// Cleans and resolves the folder once, so that testing many recorded paths costs no further
// resolving. A blank folder leaves given_ empty, which makes the call operator accept everything.
SameFolder::SameFolder(std::string_view working_directory) {
  if (base::is_blank(working_directory)) return;
  given_ = base::clean_path(working_directory);
  resolved_ = base::resolved_path(given_);
  // An empty resolved_ means there is no second spelling to compare.
  if (resolved_ == given_) resolved_.clear();
}

bool SameFolder::operator()(std::string_view recorded) const {
  if (given_.empty()) return true;
  const std::string cleaned = base::clean_path(recorded);
  return cleaned == given_ || (!resolved_.empty() && cleaned == resolved_);
}

// Items are trimmed first, so blank ones vanish and those differing only in outer space collapse
// into one.
std::unordered_set<std::string> string_set(const std::vector<std::string>& items) {
  std::unordered_set<std::string> out;
  for (const auto& item : items) {
    auto t = base::trim_space(item);
    if (!t.empty()) out.emplace(t);
  }
  return out;
}

namespace {

FileInfo info_of(const struct stat& st) {
  FileInfo info;
  info.is_dir = S_ISDIR(st.st_mode);
  info.is_regular = S_ISREG(st.st_mode);
  info.size = st.st_size;
  // The nanosecond part is kept so that two writes within the same second still give different
  // fingerprints.
  info.mtime = base::SysTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                             std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  return info;
}

// Appends "mtime:size" in decimal. Two 64-bit numbers take at most 20 characters each, 41 with the
// colon, so the buffer of 48 suffices and the to_chars results go unchecked.
void append_part(std::string& out, const FileInfo& info) {
  char buf[48];
  auto end = std::to_chars(buf, buf + sizeof buf, info.mtime.time_since_epoch().count()).ptr;
  *end++ = ':';
  end = std::to_chars(end, buf + sizeof buf, info.size).ptr;
  out.append(buf, end);
}

}  // namespace

// Follows links, and turns any failure, not just a missing file, into nullopt.
std::optional<FileInfo> stat_path(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return info_of(st);
}

// Describes the file behind the descriptor, even if its path has since been replaced.
std::optional<FileInfo> stat_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return info_of(st);
}

// Builds "metadata-v3:mtime:size", plus ";wal:mtime:size" when there is a companion. The companion
// counts because SQLite can put new data there while the main file stays as it was. Pass
// wal_listed as false only when a listing showed no companion; that saves a stat. Earlier content
// of out is replaced, so one buffer can serve many files.
void fingerprint_into(std::string& out, const std::string& path, const FileInfo& info,
                      bool wal_listed) {
  out.assign("metadata-v3:");
  append_part(out, info);
  if (wal_listed) {
    // A companion that has vanished since the listing simply adds nothing.
    if (auto wal = stat_path(path + "-wal")) {
      out += ";wal:";
      append_part(out, *wal);
    }
  }
}

std::string fingerprint_of(const std::string& path, const FileInfo& info, bool wal_listed) {
  std::string out;
  fingerprint_into(out, path, info, wal_listed);
  return out;
}

// With no listing at hand the companion is always looked up. If there is none, the string equals
// the one built with wal_listed false, so both ways of computing it compare equal.
std::string source_fingerprint(const std::string& path) {
  auto info = stat_path(path);
  if (!info) return "missing";
  return fingerprint_of(path, *info, true);
}

// Indexes candidates by path in an open-addressed table with linear probing. A slot holds the
// index of the first entry with a path, and next_ chains the others in input order. The entries
// are pointers into previous, so that list must outlive this object and must not reallocate.
PreviousByPath::PreviousByPath(const Candidates& previous) {
  entries_.reserve(previous.size());
  for (const auto& c : previous)
    if (!c.SourcePath.empty()) entries_.push_back(&c);
  // The size is a power of two so that a mask can replace the modulo, and at least twice the
  // entries so that every probe meets an empty slot and ends. 20 entries give 64 slots, as 32 is
  // below 40.
  std::size_t room = 16;
  while (room < entries_.size() * 2) room *= 2;
  slots_.assign(room, -1);
  next_.assign(entries_.size(), -1);
  hashes_.resize(entries_.size());
  std::vector<int> last(entries_.size(), -1);  // the chain's end, kept at its first entry
  const std::size_t mask = room - 1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const std::string_view path = entries_[i]->SourcePath;
    const std::size_t h = hashes_[i] = std::hash<std::string_view>{}(path);
    for (std::size_t s = h & mask;; s = (s + 1) & mask) {
      const int at = slots_[s];
      if (at < 0) {
        slots_[s] = static_cast<int>(i);
        last[i] = static_cast<int>(i);
        break;
      }
      const auto a = static_cast<std::size_t>(at);
      // Comparing the stored hash first avoids most string comparisons between different paths
      // that collide.
      if (hashes_[a] == h && entries_[a]->SourcePath == path) {
        // Appending at the chain's end keeps input order without walking it. If entries 0, 3 and 5
        // share a path, the slot holds 0, next_[0] is 3, next_[3] is 5 and last[0] ends as 5.
        next_[static_cast<std::size_t>(last[a])] = static_cast<int>(i);
        last[a] = static_cast<int>(i);
        break;
      }
    }
  }
}

// Returns the index of the first entry with this path, or -1. The index is the start of a chain
// and can be handed to unchanged.
int PreviousByPath::first(std::string_view path) const {
  if (entries_.empty()) return -1;
  const std::size_t mask = slots_.size() - 1;
  const std::size_t h = std::hash<std::string_view>{}(path);
  for (std::size_t s = h & mask;; s = (s + 1) & mask) {
    const int at = slots_[s];
    // Nothing is removed from the table, so an empty slot proves that the path is absent.
    if (at < 0) return -1;
    const auto a = static_cast<std::size_t>(at);
    if (hashes_[a] == h && entries_[a]->SourcePath == path) return at;
  }
}

std::vector<const NativeSessionCandidate*> PreviousByPath::of(std::string_view path) const {
  std::vector<const NativeSessionCandidate*> out;
  for (int i = first(path); i >= 0; i = next_[static_cast<std::size_t>(i)])
    out.push_back(entries_[static_cast<std::size_t>(i)]);
  return out;
}

// Walks the chain from first, where -1 gives nullptr, and returns the earliest match in input
// order. A candidate stored without a fingerprint is skipped, so it can't match an empty argument.
const NativeSessionCandidate* PreviousByPath::unchanged(int first,
                                                        std::string_view fingerprint) const {
  for (int i = first; i >= 0; i = next_[static_cast<std::size_t>(i)]) {
    const auto* c = entries_[static_cast<std::size_t>(i)];
    if (!c->SourceFingerprint.empty() && c->SourceFingerprint == fingerprint) return c;
  }
  return nullptr;
}

// Looks in the index before touching the disk, so an unknown path costs no stat. The result points
// into the list that previous was built from.
const NativeSessionCandidate* reuse_unchanged_source(const std::string& path,
                                                     const PreviousByPath& previous) {
  const int first = previous.first(path);
  if (first < 0) return nullptr;
  return previous.unchanged(first, source_fingerprint(path));
}

// Makes room for n candidates in total, not n more. The table only grows.
void OnePerId::reserve(std::size_t n) {
  out_.reserve(n);
  std::size_t room = 16;
  while (room < n * 2) room *= 2;
  if (room <= slots_.size()) return;
  // A slot's position depends on the mask, so a larger table must be refilled from out_. Ids there
  // are unique, hence each one lands in an empty slot.
  slots_.assign(room, -1);
  for (std::size_t i = 0; i < out_.size(); ++i) slot(out_[i].ID) = static_cast<int>(i);
}

// Returns the slot that holds id, or the empty one where it belongs; the caller tells them apart
// by the sign and may write to it. REQUIRES: a non-empty table with a free slot, or the probe
// would not end. The reference is invalid after the next growth.
int& OnePerId::slot(std::string_view id) {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t s = std::hash<std::string_view>{}(id)&mask;; s = (s + 1) & mask) {
    int& at = slots_[s];
    if (at < 0 || out_[static_cast<std::size_t>(at)].ID == id) return at;
  }
}

// Forwards c so that a candidate passed by const reference is copied only if it is kept.
template <class C>
void OnePerId::put(C&& c) {
  // Growth must come before slot(), whose reference it would invalidate. It keeps the table at
  // most half full: the first candidate makes 32 slots, the seventeenth needs 34 and so makes 64.
  if ((out_.size() + 1) * 2 > slots_.size()) reserve(std::max<std::size_t>(16, out_.size() * 2));
  int& at = slot(c.ID);
  if (at >= 0) {
    auto& kept = out_[static_cast<std::size_t>(at)];
    // On equal times the one added first stays. A replacement takes over the same position and has
    // the same id, so the slot remains right.
    if (c.ModifiedAt > kept.ModifiedAt) kept = std::forward<C>(c);
    return;
  }
  at = static_cast<int>(out_.size());
  out_.push_back(std::forward<C>(c));
}

void OnePerId::add(NativeSessionCandidate&& c) { put(std::move(c)); }
void OnePerId::add(const NativeSessionCandidate& c) { put(c); }

// Lists everything but "." and "..", sorted by name. A failed open sets the first flag for a
// missing directory and the second for a refused one, so callers can treat these apart from other
// errors.
std::expected<std::vector<DirEntry>, ListError> list_dir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) {
    // Saved at once, since building the message may change errno.
    int e = errno;
    return std::unexpected(
        ListError{base::errno_error("open " + path, e), e == ENOENT, e == EACCES || e == EPERM});
  }
  std::vector<DirEntry> out;
  // errno is cleared before each entry: a failed lstat of the last one
  // would otherwise read as a failed listing.
  for (errno = 0; auto* ent = ::readdir(dir); errno = 0) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    auto type = ent->d_type;
    // Some file systems don't report a type. lstat leaves a link a link, matching what readdir
    // reports elsewhere; if it fails, the entry is kept as neither directory nor special.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat((path + "/" + name).c_str(), &st) == 0) type = IFTODT(st.st_mode);
    }
    const bool special = type == DT_FIFO || type == DT_SOCK || type == DT_CHR || type == DT_BLK;
    out.push_back({std::move(name), type == DT_DIR, special});
  }
  int e = errno;
  ::closedir(dir);
  // readdir returns null both at the end and on failure, and only errno tells which. After a
  // failure the partial list is dropped.
  if (e != 0) return std::unexpected(ListError{base::errno_error("readdirent " + path, e), false});
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// Lists regular files with the extension, links to such files included, sorted by name. All names
// share one character buffer instead of a string each. Unless stat_regular is set, plain files
// come back with blank info and marked as not stated, so the caller must stat them before using
// it.
std::expected<FileList, ListError> list_files(const std::string& dir, std::string_view ext,
                                              bool stat_regular) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    int e = errno;
    return std::unexpected(
        ListError{base::errno_error("open " + dir, e), e == ENOENT, e == EACCES || e == EPERM});
  }
  // Holds an offset, not a view, because names may reallocate while it grows.
  struct Found {
    std::size_t at, size;
    FileInfo info;
    bool stated;
  };
  std::vector<Found> found;
  std::vector<std::string> wal;  // names that have a "-wal" companion listed
  FileList out;
  found.reserve(128);
  out.names.reserve(8192);
  // errno is cleared before each entry: a file that vanished, or a link to
  // nothing, would otherwise read as a failed listing.
  for (errno = 0; auto* ent = ::readdir(d); errno = 0) {
    std::string_view name = ent->d_name;
    if (name == "." || name == ".." || ent->d_type == DT_DIR) continue;
    // Must come before the extension test, which a companion fails: "a.db-wal" has the extension
    // ".db-wal", yet it has to mark "a.db".
    if (name.ends_with("-wal")) wal.emplace_back(name.substr(0, name.size() - 4));
    const auto t = ent->d_type;
    if (t == DT_FIFO || t == DT_SOCK || t == DT_CHR || t == DT_BLK) continue;
    if (!has_extension_fold(name, ext)) continue;
    // Only a type of DT_REG can skip the stat. Links and unknown types need it to learn whether
    // they lead to a regular file.
    if (!stat_regular && t == DT_REG) {
      found.push_back({out.names.size(), name.size(), {}, false});
    } else {
      struct stat st {};
      // Links followed, as a reader's open follows them.
      if (::fstatat(::dirfd(d), ent->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
      found.push_back({out.names.size(), name.size(), info_of(st), true});
    }
    out.names.insert(out.names.end(), name.begin(), name.end());
  }
  int e = errno;
  if (e == 0) {
    // closedir closes the stream's own descriptor, so a duplicate is kept for opening files
    // relative to this directory later. Failing to get one fails the whole listing.
    out.dir.reset(::fcntl(::dirfd(d), F_DUPFD_CLOEXEC, 0));
    if (!out.dir) e = errno;
  }
  ::closedir(d);
  if (e != 0) return std::unexpected(ListError{base::errno_error("readdirent " + dir, e), false});
  // The binary search below needs this order.
  std::sort(wal.begin(), wal.end());
  out.files.reserve(found.size());
  for (const auto& f : found) {
    // Views are taken only now that names has stopped growing. They borrow from out.names.
    const std::string_view name(out.names.data() + f.at, f.size);
    out.files.push_back(
        {name, f.info, std::binary_search(wal.begin(), wal.end(), name), f.stated});
  }
  std::sort(out.files.begin(), out.files.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// ext includes its dot and is compared with what follows the last dot in the name, ignoring ASCII
// case: "a.tar.GZ" matches ".gz" but not ".tar.gz".
bool has_extension_fold(std::string_view name, std::string_view ext) {
  auto dot = name.rfind('.');
  return dot != std::string_view::npos && base::equal_fold_ascii(name.substr(dot), ext);
}

// Filters its own copy and keeps the order. Links pass, because list_dir doesn't follow them to
// see what they lead to.
std::vector<DirEntry> with_extension(std::vector<DirEntry> entries, std::string_view ext) {
  std::erase_if(entries, [&](const DirEntry& e) {
    return e.is_dir || e.special || !has_extension_fold(e.name, ext);
  });
  return entries;
}

// Puts a backslash before each glob character, so "a[1]" becomes "a\[1\]" and matches only itself.
// Slashes are left alone, so whole paths can be escaped.
std::string glob_escape_path(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

namespace {

// Sorts an open into three outcomes: a descriptor, nullopt for a missing or non-regular file, or
// an error. REQUIRES: errno still holds the open's failure when fd is empty. info is written only
// when a descriptor is returned.
base::Result<std::optional<base::UniqueFd>> regular_or_none(base::UniqueFd fd,
                                                            const std::string& path,
                                                            FileInfo* info) {
  if (!fd) {
    if (errno == ENOENT) return std::optional<base::UniqueFd>();
    return base::error(base::errno_error("open " + path));
  }
  struct stat st {};
  // Checking the type after the open, on the descriptor, means it holds for the very file that
  // will be read.
  if (::fstat(fd.get(), &st) != 0) return base::error(base::errno_error("open " + path));
  if (!S_ISREG(st.st_mode)) return std::optional<base::UniqueFd>();
  if (info != nullptr) *info = info_of(st);
  return std::optional<base::UniqueFd>(std::move(fd));
}

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer, so the type check gets its turn.
// O_NOCTTY stops a terminal from becoming the controlling one.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

}  // namespace

base::Result<std::optional<base::UniqueFd>> open_regular(const std::string& path) {
  return regular_or_none(base::UniqueFd(::open(path.c_str(), kReadFlags)), path, nullptr);
}

// Opens name relative to dir_fd; path serves only the error messages.
base::Result<std::optional<base::UniqueFd>> open_regular_at(int dir_fd, std::string_view name,
                                                            const std::string& path,
                                                            FileInfo& info) {
  // name comes from a listing: no "/" and no NUL inside, but not terminated.
  char buf[NAME_MAX + 1];
  if (name.size() > NAME_MAX) {
    // regular_or_none reads errno to report an empty descriptor, so it has to be set by hand here.
    errno = ENAMETOOLONG;
    return regular_or_none(base::UniqueFd(), path, nullptr);
  }
  name.copy(buf, name.size());
  buf[name.size()] = '\0';
  return regular_or_none(base::UniqueFd(::openat(dir_fd, buf, kReadFlags)), path, &info);
}

// Nullopt means that the file is missing or not regular, which callers can tell from a failed
// read.
base::Result<std::optional<std::string>> read_regular(const std::string& path,
                                                      std::size_t max_bytes) {
  auto fd = open_regular(path);
  if (!fd) return base::error(fd.error());
  if (!*fd) return std::optional<std::string>();
  auto data = base::read_all((*fd)->get(), max_bytes, "read " + path);
  if (!data) return base::error(data.error());
  return std::optional<std::string>(std::move(*data));
}

// Returns the lines within the last max_bytes of the file, in file order. The size is taken once
// after opening, so bytes appended later are not read.
base::Result<std::optional<std::vector<std::string>>> tail_lines(const std::string& path,
                                                                 std::size_t max_bytes) {
  using Lines = std::optional<std::vector<std::string>>;
  FileInfo info;
  auto fd = regular_or_none(base::UniqueFd(::open(path.c_str(), kReadFlags)), path, &info);
  if (!fd) return base::error(fd.error());
  if (!*fd) return Lines();
  const int f = (*fd)->get();
  const auto size = static_cast<std::size_t>(std::max<std::int64_t>(info.size, 0));
  // A file of 1000 bytes with a limit of 300 is read from offset 700; one within the limit is read
  // whole.
  const std::size_t start = size > max_bytes ? size - max_bytes : 0;
  std::string data(size - start, '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::pread(f, data.data() + got, data.size() - got,
                              static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::error(base::errno_error("read " + path));
    // The file shrank after its size was taken; the resize below cuts off the unread rest.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  std::vector<std::string> out;
  std::string_view rest(data);
  // Unless the span starts the file, its first line may be a part.
  if (start > 0) {
    const auto nl = rest.find('\n');
    // Dropped even if the span happens to begin right at a line, as that can't be seen from here.
    // A span without any newline yields no lines.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  // Blank lines are kept, and a final newline adds no extra one: "a\n\nb\n" gives "a", "" and "b".
  // A last line without a newline is returned as it stands.
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    out.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return Lines(std::move(out));
}

// Refuses a slash so that the candidate stays within one path component of the pattern it is put
// into.
std::optional<std::string> glob_escape(std::string_view candidate) {
  if (candidate.find('/') != std::string_view::npos) return std::nullopt;
  return glob_escape_path(candidate);
}

std::vector<std::string> glob_paths(const std::string& pattern) {
  glob_t g{};
  std::vector<std::string> out;
  // No match is also a nonzero result, so it gives an empty list just as an error does.
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0)
    for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  ::globfree(&g);
  return out;  // glob sorts its matches
}

}  // namespace tavrin::sessionadapter::internal
