#pragma once
// Small services of the desktop shell that the rest of the desktop leans
// on: the data directory, the wall clock in milliseconds, the operating
// system's version, the host description the page asks for, and opening a
// web page or a folder with the system opener. No shared state; every
// function may run on any thread. Failure texts are the Chinese sentences
// the page shows.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/desktop_shell/app.h"
#include "internal/base/process.h"

namespace tavrin::desktop_shell {

// A result whose failure is one user-facing text.
template <class T = void>
using Outcome = std::expected<T, std::string>;

// The data directory (not created here), or
// "无法确定 Tavrin 数据目录：<resolver error>".
Outcome<std::filesystem::path> tavrin_data_dir(const App& app);

// Milliseconds since the Unix epoch, rounded down; 0 before the epoch.
uint64_t unix_millis();

// A program path in canonical form: symbolic links and relative parts
// resolved; the path unchanged when it cannot be resolved.
std::string canonical_runtime_path(const std::string& path);

// The operating system's product version, trimmed. Failures:
// "无法读取 macOS 版本：<cause>" when it cannot be read, "macOS 版本为空"
// when it is blank.
Outcome<std::string> current_os_version(const App& app);

// {"platform","osVersion","architecture"}: the platform words and the
// version above.
Outcome<nlohmann::ordered_json> host_system_info(const App& app);

// Opens an http(s) page with the system opener and returns once it has
// started. Failures: "外部链接格式无效" (not an absolute URL),
// "只能打开有效的 HTTP 或 HTTPS 网页链接" (another scheme, no host, or a
// user name or password), "无法打开页面：<cause>" (the opener did not start).
Outcome<void> open_external_url(const App& app, std::string_view url);

// The normalised form open_external_url hands to the opener, or its
// failure text. Exposed for tests.
Outcome<std::string> normalize_external_url(std::string_view url);

// Opens a folder (canonical path) with the system opener. Failures:
// "工作目录不存在或无法访问", "无法打开工作目录：<cause>".
Outcome<void> open_directory(const App& app, const std::string& path);

// Starts a child nobody waits for; a detached "tavrin-child-reaper" thread
// reaps it. A failed start gives "<context>：<cause>" and leaves nothing
// running; a failed thread start ends the child and gives
// "<context>：无法回收子进程：<cause>".
Outcome<void> spawn_and_reap(const base::SpawnOptions& options, std::string_view context);

}  // namespace tavrin::desktop_shell
