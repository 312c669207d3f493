#include "internal/sessionadapter/store_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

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

bool id_at(std::string_view s, std::size_t i) {
  static constexpr int kGroups[] = {8, 4, 4, 4, 12};
  for (int g = 0; g < 5; ++g) {
    if (g > 0) {
      if (i >= s.size() || s[i] != '-') return false;
      ++i;
    }
    for (int k = 0; k < kGroups[g]; ++k, ++i)
      if (i >= s.size() || !is_hex(s[i])) return false;
  }
  return i == s.size() || !is_word(s[i]);
}

}  // namespace

std::optional<std::string_view> find_native_id(std::string_view s) {
  constexpr std::size_t kLen = 36;
  for (std::size_t i = 0; i + kLen <= s.size(); ++i) {
    if (i > 0 && is_word(s[i - 1])) continue;
    if (id_at(s, i)) return s.substr(i, kLen);
  }
  return std::nullopt;
}

std::string provider_home(std::string_view sub) {
  const char* home = std::getenv("HOME");
  if (!home || base::is_blank(home)) return "";
  return base::join_path(home, sub);
}

bool regular_file(const std::string& path) {
  auto info = stat_path(path);
  return info && info->is_regular;
}

bool same_directory(std::string_view recorded, std::string_view filter) {
  if (base::is_blank(filter)) return true;
  return base::clean_path(recorded) == base::clean_path(filter);
}

std::unordered_set<std::string> string_set(const std::vector<std::string>& items) {
  std::unordered_set<std::string> out;
  for (const auto& item : items) {
    auto t = base::trim_space(item);
    if (!t.empty()) out.emplace(t);
  }
  return out;
}

std::optional<FileInfo> stat_path(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileInfo info;
  info.is_dir = S_ISDIR(st.st_mode);
  info.is_regular = S_ISREG(st.st_mode);
  info.size = st.st_size;
  info.mtime = base::SysTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                             std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  return info;
}

std::string source_fingerprint(const std::string& path) {
  auto part = [](const FileInfo& info) {
    return std::to_string(info.mtime.time_since_epoch().count()) + ":" + std::to_string(info.size);
  };
  auto info = stat_path(path);
  if (!info) return "missing";
  std::string out = "metadata-v3:" + part(*info);
  if (auto wal = stat_path(path + "-wal")) out += ";wal:" + part(*wal);
  return out;
}

PreviousByPath index_by_path(const Candidates& previous) {
  PreviousByPath out;
  for (const auto& c : previous)
    if (!c.SourcePath.empty()) out[c.SourcePath].push_back(&c);
  return out;
}

const NativeSessionCandidate* reuse_unchanged_source(const std::string& path,
                                                     const PreviousByPath& previous) {
  auto it = previous.find(path);
  if (it == previous.end()) return nullptr;
  std::string now = source_fingerprint(path);
  for (const auto* c : it->second)
    if (!c->SourceFingerprint.empty() && c->SourceFingerprint == now) return c;
  return nullptr;
}

void OnePerId::add(NativeSessionCandidate c) {
  auto [it, fresh] = at_.try_emplace(c.ID, out_.size());
  if (fresh) {
    out_.push_back(std::move(c));
  } else if (c.ModifiedAt > out_[it->second].ModifiedAt) {
    out_[it->second] = std::move(c);
  }
}

std::expected<std::vector<DirEntry>, ListError> list_dir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) {
    int e = errno;
    return std::unexpected(ListError{base::errno_error("open " + path, e), e == ENOENT});
  }
  std::vector<DirEntry> out;
  errno = 0;
  while (auto* ent = ::readdir(dir)) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    auto type = ent->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat((path + "/" + name).c_str(), &st) == 0) type = IFTODT(st.st_mode);
    }
    const bool special = type == DT_FIFO || type == DT_SOCK || type == DT_CHR || type == DT_BLK;
    out.push_back({std::move(name), type == DT_DIR, special});
  }
  int e = errno;
  ::closedir(dir);
  if (e != 0) return std::unexpected(ListError{base::errno_error("readdirent " + path, e), false});
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

bool has_extension_fold(std::string_view name, std::string_view ext) {
  auto dot = name.rfind('.');
  return dot != std::string_view::npos && base::equal_fold_ascii(name.substr(dot), ext);
}

std::vector<DirEntry> with_extension(std::vector<DirEntry> entries, std::string_view ext) {
  std::erase_if(entries, [&](const DirEntry& e) {
    return e.is_dir || e.special || !has_extension_fold(e.name, ext);
  });
  return entries;
}

base::Result<void> open_and_close(const std::string& path, std::string_view open_what,
                                  std::string_view close_what) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::error(base::wrap(base::errno_error("open " + path), open_what));
  if (::close(fd) != 0)
    return base::error(base::wrap(base::errno_error("close " + path), close_what));
  return {};
}

std::string glob_escape_path(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

base::Result<std::optional<base::UniqueFd>> open_regular(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return std::optional<base::UniqueFd>();
    return base::error(base::errno_error("open " + path));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::error(base::errno_error("open " + path));
  if (!S_ISREG(st.st_mode)) return std::optional<base::UniqueFd>();
  return std::optional<base::UniqueFd>(std::move(fd));
}

base::Result<std::optional<std::string>> read_regular(const std::string& path,
                                                      std::size_t max_bytes) {
  auto fd = open_regular(path);
  if (!fd) return base::error(fd.error());
  if (!*fd) return std::optional<std::string>();
  auto data = base::read_all((*fd)->get(), max_bytes, "read " + path);
  if (!data) return base::error(data.error());
  return std::optional<std::string>(std::move(*data));
}

std::optional<std::string> glob_escape(std::string_view candidate) {
  if (candidate.find('/') != std::string_view::npos) return std::nullopt;
  return glob_escape_path(candidate);
}

std::vector<std::string> glob_paths(const std::string& pattern) {
  glob_t g{};
  std::vector<std::string> out;
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0)
    for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  ::globfree(&g);
  return out;  // glob sorts its matches
}

}  // namespace tavrin::sessionadapter::internal
