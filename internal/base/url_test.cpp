/*
 * Runs the URL functions over tables of input and expected output, with a trace naming the failing
 * row. Whole addresses go through parse_web_url and are compared by href, user name and password;
 * the scheme and authority splitters are also tested alone, where finer results such as absent
 * against empty user information can be seen. The masking and escape functions are compared with
 * exact text, so a change in which bytes they keep shows up here.
 */
#include "internal/base/url.h"

#include <gtest/gtest.h>

#include "internal/base/url_escape.h"

namespace tavrin::base {
namespace {

TEST(WebUrl, SplitsAndNormalises) {
  struct Case {
    const char* in;
    const char* href;
    const char* user;
    const char* password;
  };
  // The rows cover one rule or more each: "0080" loses its zeros and is then dropped as the
  // default of http, while 8443 stays. In "u:p@w@h" the last "@" ends the user information and its
  // first ":" ends the name, leaving the password "p@w".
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
    // An ASSERT ends the whole test at the first bad row, which keeps the lines below from reading
    // a value that is not there.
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

TEST(RedactUrlCredentials, MasksUserInformationOnly) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  // In the row with two addresses, the comma ends the first one, and the "}" ends the second and
  // is kept.
  const Case cases[] = {
      {"no url", "install failed: exit 1", "install failed: exit 1"},
      {"user and password", "fetch https://user:pw@example.com/path failed",
       "fetch https://***@example.com/path failed"},
      {"at sign after the address", "see https://example.com/a@b", "see https://example.com/a@b"},
      {"two urls", "http://a@x, ws://b:c@y}", "http://***@x, ws://***@y}"},
      {"quoted", "'https://u@h' and \"ftp://p@q\"", "'https://***@h' and \"ftp://***@q\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_url_credentials(c.in), c.want);
  }
}

TEST(UrlCore, SchemeLength) {
  EXPECT_EQ(url_scheme_length("HTTPS://h"), 5u);
  EXPECT_EQ(url_scheme_length("svn+ssh:x"), 7u);
  EXPECT_EQ(url_scheme_length("a:"), 1u);
  EXPECT_EQ(url_scheme_length("1http://h"), 0u);
  EXPECT_EQ(url_scheme_length("no scheme"), 0u);
  EXPECT_EQ(url_scheme_length("http"), 0u);
}

TEST(UrlCore, SplitAuthority) {
  struct Case {
    const char* in;
    std::optional<std::string_view> userinfo;
    std::string_view host;
    std::string_view port;
  };
  // "h:" and "h" give the same empty port, but "@h" has user information that is present and
  // empty, unlike the nullopt of "h".
  const Case cases[] = {
      {"h", std::nullopt, "h", ""},
      {"h:8080", std::nullopt, "h", "8080"},
      {"h:", std::nullopt, "h", ""},
      {"u:p@w@h:1", "u:p@w", "h", "1"},
      {"@h", "", "h", ""},
      {"[::1]:80", std::nullopt, "[::1]", "80"},
      {"u@[fe80::1%25eth0]", "u", "[fe80::1%25eth0]", ""},
      {"", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = split_authority(c.in);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->userinfo, c.userinfo);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
  EXPECT_EQ(split_authority("[::1").error(), AuthorityError::kUnclosedBracket);
  EXPECT_EQ(split_authority("[::1]x").error(), AuthorityError::kAfterBracket);
}

TEST(UrlEscape, WritesWhatGoWrites) {
  // One string holds the bytes on which the three functions differ: the space, "$&+:=@", and ",",
  // "/" and ";", which path_escape alone keeps. The two bytes at the end are one UTF-8 character
  // and are escaped one by one.
  const std::string in = "a Z-_.~$&+,/:;=@?#%\xc3\xa9";
  EXPECT_EQ(query_escape(in), "a+Z-_.~%24%26%2B%2C%2F%3A%3B%3D%40%3F%23%25%C3%A9");
  EXPECT_EQ(path_segment_escape(in), "a%20Z-_.~$&+%2C%2F:%3B=@%3F%23%25%C3%A9");
  EXPECT_EQ(path_escape(in), "a%20Z-_.~$&+,/:;=@%3F%23%25%C3%A9");
  EXPECT_EQ(query_escape(""), "");
}

}  // namespace
}  // namespace tavrin::base
