/*
 * Resolves where an agent's configuration lives, and reads or replaces that file. A JSON
 * descriptor becomes an Adapter holding expanded, absolute paths without duplicates, and Locate
 * picks one of them as a path for Read, WriteJSON or WriteRaw. Both writers meet in write_config,
 * which saves the previous content it could read to a backup beside the target, fills a temporary
 * file in the same directory and renames it over the target. Apart from the files themselves, no
 * state is kept between calls.
 */
#include "internal/agentconfig/adapter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "internal/agentconfig/toml_text.h"
#include "internal/base/files.h"
#include "internal/base/json_record.h"
#include "internal/base/paths.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/platform/dirs.h"

namespace tavrin::agentconfig {

namespace json = base::json;
using base::Error;

namespace {

// Configuration files are small; this only stops a runaway read.
constexpr size_t kMaxConfigBytes = 256u << 20;
// Bounds variables that refer to each other: with A=%B% and B=%A%, expansion would otherwise never
// end.
constexpr int kMaxPercentExpansions = 32;
// Applies separately to the backup and to the temporary file; only a name that already exists uses
// up an attempt, other errors end at once.
constexpr int kCreateAttempts = 100;

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// An unset variable and an empty one look the same to callers. The null test is needed because a
// std::string must not be built from a null pointer.
std::string getenv_or_empty(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

// Makes one pass and does not rescan inserted values, so a '$' that comes from a variable stays
// literal. Unset variables vanish: with X unset, "a$X/b" gives "a/b".
std::string expand_dollar(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '$' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    if (s[i + 1] == '{') {
      size_t close = s.find('}', i + 2);
      // An unclosed "${" or an empty "${}" is no reference: only the '$' is copied here, and the
      // following characters go through the loop as plain text.
      if (close == std::string_view::npos || close == i + 2) {
        out += s[i];
        continue;
      }
      out += getenv_or_empty(std::string(s.substr(i + 2, close - i - 2)));
      i = close;
      continue;
    }
    size_t j = i + 1;
    while (j < s.size() && is_name_char(s[j])) ++j;
    if (j == i + 1) {
      out += s[i];
      continue;
    }
    out += getenv_or_empty(std::string(s.substr(i + 1, j - i - 1)));
    // Leaves i on the last character of the name, as the loop adds one: for "$AB/c", j is 3 and i
    // becomes 2, so the '/' is handled next.
    i = j - 1;
  }
  return out;
}

// Searches from the start after each replacement, so references inside a value are expanded too.
// With A=x, "%A%/b" has open 0 and close 2, and the three characters of the reference become
// "x/b".
std::string expand_percent(std::string s) {
  for (int n = 0; n < kMaxPercentExpansions; ++n) {
    size_t open = s.find('%');
    if (open == std::string::npos) break;
    size_t close = s.find('%', open + 1);
    if (close == std::string::npos) break;
    std::string name = s.substr(open + 1, close - open - 1);
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    std::string ref = s.substr(open, close - open + 1);
    // The first name that is unset or empty ends the whole expansion, leaving it and everything
    // after it as written. A value equal to its own reference would only repeat itself.
    if (!value || value == ref) break;
    s.replace(open, ref.size(), value);
  }
  return s;
}

// Trimmed and cleaned; "config path is required" when nothing is left,
// "config path is invalid" for a control character (a NUL would end the
// path at the file call).
base::Result<std::string> clean_config_path(std::string_view path) {
  // Tested before trimming, so a control character at either end is refused rather than silently
  // removed.
  if (base::path_has_control(path)) return base::error("config path is invalid");
  std::string cleaned = base::clean_path(base::trim_space(path));
  if (cleaned == ".") return base::error("config path is required");
  return cleaned;
}

// 20250314T081530.250000000Z
std::string backup_stamp() {
  auto now = base::system_clock().now();
  auto ns = now.time_since_epoch().count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // Division truncates toward zero, so times before 1970 leave a negative remainder: -1 ns gives
  // secs 0 and frac -1, corrected to secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d.%09ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

// Creates `path` exclusively with mode 0600 (whatever the umask) and writes
// `data`. On failure nothing of it is left behind.
base::Result<void> write_new_private(const std::string& path, std::string_view data,
                                     base::UniqueFd fd) {
  // Takes the error already built, so the errno it was made from is read before close and unlink
  // can change it.
  auto fail = [&](Error e) -> base::Result<void> {
    fd.reset();
    ::unlink(path.c_str());
    return base::error(std::move(e));
  };
  if (::fchmod(fd.get(), 0600) != 0) return fail(base::errno_error("chmod " + path));
  if (auto w = base::write_all(fd.get(), data); !w) return fail(w.error());
  if (::fsync(fd.get()) != 0) return fail(base::errno_error("sync " + path));
  // The descriptor is released first so that UniqueFd does not close it a second time; a close
  // that fails still removes the file.
  if (::close(fd.release()) != 0) return fail(base::errno_error("close " + path));
  return {};
}

// Each attempt takes a fresh stamp, so a name clash is normally gone on the next try. Returns the
// path of the finished backup.
base::Result<std::string> make_backup(const std::string& target, std::string_view content) {
  for (int attempt = 0;; ++attempt) {
    std::string path = target + ".backup-" + backup_stamp();
    auto fd = base::create_exclusive(path, 0600);
    if (!fd) {
      // Relies on errno still being the one from create_exclusive, so no call that may change it
      // belongs in between.
      if (errno == EEXIST && attempt + 1 < kCreateAttempts) continue;
      return base::error(fd.error());
    }
    auto w = write_new_private(path, content, std::move(*fd));
    if (!w) return base::error(w.error());
    return path;
  }
}

// Returns the backup's path, or an empty string when no backup was made. The order matters:
// content is checked before the disk is touched, and a failed backup stops the write while the
// target is still intact.
base::Result<std::string> write_config(std::string_view raw_path, std::string_view content) {
  auto target = clean_config_path(raw_path);
  if (!target) return base::error(target.error());
  if (is_toml_path(*target)) {
    if (auto ok = check_toml(content); !ok)
      return base::error(base::wrap(ok.error(), "config is not valid TOML"));
  }
  std::string dir = base::parent_dir(*target);
  if (auto d = base::make_dirs(dir, 0700); !d) {
    return base::error(base::wrap(d.error(), "create config directory"));
  }

  std::string backup;
  if (auto previous = base::read_file(*target, kMaxConfigBytes)) {
    auto made = make_backup(*target, *previous);
    if (!made) return base::error(base::wrap(made.error(), "backup config"));
    backup = *made;
  }

  std::string tmp;
  // Created in the target's own directory because rename cannot cross file systems.
  base::UniqueFd fd;
  for (int attempt = 0;; ++attempt) {
    auto digits = base::random_below(4294967296ull);
    if (!digits) return base::error(digits.error());
    tmp = dir + "/.Tavrin-config-" + std::to_string(*digits);
    auto created = base::create_exclusive(tmp, 0600);
    if (created) {
      fd = std::move(*created);
      break;
    }
    if (errno == EEXIST && attempt + 1 < kCreateAttempts) continue;
    return base::error(created.error());
  }
  // The data is synced and closed before the rename, so the target's name never refers to a
  // half-written file. The target also takes on the temporary file's 0600 mode.
  if (auto w = write_new_private(tmp, content, std::move(fd)); !w) return base::error(w.error());
  if (::rename(tmp.c_str(), target->c_str()) != 0) {
    // Captured before unlink, which may overwrite errno.
    Error e = base::errno_error("rename " + tmp + " " + *target);
    ::unlink(tmp.c_str());
    return base::error(base::wrap(e, "replace config"));
  }
  return backup;
}

// The adapter descriptor as published; the id is checked but not used.
struct Descriptor {
  std::string id;
  std::string kind;
  std::vector<std::string> paths;
  static constexpr std::string_view kGoName = "Descriptor";
  static constexpr std::string_view kGoType = "agentconfig.Descriptor";
  static constexpr auto go_fields() {
    return std::tuple{json::field("id", &Descriptor::id), json::field("kind", &Descriptor::kind),
                      json::field("paths", &Descriptor::paths)};
  }
};

// The match is exact, with no trimming or case folding; a new kind must be listed here or its
// descriptors are refused.
bool known_kind(std::string_view kind) {
  for (auto k : {kKindJsonProviderList, kKindTomlProviderList, kKindYamlProviderList,
                 kKindDotenvProviderList, kKindDeepSeekHarness}) {
    if (kind == k) return true;
  }
  return false;
}

}  // namespace

// Home references are filled in before expand_percent, which would stop at %USERPROFILE% where the
// environment does not define it.
std::string expand_config_path(std::string_view path) {
  std::string s = expand_dollar(path);
  if (auto home = platform::home_dir()) {
    s = base::replace_all(s, "${HOME}", *home);
    s = base::replace_all(s, "%USERPROFILE%", *home);
    s = base::replace_all(s, "%HOME%", *home);
  }
  return expand_percent(std::move(s));
}

// The result has no kind and no paths, so Locate answers it with an error.
Adapter AdapterForID(std::string_view, std::string_view agent_id) {
  return Adapter{std::string(agent_id), "", {}};
}

base::Result<Adapter> AdapterForDescriptor(std::string_view descriptor_json,
                                           std::string_view agent_id) {
  auto decoded = json::decode_all(descriptor_json);
  if (!decoded) return base::error(base::wrap(decoded.error(), "decode config adapter"));
  auto descriptor = json::read_record<Descriptor>(*decoded);
  if (!descriptor) return base::error(base::wrap(descriptor.error(), "decode config adapter"));
  const std::string& kind = descriptor->kind;
  const std::vector<std::string>& raw_paths = descriptor->paths;

  if (!known_kind(kind)) {
    return base::error("unsupported config adapter kind " + base::go_quote(kind));
  }
  if (raw_paths.empty() || raw_paths.size() > kMaxAdapterPaths) {
    return base::error("config adapter paths are required");
  }
  bool deepseek = kind == kKindDeepSeekHarness;
  if (deepseek && raw_paths.size() != 2) {
    return base::error(
        "DeepSeek Harness 配置适配器必须声明 settings.yaml 和 .credentials.yaml 两个路径");
  }

  std::vector<std::string> paths;
  for (const auto& raw : raw_paths) {
    std::string_view trimmed = base::trim_space(raw);
    if (trimmed.empty() || base::path_has_control(trimmed)) {
      return base::error("config adapter path is invalid");
    }
    const std::string expanded = expand_config_path(trimmed);
    // Checked again because a variable's value can bring in a control character that the raw path
    // did not have.
    if (base::path_has_control(expanded)) return base::error("config adapter path is invalid");
    auto abs = base::absolute_path(expanded);
    if (!abs) return base::error(base::wrap(abs.error(), "resolve config adapter path"));
    // Keeps the first of equal paths and the declared order, which Locate uses as its order of
    // preference.
    if (std::find(paths.begin(), paths.end(), *abs) == paths.end()) paths.push_back(*abs);
  }
  // Two raw entries can resolve to one file, for example "$HOME/s.yaml" and "${HOME}/s.yaml", so
  // the count is tested again after duplicates are dropped.
  if (deepseek && paths.size() < 2) {
    return base::error("DeepSeek Harness 配置适配器必须声明两个不同的配置文件路径");
  }
  return Adapter{std::string(base::trim_space(agent_id)), kind, std::move(paths)};
}

base::Result<std::string> Locate(const Adapter& adapter) {
  if (adapter.paths.empty()) return base::error("agent configuration path is not supported");
  for (const auto& p : adapter.paths) {
    struct stat st;
    if (!p.empty() && ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return p;
  }
  // With no existing file among the candidates, the first declared path is the answer, so success
  // does not mean that the file exists.
  return adapter.paths.front();
}

// Cleans the path just as write_config does, so the same text names the same file for reading and
// writing.
base::Result<std::optional<std::string>> Read(std::string_view path) {
  auto cleaned = clean_config_path(path);
  if (!cleaned) return base::error(cleaned.error());
  return base::read_file_if_exists(*cleaned, kMaxConfigBytes);
}

base::Result<std::string> WriteJSON(std::string_view path, const json::Value& value) {
  std::string content = json::marshal_indent(json::sorted(value), "", "  ") + "\n";
  return write_config(path, content);
}

// The bytes are written unchanged; only a TOML path has its content checked first, other formats
// are not parsed here.
base::Result<std::string> WriteRaw(std::string_view path, std::string_view bytes) {
  return write_config(path, bytes);
}

}  // namespace tavrin::agentconfig
