/*
 * Fetches an installer with one curl child at a time and hands a finished one to the system
 * opener. A download goes from desktop_download_update, which checks the arguments and takes the
 * single `downloading` slot, to download_body, which names the files and walks the addresses, to
 * try_address, which starts curl and polls it. Progress is read from the files curl writes, not
 * from its output. The exit hook can come on another thread and meets the download only through
 * `running()`, whose mutex guards the flags and pointers there. The install step shares only the
 * `updates` directory with the download.
 */
#include "desktop/desktop_update/desktop_update.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <thread>

#include "desktop/desktop_shell/app_paths.h"
#include "desktop/desktop_shell/opener.h"
#include "desktop/desktop_shell/task_sequence.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/platform/proc.h"
#include "internal/platform/wire_words.h"

namespace tavrin::desktop_update {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxAddresses = 10;
// The pause between two looks at curl, so also about the longest its exit goes unnoticed.
constexpr auto kProgressInterval = std::chrono::milliseconds(250);
// Far above what a redirect chain's headers take; a bigger file reads as none.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;

// True exactly while one download command's body runs.
std::atomic<bool> downloading{false};

// `stem` is kept as text and extensions are appended to it. Replacing an extension would cut the
// version: in "Tavrin-1.2.3-500-7" everything from ".3" on would count as the extension.
struct UpdateFiles {
  fs::path partial;
  fs::path headers;
  std::string stem;  // the directory and name without extension
};

// The running download as the exit hook sees it.
struct Running {
  std::mutex mu;
  bool active = false;             // a body runs
  bool stopped = false;            // the exit hook ended it
  base::Child* curl = nullptr;     // while an attempt's curl runs
  const UpdateFiles* files = nullptr;  // while a body runs
};

Running& running() {
  static Running* r = new Running;  // never destroyed: the exit may race it
  return *r;
}

std::unexpected<base::Error> fail(std::string text) { return base::error(std::move(text)); }

// The whole text must be one number that fits: "12a" and a value above 64 bits both fail, as
// from_chars stops early or reports a range error.
bool parse_u64(std::string_view digits, uint64_t& out) {
  if (digits.empty()) return false;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return ec == std::errc() && end == digits.data() + digits.size();
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A URL never starts or ends with C0 controls or spaces; the parser drops them.
std::string_view strip_c0_space(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  return s;
}

// A missing file is a normal case here, so the error is dropped.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

uint64_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  return ec ? 0 : size;
}

uint64_t announced_length(const fs::path& headers) {
  auto text = base::read_file(headers.string(), kMaxHeaderBytes);
  return text ? content_length(*text) : 0;
}

// The wait matters as much as the kill: once it has returned, curl can no longer write, so callers
// remove the files only after this.
void kill_and_reap(base::Child& curl) {
  (void)curl.signal(SIGKILL);
  (void)curl.wait();
}

// Every request and redirect over HTTPS with the certificate checked, no
// resume, bounded in time by curl itself.
std::vector<std::string> curl_argv(const fs::path& headers, const fs::path& partial,
                                   const std::string& url) {
  // "--fail" turns an HTTP error status into a failing exit, so that a server's error page is not
  // kept as an installer.
  return {"curl",
          "--fail",
          "--location",
          "--silent",
          "--proto",
          "=https",
          "--proto-redir",
          "=https",
          "--connect-timeout",
          "20",
          "--max-time",
          "1800",
          "--retry",
          "1",
          "--dump-header",
          headers.string(),
          "--output",
          partial.string(),
          url};
}

void remove_attempt_files(const UpdateFiles& files) {
  remove_quietly(files.partial);
  remove_quietly(files.headers);
}

// How one address's attempt ended: with the installer's path, with a
// failure that ends the command, or with an entry of the failure list.
struct Attempt {
  enum Outcome { kInstalled, kStop, kFailed } outcome;
  std::string text;
};

bool stopped_at_exit() {
  std::lock_guard lock(running().mu);
  return running().stopped;
}

// The partial and header files of runs that ended without removing them
// (the program was killed): their names carry the pid of a process that no
// longer runs, or ours, which runs no other download.
void remove_leftovers(const fs::path& dir) {
  // A directory that cannot be opened gives an empty loop here, and the download goes on without
  // the cleanup.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    const std::string ext = entry.path().extension().string();
    if (!name.starts_with("Tavrin-") || (ext != ".part" && ext != ".headers")) continue;
    // Tavrin-<version>-<pid>-<seq>
    const std::string stem = entry.path().stem().string();
    // Read from the right: in "Tavrin-1.2.3-500-7" the last dash, at 16, precedes the sequence
    // number and the one at 12 precedes the pid. A pid dash below 7 is the one that ends
    // "Tavrin-", so the name has no version and is left alone. The upper bound on the pid keeps
    // the cast to pid_t positive.
    const auto seq_dash = stem.rfind('-');
    if (seq_dash == std::string::npos || seq_dash == 0) continue;
    const auto pid_dash = stem.rfind('-', seq_dash - 1);
    uint64_t pid = 0, seq = 0;
    if (pid_dash == std::string::npos || pid_dash < 7 ||
        !all_digits(stem.substr(pid_dash + 1, seq_dash - pid_dash - 1)) ||
        !parse_u64(stem.substr(pid_dash + 1, seq_dash - pid_dash - 1), pid) ||
        !all_digits(stem.substr(seq_dash + 1)) || !parse_u64(stem.substr(seq_dash + 1), seq) ||
        pid == 0 || pid > 0x7fffffff) {
      continue;
    }
    const auto owner = static_cast<pid_t>(pid);
    if (owner == ::getpid() || !platform::process_alive(owner)) remove_quietly(entry.path());
  }
}

// Makes one attempt. A bad address, a curl that does not start or one that fails gives kFailed,
// and the caller goes on to the next address; a refused progress record, the exit hook, an
// unreadable curl status or a failed rename gives kStop.
Attempt try_address(const UpdateFiles& files, const std::string& url, std::size_t index,
                    const desktop_shell::Channel& on_progress) {
  auto kind = package_extension(url);
  if (!kind) return {Attempt::kFailed, kind.error().message()};
  // Attempts share the same file names. What an earlier address left would otherwise show as this
  // one's progress, or pass for its download.
  remove_attempt_files(files);

  base::SpawnOptions options;
  options.argv = curl_argv(files.headers, files.partial, url);
  // Curl ends with this program however it ends: a killed desktop must not
  // leave it writing into a file that the next download removes.
  options.parent_death_signal = SIGKILL;
  options.in = base::Stdio::null();
  options.out = base::Stdio::null();
  options.err = base::Stdio::null();
  // Declared outside the locked block, with a placeholder error, because `r.curl` keeps its
  // address for as long as the attempt runs.
  base::Result<base::Child> curl = base::error("not started");
  {
    // Started and registered under one lock: the exit hook either stops
    // this attempt before it starts or finds its curl.
    auto& r = running();
    std::lock_guard lock(r.mu);
    if (r.stopped) return {Attempt::kStop, "下载已停止"};
    curl = base::spawn(options);
    if (curl) r.curl = &*curl;
  }
  if (!curl) return {Attempt::kFailed, "无法启动下载器：" + curl.error().message()};
  // Declared after `curl` and so destroyed before it: the pointer is cleared, under the lock,
  // while the child object still exists.
  struct Unregister {
    ~Unregister() {
      std::lock_guard lock(running().mu);
      running().curl = nullptr;
    }
  } unregister;

  base::ExitStatus status;
  for (;;) {
    // The record is sent before curl is polled, so one goes out even for a very short download,
    // and the last one may show less than the final size.
    DesktopDownloadProgress progress{size_or_zero(files.partial), announced_length(files.headers),
                                     index};
    if (!on_progress.send(progress.to_json())) {
      kill_and_reap(*curl);
      remove_attempt_files(files);
      return {Attempt::kStop, "下载已停止"};
    }
    auto exited = curl->try_wait();
    if (!exited) {
      kill_and_reap(*curl);
      remove_attempt_files(files);
      return {Attempt::kStop, "无法读取下载结果：" + exited.error().message()};
    }
    // An empty optional means that curl is still running.
    if (*exited) {
      status = **exited;
      break;
    }
    std::this_thread::sleep_for(kProgressInterval);
  }
  // The exit hook's kill ends the loop above too. Without this check it would count as a failed
  // address, and after the last address the command would answer that all had failed.
  if (stopped_at_exit()) {
    remove_attempt_files(files);
    return {Attempt::kStop, "下载已停止"};
  }
  remove_quietly(files.headers);

  // Exit status 0 with an empty file is a failure as well, reported below with code 0.
  if (status.success() && size_or_zero(files.partial) > 0) {
    // The rename stays within one directory and comes only after curl succeeded, so a half-written
    // download does not appear under an installer's name.
    const fs::path installer = files.stem + "." + *kind;
    std::error_code ec;
    fs::rename(files.partial, installer, ec);
    if (ec) return {Attempt::kStop, "无法保存安装包：" + ec.message()};
    return {Attempt::kInstalled, base::to_valid_utf8_lossy(installer.string())};
  }
  // The text counts addresses from 1, while the progress records count them from 0.
  const int code = status.exited ? status.code : -1;
  return {Attempt::kFailed,
          "下载地址 " + std::to_string(index + 1) + " 失败（退出码 " + std::to_string(code) + "）"};
}

base::Result<std::string> download_body(App& app, const std::vector<std::string>& urls,
                                        const std::string& version,
                                        const desktop_shell::Channel& on_progress) {
  auto data = desktop_shell::tavrin_data_dir(app);
  if (!data) return std::unexpected(data.error());
  const fs::path dir = *data / "updates";
  if (auto made = base::make_dirs(dir.string(), 0777); !made) {
    return fail("无法创建更新目录：" + made.error().message());
  }
  UpdateFiles files;
  // The sequence number separates downloads of the same version in one process: a second one gets
  // a new name and leaves the first installer in place.
  files.stem = (dir / ("Tavrin-" + version + "-" + std::to_string(getpid()) + "-" +
                       std::to_string(desktop_shell::next_task_sequence())))
                   .string();
  files.partial = files.stem + ".part";
  files.headers = files.stem + ".headers";
  // Has to come before the first curl starts, since files with our own pid are removed too, and
  // these would include the ones of this download.
  remove_leftovers(dir);
  {
    auto& r = running();
    std::lock_guard lock(r.mu);
    r.active = true;
    r.stopped = false;
    r.files = &files;
  }
  // Destroyed before `files`, so the exit hook cannot find a pointer to names that are gone.
  struct Deactivate {
    ~Deactivate() {
      auto& r = running();
      std::lock_guard lock(r.mu);
      r.active = false;
      r.files = nullptr;
    }
  } deactivate;

  std::string failures;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    Attempt attempt = try_address(files, urls[i], i, on_progress);
    if (attempt.outcome == Attempt::kInstalled) return std::move(attempt.text);
    if (attempt.outcome == Attempt::kStop) return fail(std::move(attempt.text));
    // Only kFailed gets here; its text joins the list and the next address has its turn.
    if (!failures.empty()) failures += "；";
    failures += attempt.text;
  }
  remove_attempt_files(files);
  return fail("所有更新下载地址均失败，请重试。" + failures);
}

}  // namespace

nlohmann::ordered_json DesktopDownloadProgress::to_json() const {
  nlohmann::ordered_json out;
  out["downloadedBytes"] = downloadedBytes;
  out["totalBytes"] = totalBytes;
  out["sourceIndex"] = sourceIndex;
  return out;
}

nlohmann::ordered_json desktop_update_info(const App& app) {
  nlohmann::ordered_json info;
  info["version"] = std::string(app.version());
  info["platform"] = std::string(platform::kPlatformShortWord);
  return info;
}

base::Result<void> validate_version(std::string_view version) {
  std::size_t parts = 0;
  for (std::string_view rest = version;;) {
    const auto dot = rest.find('.');
    uint64_t value = 0;
    if (++parts > 3 || !all_digits(rest.substr(0, dot)) || !parse_u64(rest.substr(0, dot), value) ||
        value > 0xFFFFFFFFull) {
      return fail("更新版本格式无效");
    }
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts != 3) return fail("更新版本格式无效");
  return {};
}

base::Result<std::string> package_extension(std::string_view url) {
  const std::string_view text = strip_c0_space(url);
  const std::string scheme = base::url_scheme(text);
  if (scheme.empty()) return fail("更新下载地址无效");
  const std::string not_https = "更新下载地址必须为 HTTPS";
  // Plain http is let through to the parser and refused below with the same text. Another scheme,
  // such as ftp, is answered here, before a parser failure could call the address invalid.
  if (scheme != "http" && scheme != "https") return fail(not_https);
  auto parsed = base::parse_web_url(text);
  if (!parsed) return fail("更新下载地址无效");
  const bool has_fragment = parsed->rest.find('#') != std::string::npos;
  if (parsed->scheme != "https" || parsed->host.empty() || !parsed->username.empty() ||
      !parsed->password.empty() || has_fragment) {
    return fail(not_https);
  }
  // The query is cut off first: "/Tavrin.PKG?x=1" becomes "/tavrin.pkg" and gives "pkg". A path
  // with no known ending, such as "/latest", falls through to "dmg".
  const std::string path = base::ascii_lower(parsed->rest.substr(0, parsed->rest.find('?')));
  if (path.size() >= 4 && path.ends_with(".pkg")) return std::string("pkg");
  for (std::string_view foreign : {".exe", ".msi", ".deb", ".rpm"}) {
    if (path.ends_with(foreign)) return fail("安装包不适用于 macOS");
  }
  return std::string("dmg");
}

uint64_t content_length(std::string_view headers) {
  uint64_t length = 0;
  while (!headers.empty()) {
    const auto newline = headers.find('\n');
    std::string_view line = headers.substr(0, newline);
    // A last line without a newline takes all that is left, which ends the loop.
    headers.remove_prefix(newline == std::string_view::npos ? headers.size() : newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!base::equal_fold_ascii(base::trim_space(line.substr(0, colon)), "content-length")) {
      continue;
    }
    std::string_view value = base::trim_space(line.substr(colon + 1));
    if (value.starts_with('+')) value.remove_prefix(1);
    uint64_t parsed = 0;
    // Each valid value replaces the one before: 154 from a redirect and then "+9000" give 9000. A
    // malformed value leaves the earlier length standing.
    if (all_digits(value) && parse_u64(value, parsed)) length = parsed;
  }
  return length;
}

// Holds the lock throughout, so try_address can neither start another curl nor destroy this one
// meanwhile. Curl is reaped before its files are removed, or it could still write to them. Between
// attempts `curl` is null, and `stopped` alone keeps the next one from starting.
void end_download_at_exit() {
  auto& r = running();
  std::lock_guard lock(r.mu);
  if (!r.active) return;
  r.stopped = true;
  if (r.curl) kill_and_reap(*r.curl);
  remove_attempt_files(*r.files);
}

base::Result<std::string> desktop_download_update(App& app, const std::vector<std::string>& urls,
                                                  const std::string& target_version,
                                                  const desktop_shell::Channel& on_progress) {
  if (auto valid = validate_version(target_version); !valid) return std::unexpected(valid.error());
  if (urls.empty() || urls.size() > kMaxAddresses) return fail("更新安装包地址尚未配置");
  // Taken only after the argument checks, so their early returns have nothing to give back.
  // Release is declared after a successful exchange: a refused second call must not clear the
  // first one's slot.
  bool idle = false;
  if (!downloading.compare_exchange_strong(idle, true)) return fail("更新正在下载中");
  // Cleared however the body ends, an escaping exception included.
  struct Release {
    ~Release() { downloading.exchange(false); }
  } release;
  return download_body(app, urls, target_version, on_progress);
}

base::Result<void> desktop_install_update(App& app, const std::string& path) {
  auto data = desktop_shell::tavrin_data_dir(app);
  if (!data) return std::unexpected(data.error());
  std::error_code ec;
  // Both paths are resolved, so links and ".." do not affect the comparison below: a link in
  // `updates` to a file elsewhere resolves to another parent and is refused, as is a file in a
  // subdirectory.
  const fs::path updates = fs::canonical(*data / "updates", ec);
  if (ec) return fail("更新目录不存在");
  const fs::path installer = fs::canonical(path, ec);
  if (ec) return fail("安装包不存在，请重新下载");

  const std::string name = installer.filename().string();
  const bool regular = fs::is_regular_file(installer, ec) && !ec;
  if (installer.parent_path() != updates || !regular || !base::is_valid_utf8(name) ||
      !name.starts_with("Tavrin-")) {
    return fail("只能运行 Tavrin 已下载的更新安装包");
  }
  const std::string extension = base::ascii_lower(installer.extension().string());
  if (extension != ".dmg" && extension != ".pkg") return fail("不支持的安装包类型");

  auto opened = desktop_shell::run_system_opener(app, installer.string());
  // Two different failures: first the opener could not be run at all, then it ran but reported an
  // error.
  if (!opened) return fail("无法开启安装程序：" + opened.error().message());
  if (!opened->success()) return fail("安装程序未能开启，请重试");
  app.request_exit(0);
  return {};
}

}  // namespace tavrin::desktop_update
