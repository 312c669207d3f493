#pragma once
// Helpers that the store readers share: the native session id pattern, the
// home directory, directory comparison, file fingerprints and listings, glob
// escaping and read-only SQLite access.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/files.h"
#include "internal/sessionadapter/adapter.h"

struct sqlite3;

namespace tavrin::sessionadapter::internal {

// The first run of 8-4-4-4-12 hexadecimal digits (either case) with a word
// boundary on both sides, searched rather than anchored; nullopt when none.
std::optional<std::string_view> find_native_id(std::string_view text);
inline bool matches_native_id(std::string_view text) { return find_native_id(text).has_value(); }

// HOME joined with sub, or "" when HOME is unset or blank.
std::string provider_home(std::string_view sub);
// True when path, links followed, is a regular file.
bool regular_file(const std::string& path);
// True when filter is blank, else when the cleaned paths are equal.
bool same_directory(std::string_view recorded, std::string_view filter);
// A working directory as a recorded folder is compared with it: the path
// as given and the path it resolves to (an Agent started in a folder
// reached through a link records the resolved one), both cleaned. A blank
// directory matches every folder. Resolves once, when made.
class SameFolder {
 public:
  explicit SameFolder(std::string_view working_directory);
  bool operator()(std::string_view recorded) const;
  bool any() const { return given_.empty(); }
  // The cleaned path as given, and as resolved ("" when it is the same).
  const std::string& given() const { return given_; }
  const std::string& resolved() const { return resolved_; }

 private:
  std::string given_, resolved_;
};
std::unordered_set<std::string> string_set(const std::vector<std::string>& items);

// "missing", or "metadata-v3:<mtime ns>:<size>" plus ";wal:<mtime ns>:<size>"
// when a "-wal" companion exists.
std::string source_fingerprint(const std::string& path);

// The previous candidates by source path, in their list's order, as a scan
// looks up every file of a large store: an open-addressing table over the
// list, a handful of allocations however long it is. Candidates without a
// path are left out. Refers into the list.
class PreviousByPath {
 public:
  explicit PreviousByPath(const Candidates& previous);
  // The first candidate of path, -1 when none: a handle for the two below.
  int first(std::string_view path) const;
  bool contains(std::string_view path) const { return first(path) >= 0; }
  std::vector<const NativeSessionCandidate*> of(std::string_view path) const;
  // The first candidate of path (from `first`) whose non-empty fingerprint
  // is `fingerprint`.
  const NativeSessionCandidate* unchanged(int first, std::string_view fingerprint) const;

 private:
  std::vector<const NativeSessionCandidate*> entries_;
  std::vector<std::size_t> hashes_;  // of each entry's path
  std::vector<int> next_;            // the next entry of the same path, or -1
  std::vector<int> slots_;           // first entry of a path, or -1; a power of two in size
};
inline PreviousByPath index_by_path(const Candidates& previous) { return PreviousByPath(previous); }
// The first previous candidate of path whose non-empty fingerprint equals the
// path's current one.
const NativeSessionCandidate* reuse_unchanged_source(const std::string& path,
                                                     const PreviousByPath& previous);

// The candidates of one scan, one per id. Of several sources of one id (a
// conversation copied elsewhere) the newest by modification time is kept,
// the first found on a tie, at the place where the id was first found.
class OnePerId {
 public:
  void reserve(std::size_t n);
  void add(NativeSessionCandidate&& c);
  // Copied straight into its place (a previous candidate taken over).
  void add(const NativeSessionCandidate& c);
  Candidates take() { return std::move(out_); }

 private:
  template <class C>
  void put(C&& c);
  int& slot(std::string_view id);  // the slot of id: its position, or -1
  Candidates out_;
  std::vector<int> slots_;  // positions in out_ by id; a power of two in size
};

// The longest first line a reader takes for what names a source.
inline constexpr std::size_t kMaxHeadLine = std::size_t(1) << 20;

// Metadata of a path, links followed. nullopt with errno set on failure.
struct FileInfo {
  bool is_dir = false;
  bool is_regular = false;
  std::int64_t size = 0;
  base::SysTime mtime{};
};
std::optional<FileInfo> stat_path(const std::string& path);
std::optional<FileInfo> stat_fd(int fd);

// Directory entries in name order. is_dir does not follow links; special
// marks a named pipe, socket or device, which no reader takes. Errors carry
// "open <path>: <strerror>"; not_found tells ENOENT apart, denied EACCES
// and EPERM.
struct DirEntry {
  std::string name;
  bool is_dir = false;
  bool special = false;
};
struct ListError {
  base::Error error;
  bool not_found = false;
  bool denied = false;
};
std::expected<std::vector<DirEntry>, ListError> list_dir(const std::string& path);

// The regular files (links followed) of a directory whose names end in ext
// (ignoring ASCII case), in name order, each examined once through the open
// directory; wal_listed tells that the same listing holds its "-wal"
// companion. A file that vanishes meanwhile is left out. Errors as
// list_dir's. With stat_regular false an entry that the directory itself
// marks a regular file is not examined (stated false, info empty): a reader
// that opens every file learns its metadata from the open file.
struct FileEntry {
  std::string_view name;  // into the list's names
  FileInfo info;
  bool wal_listed = false;
  bool stated = true;
};
struct FileList {
  std::vector<char> names;  // every name back to back (a vector: moves keep it in place)
  std::vector<FileEntry> files;
  base::UniqueFd dir;  // the directory, for opening its files by name
};
std::expected<FileList, ListError> list_files(const std::string& dir, std::string_view ext,
                                              bool stat_regular = true);
// The source fingerprint of path from metadata taken already; the "-wal"
// companion is examined only when the listing showed one.
std::string fingerprint_of(const std::string& path, const FileInfo& info, bool wal_listed);
// The same into out, whose room is reused.
void fingerprint_into(std::string& out, const std::string& path, const FileInfo& info,
                      bool wal_listed);

// Names ending in ext (compared ignoring ASCII case), neither directories
// nor special files.
std::vector<DirEntry> with_extension(std::vector<DirEntry> entries, std::string_view ext);
bool has_extension_fold(std::string_view name, std::string_view ext);

// A candidate id made safe to put into a glob pattern: glob characters
// escaped; nullopt when it holds a "/".
std::optional<std::string> glob_escape(std::string_view candidate);
// A directory (the home directory, say) as the literal start of a glob
// pattern: glob characters escaped, "/" kept.
std::string glob_escape_path(std::string_view path);
// Paths matching pattern, in name order; none on error.
std::vector<std::string> glob_paths(const std::string& pattern);

// Opens path to read only when it is a regular file, links followed. The
// open never waits, so a named pipe or a device in a store cannot hang a
// scan. nullopt when the path is missing or not a regular file; errors are
// "open <path>: <cause>".
base::Result<std::optional<base::UniqueFd>> open_regular(const std::string& path);
// The same for name in the directory dir_fd (path names it in errors); info
// gets the open file's metadata.
base::Result<std::optional<base::UniqueFd>> open_regular_at(int dir_fd, std::string_view name,
                                                            const std::string& path,
                                                            FileInfo& info);
// The whole of a regular file of at most max_bytes; nullopt as open_regular.
base::Result<std::optional<std::string>> read_regular(const std::string& path,
                                                      std::size_t max_bytes);

// The whole lines among the last max_bytes of a regular file (a line cut by
// the start of that span left out), oldest first; nullopt as open_regular.
base::Result<std::optional<std::vector<std::string>>> tail_lines(const std::string& path,
                                                                 std::size_t max_bytes);

// Calls fn(line) for each line of the file (without its "\n"), growing the
// buffer to at most max_line bytes; a longer line ends the reading. fn
// returns false to stop. Answers false when the file cannot be opened or is
// not a regular file.
template <class Fn>
bool each_line(const std::string& path, std::size_t max_line, Fn&& fn);
// The same over an open descriptor, read to its end in large pieces.
template <class Fn>
void each_line_of(int fd, std::size_t max_line, Fn&& fn);

// A read-only SQLite connection to an Agent's database that writes, locks
// and creates nothing beside it: immutable while no -wal companion exists,
// else through a VFS that opens every file read-only, takes no locks and
// keeps the wal-index in private memory (read_only_db.cpp). Opened through
// a file URI with mode=ro and a 250 ms busy timeout; only regular files.
// An optional time limit enforced by a progress handler interrupts
// statements that run past it.
class ReadOnlyDb {
 public:
  ReadOnlyDb() = default;
  ~ReadOnlyDb();
  ReadOnlyDb(ReadOnlyDb&& o) noexcept : db_(o.db_), deadline_(o.deadline_) { o.db_ = nullptr; }
  ReadOnlyDb(const ReadOnlyDb&) = delete;
  ReadOnlyDb& operator=(const ReadOnlyDb&) = delete;

  static base::Result<ReadOnlyDb> open(const std::string& path);
  // Statements interrupt once this much time has passed from now.
  void set_time_limit(std::chrono::milliseconds limit);
  sqlite3* get() const { return db_; }

 private:
  static int progress(void* self);
  sqlite3* db_ = nullptr;
  std::chrono::steady_clock::time_point deadline_{};
  bool limited_ = false;
};

// "file:" + the path percent-escaped as a URI path + "?mode=ro".
std::string read_only_uri(std::string_view path);

}  // namespace tavrin::sessionadapter::internal

#include "internal/sessionadapter/store_internal_inl.h"
