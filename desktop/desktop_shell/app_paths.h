#pragma once
// Where the desktop keeps its files, and how it compares program paths.
// Pure functions of the App's directories; any thread.

#include <filesystem>
#include <string>

#include "desktop/desktop_shell/app.h"
#include "internal/base/errors.h"

namespace tavrin::desktop_shell {

// The data directory (not created here), or
// "无法确定 Tavrin 数据目录：<resolver error>".
base::Result<std::filesystem::path> tavrin_data_dir(const App& app);

// A program path in canonical form: symbolic links and relative parts
// resolved; the path unchanged when it cannot be resolved.
std::string canonical_runtime_path(const std::string& path);

}  // namespace tavrin::desktop_shell
