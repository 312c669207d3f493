/*
 * Passes on the App's already resolved data directory or a worded error, and canonicalizes program
 * paths through the filesystem, which needs the target to exist.
 */
#include "desktop/desktop_shell/app_paths.h"

namespace tavrin::desktop_shell {

base::Result<std::filesystem::path> tavrin_data_dir(const App& app) {
  const auto& data = app.dirs().data;
  if (!data) return base::error("无法确定 Tavrin 数据目录：" + data.error().message());
  return *data;
}

std::string canonical_runtime_path(const std::string& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return path;
  return canonical.string();
}

}  // namespace tavrin::desktop_shell
