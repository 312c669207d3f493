#include "desktop/desktop_shell/host_info.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "desktop/desktop_shell/shell_test_util.h"

namespace tavrin::desktop_shell {
namespace {

using testutil::read_text;
using testutil::TempApp;
using testutil::write_text;

// Points the app's system opener at a script that writes its last argument
// to `out`, and waits for that file.
void record_opener(App& app, const std::filesystem::path& out) {
  app.services().open_command = {"/bin/sh", "-c", "printf '%s' \"$1\" > \"" + out.string() +
                                                      ".tmp\" && mv \"" + out.string() + ".tmp\" \"" +
                                                      out.string() + "\"",
                                 "opener"};
}

std::string wait_for_file(const std::filesystem::path& p) {
  for (int i = 0; i < 500 && !std::filesystem::exists(p); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return read_text(p);
}

TEST(ExternalUrl, Normalisation) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;  // normalised URL, or the failure text
    bool ok;
  };
  const std::string bad = "外部链接格式无效";
  const std::string refused = "只能打开有效的 HTTP 或 HTTPS 网页链接";
  const Case cases[] = {
      {"spaces, upper-case scheme, no path", "  HTTPS://Example.COM  ", "https://example.com/", true},
      {"path and query kept", "https://example.com/a/b?x=1#top", "https://example.com/a/b?x=1#top", true},
      {"default port dropped", "http://example.com:80/x", "http://example.com/x", true},
      {"other port kept", "http://127.0.0.1:8080", "http://127.0.0.1:8080/", true},
      {"space in path encoded", "https://example.com/a b", "https://example.com/a%20b", true},
      {"empty user information", "https://@example.com/", "https://example.com/", true},
      {"ftp", "ftp://example.com/", refused.c_str(), false},
      {"mailto", "mailto:someone@example.com", refused.c_str(), false},
      {"file", "file:///etc/passwd", refused.c_str(), false},
      {"user name", "https://user@example.com/", refused.c_str(), false},
      {"password", "https://:secret@example.com/", refused.c_str(), false},
      {"empty", "", bad.c_str(), false},
      {"relative reference", "/docs", bad.c_str(), false},
      {"no host", "https://", bad.c_str(), false},
      {"bad port", "https://example.com:99999/", bad.c_str(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = normalize_external_url(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error());
    EXPECT_EQ(got ? *got : got.error(), c.want);
  }
}

TEST(ExternalUrl, OpenerReceivesNormalisedUrl) {
  TempApp t;
  const auto out = t.root() / "opened";
  record_opener(t.app(), out);
  ASSERT_TRUE(open_external_url(t.app(), " HTTPS://example.com "));
  EXPECT_EQ(wait_for_file(out), "https://example.com/");
}

TEST(ExternalUrl, RefusedUrlStartsNothing) {
  TempApp t;
  const auto out = t.root() / "opened";
  record_opener(t.app(), out);
  auto r = open_external_url(t.app(), "ftp://example.com/");
  ASSERT_FALSE(r);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(ExternalUrl, MissingOpenerFailsWithContext) {
  TempApp t;
  t.app().services().open_command = {(t.root() / "no-such-program").string()};
  auto r = open_external_url(t.app(), "https://example.com");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("无法打开页面：")) << r.error();
}

TEST(OpenDirectory, CanonicalFolderOnly) {
  TempApp t;
  const auto out = t.root() / "opened";
  record_opener(t.app(), out);
  std::filesystem::create_directories(t.root() / "real");
  write_text(t.root() / "file", "x");
  std::filesystem::create_directory_symlink(t.root() / "real", t.root() / "link");

  EXPECT_EQ(open_directory(t.app(), (t.root() / "file").string()).error(), "工作目录不存在或无法访问");
  EXPECT_EQ(open_directory(t.app(), (t.root() / "missing").string()).error(), "工作目录不存在或无法访问");
  ASSERT_TRUE(open_directory(t.app(), (t.root() / "link").string()));
  EXPECT_EQ(wait_for_file(out), std::filesystem::canonical(t.root() / "real").string());
}

TEST(HostSystemInfo, VersionProbe) {
  struct Case {
    const char* name;
    base::Result<std::string> version;
    bool ok;
    const char* want;  // osVersion or failure text
  };
  const Case cases[] = {
      {"trailing line break", std::string("12\n"), true, "12"},
      {"blank", std::string(" \n"), false, "macOS 版本为空"},
      {"unreadable", base::error("open /etc/os-release: no such file"), false,
       "无法读取 macOS 版本：open /etc/os-release: no such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempApp t;
    t.app().services().os_version = [&] { return c.version; };
    auto info = host_system_info(t.app());
    ASSERT_EQ(info.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(info->dump(), std::string(R"({"platform":"macos-x86_64","osVersion":")") + c.want +
                                  R"(","architecture":"x86_64"})");
    } else {
      EXPECT_EQ(info.error(), c.want);
    }
  }
}

TEST(HostSystemInfo, RealHostAnswers) {
  TempApp t;
  auto info = host_system_info(t.app());
  ASSERT_TRUE(info) << info.error();
  EXPECT_FALSE((*info)["osVersion"].get<std::string>().empty());
}

TEST(DataDir, UnresolvedDirectoryText) {
  AppDirs dirs;
  dirs.data = std::unexpected(std::string("neither $XDG_DATA_HOME nor $HOME are defined"));
  App app(std::move(dirs));
  EXPECT_EQ(tavrin_data_dir(app).error(),
            "无法确定 Tavrin 数据目录：neither $XDG_DATA_HOME nor $HOME are defined");
}

TEST(CanonicalRuntimePath, ResolvesOrKeeps) {
  TempApp t;
  std::filesystem::create_directories(t.root() / "bin");
  write_text(t.root() / "bin" / "prog", "");
  std::filesystem::create_symlink(t.root() / "bin" / "prog", t.root() / "alias");
  const std::string canonical = std::filesystem::canonical(t.root() / "bin" / "prog").string();
  EXPECT_EQ(canonical_runtime_path((t.root() / "alias").string()), canonical);
  EXPECT_EQ(canonical_runtime_path((t.root() / "bin" / ".." / "bin" / "prog").string()), canonical);
  EXPECT_EQ(canonical_runtime_path("/no/such/program"), "/no/such/program");
}

}  // namespace
}  // namespace tavrin::desktop_shell
