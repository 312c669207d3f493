/*
 * Builds each directory by falling back step by step: an environment variable if usable, then a
 * place under HOME, then an error or nullopt. The application's directories are the user's with a
 * name appended, and a failure passes through unchanged.
 */
#include "internal/platform/dirs.h"

#include <cstdlib>

#include <sys/stat.h>

#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace tavrin::platform {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // Set but empty counts as unset, which also makes the [0] in xdg() valid.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// An XDG variable counts only when absolute.
std::optional<std::string> xdg(const char* name) {
  auto v = env(name);
  if (v && (*v)[0] == '/') return v;
  return std::nullopt;
}

base::Result<std::string> xdg_or_home(const char* var, const char* home_rel) {
  if (auto v = xdg(var)) return *v;
  if (auto h = home_dir()) return *h + "/" + home_rel;
  return base::error(std::string("neither $") + var + " nor $HOME are defined");
}

base::Result<std::string> join(base::Result<std::string> dir, std::string_view leaf) {
  if (!dir) return dir;
  return *dir + "/" + std::string(leaf);
}

}  // namespace

std::optional<std::string> home_dir() {
  auto h = env("HOME");
  if (!h || base::is_blank(*h)) return std::nullopt;
  return h;
}

std::optional<std::string> codex_home() {
  if (auto v = env("CODEX_HOME"); v && !base::is_blank(*v)) {
    auto abs = base::absolute_path(*v);
    // If no absolute form can be had, the cleaned path is used as given and may be relative.
    return abs ? *abs : base::clean_path(*v);
  }
  if (auto h = home_dir()) return base::join_path(*h, ".codex");
  return std::nullopt;
}

std::vector<std::string> codex_homes() {
  std::vector<std::string> out;
  if (auto h = codex_home()) out.push_back(*h);
  if (auto h = home_dir()) {
    std::string old = base::join_path(*h, ".codex-cli");
    struct stat st {};
    // CODEX_HOME may itself name this folder; the comparison keeps it from being listed twice.
    if (::stat(old.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (out.empty() || out[0] != old))
      out.push_back(std::move(old));
  }
  return out;
}

base::Result<std::string> user_config_dir() { return xdg_or_home("XDG_CONFIG_HOME", ".config"); }
base::Result<std::string> user_cache_dir() { return xdg_or_home("XDG_CACHE_HOME", ".cache"); }
base::Result<std::string> user_data_dir() { return xdg_or_home("XDG_DATA_HOME", ".local/share"); }

base::Result<std::string> app_data_dir() { return join(user_data_dir(), kAppId); }
// With HOME=/home/u and no XDG_DATA_HOME this is /home/u/.local/share, then kAppId, then logs.
base::Result<std::string> app_logs_dir() { return join(app_data_dir(), "logs"); }
base::Result<std::string> app_cache_dir() { return join(user_cache_dir(), kAppId); }

}  // namespace tavrin::platform
