#include "internal/base/url.h"

#include <gtest/gtest.h>

namespace tavrin::base {
namespace {

TEST(WebUrl, SplitsAndNormalises) {
  struct Case {
    const char* in;
    const char* href;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {"HTTPS://Example.COM", "https://example.com/", "", ""},
      {"http:\\\\\\host\\a\\b?q=\"x\"#f g", "http://host/a/b?q=%22x%22#f%20g", "", ""},
      {"http://h:0080/", "http://h/", "", ""},
      {"https://h:8443", "https://h:8443/", "", ""},
      {"http://[::1]:8080/x", "http://[::1]:8080/x", "", ""},
      {"https://u:p@w@h/", "https://h/", "u", "p@w"},
      {"ht\ttp://h/a\nb", "http://h/ab", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto url = parse_web_url(c.in);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(url->username, c.user);
    EXPECT_EQ(url->password, c.password);
  }
}

TEST(WebUrl, RefusesWhatIsNoWebAddress) {
  for (const char* in : {"", "/docs", "ftp://h/", "https://", "https://h:99999/", "https://h:8x/",
                         "http://[::1/", "http://a b/"}) {
    SCOPED_TRACE(in);
    auto url = parse_web_url(in);
    ASSERT_FALSE(url) << url->href();
    EXPECT_TRUE(url.error().message().starts_with("invalid URL: ")) << url.error().message();
  }
}

TEST(WebUrl, SchemeOfAbsoluteUrls) {
  EXPECT_EQ(url_scheme("MailTo:x@y"), "mailto");
  EXPECT_EQ(url_scheme("svn+ssh://h"), "svn+ssh");
  EXPECT_EQ(url_scheme("1http://h"), "");
  EXPECT_EQ(url_scheme("no scheme"), "");
  EXPECT_EQ(url_scheme("/a:b"), "");
}

}  // namespace
}  // namespace tavrin::base
