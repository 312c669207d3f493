// The self-update against the real curl and a local HTTPS server signed by
// a throwaway CA, which curl trusts through CURL_CA_BUNDLE; the installer
// hand-over against small opener scripts.
#include "desktop/desktop_update/desktop_update.h"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "desktop/desktop_shell/terminate.h"
#include "internal/base/process.h"
#include "internal/platform/proc.h"
#include "testing/desktop/temp_app.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/http_server.h"
#include "testing/scoped_env.h"
#include "testing/test_ca.h"

namespace tavrin::desktop_update {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Chunk;
using testing::HttpServer;
using testing::Reply;

// A version is three dot-separated decimal numbers, no more and no fewer, each fitting 32 unsigned
// bits: 4294967295 passes and 4294967296 does not. Leading zeros are accepted, while signs, spaces
// and empty parts are refused. Whatever the reason for a refusal, the message is the same.
TEST(ValidateVersion, Cases) {
  struct Case {
    const char* in;
    bool ok;
  };
  const Case cases[] = {
      {"1.2.3", true},
      {"01.2.3", true},
      {"0.0.0", true},
      {"4294967295.0.1", true},
      {"1.2", false},
      {"1.2.3.4", false},
      {"1..3", false},
      {"1.2.", false},
      {"", false},
      {"1.2.a", false},
      {"+1.2.3", false},
      {"1.-2.3", false},
      {" 1.2.3", false},
      {"4294967296.0.1", false},
      {"1.2.99999999999999999999", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = validate_version(c.in);
    EXPECT_EQ(got.has_value(), c.ok);
    // error() may be read only on a failed result, so accepted versions skip the message check.
    if (!got) {
      EXPECT_EQ(got.error().message(), "更新版本格式无效");
    }
  }
}

// The kind is read from the URL's path alone, so a.pkg in the query or behind an encoded dot does
// not count. Any other name falls back to dmg, except the endings of packages for other systems,
// which are refused. Scheme and extension are matched without regard to case.
TEST(PackageExtension, Cases) {
  const std::string invalid = "更新下载地址无效";
  const std::string not_https = "更新下载地址必须为 HTTPS";
  const std::string foreign = "安装包不适用于 macOS";
  struct Case {
    const char* name;
    const char* url;
    std::string want;  // the kind, or the failure text
  };
  const Case cases[] = {
      {"pkg", "https://example.com/Tavrin.pkg", "pkg"},
      {"upper-case PKG", "HTTPS://example.com/dl/Tavrin.PKG", "pkg"},
      {"dmg", "https://example.com/Tavrin.dmg", "dmg"},
      {"anything else is dmg", "https://example.com/latest", "dmg"},
      {"bare host", "https://example.com", "dmg"},
      {"pkg only in the query", "https://example.com/get?file=a.pkg", "dmg"},
      {"encoded dot", "https://example.com/a%2Epkg", "dmg"},
      {"surrounding spaces", "  https://example.com/a.pkg\n", "pkg"},
      {"exe", "https://example.com/setup.EXE", foreign},
      {"msi", "https://example.com/setup.msi", foreign},
      {"deb", "https://example.com/t.deb?x=1", foreign},
      {"rpm", "https://example.com/t.rpm", foreign},
      {"http", "http://example.com/Tavrin.pkg", not_https},
      {"ftp", "ftp://example.com/Tavrin.pkg", not_https},
      {"user name", "https://user@example.com/Tavrin.pkg", not_https},
      {"password", "https://:pw@example.com/Tavrin.pkg", not_https},
      {"fragment", "https://example.com/Tavrin.pkg#x", not_https},
      {"empty fragment", "https://example.com/Tavrin.pkg#", not_https},
      {"relative", "/Tavrin.pkg", invalid},
      {"not a URL", "Tavrin.pkg", invalid},
      {"no host", "https://", invalid},
      {"bad port", "https://example.com:99999/a.pkg", invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = package_extension(c.url);
    // Folds the kind or the failure text into one string, so one expected column covers both
    // outcomes.
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
}

// A header dump can hold several responses, one per redirect, so the last readable length wins: 5
// from the 302, then 900 from the 200, gives 900. A later value that does not parse leaves the
// earlier one, as with 3 and then 4x. 0 stands for no usable length, which includes a value past
// the 64-bit maximum.
TEST(ContentLength, Cases) {
  struct Case {
    const char* name;
    const char* headers;
    uint64_t want;
  };
  const Case cases[] = {
      {"none", "HTTP/1.1 200 OK\r\nContent-Type: x\r\n\r\n", 0},
      {"plain", "HTTP/1.1 200 OK\r\nContent-Length: 42\r\n\r\n", 42},
      {"any case, spaces", "HTTP/1.1 200 OK\r\n  CONTENT-length :  7 \r\n", 7},
      {"plus sign", "Content-Length: +9\n", 9},
      {"last response wins",
       "HTTP/1.1 302 Found\r\nContent-Length: 5\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: "
       "900\r\n\r\n",
       900},
      {"bad later line keeps earlier", "Content-Length: 3\nContent-Length: 4x\n", 3},
      {"two signs", "Content-Length: ++4\n", 0},
      {"negative", "Content-Length: -4\n", 0},
      {"empty value", "Content-Length:\n", 0},
      {"largest", "Content-Length: 18446744073709551615\n", 18446744073709551615ull},
      {"too large", "Content-Length: 18446744073709551616\n", 0},
      {"other header", "X-Content-Length: 5\n", 0},
      {"no colon", "Content-Length 5\n", 0},
      {"no final newline", "Content-Length: 12", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(content_length(c.headers), c.want);
  }
}

TEST(DesktopUpdateInfo, VersionAndPlatform) {
  testing::TempApp t;
  // The dumped text is compared as a whole, so the key order, version before platform, is part of
  // what is checked.
  EXPECT_EQ(desktop_update_info(t.app()).dump(), R"({"version":"0.2.152","platform":"macos-x64"})");
}

// A window host that records progress messages and refuses them from the
// `refuse_from`-th on (0-based); it also records exit requests.
class ProgressHost : public desktop_shell::WindowlessHost {
 public:
  // Runs on the thread that downloads while a test may be reading, hence the lock. The message is
  // stored before the count is compared, so a refused one is recorded too: with refuse_from at 2,
  // the first and second are accepted, and the third is kept but answered with false.
  bool send_channel(const desktop_shell::ChannelRef&, std::string json_text) override {
    std::lock_guard lock(mu_);
    records_.push_back(json::parse(json_text));
    cv_.notify_all();
    return records_.size() <= refuse_from;
  }
  // Only notes the code; the test process goes on running, so a test can look at what was asked.
  void request_exit(int code) override {
    std::lock_guard lock(mu_);
    exits_.push_back(code);
  }

  // Returns a copy taken under the lock, so callers can walk it while a download still adds
  // records.
  std::vector<json> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  std::vector<int> exits() const {
    std::lock_guard lock(mu_);
    return exits_;
  }
  // Returns false if fewer than n records arrive within 20 seconds. The predicate is also checked
  // before waiting, so records that came earlier are not missed.
  bool wait_for_records(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return records_.size() >= n; });
  }

  // The default is a count that is never reached, so each message is accepted. Set it before a
  // download starts, since tests write it without the lock.
  std::size_t refuse_from = SIZE_MAX;

 private:
  // Mutable so that the const getters can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> records_;
  std::vector<int> exits_;
};

// A private home (so no ~/.curlrc of the user's is read), an HTTPS server
// curl trusts through its CA-file variable, and an App whose progress
// channel is a ProgressHost.
class DownloadTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so tests can rely on server_ being set.
  void SetUp() override {
    t_.home().apply();
    auto ca = testing::TestCa::create(t_.root().string());
    ASSERT_TRUE(ca) << ca.error().message();
    // Both spellings of the proxy exception are set because curl reads either; without them a
    // proxy from the developer's environment could be put between curl and the local server.
    env_.set("CURL_CA_BUNDLE", ca->ca_file)
        .set("no_proxy", "127.0.0.1")
        .set("NO_PROXY", "127.0.0.1");
    testing::HttpServer::Options options;
    options.tls = true;
    options.cert_file = ca->cert_file;
    options.key_file = ca->key_file;
    auto server = HttpServer::start(options);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    // The App gets the address of host_, so progress messages and exit requests end up in the
    // fixture.
    t_.app().set_window_host(&host_);
  }

  // Blocks until the download ends, so tests that act in the middle of one call it from a second
  // thread or a forked process. The channel ids do not matter here, because ProgressHost ignores
  // the channel it is given.
  base::Result<std::string> download(const std::vector<std::string>& urls,
                                     const std::string& version = "1.2.3") {
    return desktop_download_update(t_.app(), urls, version,
                                   desktop_shell::Channel(&t_.app(), {1, 1}));
  }

  fs::path updates() const { return t_.data() / "updates"; }
  // The pid of a curl child of this process, if one runs.
  static std::optional<pid_t> running_curl() {
    // The list is a snapshot, and a process can end before its details are read, so a pid without
    // a parent or command line is passed over. Comparing only the file name accepts curl started
    // by bare name or by full path.
    for (pid_t pid : platform::list_pids()) {
      auto parent = platform::parent_pid(pid);
      auto argv = platform::process_cmdline(pid);
      if (parent && *parent == getpid() && argv && !argv->empty() &&
          fs::path(argv->front()).filename() == "curl")
        return pid;
    }
    return std::nullopt;
  }
  // The pid of a curl child of `parent`, if one runs.
  static std::optional<pid_t> curl_of(pid_t parent) {
    // Takes the parent explicitly because curl started by a forked program is a grandchild of the
    // test, which running_curl would not find.
    for (pid_t pid : platform::list_pids()) {
      auto pp = platform::parent_pid(pid);
      auto argv = platform::process_cmdline(pid);
      if (pp && *pp == parent && argv && !argv->empty() &&
          fs::path(argv->front()).filename() == "curl")
        return pid;
    }
    return std::nullopt;
  }
  std::vector<std::string> update_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code overload a missing directory yields an empty list instead of an
    // exception, so this can be called before a download has created updates().
    for (const auto& e : fs::directory_iterator(updates(), ec)) {
      names.push_back(e.path().filename().string());
    }
    // Directory order is unspecified; sorting lets tests compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Records' values of one key, in order.
  std::vector<uint64_t> field(const char* key) const {
    // The key must be in each record: reading a missing key from a const json object is not
    // allowed.
    std::vector<uint64_t> out;
    for (const auto& r : host_.records()) out.push_back(r[key].get<uint64_t>());
    return out;
  }

  // A body sent in `n` pieces of `size` bytes, `gap` apart, so that curl
  // runs across several progress cycles.
  static Reply slow_body(int n, std::size_t size, std::chrono::milliseconds gap,
                         Reply::Framing framing = Reply::Framing::kLength) {
    Reply r;
    // Each piece repeats one letter, starting at a, so 4 pieces of 1000 bytes make a body of 4000
    // bytes that takes about a second at 300 ms gaps.
    for (int i = 0; i < n; ++i) r.chunks.push_back(Chunk{std::string(size, 'a' + i), gap});
    // With kLength the total is announced in a header; kChunked sends the same bytes without one.
    r.framing = framing;
    return r;
  }

  testing::TempApp t_;
  testing::ScopedEnv env_;
  ProgressHost host_;
  std::unique_ptr<HttpServer> server_;
};

// The first address has no route and fails, so the download moves on to the second, which is
// reached through a redirect.
TEST_F(DownloadTest, SecondAddressAfterA404RedirectsToThePackage) {
  const std::string body(70000, 'p');
  server_->route("GET", "/r/Tavrin.pkg", Reply::redirect(302, server_->url("/Tavrin.pkg")));
  server_->route("GET", "/Tavrin.pkg", Reply::text(200, body, "application/octet-stream"));
  auto got = download({server_->url("/missing/Tavrin.dmg"), server_->url("/r/Tavrin.pkg")});
  ASSERT_TRUE(got) << got.error().message();

  // The file name is built from the version, the pid of the downloading process and a number, so
  // two processes, or two downloads in one process, do not write the same file.
  const std::regex name("Tavrin-1\\.2\\.3-" + std::to_string(getpid()) + "-[0-9]+\\.pkg");
  EXPECT_EQ(fs::path(*got).parent_path(), updates());
  EXPECT_TRUE(std::regex_match(fs::path(*got).filename().string(), name)) << *got;
  EXPECT_EQ(testing::read_text(*got), body);
  // The finished package is the only file left: no partial or header file from either address
  // remains.
  EXPECT_EQ(update_files(), std::vector<std::string>{fs::path(*got).filename().string()});

  std::vector<std::string> paths;
  for (const auto& r : server_->requests()) paths.push_back(r.path);
  // The failed address is asked once and not retried before the next one is tried.
  EXPECT_EQ(paths,
            (std::vector<std::string>{"/missing/Tavrin.dmg", "/r/Tavrin.pkg", "/Tavrin.pkg"}));
  // sourceIndex is the zero-based position in the address list. It starts at 0 for the address
  // that fails, ends at 1, and must never step back.
  auto sources = field("sourceIndex");
  ASSERT_FALSE(sources.empty());
  EXPECT_EQ(sources.front(), 0u);
  EXPECT_EQ(sources.back(), 1u);
  EXPECT_TRUE(std::is_sorted(sources.begin(), sources.end()));
}

TEST_F(DownloadTest, ProgressShowsTheFinalResponsesLength) {
  Reply redirect = Reply::redirect(301, server_->url("/files/Tavrin.pkg"));
  // The redirect has a short body of its own, so a total taken from the wrong response would
  // differ from the package's 4000.
  redirect.body = "moved";
  server_->route("GET", "/latest.pkg", redirect);
  server_->route("GET", "/files/Tavrin.pkg", slow_body(4, 1000, std::chrono::milliseconds(300)));
  auto got = download({server_->url("/latest.pkg")});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(fs::file_size(*got), 4000u);

  auto totals = field("totalBytes");
  auto sizes = field("downloadedBytes");
  // The body is spread over about a second so that several progress records are sent while it
  // arrives.
  ASSERT_GE(totals.size(), 3u);
  EXPECT_EQ(totals.back(), 4000u);
  // Once body bytes arrive, the final response's headers are in.
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (sizes[i] > 0) {
      EXPECT_EQ(totals[i], 4000u) << "record " << i;
    }
  }
  // Within one address the downloaded size never shrinks and never passes the announced total.
  EXPECT_TRUE(std::is_sorted(sizes.begin(), sizes.end()));
  EXPECT_LE(sizes.back(), 4000u);
}

// A chunked response carries no Content-Length, so totalBytes has to be 0 in each record, even the
// last, although all 1500 bytes arrive.
TEST_F(DownloadTest, NoAnnouncedLengthReadsAsZero) {
  server_->route("GET", "/Tavrin.pkg",
                 slow_body(3, 500, std::chrono::milliseconds(300), Reply::Framing::kChunked));
  auto got = download({server_->url("/Tavrin.pkg")});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(fs::file_size(*got), 1500u);
  auto totals = field("totalBytes");
  ASSERT_GE(totals.size(), 2u);
  // The count of zeros equals the number of records, which means no record showed another total.
  EXPECT_EQ(std::count(totals.begin(), totals.end(), 0u), static_cast<long>(totals.size()));
}

TEST_F(DownloadTest, EveryAddressFailingListsEachAndLeavesNoFiles) {
  // An empty body is a success for curl, exit code 0, but it still counts as a failed address
  // because there is no package in it.
  server_->route("GET", "/empty.pkg", Reply::text(200, ""));
  auto got = download({"http://127.0.0.1:1/Tavrin.pkg", "https://user@127.0.0.1:1/Tavrin.pkg",
                       server_->url("/gone.pkg"), "https://127.0.0.1:1/setup.exe",
                       server_->url("/empty.pkg"), "nonsense"});
  ASSERT_FALSE(got);
  // One reason per address, in list order and joined by a full-width semicolon. Fetched addresses
  // are named by their one-based position, so the third shows as 3 with curl's code 22 for an HTTP
  // error, and the fifth as 5 with code 0. The others were refused from the URL alone and show
  // that reason.
  EXPECT_EQ(got.error().message(),
            "所有更新下载地址均失败，请重试。更新下载地址必须为 HTTPS；更新下载地址必须为 "
            "HTTPS；下载地址 3 失败（退出码 22）；安装包不适用于 macOS；下载地址 5 "
            "失败（退出码 0）；更新下载地址无效");
  EXPECT_EQ(update_files(), std::vector<std::string>{});
  // Refused addresses keep their place: only positions 2 and 4 were fetched.
  for (auto index : field("sourceIndex")) EXPECT_TRUE(index == 2 || index == 4) << index;
}

// The address given is HTTPS, so it passes the URL check; the plain HTTP target only shows up in
// the server's answer, where curl has to turn it down.
TEST_F(DownloadTest, PlainHttpRedirectIsNotFollowed) {
  server_->route("GET", "/Tavrin.pkg", Reply::redirect(302, "http://127.0.0.1:1/Tavrin.pkg"));
  auto got = download({server_->url("/Tavrin.pkg")});
  ASSERT_FALSE(got);
  // Only the start of the message is compared, which leaves curl's exit code open.
  EXPECT_TRUE(
      got.error().message().starts_with("所有更新下载地址均失败，请重试。下载地址 1 失败（退出码 "))
      << got.error().message();
  EXPECT_EQ(update_files(), std::vector<std::string>{});
}

TEST_F(DownloadTest, UntrustedCertificateFails) {
  const auto other_dir = t_.root() / "other-ca";
  fs::create_directories(other_dir);
  auto other = testing::TestCa::create(other_dir.string());
  ASSERT_TRUE(other) << other.error().message();
  // Points curl at a second CA while the server keeps the certificate signed by the first, so
  // verification must fail. It has to be set before the download, as curl takes its environment
  // when it is started.
  env_.set("CURL_CA_BUNDLE", other->ca_file);
  server_->route("GET", "/Tavrin.pkg", Reply::text(200, "data"));
  auto got = download({server_->url("/Tavrin.pkg")});
  ASSERT_FALSE(got);
  // 60 is curl's exit code for a server certificate it cannot verify.
  EXPECT_EQ(got.error().message(), "所有更新下载地址均失败，请重试。下载地址 1 失败（退出码 60）");
}

TEST_F(DownloadTest, RefusedChannelStopsAtOnceAndLeavesNothing) {
  // The messages numbered 0 and 1 are accepted and number 2 is refused, which is the third one
  // sent.
  host_.refuse_from = 2;
  server_->route("GET", "/Tavrin.pkg", slow_body(20, 1000, std::chrono::milliseconds(300)));
  server_->route("GET", "/second.pkg", Reply::text(200, "data"));
  const auto started = std::chrono::steady_clock::now();
  auto got = download({server_->url("/Tavrin.pkg"), server_->url("/second.pkg")});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "下载已停止");
  // The whole body would take about 6 seconds, 20 pieces at 300 ms, so ending in under 5 shows
  // that the transfer was cut off and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // Two accepted records and the refused one; nothing is sent after the refusal.
  EXPECT_EQ(host_.records().size(), 3u);
  EXPECT_EQ(update_files(), std::vector<std::string>{});
  // A stop ends the whole download, unlike a failure, which moves on to the next address.
  for (const auto& r : server_->requests()) EXPECT_NE(r.path, "/second.pkg");
}

// A second call during a running download is turned away at once and does not disturb the first,
// which still finishes.
TEST_F(DownloadTest, OneDownloadAtATime) {
  server_->route("GET", "/Tavrin.pkg", slow_body(3, 100, std::chrono::milliseconds(300)));
  base::Result<std::string> first = base::error("not run");
  std::thread runner([&] { first = download({server_->url("/Tavrin.pkg")}); });
  // The first record proves that the other thread's download is under way; without this wait the
  // second call could come first and win.
  ASSERT_TRUE(host_.wait_for_records(1));
  auto second = download({server_->url("/Tavrin.pkg")});
  // The runner thread writes first, so it may be read only after the join.
  runner.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "更新正在下载中");
  ASSERT_TRUE(first) << first.error().message();

  // Malformed calls are refused on their own grounds; a new download runs.
  EXPECT_EQ(download({server_->url("/Tavrin.pkg")}, "1.2").error().message(), "更新版本格式无效");
  auto third = download({server_->url("/Tavrin.pkg")});
  ASSERT_TRUE(third) << third.error().message();
  // Same version and same process, yet a different path: the number in the file name changes with
  // each download, so an earlier installer is not overwritten.
  EXPECT_NE(*third, *first);
}

TEST_F(DownloadTest, LeftoversOfEndedRunsGoAtTheNextDownload) {
  // A run that ended (here: a child that was reaped) left its partial and
  // header files; a running one's, and every finished installer, stay.
  auto ended = base::spawn({.argv = {"true"}});
  ASSERT_TRUE(ended);
  const std::string dead = std::to_string(ended->pid());
  ASSERT_TRUE(ended->wait());
  // The parent of the test process stands for another program that is still running.
  const std::string alive = std::to_string(getppid());
  const std::vector<std::string> stale = {"Tavrin-1.2.0-" + dead + "-4.part",
                                          "Tavrin-1.2.0-" + dead + "-4.headers",
                                          "Tavrin-0.9.1-" + dead + "-0.part"};
  // What stays: files of a living pid, finished installers even of a dead one, and names that do
  // not fit the pattern, because of another prefix or because no version and pid can be read from
  // them.
  const std::vector<std::string> kept = {"Tavrin-1.2.0-" + alive + "-1.part",
                                         "Tavrin-1.2.0-" + alive + "-1.headers",
                                         "Tavrin-1.2.0-" + dead + "-3.pkg",
                                         "Tavrin-1.2.0-" + dead + "-3.dmg",
                                         "Other-1.2.0-" + dead + "-4.part",
                                         "Tavrin-notes.part"};
  for (const auto& name : stale) testing::write_text(updates() / name, "x");
  for (const auto& name : kept) testing::write_text(updates() / name, "x");

  // The only address is refused without a fetch, so the clean-up is seen to happen even when the
  // download itself fails.
  auto got = download({"nonsense"});
  ASSERT_FALSE(got);
  std::vector<std::string> want = kept;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(update_files(), want);
}

TEST_F(DownloadTest, ExitEndsTheRunningDownloadAndRemovesItsFiles) {
  server_->route("GET", "/Tavrin.pkg", slow_body(40, 1000, std::chrono::milliseconds(300)));
  server_->route("GET", "/second.pkg", Reply::text(200, "data"));
  base::Result<std::string> got = base::error("not run");
  std::thread runner(
      [&] { got = download({server_->url("/Tavrin.pkg"), server_->url("/second.pkg")}); });
  // Waits until bytes are on disk, so the hook meets a curl that is really writing. The body takes
  // about 12 seconds in all, which leaves time to act in the middle.
  ASSERT_TRUE(testing::eventually("a partial file", [&] {
    for (const auto& name : update_files())
      if (name.ends_with(".part") && fs::file_size(updates() / name) > 0) return true;
    return false;
  }));
  // Taken before the hook runs, because afterwards there should be no curl left to find.
  const auto curl = running_curl();
  ASSERT_TRUE(curl);

  // Called from a thread other than the one downloading, as an exit hook may be.
  end_download_at_exit();
  // Done when the hook returns: the program may end right after it.
  EXPECT_FALSE(platform::process_alive(*curl));
  EXPECT_EQ(update_files(), std::vector<std::string>{});
  runner.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "下载已停止");
  // Ending curl must not look like a failed address, which would start the next one.
  for (const auto& r : server_->requests()) EXPECT_NE(r.path, "/second.pkg");
  // Looked at again after the join, since the download thread kept running after the hook and must
  // not have left a new file.
  EXPECT_EQ(update_files(), std::vector<std::string>{});
}

// The program ended while its curl runs: by the kill signal (no hook runs)
// or by the terminate signal that a newer start sends. Curl ends with it,
// and after the terminate signal the download's files are gone too.
TEST_F(DownloadTest, ADownloadEndsWithTheProgramThatRunsIt) {
  // The body takes about a minute to send, so a curl that ends early was ended and did not simply
  // finish.
  server_->route("GET", "/Tavrin.pkg", slow_body(200, 1000, std::chrono::milliseconds(300)));
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig == SIGKILL ? "killed" : "terminated");
    // The forked copy plays the program. The server's threads stay in the test process, and the
    // copy's curl reaches them over the network as usual.
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
      // Has to be in place before the download starts, or the terminate signal would end the
      // program without the hook.
      desktop_shell::end_on_terminate(end_download_at_exit);
      (void)download({server_->url("/Tavrin.pkg")});
      // Leaves without running destructors or the rest of gtest, because the fixture copied by
      // fork refers to the same directory that the test still uses.
      std::_Exit(0);
    }
    std::optional<pid_t> curl;
    ASSERT_TRUE(testing::eventually("curl under the program", [&] {
      curl = curl_of(program);
      return curl.has_value();
    }));
    ASSERT_EQ(::kill(program, sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    // After the terminate signal too, the program must die by that signal and not exit normally,
    // so whoever waits for it sees the true cause.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    // Curl is not a child of the test and cannot be waited for, so its end is polled.
    EXPECT_TRUE(
        testing::eventually("curl to end", [&] { return !platform::process_alive(*curl); }));
    if (sig == SIGTERM) {
      // File names carry the pid between dashes, so this looks only at the files of this program.
      // Those of the killed one may still be there, since no hook ran for it.
      const std::string own = "-" + std::to_string(program) + "-";
      for (const auto& name : update_files()) EXPECT_EQ(name.find(own), std::string::npos) << name;
    }
  }
}

// The download depends on no setpriv: with one that knows no --pdeathsig
// (util-linux before 2.33) and with none at all, curl downloads and ends
// with the program when that is killed. Each program runs in a mount
// namespace of its own in which /usr/bin/setpriv is such a stand-in.
TEST_F(DownloadTest, ADownloadNeedsNoSetpriv) {
  server_->route("GET", "/Tavrin.pkg", slow_body(200, 1000, std::chrono::milliseconds(300)));
  const std::string old = (t_.root() / "old-setpriv").string();
  // Acts like a setpriv that rejects the option: a message on standard error and exit code 1.
  testing::put_file(old,
                    "#!/bin/sh\necho \"setpriv: unrecognized option '--pdeathsig'\" >&2\nexit 1\n");
  // The bind mount shows the script with its own mode, so it must be executable to be run in place
  // of setpriv.
  ASSERT_EQ(::chmod(old.c_str(), 0755), 0);
  const char* kSetpriv = "/usr/bin/setpriv";
  struct Case {
    const char* name;
    // /dev/null cannot be executed, so binding it over the path has the effect of no usable
    // setpriv.
    std::string stand_in;  // bound over /usr/bin/setpriv
  } cases[] = {{"none", "/dev/null"}, {"without --pdeathsig", old}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool has_setpriv = fs::exists(kSetpriv);
    // Without a setpriv on the machine there is no file to bind over. The "none" case then holds
    // by itself, and the other one is skipped.
    if (!has_setpriv && c.stand_in != "/dev/null") continue;
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
      // The order matters: first a mount namespace of its own, then private propagation from the
      // root down, so that the bind mount does not spread to the rest of the system. Exit code 3
      // marks a failed setup, apart from the 0 and 1 that report the download. These calls need
      // mount privileges.
      if (has_setpriv &&
          (::unshare(CLONE_NEWNS) != 0 ||
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
           ::mount(c.stand_in.c_str(), kSetpriv, nullptr, MS_BIND, nullptr) != 0))
        std::_Exit(3);
      auto got = download({server_->url("/Tavrin.pkg")});
      std::_Exit(got ? 0 : 1);
    }
    std::optional<pid_t> curl;
    int status = 0;
    bool ended = false;
    ASSERT_TRUE(testing::eventually("curl under the program, or its end", [&] {
      curl = curl_of(program);
      // Reaps the program only when no curl was seen, so a setup or download that failed early
      // ends the wait at once.
      ended = !curl && ::waitpid(program, &status, WNOHANG) == program;
      return curl.has_value() || ended;
    }));
    // Must come before the kill: a program already reaped has given up its pid. The status is the
    // raw wait value, so exit code 3 reads as 768.
    ASSERT_FALSE(ended) << "the program ended with " << status << " before curl ran";
    ASSERT_EQ(::kill(program, SIGKILL), 0);
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    EXPECT_TRUE(
        testing::eventually("curl to end", [&] { return !platform::process_alive(*curl); }));
    // If curl outlived the program, end it here, or it would go on downloading during the next
    // case.
    if (platform::process_alive(*curl)) ::kill(*curl, SIGKILL);
  }
}

TEST_F(DownloadTest, AddressCountAndVersionAreCheckedFirst) {
  // One address over the limit; ten is the most that is accepted.
  const std::vector<std::string> eleven(11, server_->url("/Tavrin.pkg"));
  const std::vector<std::string> ten(10, "http://127.0.0.1:1/Tavrin.pkg");
  EXPECT_EQ(download({}).error().message(), "更新安装包地址尚未配置");
  EXPECT_EQ(download(eleven).error().message(), "更新安装包地址尚未配置");
  EXPECT_EQ(download({server_->url("/Tavrin.pkg")}, "1.2.3.4").error().message(),
            "更新版本格式无效");
  // These checks come before anything else happens: no directory is made and no request is sent.
  EXPECT_FALSE(fs::exists(updates()));
  EXPECT_TRUE(server_->requests().empty());
  // Ten is still accepted (and each is refused on its own).
  EXPECT_TRUE(download(ten).error().message().starts_with("所有更新下载地址均失败"));
}

TEST_F(DownloadTest, MissingCurlIsReportedPerAddress) {
  // The temporary root holds no curl, so the downloader cannot be started for either address.
  env_.set("PATH", t_.root().string());
  auto got = download({server_->url("/a.pkg"), server_->url("/b.pkg")});
  ASSERT_FALSE(got);
  const std::string prefix = "所有更新下载地址均失败，请重试。无法启动下载器：";
  EXPECT_TRUE(got.error().message().starts_with(prefix)) << got.error().message();
  // The same reason after the separator shows that the second address was tried as well.
  EXPECT_NE(got.error().message().find("；无法启动下载器："), std::string::npos);
  // Progress is reported only once a curl runs, and none did.
  EXPECT_TRUE(host_.records().empty());
}

TEST_F(DownloadTest, UnwritableDataDirectory) {
  // With a plain file in its place, no updates directory can be created below it.
  testing::write_text(t_.data(), "a file where the data directory should be");
  auto got = download({server_->url("/Tavrin.pkg")});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("无法创建更新目录：")) << got.error().message();
}

TEST_F(DownloadTest, DownloadedInstallerIsHandedOverAndTheProgramExits) {
  server_->route("GET", "/Tavrin.pkg", Reply::text(200, "installer"));
  auto got = download({server_->url("/Tavrin.pkg")});
  ASSERT_TRUE(got) << got.error().message();
  const auto opened = t_.root() / "opened";
  // The installer's path is appended to this command. In sh -c the word after the script becomes
  // $0, so "opener" fills that place and the path arrives as $1. printf adds no newline, which
  // keeps the recorded text equal to the path.
  t_.app().services().open_command = {"/bin/sh", "-c", "printf '%s' \"$1\" > " + opened.string(),
                                      "opener"};
  ASSERT_TRUE(desktop_install_update(t_.app(), *got));
  // Read right after the call returns, so the hand-over must have waited for the opener to end.
  EXPECT_EQ(testing::read_text(opened), *got);
  EXPECT_EQ(t_.app().exit_code(), 0);
  // Exactly one exit request, with code 0.
  EXPECT_EQ(host_.exits(), std::vector<int>{0});
}

// Installing: what the opener receives, or why nothing is opened.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(updates());
    // A working opener is the default; tests that need a failing one replace it.
    opener(0);
  }

  // An opener that records its argument and exits with `status`.
  void opener(int status) {
    // The script writes its argument first and exits afterwards, so opened() exists whenever the
    // opener ran, whatever its status. RefusedPaths relies on that.
    t_.app().services().open_command = {
        "/bin/sh", "-c",
        "printf '%s' \"$1\" > " + opened().string() + "; exit " + std::to_string(status), "opener"};
  }
  fs::path updates() const { return t_.data() / "updates"; }
  fs::path opened() const { return t_.root() / "opened"; }
  fs::path file(const std::string& name) {
    const auto p = updates() / name;
    testing::write_text(p, "installer");
    return p;
  }

  testing::TempApp t_;
};

// The extension is accepted in either case, and the version, pid and number in the name are those
// a download would give.
TEST_F(InstallTest, AcceptedInstallersReachTheOpener) {
  for (const char* name : {"Tavrin-1.2.3-1-0.pkg", "Tavrin-1.2.3-1-1.DMG"}) {
    SCOPED_TRACE(name);
    const auto p = file(name);
    // Reached through a relative part; the opener gets the resolved path.
    const auto via = t_.data() / "updates" / ".." / "updates" / name;
    ASSERT_TRUE(desktop_install_update(t_.app(), via.string()));
    // The path with the extra ".." must arrive in its canonical form, so the opener is given the
    // same path that was checked.
    EXPECT_EQ(testing::read_text(opened()), fs::canonical(p).string());
    EXPECT_EQ(t_.app().exit_code(), 0);
  }
}

TEST_F(InstallTest, RefusedPaths) {
  const std::string only_ours = "只能运行 Tavrin 已下载的更新安装包";
  // These entries exist on disk, so their refusals come from place, name or type and not from a
  // missing file.
  fs::create_directories(updates() / "sub");
  testing::write_text(updates() / "sub" / "Tavrin-1.pkg", "x");
  testing::write_text(t_.root() / "Tavrin-elsewhere.pkg", "x");
  // Its name and folder fit, but it resolves to a file outside the updates directory, and the
  // resolved place is what counts.
  fs::create_symlink(t_.root() / "Tavrin-elsewhere.pkg", updates() / "Tavrin-link.pkg");
  // A directory with a fitting name is still not an installer file.
  fs::create_directories(updates() / "Tavrin-dir.pkg");
  file("Other-1.pkg");
  file("tavrin-1.pkg");
  file("Tavrin-1.2.3-1-0.part");
  file("Tavrin-1.2.3-1-0.zip");
  file("Tavrin-noext");
  struct Case {
    std::string path;
    std::string want;
  };
  // Three kinds of refusal are told apart: not one of our downloads, an unsupported type for a
  // file with our name in the right place, and a file that is gone. The prefix is case-sensitive,
  // so tavrin-1.pkg is refused.
  const Case cases[] = {
      {(updates() / "Other-1.pkg").string(), only_ours},
      {(updates() / "tavrin-1.pkg").string(), only_ours},
      {(updates() / "sub" / "Tavrin-1.pkg").string(), only_ours},
      {(updates() / "Tavrin-link.pkg").string(), only_ours},
      {(updates() / "Tavrin-dir.pkg").string(), only_ours},
      {(updates() / "Tavrin-1.2.3-1-0.part").string(), "不支持的安装包类型"},
      {(updates() / "Tavrin-1.2.3-1-0.zip").string(), "不支持的安装包类型"},
      {(updates() / "Tavrin-noext").string(), "不支持的安装包类型"},
      {(updates() / "Tavrin-deleted.pkg").string(), "安装包不存在，请重新下载"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = desktop_install_update(t_.app(), c.path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
  // No refused path may reach the opener or ask the program to exit.
  EXPECT_FALSE(fs::exists(opened()));
  EXPECT_EQ(t_.app().exit_code(), std::nullopt);

  fs::remove_all(updates());
  // The path given exists, yet the answer is about the updates directory, so a missing directory
  // is reported before the path is judged.
  EXPECT_EQ(desktop_install_update(t_.app(), "/tmp").error().message(), "更新目录不存在");
}

// The program exits only after a successful hand-over. An opener that ran and returned 3, and one
// that could not be started, give different messages, and after both no exit code is set.
TEST_F(InstallTest, OpenerFailureKeepsTheProgramRunning) {
  const auto p = file("Tavrin-1.2.3-1-0.pkg");
  opener(3);
  EXPECT_EQ(desktop_install_update(t_.app(), p.string()).error().message(),
            "安装程序未能开启，请重试");
  t_.app().services().open_command = {(t_.root() / "no-such-opener").string()};
  auto got = desktop_install_update(t_.app(), p.string());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("无法开启安装程序：")) << got.error().message();
  EXPECT_EQ(t_.app().exit_code(), std::nullopt);
}

}  // namespace
}  // namespace tavrin::desktop_update
