/*
 * Checks URL normalisation directly, and the opening calls through a shell script that stands in
 * for the system opener and records its argument in a file. The calls return before the script has
 * finished, so tests wait for that file to appear, or watch for a while that it does not.
 */
#include "desktop/desktop_shell/opener.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/desktop/temp_app.h"
#include "testing/eventually.h"

namespace tavrin::desktop_shell {
namespace {

using testing::read_text;
using testing::TempApp;
using testing::write_text;

// Points the app's system opener at a script that writes its last argument
// to `out`, and waits for that file.
void record_opener(App& app, const std::filesystem::path& out) {
  // In "sh -c" the word after the script becomes $0, so "opener" fills that place and the appended
  // target arrives as $1. Writing to a .tmp file and moving it means that the file, once visible,
  // is complete. printf '%s' adds no line break and leaves "%20" in a URL alone.
  app.services().open_command = {"/bin/sh", "-c",
                                 "printf '%s' \"$1\" > \"" + out.string() + ".tmp\" && mv \"" +
                                     out.string() + ".tmp\" \"" + out.string() + "\"",
                                 "opener"};
}

std::string wait_for_file(const std::filesystem::path& p) {
  EXPECT_EVENTUALLY(std::filesystem::exists(p));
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
      {"spaces, upper-case scheme, no path", "  HTTPS://Example.COM  ", "https://example.com/",
       true},
      {"path and query kept", "https://example.com/a/b?x=1#top", "https://example.com/a/b?x=1#top",
       true},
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
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().message());
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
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
  // A wrongly started opener would run in the background, so a single check right after the call
  // could miss it.
  EXPECT_TRUE(testing::stays_false_for(std::chrono::milliseconds(100), "the opener ran",
                                       [&] { return std::filesystem::exists(out); }));
}

TEST(ExternalUrl, MissingOpenerFailsWithContext) {
  TempApp t;
  // Replaces the whole command with a path that does not exist, so the start itself fails and the
  // caller gets the error directly.
  t.app().services().open_command = {(t.root() / "no-such-program").string()};
  auto r = open_external_url(t.app(), "https://example.com");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("无法打开页面：")) << r.error().message();
}

TEST(OpenDirectory, CanonicalFolderOnly) {
  TempApp t;
  const auto out = t.root() / "opened";
  record_opener(t.app(), out);
  std::filesystem::create_directories(t.root() / "real");
  write_text(t.root() / "file", "x");
  std::filesystem::create_directory_symlink(t.root() / "real", t.root() / "link");

  EXPECT_EQ(open_directory(t.app(), (t.root() / "file").string()).error().message(),
            "工作目录不存在或无法访问");
  EXPECT_EQ(open_directory(t.app(), (t.root() / "missing").string()).error().message(),
            "工作目录不存在或无法访问");
  ASSERT_TRUE(open_directory(t.app(), (t.root() / "link").string()));
  // The expected path is made canonical as well, since the temporary root may itself lie behind a
  // symbolic link.
  EXPECT_EQ(wait_for_file(out), std::filesystem::canonical(t.root() / "real").string());
}

}  // namespace
}  // namespace tavrin::desktop_shell
