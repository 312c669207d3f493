#pragma once
// Opening a web page, a folder or a file with the system opener (the App's
// services().open_command). The page and folder calls return once the
// opener has started and leave it to a background thread to reap;
// run_system_opener waits for it. Failure texts are the Chinese sentences
// the page shows. Any thread.

#include <string>
#include <string_view>

#include "desktop/desktop_shell/app.h"
#include "internal/base/errors.h"
#include "internal/base/process.h"

namespace tavrin::desktop_shell {

// Opens an http(s) page. Failures: "外部链接格式无效" (not an absolute
// URL), "只能打开有效的 HTTP 或 HTTPS 网页链接" (another scheme, no host,
// or a user name or password), "无法打开页面：<cause>" (the opener did not
// start).
base::Result<void> open_external_url(const App& app, std::string_view url);

// The normalised form open_external_url hands to the opener, or its
// failure text. Exposed for tests.
base::Result<std::string> normalize_external_url(std::string_view url);

// Opens a folder (canonical path). Failures: "工作目录不存在或无法访问",
// "无法打开工作目录：<cause>".
base::Result<void> open_directory(const App& app, const std::string& path);

// Starts the opener on `target` and leaves it to a reaper thread. A failed
// start gives "<context>：<cause>" and leaves nothing running; a failed
// reaper start ends the opener and gives "<context>：无法回收子进程：<cause>".
base::Result<void> open_with_system_opener(const App& app, const std::string& target,
                                           std::string_view context);

// Runs the opener on `target` with this process's standard streams and
// waits until it exits. Fails with the start's or the wait's own text
// ("start xdg-open: ..."); how the opener ended is the caller's to judge.
base::Result<base::ExitStatus> run_system_opener(const App& app, const std::string& target);

}  // namespace tavrin::desktop_shell
