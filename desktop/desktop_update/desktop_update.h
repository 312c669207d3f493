#pragma once
// Self-update of the desktop program. The page's update screen drives it in
// two steps: desktop_download_update fetches the installer of a target
// version from a short list of HTTPS addresses into the `updates` directory
// of the data directory, reporting progress on a channel; then
// desktop_install_update hands that file to the system opener and asks the
// program to end. desktop_update_info tells the page the program's version
// and platform key. Nothing here looks for updates by itself or keeps state
// between calls beyond the files it leaves in `updates`.
//
// Downloads are done by the system's `curl` (found through PATH, the
// environment inherited), one child per address, every request and redirect
// limited to HTTPS with the certificate verified. The files of one download
// command are named once, before its first address:
//   Tavrin-<version>-<pid>-<seq>.part     curl's output while an attempt runs
//   Tavrin-<version>-<pid>-<seq>.headers  the response headers curl writes
//   Tavrin-<version>-<pid>-<seq>.<kind>   the finished installer (pkg or dmg)
// The partial and header files never outlive the command, nor the program
// when it ends through its exit hook; a download that was killed with the
// program leaves them behind, and the next download removes those whose pid
// no longer runs. Installers are never removed, so the page may hand one to
// the install command again.
//
// Threads: any thread. At most one download runs in the process at a time
// (a second call is answered "更新正在下载中" at once); it blocks its caller
// (a worker of the blocking pool) until done. The install command blocks its
// caller while the opener runs and does not wait for a running download.
// Failure texts are the Chinese sentences the page shows.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/desktop_shell/app.h"
#include "internal/base/errors.h"

namespace tavrin::desktop_update {

using desktop_shell::App;

// One message on the download's progress channel.
struct DesktopDownloadProgress {
  uint64_t downloadedBytes = 0;  // size of the partial file; 0 while unreadable
  uint64_t totalBytes = 0;       // last Content-Length announced; 0 for none
  uint64_t sourceIndex = 0;      // 0-based position of the address in the list

  // {"downloadedBytes":..,"totalBytes":..,"sourceIndex":..}
  nlohmann::ordered_json to_json() const;
};

// {"version":"<application version>","platform":"macos-x64"}. Never fails.
nlohmann::ordered_json desktop_update_info(const App& app);

// Three "."-separated parts, each ASCII digits only with a value that fits
// 32 unsigned bits (leading zeros accepted); else "更新版本格式无效".
base::Result<void> validate_version(std::string_view version);

// The installer kind of one download address: "pkg" when the URL's path
// (encoded, without query) ends in ".pkg" in any case, else "dmg". Fails
// with "更新下载地址无效" (not an absolute URL), "更新下载地址必须为 HTTPS"
// (another scheme, no host, user information or a fragment) or
// "安装包不适用于 macOS" (a path ending in .exe, .msi, .deb or .rpm).
base::Result<std::string> package_extension(std::string_view url);

// The last Content-Length announced in a header text of one or more
// responses (the final response's length after redirects); 0 when none.
// A line counts when its name is "content-length" in any case and its value
// is a decimal that fits 64 unsigned bits, optionally after one "+".
uint64_t content_length(std::string_view headers);

// Downloads the installer: validates the version, takes 1 to 10 addresses
// ("更新安装包地址尚未配置" otherwise), then tries them in order until one
// gives a non-empty file, sending a progress record every 250 ms while curl
// runs. Answers the installer's full path. Failures that end the command at
// once: "下载已停止" (the channel refused a record; curl killed and reaped,
// partial and header file removed, later addresses not tried), "无法读取下载
// 结果：<cause>", "无法保存安装包：<cause>", the data directory's text, and
// "无法创建更新目录：<cause>". When every address failed:
// "所有更新下载地址均失败，请重试。" followed by one entry per address
// joined by "；" (the address's own text, "无法启动下载器：<cause>" or
// "下载地址 <n> 失败（退出码 <code>）", code -1 for a signal).
base::Result<std::string> desktop_download_update(App& app, const std::vector<std::string>& urls,
                                                  const std::string& target_version,
                                                  const desktop_shell::Channel& on_progress);

// The program's exit hook: a running download is stopped, its curl killed
// and reaped, its partial and header files removed, and no later address
// is tried (its command answers "下载已停止"). Returns once that is done;
// nothing happens when no download runs. Any thread; the program's end by
// the terminate signal runs it too (desktop_shell::end_on_terminate).
void end_download_at_exit();

// Hands a downloaded installer to the system opener, waits for it, and on
// its exit status 0 asks the program to end with exit code 0. The path must
// resolve to a regular file directly in `updates` whose name begins with
// "Tavrin-" and ends in .pkg or .dmg (any case). Failures, after which the
// program keeps running: the data directory's text, "更新目录不存在",
// "安装包不存在，请重新下载", "只能运行 Tavrin 已下载的更新安装包",
// "不支持的安装包类型", "无法开启安装程序：<cause>", "安装程序未能开启，请重试".
base::Result<void> desktop_install_update(App& app, const std::string& path);

}  // namespace tavrin::desktop_update
