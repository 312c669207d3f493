#include "internal/platform/dirs.h"

#include <cstdlib>

#include "internal/base/text.h"

namespace tavrin::platform {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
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

base::Result<std::string> user_config_dir() { return xdg_or_home("XDG_CONFIG_HOME", ".config"); }
base::Result<std::string> user_cache_dir() { return xdg_or_home("XDG_CACHE_HOME", ".cache"); }
base::Result<std::string> user_data_dir() { return xdg_or_home("XDG_DATA_HOME", ".local/share"); }

base::Result<std::string> app_data_dir() { return join(user_data_dir(), kAppId); }
base::Result<std::string> app_logs_dir() { return join(app_data_dir(), "logs"); }
base::Result<std::string> app_cache_dir() { return join(user_cache_dir(), kAppId); }

}  // namespace tavrin::platform
